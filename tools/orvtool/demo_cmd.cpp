// orvtool demo: a walk through what the token does, for a new user. Without a configured token
// it makes a virtual one in a temporary directory (as 'orvtool vcard init' does) and removes it
// afterwards; then it finds and opens the token, authenticates, makes an application, verifies
// its PIN, stores and reads back a file, makes a container, stores and reads back a
// certificate, generates a signing key pair on the token, signs a message with it and has
// OpenSSL check the signature, has OpenSSL wrap a session key for a new exchange key pair with
// which the token encrypts a file that OpenSSL decrypts again, and removes what it made, saying at
// each step what happened. A short issuer act follows: the card's information record and a block of
// issuer configuration data stored and read back through the management library.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#ifdef ORVTOOL_ISSUER_COMMANDS
#include "base/openssl.h"
#include "orv/mngr.h"
#endif
#include "tools/orvtool/certificate.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/platform.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/settings.h"
#include "tools/orvtool/sign_digest.h"
#include "tools/orvtool/sm2_forms.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/vcard_setup.h"

namespace orv::tool {
namespace {

namespace fs = std::filesystem;

// The demo recognises its own application by this name alone: RunDemo deletes one it finds under
// it before making a new one, with all it holds. Keep the name one that no real application would
// use.
constexpr char kAppName[] = "orvtool-demo";
constexpr char kFileName[] = "hello.txt";
constexpr char kContainerName[] = "demo-keys";
// Both the contents of the stored file and the plain text for the session key. It is 64 bytes
// without the terminating zero, which every use leaves out with sizeof - 1.
constexpr char kGreeting[] = "Hello from the orvtool demo: these bytes were kept on the token.";
constexpr ULONG kRetries = 10;
// The verifying step changes the first letter to 'a' to get a different message, so this text must
// not begin with 'a'.
constexpr char kMessage[] = "A message signed on the orvtool demo's token.";

struct DemoArgs {
    TokenOptions token;
    bool temporary = false;
};

// The settings file the libraries would read, when there is one.
std::optional<fs::path> ConfiguredSettings() {
    // The error_code form of exists does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    // A non-empty ORV_CONFIG decides alone: if its file is missing, the other places are not tried
    // and the result is empty, which leads RunDemo to a virtual token. An empty value counts as
    // unset.
    if (const char* env = std::getenv("ORV_CONFIG"); env != nullptr && *env != '\0')
        return fs::exists(env, ec) ? std::optional<fs::path>(env) : std::nullopt;
    std::vector<fs::path> places;
    // XDG_CONFIG_HOME replaces ~/.config instead of adding to it, so HOME is looked at only when
    // it is unset or empty.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
        places.push_back(fs::path(xdg) / "orv" / "orv.conf");
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        places.push_back(fs::path(home) / ".config" / "orv" / "orv.conf");
    places.emplace_back("/etc/orv/orv.conf");
    // Order decides: a user's own file wins over the one in /etc.
    for (const fs::path& p : places)
        if (fs::exists(p, ec)) return p;
    return std::nullopt;
}

// A directory of its own under the temporary area, removed with the demo's token.
class ScratchDir {
  public:
    ScratchDir() {
        path_ = platform::MakeTempDir("orvtool-demo-");
        if (path_.empty()) throw Failure("cannot make a temporary directory for the demo token");
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A PIN of eight random digits, made up for this run and never shown.
Pin RandomPin() {
    uint8_t raw[8];
    // Wipes the random bytes on every way out, including the throw below.
    ScopedWipe wipeRaw(raw);
    if (RAND_bytes(raw, sizeof raw) != 1) throw Failure("no random bytes for the demo PINs");
    std::string digits(8, '0');
    // The last decimal digit of each byte is used: 137 gives '7', 40 gives '0'.
    for (size_t i = 0; i < digits.size(); ++i)
        digits[i] = static_cast<char>('0' + raw[i] % 10);
    Pin pin(digits);
    // The PIN's digits are cleared from this string before its memory is given back; this has to
    // follow the construction of pin, which reads them.
    Wipe(digits.data(), digits.size());
    return pin;
}

// Prints the steps as they run, or collects them for --json.
class Walk {
  public:
    explicit Walk(bool json) : json_(json), steps_(Json::Array{}) {}

    // Runs one step; `body` returns what it found, in one or more lines.
    void Step(const std::string& title, const std::function<std::string()>& body) {
        // Counted before the body runs, so numbering starts at 1 and a failed step has its number
        // too.
        ++count_;
        if (!json_) {
            std::printf("\n%d. %s\n", count_, title.c_str());
            // Shows the title before the token starts working; otherwise a slow step would look
            // like a halt with no explanation.
            std::fflush(stdout);
        }
        Json entry = Json::MakeObject();
        entry.Set("step", title);
        // A Failure is recorded as the last entry and thrown on, so no later step runs and RunDemo
        // can clean up. Other exceptions pass through without an entry.
        try {
            const std::string detail = body();
            entry.Set("ok", true);
            entry.Set("detail", detail);
            if (!json_) Say(detail);
            steps_.Push(std::move(entry));
        } catch (const Failure& e) {
            entry.Set("ok", false);
            entry.Set("detail", e.what());
            steps_.Push(std::move(entry));
            if (!json_) Say(std::string("Failed: ") + e.what());
            throw;
        }
    }
    // For people only; notes do not appear in the JSON.
    void Note(const std::string& text) const {
        if (!json_) std::printf("%s\n", text.c_str());
    }
    // Not const, so that RunDemo can move the finished list into its result. Nothing should be
    // stepped after that.
    Json& steps() { return steps_; }
    int count() const { return count_; }

  private:
    static void Say(const std::string& text) {
        size_t at = 0;
        // Prints each line indented. With "a\nb" the rounds start at 0 and 2, and 4 ends the loop.
        // The comparison is <= so that an empty text still prints one line; for the same reason a
        // text ending in a newline gets an empty line at its end.
        while (at <= text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::printf("   %s\n", text.substr(at, end - at).c_str());
            at = end + 1;
        }
        std::fflush(stdout);
    }

    bool json_;
    Json steps_;
    int count_ = 0;
};

// OpenSSL's own check of an SM2 signature over the message, with the signer ID: it computes Z
// and the digest itself, so it shares nothing with the signing side.
bool OpenSslVerifies(const PublicKey& key, ByteView message, ByteView signature) {
    openssl::Pkey pkey = ToOpenSsl(key);
    // The digest context only borrows the key context, so it goes first.
    openssl::PkeyCtx pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    openssl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    return ctx && pctx &&
           EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultSm2Id, sizeof kDefaultSm2Id - 1) > 0 &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// 1 gives "1 token"; 0 and 2 give "0 tokens" and "2 tokens".
std::string Plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A session key as an application would share one with the token: OpenSSL makes the key and
// wraps it for the container's exchange key, the token unwraps it and encrypts a file with SM4
// in CBC, and OpenSSL, which knows the key, decrypts it again.
void SessionKeyAct(Walk& walk, Container& container) {
    PublicKey exchange;
    exchange.sm2 = true;
    walk.Step("Generating an exchange key pair on the token", [&]() -> std::string {
        Check(ORV_GenECCKeyPair(container.handle(), SGD_SM2_3, &exchange.ecc),
              "cannot generate the exchange key pair");
        return "The token made an SM2 exchange (encryption) key pair in \"" + container.name() +
               "\".\nOthers encrypt for its public key what only the token may read.";
    });

    const SecureBytes sessionKey = RandomBytes(16);
    Bytes wrapped;
    walk.Step("Wrapping a session key for the token", [&]() -> std::string {
        openssl::Pkey key = ToOpenSsl(exchange);
        openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        size_t len = 0;
        bool ok =
            ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &len, sessionKey.data(), sessionKey.size()) == 1;
        wrapped.resize(len);
        ok = ok && EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &len, sessionKey.data(),
                                    sessionKey.size()) == 1;
        if (!ok) throw Failure("OpenSSL could not encrypt for the token's exchange key");
        wrapped.resize(len);
        return "OpenSSL made a random 16-byte SM4 key and encrypted it with SM2 for the exchange "
               "key\n(" +
               std::to_string(wrapped.size()) +
               " bytes of DER, as 'openssl pkeyutl -encrypt' writes them). Only the token can "
               "unwrap it.";
    });

    const ByteView plain(reinterpret_cast<const uint8_t*>(kGreeting), sizeof kGreeting - 1);
    const SecureBytes iv = RandomBytes(16);
    Bytes cipher;
    walk.Step("Encrypting a file on the token", [&]() -> std::string {
        const Sm2Ciphertext parts = ReadSm2Ciphertext(wrapped, Sm2Form::Der);
        CipherBlob blob(parts.cipher.size());
        blob.Fill(parts);
        const auto* at = reinterpret_cast<const BYTE*>(blob.get());
        Bytes data(at, at + offsetof(ECCCIPHERBLOB, Cipher) + parts.cipher.size());
        HANDLE key = nullptr;
        Check(ORV_ImportSessionKey(container.handle(), SGD_SM4_CBC, data.data(),
                                   static_cast<ULONG>(data.size()), &key),
              "cannot unwrap the session key");
        struct Closer {
            HANDLE key;
            ~Closer() { ORV_CloseHandle(key); }
        } closer{key};
        BLOCKCIPHERPARAM param{};
        std::copy(iv.begin(), iv.end(), param.IV);
        param.IVLen = static_cast<ULONG>(iv.size());
        param.PaddingType = 1;
        Check(ORV_EncryptInit(key, param), "cannot start the encryption");
        Wipe(&param, sizeof param);
        Bytes in(plain.begin(), plain.end());
        cipher.resize(in.size() + 16);
        ULONG len = static_cast<ULONG>(cipher.size());
        Check(ORV_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), cipher.data(), &len),
              "cannot encrypt");
        if (len > cipher.size()) throw Failure("the token reports more ciphertext than it wrote");
        cipher.resize(len);
        return "The token unwrapped the key with its exchange private key and encrypted the "
               "file's\n" +
               std::to_string(plain.size()) +
               " bytes with SM4 in CBC with PKCS#7 padding: " + std::to_string(cipher.size()) +
               " bytes, " + Hex(cipher).substr(0, 32) + "...";
    });

    walk.Step("Decrypting the file with OpenSSL", [&]() -> std::string {
        openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
        SecureBytes back(cipher.size() + 16);
        int n = 0;
        int tail = 0;
        const bool ok = ctx &&
                        EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, sessionKey.data(),
                                           iv.data()) == 1 &&
                        EVP_DecryptUpdate(ctx.get(), back.data(), &n, cipher.data(),
                                          static_cast<int>(cipher.size())) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), back.data() + n, &tail) == 1;
        if (!ok) throw Failure("OpenSSL could not decrypt the token's ciphertext");
        back.resize(static_cast<size_t>(n + tail));
        if (!std::equal(back.begin(), back.end(), plain.begin(), plain.end()))
            throw Failure("OpenSSL's decryption differs from the file");
        return "OpenSSL, with the key it made, decrypted the token's ciphertext back to the "
               "file:\n\"" +
               std::string(kGreeting) +
               "\"\n('openssl enc -d -sm4-cbc -K ... -iv ...' does the same.)";
    });
}

#ifdef ORVTOOL_ISSUER_COMMANDS
constexpr char kIssuerBlock[] = "issuer block written by the orvtool demo";
constexpr size_t kMaxConfig = 2046;  // what the card's configuration file holds

// The card as its issuer sees it, through libJV_ICC_MNGR: the information record, and a block
// of configuration data stored and read back. The data the card held before are put back.
void IssuerAct(Walk& walk) {
    DEVHANDLE card = nullptr;
    struct Closer {
        DEVHANDLE& card;
        ~Closer() { ORV_ICC_DisConnectDev(card); }
    } closer{card};
    walk.Step("Reading the card's information as its issuer", [&]() -> std::string {
        ULONG size = 0;
        if (ORV_ICC_EnumDev(TRUE, nullptr, &size) != ORV_ICC_OK || size < 2)
            throw Failure("the management library lists no card");
        std::vector<char> names(size_t{size} + 256, '\0');
        ULONG got = static_cast<ULONG>(names.size());
        if (ORV_ICC_EnumDev(TRUE, names.data(), &got) != ORV_ICC_OK)
            throw Failure("the management library lists no card");
        std::string name = names.data();
        if (ORV_ICC_ConnectDev(name.data(), &card) != ORV_ICC_OK)
            throw Failure("cannot open the card through its management application");
        CardManagementInfo info{};
        if (ORV_ICC_GetInfo(card, &info) != ORV_ICC_OK)
            throw Failure("cannot read the card's information record");
        return "The management library (libJV_ICC_MNGR) opened \"" + name +
               "\" through the card's\nmanagement application: made by " +
               FieldText(info.Manufacturer, sizeof info.Manufacturer) + ", issued by " +
               FieldText(info.Issuer, sizeof info.Issuer) + ", serial number " +
               FieldText(info.SerialNumber, sizeof info.SerialNumber) + ".";
    });
    walk.Step("Storing issuer configuration data and reading them back", [&]() -> std::string {
        Bytes before(kMaxConfig);
        ULONG beforeLen = static_cast<ULONG>(before.size());
        if (ORV_ICC_ReadConfigInfo(card, before.data(), &beforeLen) != ORV_ICC_OK ||
            beforeLen > before.size())
            throw Failure("cannot read the card's configuration data");
        Bytes block(kIssuerBlock, kIssuerBlock + sizeof kIssuerBlock - 1);
        if (ORV_ICC_WriteConfigInfo(card, block.data(), static_cast<ULONG>(block.size())) !=
            ORV_ICC_OK)
            throw Failure("cannot store configuration data on the card");
        Bytes back(kMaxConfig);
        ULONG backLen = static_cast<ULONG>(back.size());
        const bool read = ORV_ICC_ReadConfigInfo(card, back.data(), &backLen) == ORV_ICC_OK &&
                          backLen <= back.size();
        const bool restored = ORV_ICC_WriteConfigInfo(card, before.data(), beforeLen) == ORV_ICC_OK;
        if (!read) throw Failure("cannot read the configuration data back");
        back.resize(backLen);
        if (back != block) throw Failure("the configuration data read back differ");
        if (!restored) throw Failure("cannot put back the card's earlier configuration data");
        return "Stored " + Plural(block.size(), "byte", "bytes") +
               " in the card's issuer configuration file and read them back:\n\"" +
               std::string(kIssuerBlock) + "\"\nThen put back the " +
               Plural(beforeLen, "byte", "bytes") + " it held before.";
    });
}
#endif

void RunDemo(DemoArgs& args, const Output& output) {
    Walk walk(output.json);
    std::unique_ptr<ScratchDir> scratch;
    std::optional<SecureBytes> deviceKey;
    std::optional<fs::path> configured = args.temporary ? std::nullopt : ConfiguredSettings();

    walk.Note("A walk through the smart-card token, step by step.");
    walk.Step("Setting up a token", [&]() -> std::string {
        if (configured) {
            settings::UseFile(configured->string());
            return "Using the token configured in " + configured->string() +
                   ".\nThe demo makes an application \"" + kAppName +
                   "\" on it and removes it again at the end.";
        }
        scratch = std::make_unique<ScratchDir>();
        InitRequest request;
        request.dir = scratch->path() / "token";
        InitOutcome made = InitCards(request);
        settings::UseFile(made.config.string());
        deviceKey = made.device_key;
        return "No token is configured, so I made a virtual one (a smart card in software) in\n" +
               made.store.string() + ", with fresh random keys. It goes away when the demo ends.";
    });
    if (!deviceKey && !args.token.device_key.empty()) deviceKey = DeviceKey(args.token.device_key);

    std::unique_ptr<Device> device;
    walk.Step("Finding and opening the token", [&]() -> std::string {
        std::vector<std::string> names = ListDevices();
        if (names.empty()) throw Failure("no token found: " + NoTokenHint());
        device = std::make_unique<Device>(args.token.device);
        DEVINFO info{};
        Check(ORV_GetDevInfo(device->handle(), &info), "cannot read the token's information");
        return "Found " + Plural(names.size(), "token", "tokens") + " and opened \"" +
               device->name() + "\".\nSerial number " +
               FieldText(info.SerialNumber, sizeof info.SerialNumber) + ", label \"" +
               FieldText(info.Label, sizeof info.Label) + "\", " + std::to_string(info.FreeSpace) +
               " of " + std::to_string(info.TotalSpace) + " bytes free.";
    });

    walk.Step("Authenticating to the token", [&]() -> std::string {
        if (!deviceKey) deviceKey = DeviceKey(args.token.device_key);
        device->Authenticate(*deviceKey);
        return "The token sent an 8-byte challenge; I encrypted it with SM4 under the device key\n"
               "and the token accepted the answer. It now lets us create applications.";
    });

    // What the demo made, removed at the end even when a step fails.
    std::unique_ptr<Application> app;
    std::unique_ptr<Container> container;
    bool madeApp = false;
    auto cleanUp = [&]() -> std::string {
        std::string done;
        if (container) {
            container.reset();
            std::string name = kContainerName;
            Check(ORV_DeleteContainer(app->handle(), name.data()), "cannot delete the container");
            done += "Deleted the container \"" + std::string(kContainerName) + "\".\n";
        }
        app.reset();
        if (madeApp) {
            std::string name = kAppName;
            Check(ORV_DeleteApplication(device->handle(), name.data()),
                  "cannot delete the application");
            madeApp = false;
            done += "Deleted the application \"" + std::string(kAppName) +
                    "\" with everything in it.\n";
        }
        device.reset();
        done += "Closed the token.";
        if (scratch) done += "\nThe temporary virtual token is removed as the demo ends.";
        return done;
    };

    Pin userPin = RandomPin();
    Pin adminPin = RandomPin();
    try {
        walk.Step("Creating an application", [&]() -> std::string {
            std::string note;
            std::vector<std::string> existing = ApplicationNames(*device);
            if (std::find(existing.begin(), existing.end(), kAppName) != existing.end()) {
                std::string name = kAppName;
                Check(ORV_DeleteApplication(device->handle(), name.data()),
                      "cannot remove the application left by an earlier demo");
                note = "Removed the application left over from an earlier demo.\n";
            }
            std::string name = kAppName;
            HAPPLICATION handle = nullptr;
            Check(ORV_CreateApplication(device->handle(), name.data(), adminPin.text(), kRetries,
                                        userPin.text(), kRetries, SECURE_ANYONE_ACCOUNT, &handle),
                  "cannot create the application");
            madeApp = true;
            app = std::make_unique<Application>(handle, kAppName);
            return note + "Created the application \"" + kAppName +
                   "\" with an administrator PIN and a user PIN\n(made up for this demo, " +
                   std::to_string(kRetries) + " tries each). An application keeps its own " +
                   "files, keys and certificates.";
        });

        walk.Step("Verifying the user PIN", [&]() -> std::string {
            Pin wrong = RandomPin();
            if (wrong.SameAs(userPin)) wrong.text()[0] = wrong.text()[0] == '0' ? '1' : '0';
            ULONG retries = 0;
            const ULONG status = ORV_VerifyPIN(app->handle(), USER_TYPE, wrong.text(), &retries);
            if (status == SAR_OK) throw Failure("the token accepted a wrong PIN");
            const std::string refused = StatusWords(status, retries);
            app->Verify(userPin);
            return "A wrong PIN is refused: " + refused +
                   ".\nThe right PIN is accepted (and the tries are counted afresh). Until the " +
                   "token is closed,\nit lets us change this application's files and containers.";
        });

        walk.Step("Storing a file and reading it back", [&]() -> std::string {
            std::string name = kFileName;
            const ULONG size = sizeof kGreeting - 1;
            Check(ORV_CreateFile(app->handle(), name.data(), size, SECURE_ANYONE_ACCOUNT,
                                 SECURE_USER_ACCOUNT),
                  "cannot create the file");
            Bytes data(kGreeting, kGreeting + size);
            Check(ORV_WriteFile(app->handle(), name.data(), 0, data.data(), size),
                  "cannot write the file");
            Bytes back(size);
            ULONG got = 0;
            Check(ORV_ReadFile(app->handle(), name.data(), 0, size, back.data(), &got),
                  "cannot read the file");
            if (got != size || back != data)
                throw Failure("the file read back differs from what was written");
            return "Wrote " + std::to_string(size) + " bytes to the file \"" + kFileName +
                   "\" and read them back unchanged:\n\"" + kGreeting + "\"";
        });

        walk.Step("Creating a key container", [&]() -> std::string {
            std::string name = kContainerName;
            HCONTAINER handle = nullptr;
            Check(ORV_CreateContainer(app->handle(), name.data(), &handle),
                  "cannot create the container");
            container = std::make_unique<Container>(handle, kContainerName);
            return "Created the container \"" + std::string(kContainerName) +
                   "\". A container holds one owner's key pairs and certificates.";
        });

        walk.Step("Storing a certificate and reading it back", [&]() -> std::string {
            Bytes der = SelfSignedCertificate("orvtool demo");
            Check(ORV_ImportCertificate(container->handle(), TRUE, der.data(),
                                        static_cast<ULONG>(der.size())),
                  "cannot store the certificate");
            ULONG len = 0;
            Check(ORV_ExportCertificate(container->handle(), TRUE, nullptr, &len),
                  "cannot read the certificate's length");
            Bytes back(size_t{len} + 1);
            ULONG got = len;
            Check(ORV_ExportCertificate(container->handle(), TRUE, back.data(), &got),
                  "cannot read the certificate");
            back.resize(std::min(got, len));
            if (back != der) throw Failure("the certificate read back differs from the one stored");
            return "Made a self-signed test certificate (" + CertificateSummary(der) + ",\n" +
                   std::to_string(der.size()) +
                   " bytes of DER), stored it as the container's signing certificate and read "
                   "it back unchanged.";
        });

        std::optional<PublicKey> signingKey;
        walk.Step("Generating a signing key pair on the token", [&]() -> std::string {
            PublicKey key;
            key.sm2 = true;
            Check(ORV_GenECCKeyPair(container->handle(), SGD_SM2_1, &key.ecc),
                  "cannot generate the key pair");
            signingKey = key;
            return "The token made an SM2 key pair in \"" + std::string(kContainerName) +
                   "\". Its private key never leaves the token;\nthe public key's SHA-256 "
                   "fingerprint is " +
                   PublicKeyFingerprint(key).substr(0, 32) + "...";
        });

        Bytes signature;
        const ByteView message(reinterpret_cast<const uint8_t*>(kMessage), sizeof kMessage - 1);
        walk.Step("Signing a message", [&]() -> std::string {
            Bytes digest = Sm2Digest(signingKey->ecc, kDefaultSm2Id, message);
            ECCSIGNATUREBLOB blob{};
            Check(ORV_ECCSignData(container->handle(), digest.data(),
                                  static_cast<ULONG>(digest.size()), &blob),
                  "cannot sign");
            signature = Sm2SignatureDer(blob);
            return "I hashed \"" + std::string(kMessage) +
                   "\"\nwith SM3 over the signer's identity and the message; the token signed "
                   "the digest.\nThe signature, as OpenSSL writes SM2 signatures (" +
                   std::to_string(signature.size()) +
                   " bytes of DER): " + Hex(signature).substr(0, 32) + "...";
        });

        walk.Step("Verifying the signature with OpenSSL", [&]() -> std::string {
            if (!OpenSslVerifies(*signingKey, message, signature))
                throw Failure("OpenSSL did not accept the token's signature");
            std::string changed(kMessage);
            changed[0] = 'a';
            const ByteView other(reinterpret_cast<const uint8_t*>(changed.data()), changed.size());
            if (OpenSslVerifies(*signingKey, other, signature))
                throw Failure("OpenSSL accepted the signature for a changed message");
            return "OpenSSL, with nothing but the public key, accepts the signature, and refuses "
                   "it\nfor the message with one letter changed.";
        });

        walk.Step("Showing the public key", [&]() -> std::string {
            std::string pem = PublicKeyPem(*signingKey);
            if (!pem.empty() && pem.back() == '\n') pem.pop_back();
            return "Anyone can check the token's signatures with this key (PEM, as 'openssl "
                   "pkey -pubin' reads it;\n'orvtool key export' writes it too):\n" +
                   pem;
        });

        SessionKeyAct(walk, *container);

        // The file goes with the application; deleting it shows the command too.
        walk.Step("Cleaning up", [&]() -> std::string {
            std::string done;
            std::string name = kFileName;
            Check(ORV_DeleteFile(app->handle(), name.data()), "cannot delete the file");
            done = "Deleted the file \"" + std::string(kFileName) + "\".\n";
            return done + cleanUp();
        });
#ifdef ORVTOOL_ISSUER_COMMANDS
        IssuerAct(walk);
#endif
    } catch (const Failure&) {
        // Leave the token as it was, as far as that still works.
        try {
            cleanUp();
        } catch (const Failure&) {
        }
        if (output.json) {
            Json result = Json::MakeObject();
            result.Set("ok", false);
            result.Set("steps", std::move(walk.steps()));
            PrintJson(result);
        }
        throw;
    }

    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("ok", true);
        result.Set("temporary_token", scratch != nullptr);
        result.Set("steps", std::move(walk.steps()));
        PrintJson(result);
        return;
    }
    std::printf(
        "\nAll %d steps worked. To do them one by one, make a token of your own with\n"
        "'orvtool vcard init' and see 'orvtool --help' (app, pin, file, container, cert, key,\n"
        "sign, verify, encrypt, decrypt, issuer).\n",
        walk.count());
}

}  // namespace

void AddDemoCommand(CLI::App& app, const Output& output, Action& run) {
    auto args = std::make_shared<DemoArgs>();
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Walk through what the token does: open, authenticate, PINs, files, certificates, keys, "
        "signatures");
    demo->footer(
        "Uses the token of your settings ($ORV_CONFIG, ~/.config/orv/orv.conf) when there is "
        "one, and otherwise a virtual token made for the demo in a temporary directory. It "
        "removes what it made.");
    demo->add_flag("--temporary", args->temporary,
                   "Use a fresh temporary virtual token even when one is configured");
    AddDeviceOption(demo, args->token);
    AddDeviceKeyOption(demo, args->token);
    // Nothing touches the token while the command line is being parsed; the stored action shares
    // args, while output and run must outlive it.
    demo->callback([&run, &output, args] { run = [&output, args] { RunDemo(*args, output); }; });
}

}  // namespace orv::tool
