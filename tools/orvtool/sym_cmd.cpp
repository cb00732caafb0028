// orvtool encrypt | decrypt --cipher: SM4 in ECB or CBC on the token with a session key given in
// plain (hex or a file), unwrapped by the container's exchange key, or made fresh by the token and
// wrapped for a public key. orvtool digest: SM3 (with a signer's identity and key) or SHA-1.
// orvtool mac: SM4 CBC-MAC on the token under a key given in plain.
// Inputs above 1 MiB show a progress bar on standard error when it is a terminal.
#include "tools/orvtool/sym_cmd.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_choice.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/platform.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/sign_digest.h"
#include "tools/orvtool/sm2_forms.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

// SM4's block, key and IV are all 16 bytes, so this one constant serves for parsing keys and for
// checking block lengths.
constexpr size_t kBlock = 16;
// Pieces handed to each update: a progress step, and a bound on the output area of one call.
constexpr size_t kPiece = 64 * 1024;
// The comparison is strict: an input of exactly 1 MiB shows no bar.
constexpr size_t kProgressFrom = 1024 * 1024;

// A bar on standard error that only a person at a terminal sees.
class Progress {
  public:
    Progress(size_t total, const char* what)
        : total_(total), what_(what), shown_(total > kProgressFrom && platform::IsTerminal(2)) {}
    ~Progress() {
        if (shown_ && drawn_ >= 0) std::fputc('\n', stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void At(size_t done) {
        if (!shown_) return;
        const int percent = static_cast<int>(done * 100 / total_);
        if (percent == drawn_) return;
        drawn_ = percent;
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", what_, filled,
                     "########################################", 40 - filled, "", percent);
        std::fflush(stderr);
    }

  private:
    size_t total_;
    const char* what_;
    bool shown_;
    // Below every real percentage, so the first call draws even at 0, and the destructor can tell
    // whether anything was drawn.
    int drawn_ = -1;
};

// 32 hex digits, or a file of 16 bytes (or of the hex text).
// The option's text is wiped once read: a key given in hex must not linger in memory.
SecureBytes ReadKeyBytes(std::string& value, const char* what) {
    SecureBytes bytes;
    std::string text = value;
    std::error_code ec;
    // Hex is tried first, so a value of 32 hex digits is a key even if a file has that name. The
    // error code makes a text that is no usable path count as no file.
    if (!ParseHex(text, kBlock, bytes) && std::filesystem::is_regular_file(value, ec)) {
        SecureBytes file(ReadInput(value));
        // A file of exactly 16 bytes is taken as the raw key, whatever its bytes look like.
        if (file.size() == kBlock) return file;
        std::string hex(reinterpret_cast<const char*>(file.data()), file.size());
        // Text files often end in a newline: 32 digits and "\n" make 33 bytes, and without this
        // trimming they would not parse.
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
            hex.pop_back();
        const bool ok = ParseHex(hex, kBlock, bytes);
        // The hex text is a second copy of the key, so it is wiped before either way out.
        Wipe(hex.data(), hex.size());
        if (ok) return bytes;
        throw Failure(std::string("the ") + what + " file " + value +
                          " holds neither 16 bytes nor 32 hex digits",
                      2);
    }
    // Reached for hex and for text that is neither hex nor a file. Both copies are wiped before
    // the length test can throw, and the message names the option but not its value, which might
    // be a mistyped key.
    Wipe(text.data(), text.size());
    Wipe(value.data(), value.size());
    if (bytes.size() != kBlock)
        throw Failure(std::string("--") + what + " takes 32 hex digits or a file of 16 bytes", 2);
    return bytes;
}

// A session-key handle, closed when it goes.
class SessionKey {
  public:
    SessionKey() = default;
    ~SessionKey() {
        if (h_ != nullptr) ORV_CloseHandle(h_);
    }
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    HANDLE* place() { return &h_; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_ = nullptr;
};

// The wrapped key of a public key file: an RSA block, or SM2's ciphertext in DER.
Bytes WrapNewKey(Container& container, ULONG alg, const PublicKey& to, SessionKey& key) {
    if (to.sm2) {
        CipherBlob blob(kBlock);
        PublicKey copy = to;
        Check(ORV_ECCExportSessionKey(container.handle(), alg, &copy.ecc, blob.get(), key.place()),
              "cannot make a session key for the SM2 key");
        return WriteSm2Ciphertext(blob.Parts(), Sm2Form::Der);
    }
    PublicKey copy = to;
    Bytes block(to.rsaBytes());
    ULONG len = static_cast<ULONG>(block.size());
    Check(ORV_RSAExportSessionKey(container.handle(), alg, &copy.rsa, block.data(), &len,
                                  key.place()),
          "cannot make a session key for the " + to.name() + " key");
    if (len != block.size())
        throw Failure("the token gave a wrapped key of " + std::to_string(len) + " bytes for a " +
                      to.name() + " key");
    return block;
}

// A wrapped key for the container's exchange key: an RSA block, or an SM2 ciphertext in DER
// (as openssl pkeyutl -encrypt writes it) put in the token's blob.
void Unwrap(Container& container, ULONG alg, const Bytes& wrapped, SessionKey& key) {
    Bytes data = wrapped;
    const auto exchange = ContainerPublicKey(container, false);
    if (!exchange) throw Failure("no exchange key pair in \"" + container.name() + "\"");
    if (exchange->sm2) {
        const Sm2Ciphertext parts = ReadSm2Ciphertext(wrapped, Sm2Form::Der);
        if (parts.cipher.size() < kBlock || parts.cipher.size() > 32)
            throw Failure("the wrapped key holds " + std::to_string(parts.cipher.size()) +
                          " bytes; a session key has 16 to 32");
        CipherBlob blob(parts.cipher.size());
        blob.Fill(parts);
        const auto* at = reinterpret_cast<const BYTE*>(blob.get());
        data.assign(at, at + offsetof(ECCCIPHERBLOB, Cipher) + parts.cipher.size());
    } else if (data.size() != exchange->rsaBytes()) {
        throw Failure("a key wrapped for the " + exchange->name() + " exchange key has " +
                      std::to_string(exchange->rsaBytes()) + " bytes (got " +
                      std::to_string(data.size()) + ")");
    }
    Check(ORV_ImportSessionKey(container.handle(), alg, data.data(),
                               static_cast<ULONG>(data.size()), key.place()),
          "cannot unwrap the session key",
          {{SAR_FAIL, "the exchange key could not unwrap it (another key's, or changed)"},
           {SAR_RSADECERR, "the exchange key could not unwrap it (another key's, or changed)"}});
}

// The whole input through the handle's update calls, in pieces, then the final call.
Bytes RunCipher(HANDLE key, const Bytes& input, bool encrypt) {
    auto update = encrypt ? ORV_EncryptUpdate : ORV_DecryptUpdate;
    auto final = encrypt ? ORV_EncryptFinal : ORV_DecryptFinal;
    const char* what = encrypt ? "cannot encrypt" : "cannot decrypt";
    Progress progress(input.size(), encrypt ? "encrypting" : "decrypting");
    SecureBytes out;
    Bytes piece;
    SecureBytes area(kPiece + 2 * kBlock);
    for (size_t at = 0; at < input.size(); at += kPiece) {
        const size_t n = std::min(kPiece, input.size() - at);
        piece.assign(input.begin() + static_cast<ptrdiff_t>(at),
                     input.begin() + static_cast<ptrdiff_t>(at + n));
        ULONG len = static_cast<ULONG>(area.size());
        Check(update(key, piece.data(), static_cast<ULONG>(n), area.data(), &len), what);
        if (len > area.size())
            throw Failure("the token reports more output than it was given room");
        out.append(area.view().first(len));
        progress.At(at + n);
    }
    ULONG len = static_cast<ULONG>(area.size());
    Check(final(key, area.data(), &len), what,
          {{SAR_FAIL, encrypt ? "the token refused the data"
                              : "it does not decrypt (another key or IV, or its padding is "
                                "wrong)"}});
    if (len > area.size()) throw Failure("the token reports more output than it was given room");
    out.append(area.view().first(len));
    return Bytes(out.begin(), out.end());
}

// Only the algorithm and the input matter for SHA-1; id and pubkey apply to SM3 and are refused
// otherwise.
struct DigestArgs {
    std::string algorithm = "sm3";
    std::string id;
    std::string pubkey;
    std::string in = "-";
    std::string device;
};

// A hash or MAC handle, closed when it goes.
struct RecordHandle {
    HANDLE h = nullptr;
    ~RecordHandle() {
        if (h != nullptr) ORV_CloseHandle(h);
    }
};

void RunDigest(DigestArgs& args, const Output& output) {
    const bool sm3 = args.algorithm == "sm3";
    if (!sm3 && (!args.pubkey.empty() || !args.id.empty()))
        throw Failure("--pubkey and --id are for sm3", 2);
    if (!args.id.empty() && args.pubkey.empty()) throw Failure("--id needs --pubkey", 2);
    std::optional<PublicKey> key;
    if (!args.pubkey.empty()) {
        key = ReadPublicKey(ReadInput(args.pubkey));
        if (!key->sm2) throw Failure("the signer's key of an SM3 digest is an SM2 key");
    }
    const std::string id = key && args.id.empty() ? std::string(kDefaultSm2Id) : args.id;
    const Bytes input = ReadInput(args.in);
    Device device(args.device);
    RecordHandle hash;
    Bytes idBytes(id.begin(), id.end());
    Check(ORV_DigestInit(device.handle(), sm3 ? SGD_SM3 : SGD_SHA1, key ? &key->ecc : nullptr,
                         idBytes.empty() ? nullptr : idBytes.data(),
                         static_cast<ULONG>(idBytes.size()), &hash.h),
          "cannot start the digest");
    Bytes digest(32);
    ULONG len = static_cast<ULONG>(digest.size());
    // Both digests run in updates; an empty input is a final without any.
    Progress progress(input.size(), "digesting");
    Bytes piece;
    for (size_t at = 0; at < input.size(); at += kPiece) {
        const size_t n = std::min(kPiece, input.size() - at);
        piece.assign(input.begin() + static_cast<ptrdiff_t>(at),
                     input.begin() + static_cast<ptrdiff_t>(at + n));
        Check(ORV_DigestUpdate(hash.h, piece.data(), static_cast<ULONG>(n)), "cannot digest");
        progress.At(at + n);
    }
    Check(ORV_DigestFinal(hash.h, digest.data(), &len), "cannot digest");
    if (len != (sm3 ? 32u : 20u))
        throw Failure("the token gave a digest of " + std::to_string(len) + " bytes");
    digest.resize(len);
    if (output.json) {
        Json j = Json::MakeObject();
        j.Set("algorithm", args.algorithm);
        if (key) j.Set("id", id);
        j.Set("size", static_cast<int64_t>(input.size()));
        j.Set("digest_hex", Hex(digest));
        PrintJson(j);
        return;
    }
    std::printf("%s\n", Hex(digest).c_str());
}

struct MacArgs {
    std::string key;  // --key HEX or FILE
    std::string iv;   // --iv HEX or FILE; none: zeros
    bool noPad = false;
    std::string in = "-";
    std::string device;
};

// The MAC is the last block of SM4-CBC over the input (PKCS#7-padded unless --no-pad), which the
// token computes block after block; the input goes to it in updates.
void RunMac(MacArgs& args, const Output& output) {
    SecureBytes key = ReadKeyBytes(args.key, "key");
    SecureBytes iv = args.iv.empty() ? SecureBytes() : ReadKeyBytes(args.iv, "iv");
    const Bytes input = ReadInput(args.in);
    if (args.noPad && (input.empty() || input.size() % kBlock != 0))
        throw Failure("without padding the input is whole 16-byte blocks, at least one (got " +
                      std::to_string(input.size()) + " bytes)");
    Device device(args.device);
    SessionKey sessionKey;
    Check(ORV_SetSymmKey(device.handle(), key.data(), SGD_SM4_CBC, sessionKey.place()),
          "cannot set the session key");
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    param.PaddingType = args.noPad ? 0 : 1;
    RecordHandle mac;
    const ULONG started = ORV_MacInit(sessionKey.get(), &param, &mac.h);
    Wipe(&param, sizeof param);
    Check(started, "cannot start the MAC");
    Progress progress(input.size(), "computing the MAC");
    Bytes piece;
    for (size_t at = 0; at < input.size(); at += kPiece) {
        const size_t n = std::min(kPiece, input.size() - at);
        piece.assign(input.begin() + static_cast<ptrdiff_t>(at),
                     input.begin() + static_cast<ptrdiff_t>(at + n));
        Check(ORV_MacUpdate(mac.h, piece.data(), static_cast<ULONG>(n)), "cannot compute the MAC");
        progress.At(at + n);
    }
    Bytes value(kBlock);
    ULONG len = static_cast<ULONG>(value.size());
    Check(ORV_MacFinal(mac.h, value.data(), &len), "cannot compute the MAC",
          {{SAR_INVALIDPARAMERR, "without padding the input is whole 16-byte blocks"}});
    if (len != kBlock) throw Failure("the token gave a MAC of " + std::to_string(len) + " bytes");
    if (output.json) {
        Json j = Json::MakeObject();
        j.Set("algorithm", "sm4-cbc-mac");
        j.Set("size", static_cast<int64_t>(input.size()));
        j.Set("mac_hex", Hex(value));
        PrintJson(j);
        return;
    }
    std::printf("%s\n", Hex(value).c_str());
}

// Describes two kinds of peer. A container on a token uses the device, application, container and
// PIN fields; a peer off the token uses peerPubkey, peerTemp and tempOut. RunAgree chooses by
// whether peerPubkey is set, and the fields of the other kind are refused.
struct AgreeArgs {
    KeyChoice key;  // the container that starts (or with --answer, answers)
    std::string peerDevice;
    std::string peerApp;
    std::string peerContainer;
    std::string peerPin;
    std::string peerPubkey;  // a peer off the token: its SM2 public key file
    std::string peerTemp;    // and its temporary public key file
    std::string tempOut = "-";
    std::string id = kDefaultSm2Id;
    std::string peerId = kDefaultSm2Id;
    bool answer = false;
};

// A check value of a session key: the first 4 bytes of SM4-ECB of a zero block under it, which
// tells two keys apart without showing either.
std::string CheckValue(HANDLE key) {
    BLOCKCIPHERPARAM param{};
    Check(ORV_EncryptInit(key, param), "cannot use the agreed key");
    Bytes zero(kBlock);
    Bytes out(kBlock);
    ULONG len = static_cast<ULONG>(out.size());
    Check(ORV_Encrypt(key, zero.data(), static_cast<ULONG>(zero.size()), out.data(), &len),
          "cannot use the agreed key");
    if (len != kBlock)
        throw Failure("the token gave " + std::to_string(len) + " bytes for a block");
    return Hex(ByteView(out).first(4));
}

// Agreement works with the signing pair, and an RSA pair is refused in the same way as a missing
// one. Callers also use it just as a check, before any agreement step.
PublicKey Sm2SigningKey(Container& container) {
    auto key = ContainerPublicKey(container, true);
    if (!key || !key->sm2) throw Failure("no SM2 key pair in \"" + container.name() + "\"");
    return *key;
}

// The starting side keeps its identity in a 32-byte area, the answering side in 64.
void CheckStarterId(const Bytes& starterId) {
    // The options allow up to 64 characters because the role is not known there. A 40-character
    // --id passes with --answer but is refused here when this side starts.
    if (starterId.size() > 32)
        throw Failure("the starting side's identity has 1 to 32 characters (got " +
                          std::to_string(starterId.size()) + ")",
                      2);
}

PublicKey ReadSm2PublicKey(ByteView input, const std::string& what) {
    PublicKey key;
    try {
        key = ReadPublicKey(Bytes(input.begin(), input.end()));
    } catch (const Failure& failure) {
        // Puts the source's name in front and keeps the exit code, so that with several key files
        // the user sees which one is wrong.
        throw Failure(what + ": " + failure.what(), failure.code());
    }
    if (!key.sm2) throw Failure(what + " is not an SM2 public key");
    return key;
}

// A PEM public key from standard input, read up to its END line only: the other side may answer
// on a pipe that stays open after it has seen our temporary key.
Bytes ReadPemFromInput() {
    if (platform::IsTerminal(0))
        std::fputs("Paste the peer's temporary public key (PEM), then press Enter:\n", stderr);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        text += line;
        if (std::strstr(line, "-----END ") != nullptr) break;
    }
    if (std::ferror(stdin)) throw Failure("cannot read standard input");
    return Bytes(text.begin(), text.end());
}

// Agreement with a peer that is not on a token: its static and temporary public keys come in
// files (or the temporary one on standard input once ours is out), ours goes out as PEM. The
// key stays on the token; its check value is what the peer compares with its own.
void RunAgreeWithPeerKey(AgreeArgs& args, const Output& output) {
    if (!args.peerContainer.empty() || !args.peerApp.empty() || !args.peerDevice.empty() ||
        !args.peerPin.empty())
        throw Failure(
            "--peer-pubkey is a peer off the token: it takes no --peer-container, "
            "--peer-app, --peer-device or --peer-pin",
            2);
    if (args.answer && args.peerTemp.empty())
        throw Failure(
            "--answer with --peer-pubkey needs --peer-temp: the answering side "
            "starts from the other's temporary key",
            2);
    const bool fromInput = args.peerTemp.empty();
    if (output.json && fromInput && args.tempOut == "-")
        throw Failure(
            "--json with the peer's temporary key on standard input needs --temp-out "
            "FILE for ours",
            2);
    Bytes ownId(args.id.begin(), args.id.end());
    Bytes peerId(args.peerId.begin(), args.peerId.end());
    CheckStarterId(args.answer ? peerId : ownId);
    PublicKey peerKey = ReadSm2PublicKey(ReadInput(args.peerPubkey), args.peerPubkey);
    std::optional<PublicKey> peerTemp;
    if (!fromInput) peerTemp = ReadSm2PublicKey(ReadInput(args.peerTemp), args.peerTemp);

    UserSession session(args.key.token);
    Container own(session.app, args.key.container);
    Sm2SigningKey(own);  // names the container when it holds no SM2 pair
    PublicKey ownTemp;
    ownTemp.sm2 = true;
    SessionKey agreed;
    std::string ownTempPem;
    auto sendOwnTemp = [&] {
        ownTempPem = PublicKeyPem(ownTemp);
        if (output.json && args.tempOut == "-") return;  // it goes into the JSON
        WriteOutput(args.tempOut, ByteView(reinterpret_cast<const uint8_t*>(ownTempPem.data()),
                                           ownTempPem.size()));
    };
    if (args.answer) {
        Check(ORV_GenerateAgreementDataAndKeyWithECC(
                  own.handle(), SGD_SM4_ECB, &peerKey.ecc, &peerTemp->ecc, &ownTemp.ecc,
                  ownId.data(), static_cast<ULONG>(ownId.size()), peerId.data(),
                  static_cast<ULONG>(peerId.size()), agreed.place()),
              "\"" + own.name() + "\" cannot answer the agreement");
        sendOwnTemp();
    } else {
        SessionKey agreement;
        Check(
            ORV_GenerateAgreementDataWithECC(own.handle(), SGD_SM4_ECB, &ownTemp.ecc, ownId.data(),
                                             static_cast<ULONG>(ownId.size()), agreement.place()),
            "\"" + own.name() + "\" cannot start the agreement");
        sendOwnTemp();
        if (fromInput) peerTemp = ReadSm2PublicKey(ReadPemFromInput(), "standard input");
        Check(ORV_GenerateKeyWithECC(agreement.get(), &peerKey.ecc, &peerTemp->ecc, peerId.data(),
                                     static_cast<ULONG>(peerId.size()), agreed.place()),
              "\"" + own.name() + "\" cannot finish the agreement");
    }
    const std::string check = CheckValue(agreed.get());
    if (output.json) {
        Json j = Json::MakeObject();
        j.Set("container", own.name());
        j.Set("role", args.answer ? "answering" : "starting");
        if (args.tempOut == "-") j.Set("temp_public_key_pem", ownTempPem);
        j.Set("check_value", check);
        PrintJson(j);
        return;
    }
    std::printf("\"%s\" (%s) agreed on an SM4 key with the peer's key; check value %s.\n",
                own.name().c_str(), args.answer ? "answering" : "starting", check.c_str());
}

void RunAgree(AgreeArgs& args, const Output& output) {
    if (!args.peerPubkey.empty()) return RunAgreeWithPeerKey(args, output);
    if (args.peerContainer.empty())
        throw Failure("agree needs the other side: --peer-container or --peer-pubkey", 2);
    if (!args.peerTemp.empty() || args.tempOut != "-")
        throw Failure("--peer-temp and --temp-out go with --peer-pubkey", 2);
    const bool sameDevice = args.peerDevice.empty() || args.peerDevice == args.key.token.device;
    const bool sameApp = sameDevice && (args.peerApp.empty() || args.peerApp == args.key.token.app);
    if (sameApp && args.peerContainer == args.key.container)
        throw Failure("a container agrees with another container (--peer-container)", 2);
    Pin pin = ReadPin({&args.key.token.pin, "ORV_PIN", "User PIN"});
    std::optional<Pin> peerPin;
    if (!sameApp)
        peerPin = args.peerPin.empty()
                      ? Pin(std::string(reinterpret_cast<const char*>(pin.text()), pin.size()))
                      : ReadPin({&args.peerPin, "ORV_PIN", "Peer's user PIN"});
    UserSession session(args.key.token, std::move(pin));
    std::optional<Device> peerDevice;
    std::optional<Application> peerApp;
    if (!sameDevice) peerDevice.emplace(args.peerDevice);
    if (!sameApp) {
        peerApp.emplace(sameDevice ? session.device : *peerDevice,
                        args.peerApp.empty() ? args.key.token.app : args.peerApp);
        peerApp->Verify(*peerPin);
    }
    Container own(session.app, args.key.container);
    Container peer(sameApp ? session.app : *peerApp, args.peerContainer);
    Container& starter = args.answer ? peer : own;
    Container& answerer = args.answer ? own : peer;
    Bytes starterId(args.answer ? args.peerId.begin() : args.id.begin(),
                    args.answer ? args.peerId.end() : args.id.end());
    Bytes answererId(args.answer ? args.id.begin() : args.peerId.begin(),
                     args.answer ? args.id.end() : args.peerId.end());
    CheckStarterId(starterId);
    PublicKey starterKey = Sm2SigningKey(starter);
    PublicKey answererKey = Sm2SigningKey(answerer);

    ECCPUBLICKEYBLOB starterTemp{};
    SessionKey agreement;
    Check(ORV_GenerateAgreementDataWithECC(starter.handle(), SGD_SM4_ECB, &starterTemp,
                                           starterId.data(), static_cast<ULONG>(starterId.size()),
                                           agreement.place()),
          "\"" + starter.name() + "\" cannot start the agreement");
    ECCPUBLICKEYBLOB answererTemp{};
    SessionKey answered;
    Check(ORV_GenerateAgreementDataAndKeyWithECC(
              answerer.handle(), SGD_SM4_ECB, &starterKey.ecc, &starterTemp, &answererTemp,
              answererId.data(), static_cast<ULONG>(answererId.size()), starterId.data(),
              static_cast<ULONG>(starterId.size()), answered.place()),
          "\"" + answerer.name() + "\" cannot answer the agreement");
    SessionKey started;
    Check(
        ORV_GenerateKeyWithECC(agreement.get(), &answererKey.ecc, &answererTemp, answererId.data(),
                               static_cast<ULONG>(answererId.size()), started.place()),
        "\"" + starter.name() + "\" cannot finish the agreement");
    const std::string startedCheck = CheckValue(started.get());
    const std::string answeredCheck = CheckValue(answered.get());
    if (startedCheck != answeredCheck)
        throw Failure("the two containers derived different keys (check values " + startedCheck +
                      " and " + answeredCheck + ")");
    if (output.json) {
        Json j = Json::MakeObject();
        j.Set("starter", starter.name());
        j.Set("answerer", answerer.name());
        j.Set("check_value", startedCheck);
        PrintJson(j);
        return;
    }
    std::printf("\"%s\" (starting) and \"%s\" (answering) agreed on an SM4 key; check value %s.\n",
                starter.name().c_str(), answerer.name().c_str(), startedCheck.c_str());
}

}  // namespace

// Registers the options only; which of them go together depends on the kind of peer and the role,
// and is checked in RunAgree and RunAgreeWithPeerKey when the action runs.
void AddAgreeCommand(CLI::App& app, const Output& output, Action& run) {
    auto args = std::make_shared<AgreeArgs>();
    CLI::App* cmd = app.add_subcommand(
        "agree", "SM2 key agreement between two containers, on one token or two");
    AddKeyChoice(cmd, args->key, false, false);
    cmd->add_option("--peer-container", args->peerContainer, "The other container, on a token")
        ->type_name("NAME");
    cmd->add_option("--peer-pubkey", args->peerPubkey,
                    "A peer off the token: its SM2 public key file (PEM or DER), in place of "
                    "--peer-container")
        ->type_name("FILE");
    cmd->add_option("--peer-temp", args->peerTemp,
                    "With --peer-pubkey: the peer's temporary public key file (needed with "
                    "--answer; when starting without it, read as PEM from standard input after "
                    "ours is out)")
        ->type_name("FILE");
    cmd->add_option("--temp-out", args->tempOut,
                    "With --peer-pubkey: where our temporary public key goes as PEM (default: "
                    "standard output)")
        ->type_name("FILE");
    cmd->add_option("--peer-app", args->peerApp,
                    "The other container's application (default: --app)")
        ->type_name("NAME");
    cmd->add_option("--peer-device", args->peerDevice,
                    "The other container's token (default: --device)")
        ->type_name("NAME");
    cmd->add_option("--id", args->id,
                    "This container's identity (default: 1234567812345678); up to 32 characters "
                    "when it starts, 64 when it answers")
        ->check(TextLength(1, 64, "an identity"))
        ->type_name("TEXT");
    cmd->add_option("--peer-id", args->peerId, "The other's identity (default: 1234567812345678)")
        ->check(TextLength(1, 64, "an identity"))
        ->type_name("TEXT");
    cmd->add_flag("--answer", args->answer, "The other container starts and this one answers");
    AddUserPinOption(cmd, args->key.token);
    AddPinOption(cmd, "--peer-pin", args->peerPin,
                 "User PIN of the other application (default: --pin)", "ORV_PIN");
    cmd->footer(
        "Both containers hold SM2 signing key pairs. The agreed key stays on the tokens; the "
        "check value (the first 4 bytes of SM4-ECB of a zero block under it) shows both sides "
        "hold the same key. With --peer-pubkey the other side is a program of its own: it "
        "sends its public and temporary keys and compares the check value with its key's.");
    cmd->callback([&run, &output, args] { run = [&output, args] { RunAgree(*args, output); }; });
}

// The option checks refuse an identity without a key already while parsing; that neither goes with
// SHA-1 is left to RunDigest.
void AddDigestCommand(CLI::App& app, const Output& output, Action& run) {
    auto args = std::make_shared<DigestArgs>();
    CLI::App* cmd = app.add_subcommand(
        "digest", "Digest a file on the token: SM3 (with a signer's key) or SHA-1");
    cmd->add_option("--algorithm,-a", args->algorithm, "sm3 (default) or sha1")
        ->check(CLI::IsMember({"sm3", "sha1"}))
        ->type_name("ALG");
    CLI::Option* pubkey =
        cmd->add_option("--pubkey", args->pubkey,
                        "SM3: the signer's SM2 public key file; the digest is then the one an "
                        "SM2 signature signs (Z of the identity and key first)")
            ->type_name("FILE");
    cmd->add_option("--id", args->id,
                    "The signer's identity (default with --pubkey: 1234567812345678)")
        ->check(TextLength(1, 64, "an identity"))
        ->needs(pubkey)
        ->type_name("TEXT");
    cmd->add_option("--in,-i", args->in, "Data to digest (default: standard input)")
        ->type_name("FILE");
    cmd->add_option("--device", args->device,
                    "Token to use, by its name in 'orvtool list' (default: the first listed)")
        ->type_name("NAME");
    cmd->footer("Prints the digest in hex.");
    cmd->callback([&run, &output, args] { run = [&output, args] { RunDigest(*args, output); }; });
}

void AddMacCommand(CLI::App& app, const Output& output, Action& run) {
    auto args = std::make_shared<MacArgs>();
    CLI::App* cmd =
        app.add_subcommand("mac", "MAC of a file on the token: SM4 CBC-MAC under a session key");
    cmd->add_option("--key", args->key, "The session key: 32 hex digits, or a file of 16 bytes")
        ->required()
        ->type_name("HEX|FILE");
    cmd->add_option("--iv", args->iv,
                    "The IV: 32 hex digits, or a file of 16 bytes (default: zeros)")
        ->type_name("HEX|FILE");
    cmd->add_flag("--no-pad", args->noPad,
                  "No padding: the input is whole 16-byte blocks (default: PKCS#7)");
    cmd->add_option("--in,-i", args->in, "Data to authenticate (default: standard input)")
        ->type_name("FILE");
    cmd->add_option("--device", args->device,
                    "Token to use, by its name in 'orvtool list' (default: the first listed)")
        ->type_name("NAME");
    cmd->footer(
        "Prints the MAC in hex: the last 16-byte block of SM4-CBC over the input, as "
        "openssl enc -sm4-cbc -K KEY -iv IV ends.");
    cmd->callback([&run, &output, args] { run = [&output, args] { RunMac(*args, output); }; });
}

// Used by encrypt and decrypt alike. The ways to name a key exclude one another here, but that at
// least one is given is checked in RunSessionCrypt, because --cipher itself is optional.
void AddSessionOptions(CLI::App* cmd, SessionArgs& args, bool encrypt) {
    CLI::Option* cipher =
        cmd->add_option("--cipher", args.cipher,
                        "Use a session key on the token: sm4-ecb or sm4-cbc (instead of a "
                        "public or private key)")
            ->check(CLI::IsMember({"sm4-ecb", "sm4-cbc"}))
            ->type_name("CIPHER");
    CLI::Option* key =
        cmd->add_option("--key", args.key, "The session key: 32 hex digits, or a file of 16 bytes")
            ->type_name("HEX|FILE")
            ->needs(cipher);
    cmd->add_option("--iv", args.iv, "CBC's IV: 32 hex digits, or a file of 16 bytes")
        ->type_name("HEX|FILE")
        ->needs(cipher);
    cmd->add_flag("--no-pad", args.noPad,
                  "No padding: the input is whole 16-byte blocks (default: PKCS#7)")
        ->needs(cipher);
    CLI::Option* wrapped =
        cmd->add_option("--wrapped", args.wrapped,
                        "The session key wrapped for the container's exchange key (an RSA "
                        "block, or SM2 ciphertext in DER); needs --app, --container and the PIN")
            ->type_name("FILE")
            ->needs(cipher)
            ->excludes(key);
    // Decryption has no use for a new key, so the two options below do not exist there and their
    // fields keep their defaults.
    if (!encrypt) return;
    CLI::Option* wrapFor =
        cmd->add_option("--wrap-for", args.wrapFor,
                        "Let the container make a new session key and wrap it for this public "
                        "key file (RSA or SM2)")
            ->type_name("FILE")
            ->needs(cipher)
            ->excludes(key)
            ->excludes(wrapped);
    CLI::Option* wrappedOut =
        cmd->add_option("--wrapped-out", args.wrappedOut, "Write the wrapped new session key here")
            ->type_name("FILE");
    // Each needs the other: a new key whose wrapped form was not saved would leave a ciphertext
    // that nobody can decrypt.
    wrapFor->needs(wrappedOut);
    wrappedOut->needs(wrapFor);
}

void RunSessionCrypt(SessionArgs& args, KeyChoice& choice, const std::string& in,
                     const std::string& out, const Output& output, bool encrypt) {
    const bool cbc = args.cipher == "sm4-cbc";
    const ULONG alg = cbc ? SGD_SM4_CBC : SGD_SM4_ECB;
    if (args.key.empty() && args.wrapped.empty() && args.wrapFor.empty())
        throw Failure(encrypt ? "name the session key: --key, --wrapped or --wrap-for"
                              : "name the session key: --key or --wrapped",
                      2);
    if (cbc && args.iv.empty()) throw Failure("sm4-cbc needs --iv", 2);
    if (!cbc && !args.iv.empty()) throw Failure("sm4-ecb takes no --iv", 2);
    const bool inContainer = !args.wrapped.empty() || !args.wrapFor.empty();
    if (inContainer && (choice.container.empty() || choice.token.app.empty()))
        throw Failure("--wrapped and --wrap-for need --app and --container", 2);
    if (!choice.pubkey.empty()) throw Failure("--pubkey is for the public-key commands", 2);
    SecureBytes plainKey = args.key.empty() ? SecureBytes() : ReadKeyBytes(args.key, "key");
    SecureBytes iv = args.iv.empty() ? SecureBytes() : ReadKeyBytes(args.iv, "iv");
    const std::optional<PublicKey> wrapTo =
        args.wrapFor.empty() ? std::nullopt
                             : std::optional<PublicKey>(ReadPublicKey(ReadInput(args.wrapFor)));
    const Bytes wrappedIn = args.wrapped.empty() ? Bytes() : ReadInput(args.wrapped);
    const Bytes input = ReadInput(in);
    if (args.noPad && input.size() % kBlock != 0)
        throw Failure("without padding the input is whole 16-byte blocks (got " +
                      std::to_string(input.size()) + " bytes)");
    if (!encrypt && !args.noPad && (input.empty() || input.size() % kBlock != 0))
        throw Failure("a padded ciphertext is whole 16-byte blocks, at least one (got " +
                      std::to_string(input.size()) + " bytes)");

    SessionKey key;
    Bytes wrappedOut;
    std::optional<UserSession> session;
    std::optional<Device> device;
    std::optional<Container> container;
    if (inContainer) {
        session.emplace(choice.token);
        container.emplace(session->app, choice.container);
        if (wrapTo)
            wrappedOut = WrapNewKey(*container, alg, *wrapTo, key);
        else
            Unwrap(*container, alg, wrappedIn, key);
    } else {
        device.emplace(choice.token.device);
        Check(ORV_SetSymmKey(device->handle(), plainKey.data(), alg, key.place()),
              "cannot set the session key");
    }
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    param.PaddingType = args.noPad ? 0 : 1;
    const ULONG started =
        encrypt ? ORV_EncryptInit(key.get(), param) : ORV_DecryptInit(key.get(), param);
    Wipe(&param, sizeof param);
    Check(started, encrypt ? "cannot start the encryption" : "cannot start the decryption");
    const Bytes result = RunCipher(key.get(), input, encrypt);
    if (!wrappedOut.empty()) WriteOutput(args.wrappedOut, wrappedOut);

    if (output.json) {
        Json j = Json::MakeObject();
        j.Set("cipher", args.cipher);
        j.Set("size", static_cast<int64_t>(result.size()));
        if (!args.wrappedOut.empty()) j.Set("wrapped_key", args.wrappedOut);
        if (out == "-")
            j.Set(encrypt ? "ciphertext_hex" : "plaintext_hex", Hex(result));
        else
            WriteOutput(out, result);
        PrintJson(j);
        return;
    }
    WriteOutput(out, result);
    if (out != "-")
        std::printf("%s %zu bytes with %s; wrote %zu bytes to %s.\n",
                    encrypt ? "Encrypted" : "Decrypted", input.size(), args.cipher.c_str(),
                    result.size(), out.c_str());
}

}  // namespace orv::tool
