// orvtool cert import | export: the signing and exchange certificates of a container. PEM or
// DER goes in, the token keeps DER, and PEM (or DER with --der) comes out.
#include <cstdio>

#include "tools/orvtool/certificate.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {
namespace {

struct CertArgs {
    TokenOptions token;
    std::string container;
    bool exchange = false;
    bool der = false;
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

void RunImport(CertArgs& args, const Output& output) {
    Bytes der = CertificateDer(ReadInput(args.path));
    UserSession session(args.token);
    Application& app = session.app;
    Container container(app, args.container);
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
    AddUserPinOption(cmd, import->token);
    cmd->footer("Replaces a certificate of the same kind. Needs the user PIN.");

    auto exportArgs = CertCommand(group, "export", "Read a certificate out of a container",
                                  RunExport, output, run, &cmd);
    cmd->add_option("--out,-o", exportArgs->path,
                    "Write the certificate to FILE (default: standard output)")
        ->type_name("FILE");
    cmd->add_flag("--der", exportArgs->der, "Write DER instead of PEM");
}

}  // namespace orv::tool
