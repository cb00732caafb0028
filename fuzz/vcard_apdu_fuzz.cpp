// Commands to an admitted virtual card, mixed with well-formed steps that the host would take
// (authentication, PIN checks and changes, application, file and container creation) so that
// the card's application, file and PIN logic is reached, not only its admission checks. The
// card must answer every command with a status word and at most 256 data bytes, never crash,
// and stay usable for the next session.
//
// The card's challenges come from a fixed sequence (a test option), so the harness, which
// personalised the card and so knows its keys, forms the cryptograms itself.
//
// Input: a stream of items. A byte below F0 is the length of a raw command that follows (as the
// first corpora had it); F0..FF start a step, with its arguments after it:
//   F0 LH LL BYTES   raw command of up to 64 KiB (extended lengths)
//   F1 X             select an instance: issuer domain, management, token, logical device 02..05;
//                    X of E0..EF: the issuer domain, and its secure channel opened (plain commands
//                    follow), so that raw PUT KEY, INSTALL and DELETE reach past the channel
//   F2               host authentication (single DES)
//   F3               device authentication (SM4) under the last device key the harness wrote
//   F4 N             select by name (a name of the table, or FF LEN BYTES)
//   F5 R P           verify PIN R (1 user, 2 administrator) with PIN text P
//   F6 R O N         change PIN R from O to N
//   F7 A N           unblock the user PIN with administrator PIN A, new user PIN N
//   F8 R L P         install PIN R with retry limit L and text P
//   F9 N A U L       create application N with administrator PIN A, user PIN U, L retries
//   FA M             a new session: power-on (M 0), reset (1), CloseNotify (2); then admission
//                    and the token selected
//   FB K[16]         host authentication, then WriteKey of device key K
//   FC FH FL SH SL N R W   create binary file FID FH FL, size SH SL, name N, rights R and W
//   FD N             create container N
//   FE X Y           test options: every response chained (X bit 0), command Y fails (Y low
//                    nibble), the store commit Y high nibble is cut by a power loss
//   FF               the card opened again from its store, a new session started
// A PIN text P is an index into a table of PINs, or FF LEN BYTES (at most 16 bytes).
//
// Each input starts from the same card: personalised once, with the token formatted and an
// application "APP" (user PIN "user12", administrator PIN "admin1") holding a file and a
// container, copied fresh for every input so that inputs never depend on each other.
//
// Built with ORV_FUZZ_VCARD_ENGINES (the vcard_engine target), the card also holds a container
// "RSA" with two RSA-1024 key pairs in its key files (1A/1B signing, 1C/1D exchange) and a
// container "SM2" with two SM2 pairs (0A/0B, 0C/0D), and every input starts inside one of them,
// the user PIN verified: the first byte's bit 0 picks SM2, bit 1 selects the private signing key
// file. The stream that follows is as above, so raw commands reach the key engines (generation,
// components, private and public operations, SM2 encryption, signatures and agreement) and the
// ciphers and digests at once.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/temp_dir.h"
#include "vcard/card.h"
#include "vcard/credentials.h"
#include "vcard/host_side.h"

namespace {

using orv::Bytes;
using orv::ByteView;
using namespace orv::vcard;
using orv::vcard::test::Cat;
namespace host = orv::vcard::test;
namespace fs = std::filesystem;

constexpr uint16_t kOk = 0x9000;
constexpr uint64_t kSessionSeed = 0x5EED;

// The card's challenges: a fixed sequence, started again with every session so that the
// admission signature made once stays valid.
struct Challenges {
    uint64_t state = kSessionSeed;
    Bytes last;
    void Fill(std::span<uint8_t> out) {
        for (uint8_t& b : out) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<uint8_t>(state >> 56);
        }
        last.assign(out.begin(), out.end());
    }
};

// The fuzz input, read forwards; past its end every byte reads as zero.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    ByteView Take(size_t n) {
        if (n > size_ - pos_) n = size_ - pos_;
        ByteView v(data_ + pos_, n);
        pos_ += n;
        return v;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

const char* const kPins[] = {"user12", "admin1", "123456", "000000", "1", "0123456789abcdef", "x"};
const char* const kNames[] = {"APP", "FILE", "CON", "A2", "default", "F"};

std::string PinText(Input& in) {
    const uint8_t i = in.Byte();
    if (i == 0xFF) {
        ByteView t = in.Take(in.Byte() % 17);
        return std::string(t.begin(), t.end());
    }
    return kPins[i % std::size(kPins)];
}

// A name as the libraries send it: zero-padded to at least 6 bytes.
Bytes NameData(Input& in) {
    const uint8_t i = in.Byte();
    Bytes name;
    if (i == 0xFF) {
        ByteView t = in.Take(in.Byte() % 65);
        name.assign(t.begin(), t.end());
    } else {
        std::string_view n = kNames[i % std::size(kNames)];
        name.assign(n.begin(), n.end());
    }
    if (name.size() < 6) name.resize(6, 0);
    return name;
}

uint8_t PinRef(uint8_t r) {
    return (r & 1) != 0 ? 2 : 1;
}

class Harness {
  public:
    Harness() {
        auto ca = GenerateSm2KeyPair();
        auto module = GenerateSm2KeyPair();
        if (!ca || !module) std::abort();
        auto cert =
            MakeModuleCertificate(ca->private_key, Bytes(kModuleIdSize, 0x11), module->public_key);
        if (!cert) std::abort();
        values_ = Personalisation::Random();
        values_.reader_ca_public_key = ca->public_key;
        values_.token_device_key = orv::SecureBytes(Bytes(16, 0x42));
        // Fixed keys, so that an input means the same to every run of the harness.
        values_.host_key = orv::SecureBytes(host::Hex("0123456789ABCDEF"));
        values_.pin_install_key = orv::SecureBytes(host::Hex("00112233445566778899AABBCCDDEEFF"));
        values_.issuer_master_key = orv::SecureBytes(host::Hex("101112131415161718191A1B1C1D1E1F"));
        values_.issuer_mac_key = orv::SecureBytes(host::Hex("202122232425262728292A2B2C2D2E2F"));
        values_.initial_device_key =
            orv::SecureBytes(host::Hex("303132333435363738393A3B3C3D3E3F"));
        // Every session's first challenge is the same, so one signature admits them all.
        Challenges first;
        Bytes challenge(16);
        first.Fill(challenge);
        auto signature = SignChallenge(module->private_key, challenge);
        if (!signature) std::abort();
        admit_ = Cat({Bytes{0x80, 0x4A, 0x00, 0x00, 0xD6}, *cert, *signature});

        auto made = VirtualCard::Create(Template(), values_);
        if (!made.card) std::abort();
        card_ = std::move(made.card);
        Hook();
        if (card_->PowerOn().empty() || !StartSession()) std::abort();
        // The application the inputs start with: a file and a container in it.
        if (CreateApplication("APP", "admin1", "user12", 5) != kOk || Select("APP") != kOk ||
            VerifyPin(1, "user12") != kOk || HostAuth() != kOk ||
            CreateBinary(0x0001, 256, "FILE", 0xFF, 0x10) != kOk || Select("APP") != kOk ||
            CreateContainer(Name("CON")) != kOk)
            std::abort();
#ifdef ORV_FUZZ_VCARD_ENGINES
        // Key files as the token library makes them, each pair generated by the card.
        if (Select("APP") != kOk || CreateContainer(Name("RSA")) != kOk ||
            !CreateKeyFiles(0x10, {0x1A, 0x1B, 0x1C, 0x1D}) ||
            Tx(Bytes{0x80, 0xD0, 0x1A, 0x1B}) != kOk || Tx(Bytes{0x80, 0xD0, 0x1C, 0x1D}) != kOk ||
            Select("APP") != kOk || CreateContainer(Name("SM2")) != kOk ||
            !CreateKeyFiles(0x18, {0x0A, 0x0B, 0x0C, 0x0D}) ||
            Tx(Bytes{0x80, 0x32, 0x4A, 0x0B}) != kOk || Tx(Bytes{0x80, 0x32, 0x4C, 0x0D}) != kOk)
            std::abort();
        for (const std::string_view c : {"RSA", "SM2"})
            if (Select("APP") != kOk || Tx(Select(Name(c))) != kOk) std::abort();
#endif
        card_.reset();
    }

    void Run(Input& in) {
        // A closed card keeps its write-ahead log beside it: the card is its file and its log,
        // and the last input's log (and its index) must not be read over the fresh copy.
        std::error_code ec;
        fs::copy_file(Template(), Work(), fs::copy_options::overwrite_existing, ec);
        if (ec) std::abort();
        fs::remove(Work().string() + "-shm", ec);
        if (fs::exists(Template().string() + "-wal"))
            fs::copy_file(Template().string() + "-wal", Work().string() + "-wal",
                          fs::copy_options::overwrite_existing, ec);
        else
            fs::remove(Work().string() + "-wal", ec);
        if (ec) std::abort();
        Open();
        if (!StartSession()) std::abort();  // the copy of a good card must admit
#ifdef ORV_FUZZ_VCARD_ENGINES
        const uint8_t start = in.Byte();
        const bool sm2 = (start & 1) != 0;
        if (Select("APP") != kOk || VerifyPin(1, "user12") != kOk ||
            Tx(Select(Name(sm2 ? "SM2" : "RSA"))) != kOk)
            std::abort();
        if ((start & 2) != 0 && Tx(Bytes{0x00, 0xA4, 0x02, 0x00, 0x02, 0x00,
                                         static_cast<uint8_t>(sm2 ? 0x0B : 0x1B)}) != kOk)
            std::abort();
#endif
        while (!in.Done()) {
            const uint8_t op = in.Byte();
            if (op < 0xF0) {
                Tx(in.Take(op));
            } else {
                Step(op, in);
            }
        }
        // Whatever the input did, the card comes up again and answers.
        card_->PowerOff();
        card_->SetTestOptions(Options());
        if (card_->PowerOn().empty() || Tx(Select(kTokenAid)) != kOk) std::abort();
        card_.reset();
    }

  private:
    fs::path Template() const {
        return dir_.path() / "template.db";
    }
    fs::path Work() const {
        return dir_.path() / "card.db";
    }

    TestOptions Options() {
        TestOptions o;
        o.challenge_source = [this](std::span<uint8_t> out) { challenges_.Fill(out); };
        return o;
    }
    void Hook() {
        card_->SetTestOptions(Options());
    }

    void Open() {
        auto opened = VirtualCard::Open(Work());
        if (!opened.card) std::abort();
        card_ = std::move(opened.card);
        Hook();
        device_key_ = Bytes(16, 0x42);
        if (card_->PowerOn().empty()) std::abort();
    }

    // Sends one command; the card must answer it with a status word and at most 256 bytes, or
    // report the power loss a test option asked for.
    struct Answer {
        uint16_t sw = 0;
        Bytes data;
        operator uint16_t() const { return sw; }
    };
    Answer Tx(ByteView command) {
        TransmitResult r = card_->Transmit(command);
        if (r.link == Link::kOk) {
            if (r.response.data.size() > 256) std::abort();
            return {r.response.sw, std::move(r.response.data)};
        }
        if (r.link != Link::kNoPower) std::abort();  // gone or busy: nothing else uses the card
        return {};
    }

    static Bytes Select(ByteView aid) {
        return Cat({Bytes{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())}, aid});
    }
    uint16_t Select(std::string_view name) {
        return Tx(Select(Name(name)));
    }
    static Bytes Name(std::string_view n) {
        Bytes b(n.begin(), n.end());
        if (b.size() < 6) b.resize(6, 0);
        return b;
    }

    // A challenge of the given length; empty when the card refused it. The card must give
    // exactly the bytes of the test option.
    std::optional<Bytes> Challenge(uint8_t length) {
        Answer a = Tx(Bytes{0x00, 0x84, 0x00, 0x00, length});
        if (a.sw != kOk) return std::nullopt;
        if (a.data != challenges_.last || a.data.size() != length) std::abort();
        return a.data;
    }

    bool StartSession() {
        challenges_.state = kSessionSeed;
        if (Tx(Bytes{0x80, 0xFB, 0x00, 0x00, 0x00}) != kOk || !Challenge(16) || Tx(admit_) != kOk)
            return false;
        if (Tx(Select(kTokenAid)) != kOk) return false;
        // The token's host key is the one the harness personalised it with.
        return HostAuth() == kOk;
    }

    uint16_t HostAuth() {
        auto c = Challenge(8);
        if (!c) return 0;
        return Tx(
            Cat({Bytes{0x00, 0x82, 0x00, 0x00, 0x08}, host::HostCryptogram(values_.host_key, *c)}));
    }
    uint16_t DeviceAuth() {
        auto c = Challenge(8);
        if (!c) return 0;
        return Tx(
            Cat({Bytes{0x00, 0x82, 0x00, 0x00, 0x08}, host::DeviceCryptogram(device_key_, *c)}));
    }
    uint16_t VerifyPin(uint8_t ref, std::string_view pin) {
        auto c = Challenge(16);
        if (!c) return 0;
        return Tx(Cat({Bytes{0x00, 0x20, 0x00, ref, 0x10}, host::VerifyData(pin, *c)}));
    }
    uint16_t ChangePin(uint8_t ref, std::string_view old_pin, std::string_view new_pin) {
        auto c = Challenge(16);
        if (!c) return 0;
        return Tx(
            Cat({Bytes{0x80, 0x5E, 0x00, ref, 0x20}, host::ChangeData(old_pin, new_pin, *c)}));
    }
    uint16_t UnblockPin(std::string_view admin_pin, std::string_view user_pin) {
        auto c = Challenge(16);
        if (!c) return 0;
        return Tx(
            Cat({Bytes{0x84, 0x5E, 0x01, 0x01, 0x24}, host::UnblockData(admin_pin, user_pin, *c)}));
    }
    uint16_t InstallPin(uint8_t ref, uint8_t limit, std::string_view pin) {
        auto c = Challenge(8);
        if (!c) return 0;
        return Tx(host::InstallPinCommand(values_.pin_install_key, ref, limit, pin, *c));
    }

    // As application creation does it: the listing for the directory's number, device
    // authentication, the directory, its two PINs, back to the token directory.
    uint16_t CreateApplication(ByteView name, std::string_view admin_pin, std::string_view user_pin,
                               uint8_t retries) {
        Answer list = Tx(Bytes{0x80, 0xA5, 0x00, 0x00, 0x00});
        uint8_t n = 1;
        for (size_t i = 0; i + 3 < list.data.size() && list.data[i] != 0; i += 4)
            if (list.data[i] == 1 && list.data[i + 2] >= n && list.data[i + 2] < 0x7F)
                n = static_cast<uint8_t>(list.data[i + 2] + 1);
        if (uint16_t sw = DeviceAuth(); sw != kOk) return sw;
        if (uint16_t sw =
                Tx(Cat({Bytes{0x80, 0xE0, 0x00, 0x01, static_cast<uint8_t>(7 + name.size()), 0xDF,
                              n, 0x00, 0x00, 0x08, 0x00, 0x00},
                        name}));
            sw != kOk)
            return sw;
        if (uint16_t sw = InstallPin(1, retries, user_pin); sw != kOk) return sw;
        if (uint16_t sw = InstallPin(2, retries, admin_pin); sw != kOk) return sw;
        return Tx(Bytes{0x00, 0xA4, 0x03, 0x00, 0x00});
    }
    uint16_t CreateApplication(std::string_view name, std::string_view admin_pin,
                               std::string_view user_pin, uint8_t retries) {
        return CreateApplication(Name(name), admin_pin, user_pin, retries);
    }
    uint16_t CreateBinary(uint16_t fid, uint16_t size, std::string_view name, uint8_t read,
                          uint8_t write) {
        return CreateBinary(fid, size, Name(name), read, write);
    }
    uint16_t CreateBinary(uint16_t fid, uint16_t size, ByteView name, uint8_t read, uint8_t write) {
        Bytes data = {static_cast<uint8_t>(fid >> 8),  static_cast<uint8_t>(fid),  0,    0,
                      static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), read, write};
        data.resize(14, 0);
        data.insert(data.end(), name.begin(), name.end());
        if (data.size() > 255) data.resize(255);
        return Tx(Cat({Bytes{0x80, 0xE0, 0x00, 0x03, static_cast<uint8_t>(data.size())}, data}));
    }
    uint16_t CreateContainer(ByteView name) {
        Answer list = Tx(Bytes{0x80, 0xA5, 0x00, 0x00, 0x00});
        uint8_t n = 1;
        for (size_t i = 0; i + 3 < list.data.size() && list.data[i] != 0; i += 4)
            if (list.data[i] == 2 && list.data[i + 2] >= n && list.data[i + 2] < 0x7F)
                n = static_cast<uint8_t>(list.data[i + 2] + 1);
        return Tx(Cat({Bytes{0x80, 0xE0, 0x00, 0x02, static_cast<uint8_t>(6 + name.size()), 0xAF, n,
                             0x00, 0x08, 0x00, 0x00},
                       name}));
    }

    // Four key files of one kind (10 RSA, 18 SM2) in the current container, public and private
    // by turns, 1024-bit RSA.
    bool CreateKeyFiles(uint8_t kind, std::initializer_list<uint8_t> fids) {
        bool is_private = false;
        for (const uint8_t fid : fids) {
            const uint8_t s = kind == 0x18 ? 0x01 : 0x00;
            Bytes data = is_private ? Bytes{0x00, fid, s, 0x01, 0, 0, 0x01, 0, 0, 0}
                                    : Bytes{0x00, fid, s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            const uint8_t p2 = static_cast<uint8_t>(kind + (is_private ? 1 : 0));
            if (Tx(Cat({Bytes{0x80, 0xE0, 0x00, p2, static_cast<uint8_t>(data.size())}, data})) !=
                kOk)
                return false;
            is_private = !is_private;
        }
        return true;
    }

    // The issuer domain's secure channel as the management library opens it, under the keys
    // the harness personalised the card with.
    uint16_t OpenIssuerChannel() {
        if (uint16_t sw = Tx(Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}); sw != kOk) return sw;
        const Bytes hc(8, 0x11);
        if (uint16_t sw = Tx(Cat({Bytes{0x80, 0x50, 0x00, 0x00, 0x08}, hc})); sw != 0x611C)
            return sw;
        const Answer r = Tx(Bytes{0x00, 0xC0, 0x00, 0x00, 0x1C});
        if (r.sw != kOk || r.data.size() != 28) return r.sw;
        const ByteView card_part = ByteView(r.data).subspan(12, 8);
        auto derive = [&](ByteView key, uint8_t c) {
            return host::Sm4Ecb(key, Cat({Bytes{0x01, c}, card_part.first(2), Bytes(12, 0)}));
        };
        const Bytes s_enc = derive(values_.issuer_master_key, 0x82);
        const Bytes s_mac = derive(values_.issuer_mac_key, 0x01);
        Bytes h = host::Sm4Ecb(s_enc, Cat({card_part, hc}));
        h.resize(8);
        Bytes block = Cat({Bytes{0x84, 0x82, 0x00, 0x00, 0x10}, h, Bytes{0x80, 0x00, 0x00}});
        Bytes mac = host::Sm4Ecb(s_mac, block);
        mac.resize(8);
        block.resize(13);
        return Tx(Cat({block, mac}));
    }

    void Step(uint8_t op, Input& in) {
        switch (op) {
            case 0xF0: {
                const size_t len = size_t{in.Byte()} << 8 | in.Byte();
                Tx(in.Take(len));
                break;
            }
            case 0xF1: {
                const uint8_t arg = in.Byte();
                if (arg >= 0xE0 && arg < 0xF0) {
                    OpenIssuerChannel();
                    break;
                }
                const uint8_t x = arg % 7;
                if (x == 0) {
                    Tx(Bytes{0x00, 0xA4, 0x04, 0x00, 0x00});
                } else {
                    Bytes aid(kManagementAid.begin(), kManagementAid.end());
                    aid[5] = static_cast<uint8_t>(x - 1);
                    Tx(Select(aid));
                }
                break;
            }
            case 0xF2:
                HostAuth();
                break;
            case 0xF3:
                DeviceAuth();
                break;
            case 0xF4:
                Tx(Select(NameData(in)));
                break;
            case 0xF5: {
                const uint8_t ref = PinRef(in.Byte());
                VerifyPin(ref, PinText(in));
                break;
            }
            case 0xF6: {
                const uint8_t ref = PinRef(in.Byte());
                const std::string old_pin = PinText(in);
                ChangePin(ref, old_pin, PinText(in));
                break;
            }
            case 0xF7: {
                const std::string admin_pin = PinText(in);
                UnblockPin(admin_pin, PinText(in));
                break;
            }
            case 0xF8: {
                const uint8_t ref = PinRef(in.Byte());
                const uint8_t limit = in.Byte();
                InstallPin(ref, limit, PinText(in));
                break;
            }
            case 0xF9: {
                const Bytes name = NameData(in);
                const std::string admin_pin = PinText(in);
                const std::string user_pin = PinText(in);
                CreateApplication(name, admin_pin, user_pin, static_cast<uint8_t>(in.Byte() % 16));
                break;
            }
            case 0xFA: {
                const uint8_t mode = in.Byte() % 3;
                if (mode == 2) {
                    Tx(Bytes{0x80, 0xFE, 0x00, 0x00, 0x00});
                } else {
                    if (mode == 0) card_->PowerOff();
                    if ((mode == 0 ? card_->PowerOn() : card_->Reset()).empty()) std::abort();
                }
                device_key_ = Bytes(16, 0x42);
                StartSession();  // the options may cut it short
                break;
            }
            case 0xFB: {
                const ByteView k = in.Take(16);
                const Bytes key(k.begin(), k.end());
                if (key.size() != 16 || HostAuth() != kOk) break;
                if (Tx(Cat({Bytes{0x80, 0xD4, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00}, key})) == kOk)
                    device_key_ = key;
                break;
            }
            case 0xFC: {
                const uint16_t fid = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
                const uint16_t size = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
                const Bytes name = NameData(in);
                const uint8_t read = in.Byte();
                CreateBinary(fid, size, name, read, in.Byte());
                break;
            }
            case 0xFD:
                CreateContainer(NameData(in));
                break;
            case 0xFE: {
                const uint8_t x = in.Byte();
                const uint8_t y = in.Byte();
                TestOptions o = Options();
                o.chain_all_responses = (x & 1) != 0;
                o.fail_command = y & 0x0F;
                o.power_cut_commit = y >> 4;
                card_->SetTestOptions(std::move(o));
                break;
            }
            case 0xFF:
                card_.reset();
                Open();
                if (!StartSession()) std::abort();  // what the card stored still admits
                break;
        }
    }

    orv::test::TempDir dir_;  // outlives the card, which keeps its store open
    Personalisation values_;
    Bytes admit_;
    Bytes device_key_ = Bytes(16, 0x42);
    Challenges challenges_;
    std::unique_ptr<VirtualCard> card_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    Input in(data, size);
    harness.Run(in);
    return 0;
}
