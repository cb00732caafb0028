// orvtool encrypt | decrypt: SM2 encryption on the token with any public key, decryption with a
// container's private key; SM2 ciphertexts in GM/T 0009 DER as OpenSSL writes them, or raw
// C1C3C2 / C1C2C3. RSA: PKCS#1 v1.5 (or a whole block with --raw) encrypted by OpenSSL for any
// public key, and the raw private operation of the container's signing key on the token, after
// which the host removes the block's format unless --raw.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "base/openssl.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_choice.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/sm2_forms.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/sym_cmd.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {
namespace {

// The data of a type 02 block, or nullopt when the block is not one.
std::optional<SecureBytes> Pkcs1EncryptionData(ByteView block) {
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
    size_t zero = 2;
    while (zero < block.size() && block[zero] != 0)
        ++zero;
    // At least 8 filler bytes, then the zero that ends them.
    if (zero < 10 || zero == block.size()) return std::nullopt;
    return SecureBytes(block.subspan(zero + 1));
}

// What one SM2 command of the token carries.
constexpr size_t kSm2PlainMax = 159;
// The key numbers ORV_PrvKeyDecrypt takes to choose between a container's two key pairs.
// RunDecrypt passes this one by default and the next one with --exchange.
constexpr DWORD kSigningKeySpec = 2;
constexpr DWORD kExchangeKeySpec = 1;
// No export of the token uses an RSA exchange private key for decryption.
constexpr char kRsaSigningOnly[] =
    "the token decrypts RSA with the container's signing key only (leave out --exchange)";

// Options of one encrypt or decrypt command. "-" stands for standard input or output. A non-empty
// cipher in session sends the whole command to RunSessionCrypt; otherwise key names the key pair
// and format matters for SM2 alone.
struct CryptArgs {
    KeyChoice key;
    std::string in = "-";
    std::string out = "-";
    std::string format = "der";
    bool raw = false;
    SessionArgs session;  // --cipher: a session key instead
};

// Anything but the two raw names gives Der. AddStreams lets the parser accept just der, c1c3c2 and
// c1c2c3, so a mistyped form is refused before it gets here; a new form has to be added in both
// places.
Sm2Form FormOf(const std::string& name) {
    if (name == "c1c3c2") return Sm2Form::C1C3C2;
    if (name == "c1c2c3") return Sm2Form::C1C2C3;
    return Sm2Form::Der;
}

// The result written, or for --json described with its bytes in hex when it goes to stdout.
void Deliver(const CryptArgs& args, const Output& output, const PublicKey& key, ByteView data,
             const char* hexKey, const std::string& done) {
    // The JSON carries the bytes in hex only when they would go to stdout. With --out they go to
    // the file and the JSON keeps the size and the fingerprint, so stdout holds a single JSON
    // value either way.
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("algorithm", key.algorithm());
        result.Set("fingerprint", PublicKeyFingerprint(key));
        result.Set("size", static_cast<int64_t>(data.size()));
        if (args.out == "-")
            result.Set(hexKey, Hex(data));
        else
            WriteOutput(args.out, data);
        PrintJson(result);
        return;
    }
    // Without --json the bytes go out as they are. The closing sentence is printed only when they
    // went to a file, as it would otherwise be mixed into the data on stdout.
    WriteOutput(args.out, data);
    if (args.out != "-")
        std::printf("%s; wrote %zu bytes to %s.\n", done.c_str(), data.size(), args.out.c_str());
}

// A whole RSA block must be a number below the modulus.
void RefuseBlockAboveModulus(const PublicKey& key, ByteView block) {
    // Comparing byte by byte from the front equals comparing the numbers only when both have the
    // same length, so callers first check that the block is rsaBytes() long. A block equal to the
    // modulus is refused too, since it would be the same as zero to the RSA operation.
    const ByteView n = key.modulus();
    if (!std::lexicographical_compare(block.begin(), block.end(), n.begin(), n.end()))
        throw Failure("the block is not below the key's modulus");
}

// RSA encryption is the public-key operation, which OpenSSL does on the host: there is nothing
// secret in it.
Bytes RsaEncrypt(const PublicKey& key, const Bytes& plain, bool raw) {
    const size_t k = key.rsaBytes();
    if (raw) {
        if (plain.size() != k)
            throw Failure("--raw takes a whole block of " + std::to_string(k) + " bytes (got " +
                          std::to_string(plain.size()) + ")");
        RefuseBlockAboveModulus(key, plain);
    } else if (plain.size() > k - 11) {
        throw Failure("an " + key.name() + " encryption takes at most " + std::to_string(k - 11) +
                      " bytes (got " + std::to_string(plain.size()) + "); --raw takes blocks of " +
                      std::to_string(k));
    }
    openssl::Pkey pkey = ToOpenSsl(key);
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    Bytes out(k);
    size_t len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) != 1 ||
        len != k) {
        ERR_clear_error();
        throw Failure("OpenSSL could not encrypt for the " + key.name() + " key");
    }
    return out;
}

void RunEncrypt(CryptArgs& args, const Output& output) {
    if (!args.session.cipher.empty()) {
        if (args.raw || args.key.exchange)
            throw Failure("--raw and --exchange are not for --cipher", 2);
        return RunSessionCrypt(args.session, args.key, args.in, args.out, output, true);
    }
    RequireKeyChoice(args.key);
    const Bytes plain = ReadInput(args.in);
    Device device(args.key.token.device);
    PublicKey key = ChosenPublicKey(args.key, device);
    Bytes result;
    if (key.sm2) {
        if (args.raw) throw Failure("--raw is for RSA keys; SM2 has --format");
        if (plain.empty()) throw Failure("nothing to encrypt: the input is empty");
        if (plain.size() > kSm2PlainMax)
            throw Failure("the token encrypts at most " + std::to_string(kSm2PlainMax) +
                          " bytes with SM2 (got " + std::to_string(plain.size()) + ")");
        CipherBlob blob(kSm2PlainMax);
        Bytes data = plain;
        Check(ORV_ExtECCEncrypt(device.handle(), &key.ecc, data.data(),
                                static_cast<ULONG>(data.size()), blob.get()),
              "cannot encrypt");
        const Sm2Ciphertext parts = blob.Parts();
        if (parts.cipher.size() != plain.size())
            throw Failure("the token's ciphertext holds " + std::to_string(parts.cipher.size()) +
                          " bytes of cipher text for " + std::to_string(plain.size()));
        result = WriteSm2Ciphertext(parts, FormOf(args.format));
    } else {
        result = RsaEncrypt(key, plain, args.raw);
    }
    Deliver(args, output, key, result, "ciphertext_hex",
            "Encrypted for the " + key.name() + " key");
}

void RunDecrypt(CryptArgs& args, const Output& output) {
    if (!args.session.cipher.empty()) {
        if (args.raw || args.key.exchange)
            throw Failure("--raw and --exchange are not for --cipher", 2);
        return RunSessionCrypt(args.session, args.key, args.in, args.out, output, false);
    }
    if (args.key.token.app.empty() || args.key.container.empty())
        throw Failure("name the key: --app APP --container NAME (or --cipher for a session key)",
                      2);
    const Bytes input = ReadInput(args.in);
    UserSession session(args.key.token);
    Container container(session.app, args.key.container);
    const bool sign = !args.key.exchange;
    const auto key = ContainerPublicKey(container, sign);
    if (!key) {
        if (const auto signing = sign ? std::nullopt : ContainerPublicKey(container, true);
            signing && !signing->sm2)
            throw Failure(kRsaSigningOnly);
        throw Failure("no " + std::string(KeyUse(sign)) + " key pair in \"" + args.key.container +
                      "\"");
    }
    SecureBytes plain;
    if (key->sm2) {
        if (args.raw) throw Failure("--raw is for RSA keys; SM2 has --format");
        const Sm2Ciphertext parts = ReadSm2Ciphertext(input, FormOf(args.format));
        if (parts.cipher.empty()) throw Failure("the ciphertext holds no cipher text");
        CipherBlob blob(kSm2PlainMax);
        blob.Fill(parts);
        plain = SecureBytes(parts.cipher.size());
        ULONG len = static_cast<ULONG>(plain.size());
        Check(
            ORV_PrvKeyDecrypt(container.handle(), sign ? kSigningKeySpec : kExchangeKeySpec,
                              blob.get(), plain.data(), &len),
            "cannot decrypt",
            {{SAR_FAIL, "the token could not decrypt it (another key's, or changed on the way)"}});
        if (len > plain.size())
            throw Failure("the token reports " + std::to_string(len) + " bytes of plain text for " +
                          std::to_string(plain.size()) + " of cipher text");
        plain.resize(len);
    } else {
        if (!sign) throw Failure(kRsaSigningOnly);
        const size_t k = key->rsaBytes();
        if (input.size() != k)
            throw Failure("an " + key->name() + " ciphertext has " + std::to_string(k) +
                          " bytes (got " + std::to_string(input.size()) + ")");
        RefuseBlockAboveModulus(*key, input);
        // A whole block is signed without any format: the raw private-key operation.
        SecureBytes block(k);
        ULONG len = static_cast<ULONG>(k);
        Bytes data = input;
        Check(ORV_RSASignData(container.handle(), data.data(), static_cast<ULONG>(data.size()),
                              block.data(), &len),
              "cannot decrypt", {{SAR_RSADECERR, "the token refused or failed"}});
        if (len != k)
            throw Failure("the token gave " + std::to_string(len) + " bytes for a block of " +
                          std::to_string(k));
        if (args.raw) {
            plain = std::move(block);
        } else {
            auto data2 = Pkcs1EncryptionData(block);
            if (!data2)
                throw Failure(
                    "the decrypted block is not PKCS#1 v1.5 (another key's ciphertext, or one "
                    "for --raw)");
            plain = std::move(*data2);
        }
    }
    Deliver(args, output, *key, plain, "plaintext_hex",
            "Decrypted with the " + key->name() + " " + KeyUse(sign) + " key of \"" +
                args.key.container + "\"");
}

// The options are bound to the fields of args by reference, so args must live until the parse is
// over; the caller's shared_ptr, captured in the callback, sees to that.
void AddStreams(CLI::App* cmd, CryptArgs& args, const char* in, const char* out) {
    cmd->add_option("--in,-i", args.in, std::string(in) + " (default: standard input)")
        ->type_name("FILE");
    cmd->add_option("--out,-o", args.out, std::string(out) + " (default: standard output)")
        ->type_name("FILE");
    cmd->add_option("--format", args.format,
                    "SM2 ciphertext as der (GM/T 0009, as OpenSSL writes it), c1c3c2 or c1c2c3 "
                    "(C1 as 04, x, y)")
        ->check(CLI::IsMember({"der", "c1c3c2", "c1c2c3"}))
        ->type_name("FORM");
}

}  // namespace

void AddCryptCommands(CLI::App& app, const Output& output, Action& run) {
    auto encrypt = std::make_shared<CryptArgs>();
    CLI::App* cmd = app.add_subcommand(
        "encrypt", "Encrypt for a container's or a file's public key (SM2 on the token, RSA)");
    AddKeyChoice(cmd, encrypt->key, true);
    AddStreams(cmd, *encrypt, "Plain text", "Write the ciphertext to FILE");
    AddSessionOptions(cmd, encrypt->session, true);
    // --wrap-for needs the container's PIN.
    AddUserPinOption(cmd, encrypt->key.token);
    cmd->add_flag("--raw", encrypt->raw,
                  "RSA: the input is a whole block, encrypted as it is (default: PKCS#1 v1.5)");
    cmd->footer(
        "SM2 takes up to 159 bytes and runs on the token; RSA takes up to the key's size less 11 "
        "and, being the public-key operation, runs in OpenSSL.");
    // Parsing stores only the call; run and output are captured by reference and must still exist
    // when main runs it, while the lambda shares ownership of the options.
    cmd->callback(
        [&run, &output, encrypt] { run = [&output, encrypt] { RunEncrypt(*encrypt, output); }; });

    auto decrypt = std::make_shared<CryptArgs>();
    // cmd now points to the second subcommand. The first belongs to app and keeps its own
    // callback, so reusing the variable does not disturb it.
    cmd = app.add_subcommand("decrypt", "Decrypt with a container's private key on the token");
    AddKeyChoice(cmd, decrypt->key, false);
    // With --cipher and --key no container is needed: RunDecrypt asks for one otherwise.
    cmd->get_option("--app")->required(false);
    // get_option throws for an unknown name, so this has to stay after AddKeyChoice, which adds
    // the option.
    cmd->get_option("--container")->required(false);
    AddStreams(cmd, *decrypt, "Ciphertext", "Write the plain text to FILE");
    AddSessionOptions(cmd, decrypt->session, false);
    cmd->add_flag("--raw", decrypt->raw,
                  "RSA: write the whole decrypted block (default: the PKCS#1 v1.5 data in it)");
    AddUserPinOption(cmd, decrypt->key.token);
    cmd->footer("RSA decrypts with the signing key. Needs the user PIN.");
    cmd->callback(
        [&run, &output, decrypt] { run = [&output, decrypt] { RunDecrypt(*decrypt, output); }; });
}

}  // namespace orv::tool
