// orvtool sign | verify: signatures with a container's signing key, checked by the token with any
// public key. The host hashes the message first: a SHA-256 (or SHA-1) DigestInfo for RSA
// PKCS#1 v1.5, SM3 over the signer's Z and the message for SM2; with --hash none the input is
// what the token signs. Signatures are what OpenSSL reads: RSA as its k bytes, SM2 as DER
// SEQUENCE { r, s } (or r || s with --format raw).
#include <cstdio>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_choice.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/sign_digest.h"
#include "tools/orvtool/sm2_forms.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

// Size in bytes of an SM3 digest, the value e that an SM2 signature is computed over.
constexpr size_t kSm2Digest = 32;

// Serves both commands: signing uses out and format, verifying uses signature, and the rest is
// common. "-" stands for a standard stream.
struct SignArgs {
    KeyChoice key;
    std::string in = "-";
    std::string out = "-";
    std::string signature;
    std::string hash;  // empty: SHA-256 for RSA, SM3 for SM2
    // Optional rather than empty, so that SignedData can tell an ID that was given from the
    // default and refuse it where it would have no effect.
    std::optional<std::string> id;
    std::string format = "der";
};

// What the token signs or checks for this key and message.
Bytes SignedData(const PublicKey& key, const SignArgs& args, const Bytes& message) {
    // The default follows the key's kind, which is known only once the key has been read, so it
    // cannot be set when the options are parsed.
    const std::string hash = args.hash.empty() ? (key.sm2 ? "sm3" : "sha256") : args.hash;
    if (key.sm2) {
        if (hash == "none") {
            if (args.id) throw Failure("--id makes no difference with --hash none");
            // There is no hashing step to even out the length here, so anything but a full digest
            // is refused before it reaches the token.
            if (message.size() != kSm2Digest)
                throw Failure("with --hash none the input is the 32-byte digest e (got " +
                              std::to_string(message.size()) + " bytes)");
            return message;
        }
        if (hash != "sm3")
            throw Failure(
                "SM2 signatures are over SM3 (--hash sm3) or a digest of your own "
                "(--hash none), not " +
                hash);
        // The signer's public key goes in as well, because Z binds the ID and the key to the
        // message. A verifier with another ID gets another digest and the signature fails.
        return Sm2Digest(key.ecc, args.id.value_or(kDefaultSm2Id), message);
    }
    if (args.id) throw Failure("--id is the signer ID of SM2 signatures; the key is " + key.name());
    if (hash == "none") {
        const size_t k = key.rsaBytes();
        // PKCS#1 v1.5 needs at least 11 bytes of padding. With a 2048-bit key k is 256: up to 245
        // bytes are accepted, 246 to 255 are refused, and exactly 256 passes as a block that is
        // already formatted.
        if (message.size() != k && message.size() > k - 11)
            throw Failure("an " + key.name() + " signature takes at most " +
                          std::to_string(k - 11) + " bytes to format, or a whole block of " +
                          std::to_string(k) + " (got " + std::to_string(message.size()) + ")");
        return message;
    }
    // The option check also lets sm3 through, since it does not know the key; for an RSA key that
    // name ends in the failure below.
    const RsaHash* rsaHash = FindRsaHash(hash);
    if (rsaHash == nullptr)
        throw Failure(
            "RSA signatures are over SHA-256 or SHA-1 (--hash sha256, sha1 or none), "
            "not " +
            hash);
    return RsaDigestInfo(*rsaHash, message);
}

void RunSign(SignArgs& args, const Output& output) {
    const Bytes message = ReadInput(args.in);
    UserSession session(args.key.token);
    Container container(session.app, args.key.container);
    const auto key = ContainerPublicKey(container, true);
    if (!key)
        throw Failure("no signing key pair in \"" + args.key.container +
                      "\" (make one with 'orvtool key gen')");
    Bytes data = SignedData(*key, args, message);
    Bytes signature;
    if (key->sm2) {
        ECCSIGNATUREBLOB blob{};
        Check(ORV_ECCSignData(container.handle(), data.data(), static_cast<ULONG>(data.size()),
                              &blob),
              "cannot sign");
        signature = args.format == "raw" ? Sm2SignatureRaw(blob) : Sm2SignatureDer(blob);
    } else {
        signature.resize(key->rsaBytes());
        ULONG len = static_cast<ULONG>(signature.size());
        Check(ORV_RSASignData(container.handle(), data.data(), static_cast<ULONG>(data.size()),
                              signature.data(), &len),
              "cannot sign", {{SAR_RSADECERR, "the token refused or failed to sign"}});
        if (len != signature.size())
            throw Failure("the token gave a signature of " + std::to_string(len) + " bytes");
    }
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("container", args.key.container);
        result.Set("algorithm", key->algorithm());
        result.Set("fingerprint", PublicKeyFingerprint(*key));
        result.Set("size", static_cast<int64_t>(signature.size()));
        if (args.out == "-")
            result.Set("signature_hex", Hex(signature));
        else
            WriteOutput(args.out, signature);
        PrintJson(result);
        return;
    }
    WriteOutput(args.out, signature);
    if (args.out != "-")
        std::printf("Signed with the %s key of \"%s\"; wrote %zu bytes of signature to %s.\n",
                    key->name().c_str(), args.key.container.c_str(), signature.size(),
                    args.out.c_str());
}

void RunVerify(SignArgs& args, const Output& output) {
    RequireKeyChoice(args.key);
    if (args.in == "-" && args.signature == "-")
        throw Failure("the message and the signature cannot both come from standard input", 2);
    const Bytes message = ReadInput(args.in);
    const Bytes signature = ReadInput(args.signature);
    Device device(args.key.token.device);
    PublicKey key = ChosenPublicKey(args.key, device);
    Bytes data = SignedData(key, args, message);
    bool valid = false;
    if (key.sm2) {
        ECCSIGNATUREBLOB blob = ReadSm2Signature(signature);
        const ULONG status = ORV_ECCVerify(device.handle(), &key.ecc, data.data(),
                                           static_cast<ULONG>(data.size()), &blob);
        // The token answers a signature that does not match as any failure.
        if (status != SAR_FAIL) Check(status, "cannot verify");
        valid = status == SAR_OK;
    } else {
        if (signature.size() != key.rsaBytes())
            throw Failure("the signature has " + std::to_string(signature.size()) + " bytes; an " +
                          key.name() + " signature has " + std::to_string(key.rsaBytes()));
        Bytes sig = signature;
        const ULONG status =
            ORV_RSAVerify(device.handle(), &key.rsa, data.data(), static_cast<ULONG>(data.size()),
                          sig.data(), static_cast<ULONG>(sig.size()));
        if (status != SAR_RSAENCERR) Check(status, "cannot verify");
        valid = status == SAR_OK;
    }
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("valid", valid);
        result.Set("algorithm", key.algorithm());
        result.Set("fingerprint", PublicKeyFingerprint(key));
        PrintJson(result);
    }
    if (!valid)
        throw Failure("the signature is not valid for this message and " + key.name() + " key");
    if (!output.json)
        std::printf("The signature is valid: made with the %s key %s.\n", key.name().c_str(),
                    PublicKeyFingerprint(key).substr(0, 16).c_str());
}

// Shared by both commands, which keeps their hash names and ID limits equal. The options write
// into args, so it must live until parsing is done.
void AddHashOptions(CLI::App* cmd, SignArgs& args) {
    cmd->add_option("--hash", args.hash,
                    "What the host computes first: sha256 (RSA's default), sha1, sm3 (SM2's "
                    "default, over Z and the message) or none (the input is the block or digest)")
        ->check(CLI::IsMember({"sha256", "sha1", "sm3", "none"}))
        ->type_name("HASH");
    cmd->add_option("--id", args.id,
                    std::string("Signer ID of an SM2 signature (default ") + kDefaultSm2Id + ")")
        ->check(TextLength(1, 8191, "an SM2 signer ID"))
        ->type_name("ID");
}

}  // namespace

// Parsing only fills the arguments and stores an action in run; the work starts when the caller
// invokes it. The shared pointers keep the arguments alive after this function returns, while
// output is held by reference and must outlive the action.
void AddSignCommands(CLI::App& app, const Output& output, Action& run) {
    auto sign = std::make_shared<SignArgs>();
    CLI::App* cmd =
        app.add_subcommand("sign", "Sign a message with the signing key of a container");
    // The token signs with signing keys only.
    AddKeyChoice(cmd, sign->key, false, false);
    cmd->add_option("--in,-i", sign->in, "Message to sign (default: standard input)")
        ->type_name("FILE");
    cmd->add_option("--out,-o", sign->out, "Write the signature to FILE (default: standard output)")
        ->type_name("FILE");
    AddHashOptions(cmd, *sign);
    cmd->add_option("--format", sign->format,
                    "SM2 signatures as der (SEQUENCE of r and s, as OpenSSL writes them) or raw "
                    "(r || s); RSA signatures are always their raw bytes")
        ->check(CLI::IsMember({"der", "raw"}))
        ->type_name("FORM");
    AddUserPinOption(cmd, sign->key.token);
    cmd->footer(
        "OpenSSL checks the result: openssl dgst -sha256 -verify pub.pem -signature sig msg (RSA), "
        "openssl dgst -sm3 -verify pub.pem -sigopt distid:1234567812345678 -signature sig msg "
        "(SM2: OpenSSL 3.0 needs the ID named). Needs the user PIN.");
    cmd->callback([&run, &output, sign] { run = [&output, sign] { RunSign(*sign, output); }; });

    auto verify = std::make_shared<SignArgs>();
    cmd = app.add_subcommand("verify",
                             "Check a signature on the token with a container's or a file's key");
    AddKeyChoice(cmd, verify->key, true, false);
    cmd->add_option("--signature,-s", verify->signature,
                    "Signature file (RSA bytes, SM2 DER or r || s)")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--in,-i", verify->in, "Signed message (default: standard input)")
        ->type_name("FILE");
    AddHashOptions(cmd, *verify);
    cmd->footer("Exit status 0 when the signature is valid, 1 when it is not.");
    cmd->callback(
        [&run, &output, verify] { run = [&output, verify] { RunVerify(*verify, output); }; });
}

}  // namespace orv::tool
