// orvtool cert import | export: the signing and exchange certificates of a container. PEM or
// DER goes in, the token keeps DER, and PEM (or DER with --der) comes out.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>

#include "tools/orvtool/certificate.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_choice.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/public_key.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {
namespace {

struct CertArgs {
    TokenOptions token;
    std::string container;
    bool exchange = false;
    bool der = false;
    bool force = false;
    std::string path = "-";
};

const char* Kind(const CertArgs& args) {
    return args.exchange ? "exchange" : "signing";
}

// What --json tells of a certificate either way it went.
Json Described(const Application& app, const Container& container, const CertArgs& args,
               const Bytes& der) {
    Json result = Json::MakeObject();
    result.Set("application", app.name());
    result.Set("container", container.name());
    result.Set("kind", Kind(args));
    result.Set("size", static_cast<int64_t>(der.size()));
    // The token keeps any bytes it is given: what is not a certificate has no fields.
    const std::optional<CertificateFields> fields = ReadCertificateFields(der);
    // Takes a pointer to a member so that one lambda serves all five fields. Bytes that did not
    // parse, or an empty field, give a default Json value; the key is still set, so the result has
    // the same keys for every input.
    auto field = [&fields](std::string CertificateFields::*member) {
        return fields && !((*fields).*member).empty() ? Json((*fields).*member) : Json();
    };
    result.Set("subject", field(&CertificateFields::subject));
    result.Set("issuer", field(&CertificateFields::issuer));
    result.Set("serial", field(&CertificateFields::serial));
    result.Set("not_before", field(&CertificateFields::not_before));
    result.Set("not_after", field(&CertificateFields::not_after));
    return result;
}

// What a SubjectPublicKeyInfo holds: its key's kind ("RSA", "SM2", or its algorithm's name) and
// the key itself (the bit string: an RSAPublicKey, or an EC point).
struct SpkiKey {
    std::string kind;
    Bytes bits;
};

std::optional<SpkiKey> ReadSpki(const Bytes& der) {
    const unsigned char* at = der.data();
    X509_PUBKEY* spki = d2i_X509_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
    if (spki == nullptr) return std::nullopt;
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* params = nullptr;
    std::optional<SpkiKey> key;
    if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLen, &params, spki) == 1) {
        key.emplace();
        key->bits.assign(bits, bits + bitsLen);
        int nid = OBJ_obj2nid(algorithm);
        // An SM2 key is an EC key on the SM2 curve, or names SM2 as its algorithm.
        if (nid == NID_X9_62_id_ecPublicKey && params != nullptr) {
            int type = 0;
            const void* value = nullptr;
            X509_ALGOR_get0(nullptr, &type, &value, params);
            if (type == V_ASN1_OBJECT &&
                OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(value)) == NID_sm2)
                nid = NID_sm2;
        }
        if (nid == NID_rsaEncryption)
            key->kind = "RSA";
        else if (nid == NID_sm2)
            key->kind = "SM2";
        else if (nid == NID_X9_62_id_ecPublicKey)
            key->kind = "EC (not SM2)";
        else
            key->kind = nid != NID_undef ? OBJ_nid2sn(nid) : "unknown";
    }
    X509_PUBKEY_free(spki);
    return key;
}

// A certificate goes with the key pair of its kind in the container: one for another key would
// be found by programs that then sign with a key it does not certify. An empty slot of a
// container with keys takes a certificate of the container's algorithm; an empty container, any.
void RefuseOtherKey(Container& container, const CertArgs& args, const Bytes& der) {
    const std::optional<Bytes> certified = CertifiedPublicKey(der);
    const std::optional<SpkiKey> cert = certified ? ReadSpki(*certified) : std::nullopt;
    if (!cert) return;  // not a certificate: the token keeps it as it is
    const std::string hint = " (--force stores it all the same)";
    if (const auto pair = ContainerPublicKey(container, !args.exchange)) {
        const std::optional<SpkiKey> own = ReadSpki(PublicKeyDer(*pair));
        if (own && own->kind == cert->kind && own->bits == cert->bits) return;
        const bool sameKind = own && own->kind == cert->kind;
        throw Failure("the certificate is for " + std::string(sameKind ? "another " : "an ") +
                      cert->kind + " key, not for the " + Kind(args) + " key pair (" +
                      pair->name() + ") of \"" + container.name() + "\"" + hint);
    }
    const auto other = ContainerPublicKey(container, args.exchange);
    if (!other) return;
    const std::optional<SpkiKey> otherKey = ReadSpki(PublicKeyDer(*other));
    if (!otherKey || otherKey->kind != cert->kind)
        throw Failure("the certificate is for an " + cert->kind + " key, and \"" +
                      container.name() + "\" holds " + other->name() + " keys" + hint);
}

void RunImport(CertArgs& args, const Output& output) {
    Bytes der = CertificateDer(ReadInput(args.path));
    UserSession session(args.token);
    Application& app = session.app;
    Container container(app, args.container);
    if (!args.force) RefuseOtherKey(container, args, der);
    Check(ORV_ImportCertificate(container.handle(), args.exchange ? FALSE : TRUE, der.data(),
                                static_cast<ULONG>(der.size())),
          std::string("cannot store the ") + Kind(args) + " certificate",
          {{SAR_INVALIDPARAMERR, "the certificate is too large for the token"},
           {SAR_WRITEFILEERR, "the token refused (is there room?)"}});
    if (output.json) {
        PrintJson(Described(app, container, args, der));
        return;
    }
    const std::string summary = CertificateSummary(der);
    std::printf("Stored the %s certificate (%zu bytes of DER) in \"%s\": %s\n", Kind(args),
                der.size(), container.name().c_str(), summary.c_str());
}

void RunExport(CertArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    Container container(app, args.container);
    const BOOL sign = args.exchange ? FALSE : TRUE;
    const StatusContext context = {
        {SAR_READFILEERR,
         std::string("no ") + Kind(args) + " certificate in \"" + args.container + "\""}};
    const std::string what = std::string("cannot read the ") + Kind(args) + " certificate";
    ULONG len = 0;
    Check(ORV_ExportCertificate(container.handle(), sign, nullptr, &len), what, context);
    Bytes der(size_t{len} + 1);
    ULONG got = len;
    Check(ORV_ExportCertificate(container.handle(), sign, der.data(), &got), what, context);
    der.resize(std::min(got, len));
    Bytes out = der;
    if (!args.der) {
        const std::string pem = CertificatePem(der);
        out.assign(pem.begin(), pem.end());
    }
    if (output.json) {
        Json result = Described(app, container, args, der);
        if (args.path == "-")
            result.Set(args.der ? "der_hex" : "pem",
                       args.der ? Hex(der) : std::string(out.begin(), out.end()));
        else
            WriteOutput(args.path, out);
        PrintJson(result);
        return;
    }
    WriteOutput(args.path, out);
    if (args.path != "-")
        std::printf("Wrote the %s certificate of \"%s\" to %s (%s).\n", Kind(args),
                    container.name().c_str(), args.path.c_str(), args.der ? "DER" : "PEM");
}

// Builds what import and export have in common. The returned arguments and the command handed back
// through made let the caller add its own options; the callback's copy of the pointer keeps the
// arguments alive until runner is called.
std::shared_ptr<CertArgs> CertCommand(CLI::App* group, const char* name, const char* help,
                                      void (*runner)(CertArgs&, const Output&),
                                      const Output& output, Action& run, CLI::App** made) {
    auto args = std::make_shared<CertArgs>();
    CLI::App* cmd = group->add_subcommand(name, help);
    AddAppOption(cmd, args->token);
    cmd->add_option("--container", args->container, "Container of the certificate")
        ->required()
        ->type_name("NAME");
    cmd->add_flag("--exchange", args->exchange,
                  "The exchange (encryption) certificate instead of the signing one");
    AddDeviceOption(cmd, args->token);
    cmd->callback([&run, &output, args, runner] {
        run = [&output, args, runner] { runner(*args, output); };
    });
    *made = cmd;
    return args;
}

}  // namespace

void AddCertCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group = app.add_subcommand("cert", "Store and read the certificates of a container");
    group->require_subcommand(0, 1);
    CLI::App* cmd = nullptr;

    auto import = CertCommand(group, "import", "Store a certificate (PEM or DER) in a container",
                              RunImport, output, run, &cmd);
    cmd->add_option("--in,-i", import->path,
                    "Read the certificate from FILE (default: standard input)")
        ->type_name("FILE");
    cmd->add_flag("--force", import->force,
                  "Store it even when it certifies another key than the container's pair");
    AddUserPinOption(cmd, import->token);
    cmd->footer(
        "Replaces a certificate of the same kind. Refuses one for another key than the "
        "container's key pair of that kind. Needs the user PIN.");

    auto exportArgs = CertCommand(group, "export", "Read a certificate out of a container",
                                  RunExport, output, run, &cmd);
    cmd->add_option("--out,-o", exportArgs->path,
                    "Write the certificate to FILE (default: standard output)")
        ->type_name("FILE");
    cmd->add_flag("--der", exportArgs->der, "Write DER instead of PEM");
}

}  // namespace orv::tool
