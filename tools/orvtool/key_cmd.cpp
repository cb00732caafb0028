// orvtool key gen | import | export | info: the key pairs of a container. The token makes a
// signing pair (RSA 1024 or 2048, or SM2) or an SM2 exchange pair itself, and takes in an
// exchange pair that OpenSSL made: the host encrypts the private key under a fresh session key
// and the session key under the container's signing public key, so that only the card can
// unwrap it. Public keys come out as SubjectPublicKeyInfo, PEM or DER.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/openssl.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_choice.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/sm2_forms.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {
namespace {

// One row for each value of --type. The bits go to the token as the RSA size to generate, and
// RefuseOtherKind compares them with the size of the signing key already in the container.
struct KeyType {
    const char* name;  // --type
    bool sm2;
    ULONG bits;
};
// The names have to agree with the list that AddKeyCommands gives to the check of --type. A name
// added only there would pass the check and then end up as the first row, sm2.
constexpr KeyType kKeyTypes[] = {
    {"sm2", true, 256},
    {"rsa2048", false, 2048},
    {"rsa1024", false, 1024},
};

const KeyType& FindKeyType(const std::string& name) {
    for (const KeyType& t : kKeyTypes)
        if (name == t.name) return t;
    return kKeyTypes[0];  // the option's check lets no other name through
}

// How the private key of an import travels: the session key's algorithm on the token and the
// same cipher on the host.
struct WrapCipher {
    const char* name;  // --cipher
    // The algorithm as the token is told it. Both triple DES rows share one identifier and differ
    // in key length and host cipher only, so this field and the cipher function have to be kept in
    // step.
    ULONG algId;
    size_t keyLength;
    // Used for the room in the output buffer of EcbEncrypt and for filling up the RSA key to whole
    // blocks.
    size_t block;
    const EVP_CIPHER* (*cipher)();
    // Encrypting, decrypting and encrypting again under equal halves leaves one plain DES
    // encryption, because the first two steps cancel out. The host thereby gets by with the
    // two-key triple DES cipher and does not need single DES, which OpenSSL 3 keeps in its legacy
    // provider.
    bool singleDes;  // DES as two-key triple DES with both halves the same
    // Carries its own article, as RunImport puts it straight before "session key" in its closing
    // sentence.
    const char* words;
};
constexpr WrapCipher kWrapCiphers[] = {
    {"sm4", SGD_SM4_ECB, 16, 16, EVP_sm4_ecb, false, "an SM4"},
    {"3des", SGD_3DES_ECB, 16, 8, EVP_des_ede_ecb, false, "a two-key triple DES"},
    {"3des3", SGD_3DES_ECB, 24, 8, EVP_des_ede3_ecb, false, "a three-key triple DES"},
    {"des", SGD_DES_ECB, 8, 8, EVP_des_ede_ecb, true, "a DES"},
};

// The names are checked by the --cipher option beforehand, and KeyArgs starts out with "sm4", so
// the fallback to the first row agrees with the default.
const WrapCipher& FindCipher(const std::string& name) {
    for (const WrapCipher& c : kWrapCiphers)
        if (name == c.name) return c;
    return kWrapCiphers[0];
}

// Shared by the four key commands. The path is the output file of gen and export but the input
// file of import; "-" means standard output or standard input accordingly.
struct KeyArgs {
    TokenOptions token;
    std::string container;
    std::string type;
    std::string cipher = "sm4";
    bool exchange = false;
    bool der = false;
    bool replace = false;
    std::string path = "-";
};

std::string Quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// The kind of key pair a container holds: CONTAINER_TYPE_EMPTY, _RSA or _SM2.
ULONG ContainerType(Container& container) {
    ULONG type = 0;
    Check(ORV_GetContainerType(container.handle(), &type),
          "cannot read the key type of " + Quoted(container.name()));
    return type;
}

const char* TypeName(ULONG type) {
    switch (type) {
        case CONTAINER_TYPE_EMPTY:
            return "none";
        case CONTAINER_TYPE_RSA:
            return "rsa";
        case CONTAINER_TYPE_SM2:
            return "sm2";
        default:
            return "unknown";
    }
}

// A container holds the key pairs of one algorithm (and one RSA size): its key files are made
// for them.
void RefuseOtherKind(Container& container, ULONG type, bool sm2, ULONG bits) {
    // An empty container passes all the tests here. The --replace option plays no part: it can
    // exchange a key pair for one of the same kind, but does not turn a container over to another
    // algorithm or size.
    if (type == CONTAINER_TYPE_RSA && sm2)
        throw Failure(Quoted(container.name()) +
                      " holds RSA keys: an SM2 key pair needs a container of its own");
    if (type == CONTAINER_TYPE_SM2 && !sm2)
        throw Failure(Quoted(container.name()) +
                      " holds SM2 keys: an RSA key pair needs a container of its own");
    // Beyond this point an RSA pair is headed for a container of RSA keys, so only the size is
    // left to compare. A signing key of 1024 bits, for example, refuses a 2048-bit pair. Without a
    // signing key there is nothing to compare, and the container passes.
    if (type != CONTAINER_TYPE_RSA || sm2) return;
    if (const auto signing = ContainerPublicKey(container, true);
        signing && signing->bits() != bits)
        throw Failure(Quoted(container.name()) + " holds " + signing->name() + " keys: an RSA " +
                      std::to_string(bits) + " key pair needs a container of its own");
}

// The container of a new key pair, made when the application has none of that name (a user
// who asks for a key in "c1" wants "c1").
Container OpenOrCreate(Application& app, const std::string& name, bool& created) {
    std::string text = name;
    HCONTAINER handle = nullptr;
    const ULONG status = ORV_OpenContainer(app.handle(), text.data(), &handle);
    if (status == SAR_OK) return Container(handle, name);
    if (status != SAR_FILEERR) Check(status, "cannot open the container " + Quoted(name));
    Check(ORV_CreateContainer(app.handle(), text.data(), &handle),
          "cannot create the container " + Quoted(name));
    created = true;
    return Container(handle, name);
}

// The public key written where --out says, or described by --json.
void PrintPublicKey(const KeyArgs& args, const Application& app, const PublicKey& key, bool sign,
                    const Output& output, const std::string& done, bool created = false) {
    const std::string pem = PublicKeyPem(key);
    const Bytes der = PublicKeyDer(key);
    const Bytes out = args.der ? der : Bytes(pem.begin(), pem.end());
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("container", args.container);
        result.Set("use", KeyUse(sign));
        result.Set("algorithm", key.algorithm());
        result.Set("bits", key.bits());
        result.Set("fingerprint", PublicKeyFingerprint(key));
        if (created) result.Set("container_created", true);
        if (args.path == "-")
            result.Set(args.der ? "der_hex" : "pem", args.der ? Hex(der) : pem);
        else
            WriteOutput(args.path, out);
        PrintJson(result);
        return;
    }
    if (args.path == "-") {
        WriteOutput(args.path, out);
        return;
    }
    WriteOutput(args.path, out);
    std::printf("%s\nWrote its public key to %s (%s).\n", done.c_str(), args.path.c_str(),
                args.der ? "DER" : "PEM");
}

void RunGen(KeyArgs& args, const Output& output) {
    const KeyType& type = FindKeyType(args.type);
    const bool sign = !args.exchange;
    if (!type.sm2 && args.exchange)
        throw Failure(
            "the token makes RSA signing key pairs only; an RSA exchange key pair comes in with "
            "'orvtool key import'",
            2);
    UserSession session(args.token);
    bool created = false;
    Container container = OpenOrCreate(session.app, args.container, created);
    if (created && !output.json)
        std::fprintf(stderr, "Created the container %s in %s.\n", Quoted(args.container).c_str(),
                     Quoted(session.app.name()).c_str());
    RefuseOtherKind(container, ContainerType(container), type.sm2, type.bits);
    if (const auto existing = ContainerPublicKey(container, sign); existing && !args.replace)
        throw Failure(Quoted(args.container) + " holds a " + KeyUse(sign) +
                      " key pair already (--replace makes a new one; the old one is lost)");

    PublicKey key;
    key.sm2 = type.sm2;
    const std::string what = std::string("cannot generate the ") + KeyUse(sign) + " key pair";
    if (type.sm2) {
        Check(ORV_GenECCKeyPair(container.handle(), sign ? SGD_SM2_1 : SGD_SM2_3, &key.ecc), what,
              {{SAR_FILEERR, "the token refused to make the key files"}});
    } else {
        Check(ORV_GenRSAKeyPair(container.handle(), type.bits, &key.rsa), what,
              {{SAR_GENRSAKEYERR, "the token refused or failed to make the key pair"}});
    }
    // What the token now says it holds, rather than what generation handed back.
    const auto made = ContainerPublicKey(container, sign);
    if (!made)
        throw Failure("the token does not show the new " + std::string(KeyUse(sign)) + " key");
    PrintPublicKey(args, session.app, *made, sign, output,
                   "Generated an " + made->name() + " " + KeyUse(sign) + " key pair in " +
                       Quoted(args.container) + "; its private key stays on the token.",
                   created);
}

// Opens device, application and container one by one instead of a UserSession, as reading a public
// key asks for no user PIN. The locals are destroyed in reverse order, so the container closes
// before its application and the device last.
void RunExport(KeyArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    Container container(app, args.container);
    const bool sign = !args.exchange;
    const auto key = ContainerPublicKey(container, sign);
    if (!key)
        throw Failure("no " + std::string(KeyUse(sign)) + " key pair in " + Quoted(args.container));
    PrintPublicKey(
        args, app, *key, sign, output,
        "The " + key->name() + " " + KeyUse(sign) + " key of " + Quoted(args.container) + ".");
}

// Opens the container the same way as RunExport. A missing key pair is a normal answer here, shown
// as "none" or as an empty JSON value, and not a failure.
void RunInfo(KeyArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    Container container(app, args.container);
    const ULONG type = ContainerType(container);
    const auto signing = ContainerPublicKey(container, true);
    const auto exchange = ContainerPublicKey(container, false);
    if (output.json) {
        auto describe = [](const std::optional<PublicKey>& key) {
            if (!key) return Json();
            Json entry = Json::MakeObject();
            entry.Set("algorithm", key->algorithm());
            entry.Set("bits", key->bits());
            entry.Set("fingerprint", PublicKeyFingerprint(*key));
            return entry;
        };
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("container", args.container);
        result.Set("key_type_name", TypeName(type));
        result.Set("signing", describe(signing));
        result.Set("exchange", describe(exchange));
        PrintJson(result);
        return;
    }
    auto line = [](const std::optional<PublicKey>& key) {
        return key ? key->name() + ", SHA-256 fingerprint " + PublicKeyFingerprint(*key)
                   : std::string("none");
    };
    std::printf("Key pairs of %s in %s:\n", Quoted(args.container).c_str(),
                Quoted(app.name()).c_str());
    std::printf("  signing:   %s\n", line(signing).c_str());
    std::printf("  exchange:  %s\n", line(exchange).c_str());
}

// ---- Import ---------------------------------------------------------------------------------

// ECB encryption without padding of whole blocks.
SecureBytes EcbEncrypt(const WrapCipher& cipher, const SecureBytes& sessionKey, ByteView plain) {
    SecureBytes key(sessionKey);
    if (cipher.singleDes) key.append(sessionKey);
    SecureBytes out(plain.size() + cipher.block);
    int n = 0;
    int last = 0;
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher.cipher(), key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        throw Failure(std::string("the cipher ") + cipher.name +
                      " is not available in this OpenSSL");
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// The session key encrypted for the container's signing key, as OpenSSL does it: PKCS#1 v1.5
// for RSA, an SM2 ciphertext (GM/T 0009 DER) for SM2.
Bytes EncryptForToken(const PublicKey& signing, const SecureBytes& sessionKey) {
    openssl::Pkey key = ToOpenSsl(signing);
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              (signing.sm2 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &len, sessionKey.data(), sessionKey.size()) == 1;
    Bytes out(len);
    ok = ok &&
         EVP_PKEY_encrypt(ctx.get(), out.data(), &len, sessionKey.data(), sessionKey.size()) == 1;
    if (!ok) throw Failure("cannot encrypt the session key for the container's signing key");
    out.resize(len);
    return out;
}

// The RSA private key as the token decodes it (DER RSAPrivateKey), filled up with zeros to
// whole cipher blocks.
SecureBytes RsaPrivateKeyDer(EVP_PKEY* key, size_t block) {
    BIGNUM* third = nullptr;
    // Success is the bad case here: a third prime factor exists only in a multi-prime key. The
    // number is part of the private key, so it is cleared as it is freed, before the throw.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
        BN_clear_free(third);
        throw Failure("the RSA key has more than two primes; the token takes two-prime keys");
    }
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself. That is why it is copied
    // and then released with the OpenSSL function that also clears it.
    const int len = i2d_PrivateKey(key, &der);
    if (len <= 0) throw Failure("cannot encode the RSA private key");
    SecureBytes out(ByteView(der, static_cast<size_t>(len)));
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    // Rounds up to whole blocks: 1191 bytes become 1200 with a block of 16 and 1192 with a block
    // of 8, and a length that already fits stays. DER states its own length at the front, so the
    // end of the key can still be found.
    out.resize((out.size() + block - 1) / block * block);
    return out;
}

SecureBytes Sm2PrivateValue(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        throw Failure("cannot read the SM2 private key");
    SecureBytes out(32);
    // Writes the number big-endian at a fixed width, with zeros in front when it is shorter: a
    // value of 31 bytes gets one zero byte before it. A number that does not fit makes the call
    // return something other than 32. The result is kept so that the number is cleared before a
    // possible throw.
    const bool ok = BN_bn2binpad(d, out.data(), 32) == 32;
    BN_clear_free(d);
    if (!ok) throw Failure("the SM2 private key is longer than 32 bytes");
    return out;
}

void ImportRsa(Container& container, const PublicKey& signing, EVP_PKEY* key,
               const WrapCipher& cipher) {
    const SecureBytes sessionKey = RandomBytes(cipher.keyLength);
    const SecureBytes der = RsaPrivateKeyDer(key, cipher.block);
    SecureBytes encrypted = EcbEncrypt(cipher, sessionKey, der);
    Bytes wrapped = EncryptForToken(signing, sessionKey);
    Check(ORV_ImportRSAKeyPair(container.handle(), cipher.algId, wrapped.data(),
                               static_cast<ULONG>(wrapped.size()), encrypted.data(),
                               static_cast<ULONG>(encrypted.size())),
          "cannot import the key pair",
          {{SAR_RSADECERR, "the token could not unwrap it under its signing key"},
           {SAR_FAIL, "the token refused to store it"}});
}

void ImportSm2(Container& container, const PublicKey& signing, const PublicKey& pub, EVP_PKEY* key,
               const WrapCipher& cipher) {
    const SecureBytes sessionKey = RandomBytes(cipher.keyLength);
    const SecureBytes d = Sm2PrivateValue(key);
    const SecureBytes encrypted = EcbEncrypt(cipher, sessionKey, d);
    const Sm2Ciphertext wrapped =
        ReadSm2Ciphertext(EncryptForToken(signing, sessionKey), Sm2Form::Der);
    // The blob ends in a ciphertext blob whose cipher text runs past the declared one byte.
    const size_t size = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) +
                        offsetof(ECCCIPHERBLOB, Cipher) + wrapped.cipher.size();
    std::vector<uint64_t> area((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    ScopedWipe wipeArea(area.data(), area.size() * sizeof(uint64_t));
    auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data());
    blob->Version = 1;
    blob->ulSymmAlgID = cipher.algId;
    blob->ulBits = 256;
    std::memcpy(blob->cbEncryptedPriKey + 32, encrypted.data(), 32);
    blob->PubKey = pub.ecc;
    ECCCIPHERBLOB& c = blob->ECCCipherBlob;
    std::memcpy(c.XCoordinate + 32, wrapped.x, 32);
    std::memcpy(c.YCoordinate + 32, wrapped.y, 32);
    std::memcpy(c.HASH, wrapped.hash, 32);
    c.CipherLen = static_cast<ULONG>(wrapped.cipher.size());
    std::memcpy(c.Cipher, wrapped.cipher.data(), wrapped.cipher.size());
    Check(ORV_ImportECCKeyPair(container.handle(), blob), "cannot import the key pair",
          {{SAR_FAIL, "the token could not unwrap it under its signing key or store it"}});
}

// Compares the encoded public keys rather than the structures, so bytes in a structure that do not
// belong to the key cannot make equal keys look different.
bool SameKey(const PublicKey& a, const PublicKey& b) {
    return a.sm2 == b.sm2 && PublicKeyDer(a) == PublicKeyDer(b);
}

void RunImport(KeyArgs& args, const Output& output) {
    const WrapCipher& cipher = FindCipher(args.cipher);
    Bytes file = ReadInput(args.path);
    openssl::Pkey key;
    {
        ScopedWipe wipeFile(file.data(), file.size());
        key = ReadPrivateKey(file);
    }
    const PublicKey pub = FromOpenSsl(key.get());

    UserSession session(args.token);
    Container container(session.app, args.container);
    const ULONG type = ContainerType(container);
    RefuseOtherKind(container, type, pub.sm2, pub.bits());
    const auto signing = ContainerPublicKey(container, true);
    if (!signing)
        throw Failure(Quoted(args.container) +
                      " has no signing key pair, under which the token unwraps an import: make one "
                      "first (orvtool key gen --type " +
                      (pub.sm2 ? std::string("sm2") : "rsa" + std::to_string(pub.bits())) + ")");
    if (ContainerPublicKey(container, false) && !args.replace)
        throw Failure(Quoted(args.container) +
                      " holds an exchange key pair already (--replace puts the new one in its "
                      "place; the old one is lost)");
    if (pub.sm2)
        ImportSm2(container, *signing, pub, key.get(), cipher);
    else
        ImportRsa(container, *signing, key.get(), cipher);
    const auto stored = ContainerPublicKey(container, false);
    if (!stored || !SameKey(*stored, pub))
        throw Failure("the token shows another exchange key than the one imported");

    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", session.app.name());
        result.Set("container", args.container);
        result.Set("use", "exchange");
        result.Set("algorithm", pub.algorithm());
        result.Set("bits", pub.bits());
        result.Set("fingerprint", PublicKeyFingerprint(pub));
        result.Set("cipher", cipher.name);
        PrintJson(result);
        return;
    }
    std::printf(
        "Imported the %s key pair as the exchange key pair of %s (its private key went "
        "to the token under %s session key).\n",
        pub.name().c_str(), Quoted(args.container).c_str(), cipher.words);
}

// ---- Commands -------------------------------------------------------------------------------

using Runner = void (*)(KeyArgs&, const Output&);

// Creates a subcommand with the options that all four share. The callback copies the shared
// pointer and the function pointer, so the arguments live on after this call; run and output are
// held by reference and have to outlive the parsing and the run.
CLI::App* KeyCommand(CLI::App* group, const char* name, const char* help, Runner runner,
                     const std::shared_ptr<KeyArgs>& args, const Output& output, Action& run) {
    CLI::App* cmd = group->add_subcommand(name, help);
    AddAppOption(cmd, args->token);
    cmd->add_option("--container", args->container, "Container of the key pair")
        ->required()
        ->type_name("NAME");
    AddDeviceOption(cmd, args->token);
    cmd->callback([&run, &output, args, runner] {
        run = [&output, args, runner] { runner(*args, output); };
    });
    return cmd;
}

// Used by gen and export, the commands that write out a key. Import binds the same path field to
// its --in option and must not call this.
void AddPublicKeyOutput(CLI::App* cmd, KeyArgs& args) {
    cmd->add_option("--out,-o", args.path,
                    "Write the public key to FILE (default: standard output)")
        ->type_name("FILE");
    cmd->add_flag("--der", args.der, "Write DER instead of PEM");
}

}  // namespace

void AddKeyCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group = app.add_subcommand(
        "key", "Generate, import and read the key pairs of a container (RSA 1024/2048, SM2)");
    group->require_subcommand(0, 1);

    auto gen = std::make_shared<KeyArgs>();
    CLI::App* cmd =
        KeyCommand(group, "gen", "Generate a key pair on the token", RunGen, gen, output, run);
    cmd->add_option("--type", gen->type, "Key pair: sm2, rsa2048 or rsa1024")
        ->required()
        ->check(CLI::IsMember({"sm2", "rsa2048", "rsa1024"}))
        ->type_name("TYPE");
    cmd->add_flag("--exchange", gen->exchange,
                  "The SM2 exchange (encryption) key pair instead of the signing one");
    cmd->add_flag("--replace", gen->replace, "Replace a key pair of that use the container holds");
    AddPublicKeyOutput(cmd, *gen);
    AddUserPinOption(cmd, gen->token);
    cmd->footer(
        "Makes the container when the application has none of that name. The private key never "
        "leaves the token; the public key is written as PEM (SubjectPublicKeyInfo) that 'openssl "
        "pkey -pubin' reads. Needs the user PIN.");

    auto import = std::make_shared<KeyArgs>();
    cmd = KeyCommand(group, "import", "Import a key pair made elsewhere as the exchange key pair",
                     RunImport, import, output, run);
    cmd->add_option("--in,-i", import->path,
                    "Read the private key (PEM or DER, as OpenSSL writes it) from FILE (default: "
                    "standard input)")
        ->type_name("FILE");
    cmd->add_option("--cipher", import->cipher,
                    "Session key that carries the private key to the token: sm4 (default), 3des, "
                    "3des3 or des")
        ->check(CLI::IsMember({"sm4", "3des", "3des3", "des"}))
        ->type_name("CIPHER");
    cmd->add_flag("--replace", import->replace,
                  "Replace the exchange key pair the container holds");
    AddUserPinOption(cmd, import->token);
    cmd->footer(
        "RSA 1024/2048 or SM2, of the kind and size of the container's signing key pair, under "
        "which the token unwraps it. Needs the user PIN.");

    auto exportArgs = std::make_shared<KeyArgs>();
    cmd = KeyCommand(group, "export", "Write a public key of the container", RunExport, exportArgs,
                     output, run);
    cmd->add_flag("--exchange", exportArgs->exchange,
                  "The exchange key instead of the signing one");
    AddPublicKeyOutput(cmd, *exportArgs);

    auto info = std::make_shared<KeyArgs>();
    KeyCommand(group, "info", "Show the key pairs of a container", RunInfo, info, output, run);
}

}  // namespace orv::tool
