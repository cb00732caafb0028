// orvtool container create | list | delete | info: the key containers of an application, each
// holding one owner's key pairs and certificates. Creating and deleting need the user PIN.
#include <cstdio>
#include <string_view>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

// Upper bound of the length check on the name in ContainerCommand. The option's help text there
// spells out the same 255, so change both together.
constexpr size_t kMaxName = 255;

// What the command line fills in for one subcommand. ContainerCommand makes a separate one for
// each, held by shared_ptr because the parser writes into it first and the stored action reads it
// later.
struct ContainerArgs {
    TokenOptions token;
    std::string name;
};

struct KeyType {
    ULONG code;
    const char* name;   // for --json
    const char* words;  // for people
};

constexpr KeyType kKeyTypes[] = {
    {CONTAINER_TYPE_EMPTY, "none", "no key pair"},
    {CONTAINER_TYPE_RSA, "rsa", "RSA key pair"},
    {CONTAINER_TYPE_SM2, "sm2", "SM2 key pair"},
};
// TypeOf falls back to this entry for a code outside the table. Its code 0 reaches no output:
// RunInfo prints the token's own number as key_type and takes just the name or the words from
// here.
constexpr KeyType kUnknownKeyType = {0, "unknown", "unknown"};

// The reference points into constants that live as long as the program, so callers may keep it.
const KeyType& TypeOf(ULONG code) {
    for (const KeyType& t : kKeyTypes)
        if (t.code == code) return t;
    return kUnknownKeyType;
}

// Length of the stored certificate of a kind, or nullopt when there is none.
std::optional<ULONG> CertificateLength(Container& container, bool sign) {
    ULONG len = 0;
    const ULONG status =
        ORV_ExportCertificate(container.handle(), sign ? TRUE : FALSE, nullptr, &len);
    if (status == SAR_READFILEERR) return std::nullopt;
    Check(status, "cannot look for the certificates of \"" + container.name() + "\"");
    return len;
}

// The orv: URI by which the OpenSSL provider (orv-provider.so) names a key pair of the
// container: its values %-escaped where they hold "%;?&=", spaces or bytes outside ASCII.
std::string KeyUri(Device& device, const std::string& app, const std::string& name, bool sign) {
    auto escaped = [](const std::string& v) {
        std::string out;
        for (const char c : v) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b >= 0x7F || std::string_view("%;?&=").find(c) != std::string::npos) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", b);
                out += hex;
            } else {
                out += c;
            }
        }
        return out;
    };
    std::string uri = "orv:";
    DEVINFO info{};
    if (ORV_GetDevInfo(device.handle(), &info) == SAR_OK)
        uri += "token=" + escaped(FieldText(info.SerialNumber, sizeof info.SerialNumber)) + ";";
    uri += "app=" + escaped(app) + ";container=" + escaped(name);
    return sign ? uri : uri + ";object=exch";
}

void RunCreate(ContainerArgs& args, const Output& output) {
    UserSession session(args.token);
    Application& app = session.app;
    std::string text = args.name;
    HCONTAINER handle = nullptr;
    Check(ORV_CreateContainer(app.handle(), text.data(), &handle),
          "cannot create the container \"" + args.name + "\"",
          {{SAR_APPLICATION_EXISTS, "a container of that name exists already"},
           {SAR_APPLICATION_NOT_EXISTS, "application not found"}});
    Container container(handle, args.name);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("container", args.name);
        result.Set("created", true);
        PrintJson(result);
        return;
    }
    std::printf("Created the container \"%s\" in \"%s\".\n", args.name.c_str(), app.name().c_str());
}

void RunList(ContainerArgs& args, const Output& output) {
    // Listing opens the device and the application directly instead of through UserSession, so no
    // PIN is asked for.
    Device device(args.token.device);
    Application app(device, args.token.app);
    PrintNames(output, "application", app.name(), "containers", ContainerNames(app),
               "No containers in \"" + app.name() + "\".");
}

void RunDelete(ContainerArgs& args, const Output& output) {
    UserSession session(args.token);
    Application& app = session.app;
    std::string text = args.name;
    Check(ORV_DeleteContainer(app.handle(), text.data()),
          "cannot delete the container \"" + args.name + "\"",
          {{SAR_FAIL, "the token refused (is there a container of that name?)"}});
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("container", args.name);
        result.Set("deleted", true);
        PrintJson(result);
        return;
    }
    std::printf("Deleted the container \"%s\" with its keys and certificates.\n",
                args.name.c_str());
}

void RunInfo(ContainerArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    Container container(app, args.name);
    ULONG type = 0;
    Check(ORV_GetContainerType(container.handle(), &type),
          "cannot read the key type of \"" + args.name + "\"");
    const auto sign = CertificateLength(container, true);
    const auto exchange = CertificateLength(container, false);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("container", args.name);
        result.Set("key_type", type);
        result.Set("key_type_name", TypeOf(type).name);
        result.Set("sign_certificate", sign ? Json(*sign) : Json());
        result.Set("exchange_certificate", exchange ? Json(*exchange) : Json());
        if (type != CONTAINER_TYPE_EMPTY) {
            result.Set("uri", KeyUri(device, app.name(), args.name, true));
            result.Set("exchange_uri", KeyUri(device, app.name(), args.name, false));
        }
        PrintJson(result);
        return;
    }
    auto cert = [](const std::optional<ULONG>& len) {
        return len ? std::to_string(*len) + " bytes" : std::string("none");
    };
    std::printf("Container \"%s\" in \"%s\":\n", args.name.c_str(), app.name().c_str());
    std::printf("  keys:                  %s\n", TypeOf(type).words);
    std::printf("  signing certificate:   %s\n", cert(sign).c_str());
    std::printf("  exchange certificate:  %s\n", cert(exchange).c_str());
    if (type != CONTAINER_TYPE_EMPTY) {
        std::printf("  OpenSSL URI:           %s\n",
                    KeyUri(device, app.name(), args.name, true).c_str());
        std::printf("  exchange pair's URI:   %s\n",
                    KeyUri(device, app.name(), args.name, false).c_str());
    }
}

using Runner = void (*)(ContainerArgs&, const Output&);

void ContainerCommand(CLI::App* group, const char* name, const char* help, bool named,
                      bool needsPin, Runner runner, const Output& output, Action& run) {
    auto args = std::make_shared<ContainerArgs>();
    CLI::App* cmd = group->add_subcommand(name, help);
    if (named)
        AddNamedOperand(cmd, "--container", args->name, "Container name (1 to 255 characters)",
                        TextLength(1, kMaxName, "a container name"));
    AddAppOption(cmd, args->token);
    AddDeviceOption(cmd, args->token);
    if (needsPin) {
        AddUserPinOption(cmd, args->token);
        cmd->footer("Needs the user PIN.");
    }
    cmd->callback([&run, &output, args, runner, named] {
        if (named) RequireOperand(args->name, "--container");
        run = [&output, args, runner] { runner(*args, output); };
    });
}

}  // namespace

void AddContainerCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group = app.add_subcommand(
        "container", "Create, list, inspect and delete the key containers of an application");
    // Zero is allowed, so a bare "orvtool container" passes the parse without any of these
    // callbacks setting run.
    group->require_subcommand(0, 1);
    ContainerCommand(group, "create", "Create an empty container", true, true, RunCreate, output,
                     run);
    ContainerCommand(group, "list", "List the containers of the application", false, false, RunList,
                     output, run);
    ContainerCommand(group, "delete", "Delete a container with its keys and certificates", true,
                     true, RunDelete, output, run);
    ContainerCommand(group, "info", "Show a container's key pair and certificates", true, false,
                     RunInfo, output, run);
}

}  // namespace orv::tool
