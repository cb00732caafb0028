// orvtool app create | list | delete: the applications on a token, each with its own PINs,
// files and containers. Creating and deleting one needs device authentication, which the
// commands do with the device key.
#include <cstdio>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

constexpr uint32_t kMaxRetries = 15;  // the card reports tries left in one half-byte
// 255 bytes and their NUL exactly fill the library's 256-byte name field.
constexpr size_t kMaxName = 255;

// Here token.pin holds the user PIN to be set on the new application, not one to log in with.
struct CreateArgs {
    TokenOptions token;
    std::string name;
    std::string admin_pin;
    uint32_t admin_retries = 10;
    uint32_t user_retries = 10;
};

void RunCreate(CreateArgs& args, const Output& output) {
    Pin admin = ReadPin({&args.admin_pin, "ORV_ADMIN_PIN", "New administrator PIN", true});
    Pin user = ReadPin({&args.token.pin, "ORV_PIN", "New user PIN", true});
    SecureBytes key = DeviceKey(args.token.device_key);
    Device device(args.token.device);
    device.Authenticate(key);
    std::string name = args.name;
    HAPPLICATION handle = nullptr;
    Check(ORV_CreateApplication(device.handle(), name.data(), admin.text(), args.admin_retries,
                                user.text(), args.user_retries, SECURE_ANYONE_ACCOUNT, &handle),
          "cannot create the application \"" + args.name + "\"");
    Application app(handle, args.name);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("device", device.name());
        result.Set("application", args.name);
        result.Set("created", true);
        result.Set("admin_retries", args.admin_retries);
        result.Set("user_retries", args.user_retries);
        PrintJson(result);
        return;
    }
    std::printf(
        "Created the application \"%s\" on %s, with an administrator PIN (%u tries) and a "
        "user PIN (%u tries).\n",
        args.name.c_str(), device.name().c_str(), args.admin_retries, args.user_retries);
}

// Needs neither a PIN nor the device key: the device is opened without authentication.
void RunList(const TokenOptions& options, const Output& output) {
    Device device(options.device);
    PrintNames(output, "device", device.name(), "applications", ApplicationNames(device),
               "No applications on " + device.name() + ". Make one with: orvtool app create NAME");
}

struct DeleteArgs {
    TokenOptions token;
    std::string name;
};

void RunDelete(DeleteArgs& args, const Output& output) {
    SecureBytes key = DeviceKey(args.token.device_key);
    Device device(args.token.device);
    device.Authenticate(key);
    std::string name = args.name;
    Check(ORV_DeleteApplication(device.handle(), name.data()),
          "cannot delete the application \"" + args.name + "\"",
          {{SAR_FAIL, "the token refused (is there an application of that name?)"}});
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("device", device.name());
        result.Set("application", args.name);
        result.Set("deleted", true);
        PrintJson(result);
        return;
    }
    std::printf("Deleted the application \"%s\" and everything in it.\n", args.name.c_str());
}

}  // namespace

void AddAppCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group =
        app.add_subcommand("app", "Create, list and delete the applications on a token");
    group->require_subcommand(0, 1);

    auto create = std::make_shared<CreateArgs>();
    CLI::App* createCmd = group->add_subcommand(
        "create", "Create an application with an administrator PIN and a user PIN");
    createCmd->footer("Needs device authentication, done with the device key.");
    AddNamedOperand(createCmd, "--app", create->name,
                    "Name of the new application (1 to 255 characters)",
                    TextLength(1, kMaxName, "an application name"));
    AddPinOption(createCmd, "--admin-pin", create->admin_pin, "Administrator PIN to set",
                 "ORV_ADMIN_PIN");
    AddPinOption(createCmd, "--pin", create->token.pin, "User PIN to set", "ORV_PIN");
    createCmd
        ->add_option("--admin-retries", create->admin_retries,
                     "Wrong administrator PINs allowed before it blocks (1 to 15)")
        ->check(CLI::Range(1u, kMaxRetries).description(""))
        ->type_name("N")
        ->default_val(10);
    createCmd
        ->add_option("--user-retries", create->user_retries,
                     "Wrong user PINs allowed before it blocks (1 to 15)")
        ->check(CLI::Range(1u, kMaxRetries).description(""))
        ->type_name("N")
        ->default_val(10);
    AddDeviceOption(createCmd, create->token);
    AddDeviceKeyOption(createCmd, create->token);
    createCmd->callback([&run, &output, create] {
        RequireOperand(create->name, "--app");
        run = [&output, create] { RunCreate(*create, output); };
    });

    auto list = std::make_shared<TokenOptions>();
    CLI::App* listCmd = group->add_subcommand("list", "List the applications on the token");
    AddDeviceOption(listCmd, *list);
    listCmd->callback([&run, &output, list] { run = [&output, list] { RunList(*list, output); }; });

    auto remove = std::make_shared<DeleteArgs>();
    CLI::App* deleteCmd =
        group->add_subcommand("delete", "Delete an application with all its files and containers");
    deleteCmd->footer("Needs device authentication, done with the device key.");
    AddNamedOperand(deleteCmd, "--app", remove->name, "Name of the application",
                    TextLength(1, kMaxName, "an application name"));
    AddDeviceOption(deleteCmd, remove->token);
    AddDeviceKeyOption(deleteCmd, remove->token);
    deleteCmd->callback([&run, &output, remove] {
        RequireOperand(remove->name, "--app");
        run = [&output, remove] { RunDelete(*remove, output); };
    });
}

}  // namespace orv::tool
