// The reader driver as the libraries load it: its ten exports called in any order with
// arguments from the fuzz input (reader records good, unknown, unterminated or null; areas of
// any size or null; handles open, closed or made up; commands of any bytes) against virtual
// readers, two with a card and one without. Every call must return a status, never write past
// the capacity it was given nor report more, set the lengths of a failed call to 0, and keep
// handles straight: each handle Connect gave out closes once.
//
// Input: a stream of calls, each an opcode byte and its arguments (see Step).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/temp_dir.h"
#include "fuzz/fuzz_input.h"
#include "orv/reader.h"
#include "vcard/card.h"
#include "vcard/credentials.h"

namespace {

using orv::Bytes;
using orv::fuzz::Input;
namespace fs = std::filesystem;

constexpr uint32_t kReaders = 3;  // readers 0 and 1 hold a card, reader 2 none
constexpr size_t kGuard = 16;
constexpr uint8_t kCanary = 0xA5;
// Transmit results at or above this mark a failed transport rather than an answer from the card,
// and only then must the reported length be 0.
constexpr int32_t kTransportMin = ORV_READER_TRANSPORT_MIN;

// Writes two digits per byte, high nibble first, so 0x4F becomes "4f"; the configuration file
// takes the module's key and certificate in this form.
std::string HexText(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// An area of the input's size behind which no export may write; or a null pointer.
class Area {
  public:
    // The guard bytes lie directly behind the usable size and start as canaries. A null area is
    // built with size 0, so for it any reported length above 0 aborts in Check.
    Area(size_t size, bool null) : null_(null), bytes_(size + kGuard, kCanary) {}
    // A first byte of FF gives a null area, and 80..FE takes the size from a further 16-bit value,
    // at most `most`. A byte below 80 is the size itself and is not held to `most`: 100 gives 100
    // bytes even where `most` is 64.
    static Area From(Input& in, size_t most) {
        const uint8_t choice = in.Byte();
        if (choice == 0xFF) return Area(0, true);
        return Area((choice & 0x80) != 0 ? in.U16() % (most + 1) : choice, false);
    }
    uint8_t* data() { return null_ ? nullptr : bytes_.data(); }
    // Leaves the guard out, so this is the capacity the driver is told.
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size() - kGuard); }
    // The export wrote nothing past the area, reported no more than it holds, and reported
    // nothing when it failed.
    void Check(uint32_t reported, bool ok) const {
        for (size_t i = size(); i < bytes_.size(); ++i)
            if (bytes_[i] != kCanary) std::abort();
        // A length equal to the capacity is allowed: a full area is no overrun.
        if (reported > size()) std::abort();
        if (!ok && reported != 0) std::abort();
    }

  private:
    bool null_;
    std::vector<uint8_t> bytes_;
};

class Harness {
  public:
    // Sets up a chain that makes admission possible: the CA signs the module's certificate, the
    // cards hold the CA's public key, and the driver gets the module's key and certificate through
    // the configuration file. It all happens before Run makes the first driver call.
    Harness() {
        auto ca = orv::vcard::GenerateSm2KeyPair();
        auto module = orv::vcard::GenerateSm2KeyPair();
        if (!ca || !module) std::abort();
        auto cert = orv::vcard::MakeModuleCertificate(
            ca->private_key, Bytes(orv::vcard::kModuleIdSize, 0x11), module->public_key);
        if (!cert) std::abort();
        orv::vcard::Personalisation values = orv::vcard::Personalisation::Random();
        values.reader_ca_public_key = ca->public_key;
        values.token_device_key = orv::SecureBytes(Bytes(16, 0x42));
        for (uint32_t i = 0; i < 2; ++i) {
            // Both cards share the one set of random values, so this byte is what gives them
            // different serials.
            values.serial[5] = static_cast<uint8_t>(i);
            // The card object is a temporary that ends with this statement, so the template is
            // closed before Run copies it.
            if (!orv::vcard::VirtualCard::Create(Template(i), values).card) std::abort();
        }
        // The stream is a temporary too: the file is written out and closed at the end of the
        // statement, before ORV_CONFIG names it.
        std::ofstream(dir_.path() / "orv.conf")
            << "[reader]\nstore = \"" << dir_.path().string() << "\"\nreaders = " << kReaders
            << "\nmodule_key = \""
            << HexText(module->private_key.data(), module->private_key.size())
            << "\"\nmodule_cert = \"" << HexText(cert->data(), cert->size()) << "\"\n";
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
        ::setenv("ORV_TRACE_FILE", "/dev/null", 1);
    }

    void Run(Input& in) {
        // Every input meets the cards as personalised.
        for (uint32_t i = 0; i < 2; ++i) {
            std::error_code ec;
            const fs::path card = dir_.path() / ("card" + std::to_string(i) + ".db");
            fs::copy_file(Template(i), card, fs::copy_options::overwrite_existing, ec);
            if (ec) std::abort();
            // The last input's write-ahead log, which a closed card keeps, belongs to the old
            // content; a template is written whole into its file when it is made.
            for (const char* side : {"-wal", "-shm"})
                fs::remove(card.string() + side, ec);
        }
        while (!in.Done())
            Step(in);
        for (const Open& o : open_)
            if (ORV_ICC_Reader_DisConnect(o.handle) != 0) std::abort();
        for (const Open& o : open_)
            if (ORV_ICC_Reader_DisConnect(o.handle) == 0) std::abort();  // closed already
        open_.clear();
    }

  private:
    struct Open {
        uint32_t handle;
        // Index of the reader connected to, so that Admit can ask the security module of the same
        // reader; kReaders when no name matched.
        uint32_t reader;
    };

    fs::path Template(uint32_t i) const {
        return dir_.path() / ("template" + std::to_string(i) + ".db");
    }

    static ReaderRecord Named(const std::string& name) {
        ReaderRecord r{};
        // The record starts zeroed, so a short name ends in a NUL. A name that fills the field or
        // is longer is cut to its size and has none.
        std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
        return r;
    }
    // Connect's bookkeeping finds the reader's index by comparing with these names, so they must
    // stay equal to the driver's own.
    static std::string ReaderName(uint32_t i) { return "ORV Virtual Reader " + std::to_string(i); }

    // A record the input chooses; null for a null pointer.
    ReaderRecord* Record(Input& in) {
        // Remainders 0 to 2 name the configured readers, 3 to 6 are the odd records, and 7 falls
        // to the default, a reader 9 that the configuration does not have.
        const uint8_t r = in.Byte() % 8;
        switch (r) {
            case 0:
            case 1:
            case 2:
                record_ = Named(ReaderName(r));
                break;
            case 3:
                return nullptr;
            case 4:
                record_ = ReaderRecord{};
                break;
            case 5:
                std::memset(&record_, 'R', sizeof record_);  // a name without its NUL
                break;
            case 6: {
                auto t = in.Take(in.Byte());
                record_ = Named(std::string(t.begin(), t.end()));
                break;
            }
            default:
                record_ = Named(ReaderName(9));
                break;
        }
        // Points into the harness, so the record holds only until the next call of Record; a step
        // asks for one at most.
        return &record_;
    }

    // A handle: one of the open connections, or any number.
    uint32_t Handle(Input& in) {
        const uint8_t h = in.Byte();
        // With three connections open, a byte of 5 picks index 5 % 3 = 2. When none is open the
        // same byte leads to a free 32-bit number instead, which takes more of the input.
        if (h < 0x80 && !open_.empty()) return open_[h % open_.size()].handle;
        return h == 0x80 ? 0 : in.U32();
    }

    // Sends a command over a handle; checks what the driver reports.
    int32_t Transmit(uint32_t handle, const uint8_t* command, size_t length, Area& response,
                     bool nullLength, std::vector<uint8_t>* data = nullptr) {
        // Carries the capacity in and the reported length out; for a null area it starts as 0.
        uint32_t got = response.size();
        const int32_t rc = ORV_ICC_Reader_Transmit(handle, command, static_cast<uint16_t>(length),
                                                   response.data(), nullLength ? nullptr : &got);
        if (rc < 0 || rc > 0xFFFF) std::abort();
        // Any answer from the card counts as good here, whatever its status, because a refusal may
        // still carry data; only a transport failure must report 0.
        if (!nullLength) response.Check(got, rc < kTransportMin);
        // Only a result of 0 yields data. The copy relies on Check having bounded the length, so a
        // caller that wants data must not pass nullLength.
        if (data != nullptr && rc == 0 && response.data() != nullptr)
            data->assign(response.data(), response.data() + got);
        return rc;
    }

    // Reader admission over a connection through the driver's own security module, so that
    // later commands reach an admitted card.
    void Admit(const Open& o) {
        Area response(300, false);
        std::vector<uint8_t> challenge;
        const uint8_t get[] = {0x00, 0x84, 0x00, 0x00, 0x10};
        // Earlier steps may have left the connection unfit for a challenge, so a refusal here, or
        // from the security module below, ends the attempt quietly.
        if (Transmit(o.handle, get, sizeof get, response, false, &challenge) != 0) return;
        ReaderRecord reader = Named(ReaderName(o.reader));
        uint8_t signature[64];
        uint32_t signatureLen = sizeof signature;
        if (ORV_ICC_Reader_ESAM_ComputeAuthenticateData(&reader, challenge.data(),
                                                        static_cast<uint32_t>(challenge.size()),
                                                        signature, &signatureLen) != 0 ||
            signatureLen != 64)
            return;
        uint8_t cert[300];
        uint32_t certLen = sizeof cert;
        if (ORV_ICC_Reader_ESAM_ExportCert(&reader, cert, &certLen) != 0 || certLen < 150) return;
        // The last byte is the length of what follows: 0xD6 is 214, the 150 bytes of certificate
        // plus the 64 of signature.
        std::vector<uint8_t> admit = {0x80, 0x4A, 0x00, 0x00, 0xD6};
        admit.insert(admit.end(), cert, cert + 150);
        admit.insert(admit.end(), signature, signature + 64);
        // The signature covers the challenge just fetched and no other command came between, so a
        // refusal here is a failure of the driver or card, not of the input.
        if (Transmit(o.handle, admit.data(), admit.size(), response, false) != 0) std::abort();
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01};
        Transmit(o.handle, select, sizeof select, response, false);
    }

    void Step(Input& in) {
        // Each case takes its arguments from the input in a fixed order. Reordering the reads, or
        // changing the modulus, gives stored inputs another meaning.
        switch (in.Byte() % 10) {
            case 0: {  // listing
                const uint32_t present = in.Byte();
                const uint8_t n = in.Byte();
                const bool nullRecords = n == 0xFF;
                // One to six records, so the area can be smaller or larger than the three readers
                // need.
                std::vector<ReaderRecord> records(nullRecords ? 0 : n % 6 + 1);
                uint32_t capacity =
                    nullRecords ? in.Byte() % 3 : static_cast<uint32_t>(records.size());
                // The last record then lies beyond the stated capacity, and the loop at the end of
                // this case shows whether the driver touched it.
                if (in.Flag() && capacity > 0) --capacity;  // room for fewer than the area holds
                const bool nullCount = in.Byte() == 0xFF;
                uint32_t count = capacity;
                const int32_t rc = ORV_ICC_Reader_ListReaders(
                    present, nullRecords ? nullptr : records.data(), nullCount ? nullptr : &count);
                if (nullCount) break;
                if (count > capacity || (rc != 0 && count != 0)) std::abort();
                for (uint32_t i = 0; i < count; ++i)
                    if (strnlen(records[i].name, sizeof records[i].name) == sizeof records[i].name)
                        std::abort();
                // The vector starts zeroed, so a name that begins with anything else was written
                // by the driver.
                for (size_t i = count; i < records.size(); ++i)
                    if (records[i].name[0] != 0) std::abort();  // past what it reported
                break;
            }
            case 1:
                if (ORV_ICC_Reader_GetInfo() != 0 || ORV_ICC_Reader_CardPowerOff() != 0 ||
                    ORV_ICC_Reader_GetStatus() != 0)
                    std::abort();
                break;
            case 2: {  // power-on
                ReaderRecord* reader = Record(in);
                Area atr = Area::From(in, 64);
                const bool nullLength = in.Byte() == 0xFF;
                uint32_t atrLen = atr.size();
                const int32_t rc =
                    ORV_ICC_Reader_CardPowerOn(reader, atr.data(), nullLength ? nullptr : &atrLen);
                if (!nullLength) atr.Check(atrLen, rc == 0);
                break;
            }
            case 3: {  // connect
                ReaderRecord* reader = Record(in);
                const bool nullHandle = in.Byte() == 0xFF;
                // Starts as neither 0 nor a listed handle, so a failed connect that leaves it
                // untouched is caught below: failure must store 0, success something else.
                uint32_t handle = 0xDEADBEEF;
                const int32_t rc = ORV_ICC_Reader_Connect(reader, nullHandle ? nullptr : &handle);
                if (nullHandle) {
                    if (rc == 0) std::abort();
                    break;
                }
                if ((rc == 0) != (handle != 0)) std::abort();
                if (rc == 0) {
                    for (const Open& o : open_)
                        if (o.handle == handle) std::abort();  // a handle still in use
                    uint32_t index = 0;
                    while (index < kReaders && ReaderName(index) != reader->name)
                        ++index;
                    open_.push_back({handle, index});
                }
                break;
            }
            case 4: {  // disconnect
                const uint32_t handle = Handle(in);
                const int32_t rc = ORV_ICC_Reader_DisConnect(handle);
                // The list decides what the driver should say. A made-up number that happens to
                // equal an open handle is found here too, and closing it must then succeed.
                bool wasOpen = false;
                for (size_t i = 0; i < open_.size(); ++i) {
                    if (open_[i].handle != handle) continue;
                    wasOpen = true;
                    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
                if ((rc == 0) != wasOpen) std::abort();
                break;
            }
            case 5: {  // any command
                const uint32_t handle = Handle(in);
                const bool nullCommand = in.Byte() == 0xFF;
                auto command = in.Take(in.U16() % 600);
                Area response = Area::From(in, 600);
                const bool nullLength = in.Byte() == 0xFF;
                // A null command still gets a length from the input, up to 255, so the driver
                // meets a null pointer with a length that is not 0.
                Transmit(handle, nullCommand ? nullptr : command.data(),
                         nullCommand ? in.Byte() : command.size(), response, nullLength);
                break;
            }
            case 6: {  // the security module's answer to a challenge
                ReaderRecord* reader = Record(in);
                const bool nullChallenge = in.Byte() == 0xFF;
                auto challenge = in.Take(in.U16() % 300);
                Area out = Area::From(in, 128);
                const bool nullLength = in.Byte() == 0xFF;
                uint32_t outLen = out.size();
                const int32_t rc = ORV_ICC_Reader_ESAM_ComputeAuthenticateData(
                    reader, nullChallenge ? nullptr : challenge.data(),
                    nullChallenge ? in.Byte() : static_cast<uint32_t>(challenge.size()), out.data(),
                    nullLength ? nullptr : &outLen);
                if (!nullLength) out.Check(outLen, rc == 0);
                break;
            }
            case 7: {  // the security module's certificate
                ReaderRecord* reader = Record(in);
                Area out = Area::From(in, 400);
                const bool nullLength = in.Byte() == 0xFF;
                uint32_t outLen = out.size();
                const int32_t rc = ORV_ICC_Reader_ESAM_ExportCert(reader, out.data(),
                                                                  nullLength ? nullptr : &outLen);
                if (!nullLength) out.Check(outLen, rc == 0);
                break;
            }
            case 8: {
                // Read even when nothing is open, so the step takes the same bytes either way.
                const uint8_t h = in.Byte();
                if (!open_.empty()) Admit(open_[h % open_.size()]);
                break;
            }
            default: {  // a well-formed command of the token's
                static const std::vector<std::vector<uint8_t>> kCommands = {
                    {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01},
                    {0xBF, 0xC8, 0x00, 0x00, 0x0F},
                    {0x00, 0x84, 0x00, 0x00, 0x08},
                    {0x80, 0xFB, 0x00, 0x00, 0x00},
                    {0x80, 0xA5, 0x00, 0x00, 0x00},
                    {0x80, 0xFE, 0x00, 0x00, 0x00},
                };
                // The handle may be open, closed or made up and the card admitted or not, so no
                // particular status is expected; Transmit's own checks are the test.
                const uint32_t handle = Handle(in);
                const auto& command = kCommands[in.Byte() % kCommands.size()];
                Area response = Area::From(in, 300);
                Transmit(handle, command.data(), command.size(), response, false);
                break;
            }
        }
    }

    orv::test::TempDir dir_;
    // A member rather than a local because Record hands out its address.
    ReaderRecord record_{};
    std::vector<Open> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built at the first input and kept for the process, since key generation and personalisation
    // would be too slow to repeat; Run restores the cards instead.
    static Harness harness;
    Input in(data, size);
    harness.Run(in);
    return 0;
}
