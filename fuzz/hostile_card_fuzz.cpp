// A hostile card behind the token interface: every transmission is answered from the fuzz
// input, and the exports, called with arguments from the input too (names, PINs, lengths,
// offsets, flags, null pointers), must come back with a status, never read or write out of
// bounds, never write past the lengths they were given, and never keep a record they cannot
// release.
//
// Input: FLAGS | L | ARGS[L] | ANSWERS.
//   FLAGS bit 0  the opening commands (select, card data, challenge, reader admission, close)
//                are answered as a good card answers them, without taking answers, so that the
//                device opens and the answers go to what follows
//         bit 1  the device is opened with ORV_ConnectDev_Ext
//         bit 2  ORV_FormatCard runs first (its own connection)
//         bit 3  ORV_ExtSetConfig with a text of the arguments; the run keeps those settings
//         bit 4  the administrator PIN paths
//         bit 5  the exports that read card data
//         bit 6  the exports that change the card
//         bit 7  ORV_GetDevState and the device listing
//   ARGS         the exports' arguments, read in the order the calls take them (fuzz_input.h);
//                a call takes at most one of them inside its argument list, the others are
//                read in statements before it: compilers evaluate arguments in different
//                orders (GCC's replay from the right, clang's fuzzer from the left), and an
//                input must mean the same to both;
//                after the steps above, one more byte chooses the key-pair steps (Keys below),
//                so that an input whose arguments end before it runs as it always did;
//                after those, one more byte chooses the cipher, digest and MAC steps (Ciphers
//                below) in the same way, and one more the file, certificate and deletion steps
//                on an application the card already holds (Stored below)
//   ANSWERS      one answer per transmission, each SW1 SW2 LEN DATA[LEN]; once they run dry the
//                card answers 6F 00. Once the key-pair steps ask for it, LEN FF means as many
//                bytes as the command asks for (its Le, 256 for 00): key parts and blocks of
//                128 and 256 bytes that one length byte cannot say
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/config.h"
#include "frame/handles.h"
#include "fuzz/fuzz_input.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"

namespace {

using orv::Bytes;
using orv::ByteView;
using orv::fuzz::Input;
using orv::fuzz::Texts;
using orv::test::Reply;
using orv::test::ScopedScriptedDriver;
using orv::test::ScriptedDriver;
using orv::test::ScriptedReader;

constexpr char kSettings[] =
    "[token]\nexternal_auth_key = \"0123456789ABCDEF\"\n"
    "pin_install_key = \"00112233445566778899AABBCCDDEEFF\"\n";
constexpr size_t kGuard = 16;  // bytes after each area that no export may touch
constexpr uint8_t kCanary = 0xA5;

// An area of a size the input chooses, with guard bytes behind it; a null pointer when the
// input asks for one. An area given as 0 bytes is, by the exports' old convention, one the
// caller did not measure: it is made large, as such a caller's would be.
class Area {
  public:
    Area(size_t size, bool null)
        : null_(null), size_(size), bytes_((size == 0 ? kUnmeasured : size) + kGuard, kCanary) {}
    static Area From(Input& args, size_t most) {
        const uint8_t choice = args.Byte();
        if (choice == 0xFF) return Area(0, true);
        // Small sizes around what the exports need, or any size up to `most`.
        const size_t size = (choice & 0x80) != 0 ? args.U16() % (most + 1) : choice;
        return Area(size, false);
    }
    BYTE* data() { return null_ ? nullptr : bytes_.data(); }
    char* text() { return reinterpret_cast<char*>(data()); }
    ULONG size() const { return static_cast<ULONG>(size_); }
    // The bytes the area really holds: a length given with it may claim no more.
    ULONG room() const { return null_ ? 0 : static_cast<ULONG>(bytes_.size() - kGuard); }
    // Aborts when an export wrote past the area or reported more than it holds.
    void Check(ULONG reported, ULONG rc) const {
        const size_t room = this->room();
        for (size_t i = room; i < bytes_.size(); ++i)
            if (bytes_[i] != kCanary) std::abort();
        if (rc == SAR_OK && !null_ && reported > room) std::abort();
    }

  private:
    static constexpr size_t kUnmeasured = 1 << 16;
    bool null_;
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// Bytes an export only reads, in an allocation of exactly their size, so that a read past them
// is one the sanitizer sees; a null pointer when the input asks for one. The content is a few
// bytes of the input repeated (the arguments are too few for whole keys and blocks).
class Given {
  public:
    Given(size_t size, bool null) : null_(null), size_(size), bytes_(new uint8_t[size]()) {}
    static Given From(Input& args, size_t most) {
        const uint8_t choice = args.Byte();
        if (choice == 0xFF) return Given(0, true);
        const size_t size = (choice & 0x80) != 0 ? args.U16() % (most + 1) : choice;
        Given given(size, false);
        given.Fill(args, 0);
        return given;
    }
    // A blob of `size` bytes, or a null pointer.
    static Given Blob(Input& args, size_t size) {
        Given given(size, args.Byte() == 0xFF);
        given.Fill(args, 0);
        return given;
    }
    // From `from` on: a pattern of up to 15 bytes of the input, repeated.
    void Fill(Input& args, size_t from) {
        const uint8_t head = args.Byte();
        std::span<const uint8_t> pattern = args.Take(head & 0x0F);
        for (size_t i = from; i < size_; ++i)
            bytes_[i] = pattern.empty() ? head : pattern[(i - from) % pattern.size()];
    }
    void Put(size_t offset, uint32_t value) {
        if (offset + sizeof value <= size_) std::memcpy(&bytes_[offset], &value, sizeof value);
    }
    BYTE* data() { return null_ ? nullptr : bytes_.get(); }
    template <class Blob>
    Blob* As() {
        return reinterpret_cast<Blob*>(data());
    }
    ULONG size() const { return static_cast<ULONG>(size_); }

  private:
    bool null_;
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

class Answers {
  public:
    explicit Answers(Input in) : in_(in) {}
    Reply Next(ByteView command) {
        Reply reply;
        if (in_.Left() < 3) {
            in_.Take(in_.Left());
            reply.result = 0x6F00;
            return reply;
        }
        const uint16_t sw = in_.U16();
        const uint8_t length = in_.Byte();
        std::span<const uint8_t> data =
            in_.Take(stretch && length == 0xFF ? Asked(command) : length);
        reply.data.assign(data.begin(), data.end());
        reply.result = sw == 0x9000 ? 0 : sw;
        return reply;
    }

    bool stretch = false;  // LEN FF: what the command asks for

  private:
    // The Le of a command that carries one (CLA INS P1 P2 Le, or after Lc data), 256 for 00;
    // 0 for one that asks for nothing.
    static size_t Asked(ByteView c) {
        size_t le = 0;
        if (c.size() == 5)
            le = c[4];
        else if (c.size() > 5 && c.size() == size_t{6} + c[4])
            le = c.back();
        else
            return 0;
        return le == 0 ? 256 : le;
    }
    Input in_;
};

// The commands of a device open and close as a good card answers them; nullopt for others.
std::optional<Reply> OpeningAnswer(ByteView c) {
    auto starts = [&](std::initializer_list<uint8_t> prefix) {
        return c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
    };
    if (starts({0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01}) ||
        starts({0x80, 0xFB, 0x00, 0x00}) || starts({0x80, 0x4A, 0x00, 0x00}) ||
        starts({0x80, 0xFE, 0x00, 0x00}))
        return Reply{};
    if (starts({0x00, 0x84, 0x00, 0x00, 0x10}))
        return Reply{ScriptedDriver::DefaultChallenge(), 0, std::nullopt};
    return std::nullopt;
}

Texts Names() {
    return Texts{
        "APP",
        "FILE",
        "CON",
        "",
        "A",
        std::string_view("0123456789012345678901234567890123456789012345678901234567890123"),
        std::string_view("01234567890123456789012345678901234567890123456789012345678901234"),
        "default"};
}
Texts Pins() {
    return Texts{"123456",  "admin", "user", "", "1", "0123456789abcdef", "0123456789abcdefg",
                 "12345678"};
}

// A size query, then the listing into an area of the size the input chooses (or the size the
// library asked for).
template <class Enum>
void List(Input& args, Enum&& call) {
    ULONG size = 0;
    const bool query = args.Flag();
    if (query && (call(nullptr, &size) != SAR_OK || size > (1u << 20))) return;
    Area area = args.Flag() && query ? Area(size, false) : Area::From(args, 4096);
    ULONG given = area.size();
    const bool nullSize = args.Byte() == 0xFF;
    const ULONG rc = call(area.text(), nullSize ? nullptr : &given);
    area.Check(given, rc);
}

class Run {
  public:
    Run(uint8_t flags, Input args) : flags_(flags), args_(args) {}

    void Device(DEVHANDLE dev) {
        DEVINFO info{};
        ORV_GetDevInfo(dev, args_.Byte() == 0xFF ? nullptr : &info);
        Area random = Area::From(args_, 300);
        const ULONG wanted = Length(random);
        random.Check(0, ORV_GenRandom(dev, random.data(), wanted));
        List(args_,
             [&](char* names, ULONG* size) { return ORV_EnumApplication(dev, names, size); });
        if (Has(5)) Reads(dev);
        if (Has(4)) AdminPins(dev);
        if (Has(6)) Changes(dev);
        Keys(dev);
        Ciphers(dev);
        Stored(dev);
    }

    // The exports that change what an application holds, on one the card already has (under
    // hostile answers the creation in Changes seldom gets that far). The steps byte: bit 0 a
    // file created, bit 1 written, bit 2 deleted, bit 3 a certificate imported into a container,
    // bit 4 the container's type under both export names, bit 5 a null container handle, bit 6
    // the application deleted. 0 (also an input that ends before it) runs none of them. No
    // record outlives the step.
    void Stored(DEVHANDLE dev) {
        const uint8_t steps = args_.Byte();
        if (steps == 0) return;
        const size_t live = orv::frame::LiveCount();
        char* appName = names_.Pick(args_);
        HAPPLICATION app = nullptr;
        if (ORV_OpenApplication(dev, appName, &app) == SAR_OK) {
            ULONG left = 0;
            ORV_VerifyPIN(app, USER_TYPE, pins_.Pick(args_), &left);
            char* file = names_.Pick(args_);
            if ((steps & 0x01) != 0) {
                const ULONG fileSize = args_.Flag() ? args_.U32() : args_.U16();
                const ULONG readRights = args_.U32();
                const ULONG writeRights = args_.U32();
                ORV_CreateFile(app, file, fileSize, readRights, writeRights);
            }
            if ((steps & 0x02) != 0) {
                const ULONG offset = args_.Flag() ? args_.U32() : args_.U16();
                Given data = Given::From(args_, 4096);
                const ULONG dataLen = Length(data);
                ORV_WriteFile(app, file, offset, data.data(), dataLen);
            }
            if ((steps & 0x04) != 0) ORV_DeleteFile(app, file);
            HCONTAINER con = nullptr;
            if ((steps & 0x18) != 0 && ORV_OpenContainer(app, names_.Pick(args_), &con) == SAR_OK) {
                // A null handle must be refused before anything is sent.
                HCONTAINER given = (steps & 0x20) != 0 ? nullptr : con;
                if ((steps & 0x08) != 0) {
                    const BOOL sign = args_.Flag() ? TRUE : FALSE;
                    Given cert = Given::From(args_, 4096);
                    const ULONG certLen = Length(cert);
                    const ULONG rc = ORV_ImportCertificate(given, sign, cert.data(), certLen);
                    if (given == nullptr && rc == SAR_OK) std::abort();
                }
                if ((steps & 0x10) != 0) {
                    ULONG type = 0;
                    ULONG rc = ORV_GetContianerType(given, Out(&type));
                    if (given == nullptr && rc == SAR_OK) std::abort();
                    rc = ORV_GetContianerProperty(given, Out(&type));
                    if (given == nullptr && rc == SAR_OK) std::abort();
                }
                ORV_CloseContainer(con);
            }
            ORV_ClearSecureState(app);
            ORV_CloseApplication(app);
        }
        if ((steps & 0x40) != 0) ORV_DeleteApplication(dev, appName);
        if (orv::frame::LiveCount() != live) std::abort();
    }

    // The session-key, cipher, digest and MAC exports. The steps byte: bit 0 a key of caller
    // bytes, bit 1 a key the card unwraps with a container's exchange key, bit 2 encryption
    // with each key (one call, then a stream), bit 3 decryption the same way, bit 4 the digests,
    // bit 5 the MAC exports, bit 6 a null handle in place of each key, bit 7 answers of LEN FF
    // stretched to what their commands ask. Every handle is closed at the end, and no record
    // outlives the step. 0 (also an input that ends before it) runs none of them.
    void Ciphers(DEVHANDLE dev) {
        const uint8_t steps = args_.Byte();
        if (steps == 0) return;
        if ((steps & 0x80) != 0 && answers_ != nullptr) answers_->stretch = true;
        const size_t live = orv::frame::LiveCount();
        std::vector<HANDLE> keys;
        if ((steps & 0x01) != 0) {
            Given bytes = Given::Blob(args_, 16);  // the export reads 16 key bytes
            const ULONG algorithm = CipherAlgorithm();
            HANDLE key = nullptr;
            const ULONG rc = ORV_SetSymmKey(dev, bytes.data(), algorithm, Out(&key));
            if (rc == SAR_OK && key != nullptr) keys.push_back(key);
        }
        if ((steps & 0x02) != 0) ImportKey(dev, keys);
        const bool nullKey = (steps & 0x40) != 0;
        for (HANDLE key : keys) {
            HANDLE given = nullKey ? nullptr : key;
            if ((steps & 0x04) != 0) Encryption(given);
            if ((steps & 0x08) != 0) Decryption(given);
            if ((steps & 0x20) != 0) Macs(given);
        }
        if ((steps & 0x10) != 0) Digests(dev);
        for (HANDLE key : keys) {
            ORV_CloseHandle(key);
            // A closed key is refused; closing it again frees nothing.
            BLOCKCIPHERPARAM param{};
            if (ORV_EncryptInit(key, param) == SAR_OK) std::abort();
            ORV_CloseHandle(key);
        }
        ORV_CloseHandle(nullptr);
        if (orv::frame::LiveCount() != live) std::abort();
    }

    // A session key unwrapped by a container's exchange key: an SM2 cipher blob or an RSA
    // block, of lengths the input chooses. ORV_CloseHandle leaves the application and container
    // handles alone.
    void ImportKey(DEVHANDLE dev, std::vector<HANDLE>& keys) {
        HAPPLICATION app = nullptr;
        if (ORV_OpenApplication(dev, names_.Pick(args_), &app) != SAR_OK) return;
        ULONG left = 0;
        ORV_VerifyPIN(app, USER_TYPE, pins_.Pick(args_), &left);
        HCONTAINER con = nullptr;
        if (ORV_OpenContainer(app, names_.Pick(args_), &con) == SAR_OK) {
            const ULONG algorithm = CipherAlgorithm();
            Given wrapped = args_.Flag() ? EccCipherBlob(0) : Feed(300);
            const ULONG wrappedLen = Length(wrapped);
            // A null container handle is refused before anything is sent.
            HCONTAINER given = args_.Flag() ? nullptr : con;
            HANDLE key = nullptr;
            const ULONG rc =
                ORV_ImportSessionKey(given, algorithm, wrapped.data(), wrappedLen, Out(&key));
            if (given == nullptr && rc == SAR_OK) std::abort();
            if (rc == SAR_OK && key != nullptr) keys.push_back(key);
            const size_t live = orv::frame::LiveCount();
            ORV_CloseHandle(con);
            if (orv::frame::LiveCount() != live) std::abort();
            ORV_CloseContainer(con);
        }
        const size_t live = orv::frame::LiveCount();
        ORV_CloseHandle(app);
        ORV_CloseHandle(dev);
        if (orv::frame::LiveCount() != live) std::abort();
        ORV_CloseApplication(app);
    }

    // Cipher parameters: an IV of the input with a length around the 16 bytes the card takes
    // and the 32 the record holds (or any number), padding on or off (or any value), any feed
    // length.
    BLOCKCIPHERPARAM CipherParam() {
        static constexpr ULONG kIvLengths[] = {16, 0, 15, 17, 32, 33, 1};
        BLOCKCIPHERPARAM param{};
        const uint8_t head = args_.Byte();
        std::span<const uint8_t> pattern = args_.Take(head & 0x0F);
        for (size_t i = 0; i < sizeof param.IV; ++i)
            param.IV[i] = pattern.empty() ? head : pattern[i % pattern.size()];
        const uint8_t iv = args_.Byte();
        param.IVLen = iv < std::size(kIvLengths) ? kIvLengths[iv] : args_.U32();
        const uint8_t padding = args_.Byte();
        param.PaddingType = padding < 2 ? padding : args_.U32();
        param.FeedBitLen = args_.Flag() ? args_.U32() : 0;
        return param;
    }

    // One call, then Init again and a stream of updates and the final call. With a null key
    // every export must refuse.
    void Encryption(HANDLE key) {
        Check(key, ORV_EncryptInit(key, CipherParam()));
        {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            bool sized = false;
            Area out = Output(args_.Flag() ? ORV_Encrypt : nullptr, key, data, dataLen, sized);
            ULONG given = out.size();
            const ULONG rc = ORV_Encrypt(key, data.data(), dataLen, out.data(), Out(&given));
            Sized(sized, rc);
            out.Check(given, rc);
            Check(key, rc);
        }
        Check(key, ORV_EncryptInit(key, CipherParam()));
        for (uint8_t updates = args_.Byte() % 5; updates > 0; --updates) {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            bool sized = false;
            Area out =
                Output(args_.Flag() ? ORV_EncryptUpdate : nullptr, key, data, dataLen, sized);
            ULONG given = out.size();
            const ULONG rc = ORV_EncryptUpdate(key, data.data(), dataLen, out.data(), Out(&given));
            Sized(sized, rc);
            out.Check(given, rc);
            Check(key, rc);
            // Updates give whole blocks only.
            if (rc == SAR_OK && given % 16 != 0) std::abort();
        }
        bool sized = false;
        Area out = Final(args_.Flag() ? ORV_EncryptFinal : nullptr, key, sized);
        ULONG given = out.size();
        const ULONG rc = ORV_EncryptFinal(key, out.data(), Out(&given));
        Sized(sized, rc);
        out.Check(given, rc);
        Check(key, rc);
        if (rc == SAR_OK && out.data() != nullptr && given != 0 && given != 16) std::abort();
    }

    void Decryption(HANDLE key) {
        Check(key, ORV_DecryptInit(key, CipherParam()));
        {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            bool sized = false;
            Area out = Output(args_.Flag() ? ORV_Decrypt : nullptr, key, data, dataLen, sized);
            ULONG given = out.size();
            const ULONG rc = ORV_Decrypt(key, data.data(), dataLen, out.data(), Out(&given));
            Sized(sized, rc);
            out.Check(given, rc);
            Check(key, rc);
            // The plain text is never longer than the cipher text.
            if (rc == SAR_OK && out.data() != nullptr && given > dataLen) std::abort();
        }
        Check(key, ORV_DecryptInit(key, CipherParam()));
        for (uint8_t updates = args_.Byte() % 5; updates > 0; --updates) {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            bool sized = false;
            Area out =
                Output(args_.Flag() ? ORV_DecryptUpdate : nullptr, key, data, dataLen, sized);
            ULONG given = out.size();
            const ULONG rc = ORV_DecryptUpdate(key, data.data(), dataLen, out.data(), Out(&given));
            Sized(sized, rc);
            out.Check(given, rc);
            Check(key, rc);
            if (rc == SAR_OK && given % 16 != 0) std::abort();
        }
        bool sized = false;
        Area out = Final(args_.Flag() ? ORV_DecryptFinal : nullptr, key, sized);
        ULONG given = out.size();
        const ULONG rc = ORV_DecryptFinal(key, out.data(), Out(&given));
        out.Check(given, rc);
        Check(key, rc);
        if (rc == SAR_OK && given > 16) std::abort();
    }

    // A MAC handle made from the key (or, when none was made, the key handle itself, which the
    // MAC calls must refuse): one MAC in one call, a stream of updates and the final call. A MAC
    // is 16 bytes; a stream the final call ended takes no more data; the handle is closed and
    // refused after.
    void Macs(HANDLE key) {
        const bool param = args_.Flag();
        BLOCKCIPHERPARAM mac = CipherParam();
        HANDLE handle = nullptr;
        const ULONG made = ORV_MacInit(key, param ? &mac : nullptr, Out(&handle));
        Check(key, made);
        if (made != SAR_OK) handle = nullptr;
        HANDLE given = handle != nullptr ? handle : key;
        // Without a MAC handle no MAC call may succeed.
        auto checked = [&](ULONG rc) {
            if (handle == nullptr && rc == SAR_OK) std::abort();
            return rc;
        };
        {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            Area out = Area::From(args_, 64);
            ULONG length = out.size();
            const ULONG rc =
                checked(ORV_Mac(given, data.data(), dataLen, out.data(), Out(&length)));
            out.Check(length, rc);
            if (rc == SAR_OK && length != 16) std::abort();
        }
        for (uint8_t updates = args_.Byte() % 5; updates > 0; --updates) {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            checked(ORV_MacUpdate(given, data.data(), dataLen));
        }
        Area out = Area::From(args_, 64);
        ULONG length = out.size();
        const ULONG rc = checked(ORV_MacFinal(given, out.data(), Out(&length)));
        out.Check(length, rc);
        if (rc == SAR_OK && length != 16) std::abort();
        BYTE byte = 0;
        if (rc == SAR_OK && out.data() != nullptr && ORV_MacUpdate(given, &byte, 1) == SAR_OK)
            std::abort();
        if (handle == nullptr) return;
        ORV_CloseHandle(handle);
        if (ORV_MacUpdate(handle, &byte, 1) != SAR_INVALIDHANDLEERR) std::abort();
    }

    // SM3 with and without the signer's ID and public key, SHA-1, or any algorithm: the whole
    // data at once, then updates and the final call. The hash handle is closed at the end and
    // refused after.
    void Digests(DEVHANDLE dev) {
        const uint8_t choice = args_.Byte();
        const ULONG algorithm = choice % 3 == 0   ? SGD_SM3
                                : choice % 3 == 1 ? SGD_SHA1
                                                  : args_.U32();
        Given pub = args_.Flag() ? EccPublicBlob() : Given(0, true);
        Given id = Feed(40);
        const ULONG idLen = Length(id);
        HANDLE hash = nullptr;
        if (ORV_DigestInit(dev, algorithm, pub.As<ECCPUBLICKEYBLOB>(), id.data(), idLen,
                           Out(&hash)) != SAR_OK ||
            hash == nullptr)
            return;
        if (args_.Flag()) {
            Given data = Feed(300);
            const ULONG dataLen = Length(data);
            Area out = Area::From(args_, 64);
            ULONG given = out.size();
            const ULONG rc = ORV_Digest(hash, data.data(), dataLen, out.data(), Out(&given));
            out.Check(given, rc);
        }
        for (uint8_t updates = args_.Byte() % 5; updates > 0; --updates) {
            Given data = Feed(300);
            ORV_DigestUpdate(hash, data.data(), Length(data));
        }
        Area out = Area::From(args_, 64);
        ULONG given = out.size();
        const ULONG rc = ORV_DigestFinal(hash, out.data(), Out(&given));
        out.Check(given, rc);
        // A digest that ended takes no more data.
        if (rc == SAR_OK && algorithm == SGD_SM3 && out.data() != nullptr) {
            Given data = Feed(300);
            if (ORV_DigestUpdate(hash, data.data(), Length(data)) == SAR_OK) std::abort();
        }
        if (rc == SAR_OK && algorithm == SGD_SHA1 && out.data() != nullptr) {
            BYTE byte = 0;
            if (ORV_DigestUpdate(hash, &byte, 1) == SAR_OK) std::abort();
        }
        ORV_CloseHandle(hash);
        ULONG length = 0;
        BYTE byte = 0;
        if (ORV_Digest(hash, &byte, 1, nullptr, &length) == SAR_OK) std::abort();
    }

    // With a null key handle every cipher export refuses.
    static void Check(HANDLE key, ULONG rc) {
        if (key == nullptr && rc == SAR_OK) std::abort();
    }

    // The output area of a one-shot or update call: of the size the input chooses, or, with a
    // query export given, of the size the export asks for (`sized` then says so).
    template <class Query>
    Area Output(Query query, HANDLE key, Given& data, ULONG dataLen, bool& sized) {
        sized = false;
        if (query != nullptr) {
            ULONG length = 0;
            if (query(key, data.data(), dataLen, nullptr, &length) == SAR_OK && length <= 4096) {
                sized = true;
                return Area(length, false);
            }
        }
        return Area::From(args_, 512);
    }
    template <class Query>
    Area Final(Query query, HANDLE key, bool& sized) {
        sized = false;
        if (query != nullptr) {
            ULONG length = 0;
            if (query(key, nullptr, &length) == SAR_OK && length <= 4096) {
                sized = true;
                return Area(length, false);
            }
        }
        return Area::From(args_, 64);
    }
    // An area of the size a query gave is large enough for the same call: only the final
    // decryption learns its length from the card, whose next answer may differ.
    static void Sized(bool sized, ULONG rc) {
        if (sized && rc == SAR_BUFFER_TOO_SMALL) std::abort();
    }

    // Data a cipher or digest export reads: a length around the block and command sizes
    // (15, 16, 17, 208, 209, ...), any length up to `most`, or a null pointer.
    Given Feed(size_t most) {
        static constexpr size_t kLengths[] = {0,   1,   15,  16,  17,  31,  32,  33, 128,
                                              208, 209, 224, 240, 241, 256, 257, 300};
        const uint8_t choice = args_.Byte();
        if (choice == 0xFF) return Given(0, true);
        size_t size = choice;
        if (choice >= 0xC0)
            size = args_.U16() % (most + 1);
        else if (choice >= 0x80)
            size = std::min(kLengths[(choice - 0x80) % std::size(kLengths)], most);
        else
            size = std::min<size_t>(choice, most);
        Given given(size, false);
        given.Fill(args_, 0);
        return given;
    }

    // A cipher algorithm: the ECB and CBC ones the card knows, or any number.
    ULONG CipherAlgorithm() {
        static constexpr ULONG kAlgorithms[] = {SGD_SM4_ECB, SGD_SM4_CBC,   SGD_SM1_ECB,
                                                SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SSF33_CBC,
                                                SGD_DES_ECB, SGD_3DES_ECB,  SGD_SM4_OFB};
        const uint8_t choice = args_.Byte();
        return choice < std::size(kAlgorithms) ? kAlgorithms[choice] : args_.U32();
    }

    // The key-pair exports. The steps byte: bit 0 RSA with caller keys, bit 1 SM2 with caller
    // keys, bit 2 the RSA exports of a container, bit 3 its SM2 exports, bit 4 its public keys
    // and key type, bit 5 a new container instead of an existing one, bit 6 a null container
    // handle, bit 7 answers of LEN FF stretched to what their commands ask. 0 (also an input
    // that ends before it) runs none of them.
    void Keys(DEVHANDLE dev) {
        const uint8_t steps = args_.Byte();
        if (steps == 0) return;
        if ((steps & 0x80) != 0 && answers_ != nullptr) answers_->stretch = true;
        if ((steps & 0x01) != 0) RsaCallerKeys(dev);
        if ((steps & 0x02) != 0) Sm2CallerKeys(dev);
        if ((steps & 0x1C) == 0) return;
        HAPPLICATION app = nullptr;
        if (ORV_OpenApplication(dev, names_.Pick(args_), &app) != SAR_OK) return;
        ULONG left = 0;
        ORV_VerifyPIN(app, USER_TYPE, pins_.Pick(args_), &left);
        HCONTAINER con = nullptr;
        char* name = names_.Pick(args_);
        const ULONG opened = (steps & 0x20) != 0 ? ORV_CreateContainer(app, name, &con)
                                                 : ORV_OpenContainer(app, name, &con);
        if (opened == SAR_OK) {
            // A null handle must be refused by every export before anything is sent.
            HCONTAINER given = (steps & 0x40) != 0 ? nullptr : con;
            if ((steps & 0x04) != 0) RsaContainer(given);
            if ((steps & 0x08) != 0) Sm2Container(given);
            if ((steps & 0x10) != 0) PublicKeys(given);
            ORV_CloseContainer(con);
        }
        if ((steps & 0x20) != 0) ORV_DeleteContainer(app, name);
        ORV_CloseApplication(app);
    }

    // A key length: the two the card makes, or any number.
    ULONG RsaBits() {
        switch (args_.Byte() % 4) {
            case 0:
                return 1024;
            case 1:
                return 2048;
            case 2:
                return args_.U16();
            default:
                return args_.U32();
        }
    }
    ULONG SymAlgorithm() {
        static constexpr ULONG kAlgorithms[] = {SGD_DES_ECB, SGD_3DES_ECB,  SGD_SM1_ECB,
                                                SGD_SM4_ECB, SGD_SSF33_ECB, SGD_SM4_CBC};
        const uint8_t choice = args_.Byte();
        return choice < std::size(kAlgorithms) ? kAlgorithms[choice] : args_.U32();
    }
    // A caller's RSA public key, its bit length one the card makes or any number.
    Given RsaPublicBlob() {
        Given blob = Given::Blob(args_, sizeof(RSAPUBLICKEYBLOB));
        blob.Put(offsetof(RSAPUBLICKEYBLOB, AlgID), SGD_RSA);
        blob.Put(offsetof(RSAPUBLICKEYBLOB, BitLen), RsaBits());
        return blob;
    }
    Given EccPublicBlob() {
        Given blob = Given::Blob(args_, sizeof(ECCPUBLICKEYBLOB));
        if (args_.Flag()) blob.Put(offsetof(ECCPUBLICKEYBLOB, BitLen), 256);
        return blob;
    }
    // An SM2 ciphertext of `at` bytes of header and a CipherLen of the input. The caller holds
    // CipherLen bytes of Cipher when it is of a size a caller could hold; past that only a few,
    // so that an export that reads Cipher before it refuses the length is caught.
    Given EccCipherBlob(size_t at) {
        const ULONG cipherLen = args_.Flag() ? args_.U32() : args_.Byte();
        const size_t held = cipherLen <= 4096 ? cipherLen : args_.Byte();
        const bool null = args_.Byte() == 0xFF;
        Given blob(at + offsetof(ECCCIPHERBLOB, Cipher) + held, null);
        blob.Fill(args_, 0);
        blob.Put(at + offsetof(ECCCIPHERBLOB, CipherLen), cipherLen);
        return blob;
    }
    // An output blob of exactly its size with guard bytes behind it, or a null pointer.
    Area BlobArea(size_t size) { return Area(size, args_.Byte() == 0xFF); }

    void RsaCallerKeys(DEVHANDLE dev) {
        {
            const ULONG bits = RsaBits();
            Area blob = BlobArea(sizeof(RSAPRIVATEKEYBLOB));
            blob.Check(
                0, ORV_GenExtRSAKey(dev, bits, reinterpret_cast<RSAPRIVATEKEYBLOB*>(blob.data())));
        }
        Given key = RsaPublicBlob();
        Given data = Given::From(args_, 300);
        const ULONG dataLen = Length(data);
        Given signature = Given::From(args_, 300);
        ORV_RSAVerify(dev, key.As<RSAPUBLICKEYBLOB>(), data.data(), dataLen, signature.data(),
                      Length(signature));
        RsaRawOperations(dev);
    }

    void RsaRawOperations(DEVHANDLE dev) {
        {
            Given key = RsaPublicBlob();
            Given input = Given::From(args_, 300);
            const ULONG inputLen = Length(input);
            Area out = Area::From(args_, 512);
            ULONG given = out.size();
            const ULONG rc = ORV_ExtRSAPubKeyOperation(
                dev, key.As<RSAPUBLICKEYBLOB>(), input.data(), inputLen, out.data(), Out(&given));
            out.Check(given, rc);
        }
        {
            Given key = Given::Blob(args_, sizeof(RSAPRIVATEKEYBLOB));
            key.Put(offsetof(RSAPRIVATEKEYBLOB, BitLen), RsaBits());
            Given input = Given::From(args_, 300);
            const ULONG inputLen = Length(input);
            Area out = Area::From(args_, 512);
            ULONG given = out.size();
            const ULONG rc = ORV_ExtRSAPriKeyOperation(
                dev, key.As<RSAPRIVATEKEYBLOB>(), input.data(), inputLen, out.data(), Out(&given));
            out.Check(given, rc);
        }
    }

    // A session key wrapped for a caller's key, and the same key wrapped again by its handle.
    void SessionKeyExports(HCONTAINER con, bool sm2) {
        HANDLE key = nullptr;
        if (sm2) {
            Given pub = EccPublicBlob();
            Area cipher = BlobArea(offsetof(ECCCIPHERBLOB, Cipher) + 16);
            const ULONG algorithm = SymAlgorithm();
            HANDLE* keyOut = Out(&key);
            const ULONG rc =
                ORV_ECCExportSessionKey(con, algorithm, pub.As<ECCPUBLICKEYBLOB>(),
                                        reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), keyOut);
            cipher.Check(0, rc);
        } else {
            Given pub = RsaPublicBlob();
            Area out = Area::From(args_, 512);
            ULONG given = out.size();
            const ULONG algorithm = SymAlgorithm();
            ULONG* givenOut = Out(&given);
            HANDLE* keyOut = Out(&key);
            const ULONG rc = ORV_RSAExportSessionKey(con, algorithm, pub.As<RSAPUBLICKEYBLOB>(),
                                                     out.data(), givenOut, keyOut);
            out.Check(given, rc);
        }
        if (key == nullptr) return;
        Area out = Area::From(args_, 512);
        ULONG given = out.size();
        if (args_.Flag()) {
            Given pub = RsaPublicBlob();
            const ULONG rc =
                ORV_RSAExportSessionKeyEx(key, pub.As<RSAPUBLICKEYBLOB>(), out.data(), Out(&given));
            out.Check(given, rc);
        } else {
            Given pub = EccPublicBlob();
            const ULONG rc =
                ORV_ECCExportSessionKeyEx(key, pub.As<ECCPUBLICKEYBLOB>(), out.data(), Out(&given));
            out.Check(given, rc);
        }
        ORV_CloseHandle(key);
    }

    // Both sides of an SM2 key agreement with the container.
    void Agreement(HCONTAINER con) {
        Area temp = BlobArea(sizeof(ECCPUBLICKEYBLOB));
        Given id = Given::From(args_, 80);
        const ULONG idLen = Length(id);
        HANDLE agreement = nullptr;
        const ULONG algorithm = SymAlgorithm();
        temp.Check(0, ORV_GenerateAgreementDataWithECC(
                          con, algorithm, reinterpret_cast<ECCPUBLICKEYBLOB*>(temp.data()),
                          id.data(), idLen, Out(&agreement)));
        Given peer = EccPublicBlob();
        Given peerTemp = EccPublicBlob();
        Given peerId = Given::From(args_, 80);
        const ULONG peerIdLen = Length(peerId);
        if (agreement != nullptr) {
            HANDLE key = nullptr;
            ORV_GenerateKeyWithECC(agreement, peer.As<ECCPUBLICKEYBLOB>(),
                                   peerTemp.As<ECCPUBLICKEYBLOB>(), peerId.data(), peerIdLen,
                                   Out(&key));
            if (key != nullptr) ORV_CloseHandle(key);
            ORV_CloseHandle(agreement);
        }
        Area own = BlobArea(sizeof(ECCPUBLICKEYBLOB));
        HANDLE key = nullptr;
        const ULONG ownAlgorithm = SymAlgorithm();
        own.Check(
            0, ORV_GenerateAgreementDataAndKeyWithECC(
                   con, ownAlgorithm, peer.As<ECCPUBLICKEYBLOB>(), peerTemp.As<ECCPUBLICKEYBLOB>(),
                   reinterpret_cast<ECCPUBLICKEYBLOB*>(own.data()), id.data(), idLen, peerId.data(),
                   peerIdLen, Out(&key)));
        if (key != nullptr) ORV_CloseHandle(key);
    }

    void Sm2CallerKeys(DEVHANDLE dev) {
        {
            Given key = EccPublicBlob();
            Given digest = Given::From(args_, 300);
            const ULONG digestLen = Length(digest);
            Given signature = Given::Blob(args_, sizeof(ECCSIGNATUREBLOB));
            auto verify = args_.Flag() ? ORV_ECCVerify : ORV_ExtECCVerify;
            verify(dev, key.As<ECCPUBLICKEYBLOB>(), digest.data(), digestLen,
                   signature.As<ECCSIGNATUREBLOB>());
        }
        {
            Given key = EccPublicBlob();
            Given plain = Given::From(args_, 300);
            const ULONG plainLen = Length(plain);
            // The caller's blob holds C2 of the plaintext's length.
            Area cipher = BlobArea(offsetof(ECCCIPHERBLOB, Cipher) + plainLen);
            const ULONG rc =
                ORV_ExtECCEncrypt(dev, key.As<ECCPUBLICKEYBLOB>(), plain.data(), plainLen,
                                  reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()));
            ULONG cipherLen = 0;
            if (rc == SAR_OK && cipher.data() != nullptr)
                std::memcpy(&cipherLen, cipher.data() + offsetof(ECCCIPHERBLOB, CipherLen),
                            sizeof cipherLen);
            cipher.Check(static_cast<ULONG>(offsetof(ECCCIPHERBLOB, Cipher)) + cipherLen, rc);
        }
        {
            Given key = Given::Blob(args_, sizeof(ECCPRIVATEKEYBLOB));
            Given cipher = EccCipherBlob(0);
            Area plain = Area::From(args_, 512);
            ULONG given = plain.size();
            const ULONG rc =
                ORV_ExtECCDecrypt(dev, key.As<ECCPRIVATEKEYBLOB>(), cipher.As<ECCCIPHERBLOB>(),
                                  plain.data(), Out(&given));
            plain.Check(given, rc);
        }
        {
            Given key = Given::Blob(args_, sizeof(ECCPRIVATEKEYBLOB));
            Given digest = Given::From(args_, 300);
            const ULONG digestLen = Length(digest);
            Area signature = BlobArea(sizeof(ECCSIGNATUREBLOB));
            signature.Check(
                0, ORV_ExtECCSign(dev, key.As<ECCPRIVATEKEYBLOB>(), digest.data(), digestLen,
                                  reinterpret_cast<ECCSIGNATUREBLOB*>(signature.data())));
        }
        {
            // The areas have the fixed sizes of an SM2 public key (X then Y) and private key: the
            // two lengths are outputs only, so whatever they hold beforehand must not matter.
            Area pub = BlobArea(64);
            Area priv = BlobArea(32);
            ULONG pubLen = args_.U16();
            ULONG privLen = args_.U16();
            ULONG* pubOut = Out(&pubLen);
            ULONG* privOut = Out(&privLen);
            const ULONG rc = ORV_GenExtEccKey(dev, pub.data(), pubOut, priv.data(), privOut);
            pub.Check(pubLen, rc);
            priv.Check(privLen, rc);
        }
    }

    void RsaContainer(HCONTAINER con) {
        {
            const ULONG bits = RsaBits();
            Area blob = BlobArea(sizeof(RSAPUBLICKEYBLOB));
            blob.Check(
                0, ORV_GenRSAKeyPair(con, bits, reinterpret_cast<RSAPUBLICKEYBLOB*>(blob.data())));
        }
        {
            Given data = Given::From(args_, 300);
            const ULONG dataLen = Length(data);
            Area signature = Area::From(args_, 600);
            ULONG given = signature.size();
            const ULONG rc =
                ORV_RSASignData(con, data.data(), dataLen, signature.data(), Out(&given));
            signature.Check(given, rc);
        }
        {
            const ULONG algorithm = SymAlgorithm();
            Given wrapped = Given::From(args_, 300);
            const ULONG wrappedLen = Length(wrapped);
            Given encrypted = Given::From(args_, 2100);
            ORV_ImportRSAKeyPair(con, algorithm, wrapped.data(), wrappedLen, encrypted.data(),
                                 Length(encrypted));
        }
        SessionKeyExports(con, false);
    }

    void Sm2Container(HCONTAINER con) {
        {
            const ULONG algorithm = args_.Flag()   ? SGD_SM2_1
                                    : args_.Flag() ? SGD_SM2_3
                                                   : args_.U32();
            Area blob = BlobArea(sizeof(ECCPUBLICKEYBLOB));
            blob.Check(0, ORV_GenECCKeyPair(con, algorithm,
                                            reinterpret_cast<ECCPUBLICKEYBLOB*>(blob.data())));
        }
        {
            Given digest = Given::From(args_, 300);
            const ULONG digestLen = Length(digest);
            Area signature = BlobArea(sizeof(ECCSIGNATUREBLOB));
            signature.Check(0,
                            ORV_ECCSignData(con, digest.data(), digestLen,
                                            reinterpret_cast<ECCSIGNATUREBLOB*>(signature.data())));
        }
        {
            const DWORD spec = args_.Flag() ? 2 : args_.Byte();
            Given cipher = EccCipherBlob(0);
            Area plain = Area::From(args_, 512);
            ULONG given = plain.size();
            const ULONG rc =
                ORV_PrvKeyDecrypt(con, spec, cipher.As<ECCCIPHERBLOB>(), plain.data(), Out(&given));
            plain.Check(given, rc);
        }
        {
            const size_t at = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
            Given blob = EccCipherBlob(at);
            blob.Put(offsetof(ENVELOPEDKEYBLOB, Version), 1);
            blob.Put(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID), SymAlgorithm());
            blob.Put(offsetof(ENVELOPEDKEYBLOB, ulBits), 256);
            ORV_ImportECCKeyPair(con, blob.As<ENVELOPEDKEYBLOB>());
        }
        SessionKeyExports(con, true);
        Agreement(con);
    }

    void PublicKeys(HCONTAINER con) {
        ULONG type = 0;
        ORV_GetRsaType(con, Out(&type));
        const BOOL sign = args_.Flag() ? TRUE : FALSE;
        ULONG length = 0;
        const bool query = args_.Flag();
        if (query &&
            (ORV_ExportPublicKey(con, sign, nullptr, &length) != SAR_OK || length > (1u << 16)))
            return;
        Area blob = query && args_.Flag() ? Area(length, false) : Area::From(args_, 512);
        ULONG given = blob.size();
        const ULONG rc = ORV_ExportPublicKey(con, sign, blob.data(), Out(&given));
        blob.Check(given, rc);
    }

    void AdminPins(DEVHANDLE dev) {
        HAPPLICATION app = nullptr;
        if (ORV_OpenApplication(dev, names_.Pick(args_), &app) != SAR_OK) return;
        ULONG left = 0;
        const ULONG type = args_.Flag() ? ADMIN_TYPE : args_.U32();
        ULONG max = 0;
        BOOL isDefault = FALSE;
        ORV_GetPINInfo(app, type, &max, Out(&left), &isDefault);
        char* pin = pins_.Pick(args_);
        ORV_VerifyPIN(app, ADMIN_TYPE, pin, Out(&left));
        char* oldPin = pins_.Pick(args_);
        char* newPin = pins_.Pick(args_);
        ORV_ChangePIN(app, type, oldPin, newPin, Out(&left));
        char* adminPin = pins_.Pick(args_);
        char* userPin = pins_.Pick(args_);
        ORV_UnblockPIN(app, adminPin, userPin, Out(&left));
        ORV_ClearSecureState(app);
        ORV_CloseApplication(app);
    }

    void Reads(DEVHANDLE dev) {
        HAPPLICATION app = nullptr;
        if (ORV_OpenApplication(dev, names_.Pick(args_), &app) != SAR_OK) return;
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        ORV_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault);
        ORV_VerifyPIN(app, USER_TYPE, pins_.Pick(args_), &left);
        List(args_, [&](char* names, ULONG* size) { return ORV_EnumFiles(app, names, size); });
        FILEATTRIBUTE info{};
        char* infoName = names_.Pick(args_);
        ORV_GetFileInfo(app, infoName, Out(&info));
        {
            char* name = names_.Pick(args_);
            const ULONG offset = args_.Flag() ? args_.U32() : args_.Byte();
            // The area holds what is asked for (the export writes up to that many bytes).
            const ULONG wanted = args_.Flag() ? args_.U32() % (1u << 20) : args_.U16();
            Area out(wanted, args_.Byte() == 0xFF);
            ULONG got = args_.U32();
            const ULONG rc = ORV_ReadFile(app, name, offset, wanted, out.data(), Out(&got));
            out.Check(got, rc);
        }
        List(args_, [&](char* names, ULONG* size) { return ORV_EnumContainer(app, names, size); });
        HCONTAINER con = nullptr;
        if (ORV_OpenContainer(app, names_.Pick(args_), &con) == SAR_OK) {
            ULONG type = 0;
            ORV_GetContainerType(con, Out(&type));
            const BOOL sign = args_.Flag() ? TRUE : FALSE;
            ULONG certLen = 0;
            if (args_.Flag() && ORV_ExportCertificate(con, sign, nullptr, &certLen) == SAR_OK &&
                certLen > 0 && certLen < (1u << 20)) {
                Area cert(certLen, false);
                ULONG given = cert.size();
                const ULONG rc = ORV_ExportCertificate(con, sign, cert.data(), &given);
                cert.Check(given, rc);
            } else {
                Area cert = Area::From(args_, 4096);
                ULONG given = cert.size();
                const ULONG rc = ORV_ExportCertificate(con, sign, cert.data(), &given);
                cert.Check(given, rc);
            }
            ORV_CloseContainer(con);
        }
        ORV_CloseApplication(app);
    }

    // The paths that change the card: creation, writing, PIN changes. A hostile answer here
    // must not make the library write past an area or leave a record it cannot release.
    void Changes(DEVHANDLE dev) {
        {
            Area auth = Area::From(args_, 64);
            ORV_DevAuth(dev, auth.data(), Length(auth));
            Area key = Area::From(args_, 64);
            ORV_ChangeDevAuthKey(dev, key.data(), Length(key));
        }
        ORV_SetLabel(dev, names_.Pick(args_));
        HAPPLICATION app = nullptr;
        char* appName = names_.Pick(args_);
        char* adminPin = pins_.Pick(args_);
        const DWORD adminRetries = args_.Byte();
        char* userPin = pins_.Pick(args_);
        const DWORD userRetries = args_.Byte();
        const DWORD rights = args_.U32();
        const ULONG created = ORV_CreateApplication(dev, appName, adminPin, adminRetries, userPin,
                                                    userRetries, rights, Out(&app));
        if (created != SAR_OK || app == nullptr) return;
        ULONG left = 0;
        {
            const ULONG type = args_.Flag() ? USER_TYPE : ADMIN_TYPE;
            char* oldPin = pins_.Pick(args_);
            char* newPin = pins_.Pick(args_);
            ORV_ChangePIN(app, type, oldPin, newPin, &left);
            char* admin = pins_.Pick(args_);
            char* user = pins_.Pick(args_);
            ORV_UnblockPIN(app, admin, user, &left);
        }
        char* file = names_.Pick(args_);
        {
            const ULONG fileSize = args_.Flag() ? args_.U32() : args_.U16();
            const ULONG readRights = args_.U32();
            ORV_CreateFile(app, file, fileSize, readRights, args_.U32());
            const ULONG offset = args_.Flag() ? args_.U32() : args_.U16();
            Area data = Area::From(args_, 4096);
            ORV_WriteFile(app, file, offset, data.data(), Length(data));
        }
        HCONTAINER con = nullptr;
        char* container = names_.Pick(args_);
        if (ORV_CreateContainer(app, container, &con) == SAR_OK) {
            const BOOL sign = args_.Flag() ? TRUE : FALSE;
            Area cert = Area::From(args_, 4096);
            ORV_ImportCertificate(con, sign, cert.data(), Length(cert));
            ORV_CloseContainer(con);
        }
        ORV_DeleteContainer(app, container);
        ORV_DeleteFile(app, file);
        ORV_ClearSecureState(app);
        ORV_CloseApplication(app);
        ORV_DeleteApplication(dev, appName);
    }

    void States() {
        ULONG state = 0;
        char* name = names_.Pick(args_);
        ORV_GetDevState(name, Out(&state));
        const BOOL present = args_.Flag() ? TRUE : FALSE;
        List(args_, [&](char* names, ULONG* size) { return ORV_EnumDev(present, names, size); });
    }

    void Settings() {
        char* text = names_.Pick(args_);
        ORV_ExtSetConfig(text);
        ULONG length = 0;
        if (ORV_ExtGetConfigStatus(nullptr, &length) != SAR_OK || length > 4096) return;
        Area status = args_.Flag() ? Area(length, false) : Area::From(args_, 4096);
        ULONG given = status.size();
        const ULONG rc = ORV_ExtGetConfigStatus(status.text(), &given);
        status.Check(given, rc);
        // The text comes with its NUL.
        if (rc == SAR_OK && status.text() != nullptr &&
            (given == 0 || status.text()[given - 1] != '\0'))
            std::abort();
    }

    bool Has(int bit) const { return (flags_ >> bit & 1) != 0; }
    // An out-parameter, or a null pointer when the input asks for one.
    template <class T>
    T* Out(T* p) {
        return args_.Byte() == 0xFF ? nullptr : p;
    }
    // The length passed with an area: its size, or any number of the input that the area
    // holds (a caller that claims more than its area has is wrong, not the library).
    ULONG Length(const Area& area) {
        return args_.Flag() ? args_.U32() % (area.room() + 1) : area.size();
    }
    // The length passed with bytes the export reads: their size, or any number they hold.
    ULONG Length(const Given& given) {
        return args_.Flag() ? args_.U32() % (given.size() + 1) : given.size();
    }

    uint8_t flags_;
    Input args_;
    Answers* answers_ = nullptr;
    Texts names_ = Names();
    Texts pins_ = Pins();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Traces of the exports go nowhere; a fuzzed [trace] file setting never opens a file.
    static const bool prepared = [] {
        ::setenv("ORV_TRACE_FILE", "/dev/null", 1);
        return true;
    }();
    (void)prepared;
    if (!orv::config::SetFromText(kSettings)) std::abort();

    Input in(data, size);
    const uint8_t flags = in.Byte();
    Run run(flags, in.Split(in.Byte()));
    Answers answers(in.Split(in.Left()));
    run.answers_ = &answers;
    bool opening = false;  // while an export opens a device, with flag bit 0

    ScopedScriptedDriver driver;
    driver->AddReader(ScriptedReader{"Token", ScriptedDriver::MarkedAtr(), 0, 0, 0x77});
    driver->SetCertificate(Bytes(150, 0x30));
    driver->SetAuthData(Bytes(64, 0x31));
    driver->SetFallback([&](ByteView command) {
        if (opening)
            if (auto good = OpeningAnswer(command)) return *good;
        return answers.Next(command);
    });
    const bool goodOpen = (flags & 1) != 0;

    if (run.Has(3)) run.Settings();
    if (run.Has(2)) {
        opening = goodOpen;
        ORV_FormatCard(run.names_.Pick(run.args_));
        opening = false;
    }
    ULONG listSize = 0;
    ORV_EnumDev(TRUE, nullptr, &listSize);
    if (run.Has(7)) {
        opening = goodOpen;
        run.States();
        opening = false;
    }

    DEVHANDLE dev = nullptr;
    opening = goodOpen;
    char* name = run.args_.Flag() ? run.names_.Pick(run.args_) : run.names_.Keep("Token");
    const ULONG rc =
        run.Has(1) ? ORV_ConnectDev_Ext(name, run.args_.U32(), &dev) : ORV_ConnectDev(name, &dev);
    opening = false;
    if (rc == SAR_OK) {
        run.Device(dev);
        opening = goodOpen;
        ORV_DisConnectDev(dev);
        opening = false;
    } else {
        // A device that did not open has no handle: every export refuses it.
        if (dev != nullptr) std::abort();
        DEVINFO info{};
        if (ORV_GetDevInfo(dev, &info) == SAR_OK) std::abort();
    }
    return 0;
}
