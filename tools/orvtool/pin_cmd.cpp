// orvtool pin verify | change | unblock | info: the two PINs of an application. PINs come from
// an option, the environment or a prompt without echo, and are never printed.
#include <cstdio>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/pin_state.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {
namespace {

// One set of arguments serves all four subcommands, each using a part of it: unblock reads
// admin_pin and new_pin but neither `admin` nor token.pin, and info needs only the application and
// device.
struct PinArgs {
    TokenOptions token;
    bool admin = false;
    std::string admin_pin;
    std::string new_pin;
};

// These words appear in messages and also as the "pin" value in JSON results, so changing them
// changes what scripts read. RunInfo uses the shorter key "admin" for its JSON instead.
const char* Who(bool admin) {
    return admin ? "administrator" : "user";
}

// The --pin option holds either PIN; `admin` decides which environment variable and prompt go with
// it. The result points into `args`, which must outlive it.
PinSource CurrentPin(PinArgs& args) {
    if (args.admin) return {&args.token.pin, "ORV_ADMIN_PIN", "Administrator PIN"};
    return {&args.token.pin, "ORV_PIN", "User PIN"};
}

void RunVerify(PinArgs& args, const Output& output) {
    Pin pin = ReadPin(CurrentPin(args));
    Device device(args.token.device);
    Application app(device, args.token.app);
    // A blocked PIN is not tried: the token would answer as for a wrong one.
    const std::optional<ULONG> before = TriesLeft(app, args.admin);
    const bool blocked = before && *before == 0;
    ULONG retries = 0;
    const ULONG status = blocked ? SAR_PIN_LOCKED
                                 : ORV_VerifyPIN(app.handle(), args.admin ? ADMIN_TYPE : USER_TYPE,
                                                 pin.text(), &retries);
    const std::string refusal = status == SAR_OK ? std::string()
                                : blocked        ? BlockedWords(app, args.admin)
                                                 : PinRefusal(app, args.admin, status, retries);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("pin", Who(args.admin));
        result.Set("verified", status == SAR_OK);
        if (status != SAR_OK) {
            const std::optional<ULONG> left = blocked ? before : TriesLeft(app, args.admin);
            if (left) {
                result.Set("tries_left", *left);
                result.Set("blocked", *left == 0);
            } else if (status == SAR_PIN_INCORRECT) {
                result.Set("tries_left", retries);
            }
        }
        PrintJson(result);
    }
    if (status != SAR_OK) {
        if (blocked) throw Failure(refusal);
        throw Failure(std::string(Who(args.admin)) + " PIN not accepted: " + refusal);
    }
    if (!output.json) std::printf("The %s PIN is correct.\n", Who(args.admin));
}

void RunChange(PinArgs& args, const Output& output) {
    Pin old = ReadPin(CurrentPin(args));
    Pin fresh = ReadPin({&args.new_pin, "ORV_NEW_PIN",
                         args.admin ? "New administrator PIN" : "New user PIN", true});
    Device device(args.token.device);
    Application app(device, args.token.app);
    RefuseIfBlocked(app, args.admin);
    ULONG retries = 0;
    const ULONG status = ORV_ChangePIN(app.handle(), args.admin ? ADMIN_TYPE : USER_TYPE,
                                       old.text(), fresh.text(), &retries);
    if (status == SAR_PIN_INCORRECT || status == SAR_PIN_LOCKED)
        throw Failure(std::string("cannot change the ") + Who(args.admin) +
                      " PIN: " + PinRefusal(app, args.admin, status, retries));
    Check(status, std::string("cannot change the ") + Who(args.admin) + " PIN");
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("pin", Who(args.admin));
        result.Set("changed", true);
        PrintJson(result);
        return;
    }
    std::printf("Changed the %s PIN of \"%s\".\n", Who(args.admin), app.name().c_str());
}

void RunUnblock(PinArgs& args, const Output& output) {
    Pin admin = ReadPin({&args.admin_pin, "ORV_ADMIN_PIN", "Administrator PIN"});
    Pin fresh = ReadPin({&args.new_pin, "ORV_NEW_PIN", "New user PIN", true});
    Device device(args.token.device);
    Application app(device, args.token.app);
    // The administrator PIN is the one checked here.
    RefuseIfBlocked(app, true);
    ULONG retries = 0;
    const ULONG status = ORV_UnblockPIN(app.handle(), admin.text(), fresh.text(), &retries);
    if (status == SAR_PIN_INCORRECT || status == SAR_PIN_LOCKED)
        throw Failure("cannot unblock the user PIN: administrator PIN not accepted: " +
                      PinRefusal(app, true, status, retries));
    Check(status, "cannot unblock the user PIN");
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("unblocked", true);
        PrintJson(result);
        return;
    }
    std::printf("The user PIN of \"%s\" is set anew and unblocked.\n", app.name().c_str());
}

struct PinState {
    ULONG max = 0;
    ULONG left = 0;
    // The token sets its default-PIN flag to 1 whatever the PIN, so it tells nothing and is
    // not shown; the export still wants a place for it.
    BOOL defaultFlag = FALSE;
};

void RunInfo(PinArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    PinState states[2];
    const bool admins[2] = {true, false};
    for (int i = 0; i < 2; ++i)
        Check(ORV_GetPINInfo(app.handle(), admins[i] ? ADMIN_TYPE : USER_TYPE, &states[i].max,
                             &states[i].left, &states[i].defaultFlag),
              std::string("cannot read the ") + Who(admins[i]) + " PIN's counters");
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        for (int i = 0; i < 2; ++i) {
            Json entry = Json::MakeObject();
            entry.Set("max_retries", states[i].max);
            entry.Set("tries_left", states[i].left);
            entry.Set("blocked", states[i].left == 0);
            result.Set(admins[i] ? "admin" : "user", std::move(entry));
        }
        PrintJson(result);
        return;
    }
    std::printf("PINs of \"%s\":\n", app.name().c_str());
    for (int i = 0; i < 2; ++i)
        std::printf("  %-14s %u of %u tries left%s\n", admins[i] ? "administrator" : "user",
                    static_cast<unsigned>(states[i].left), static_cast<unsigned>(states[i].max),
                    states[i].left == 0 ? " (blocked)" : "");
}

// Adds the options common to all four subcommands. They refer to fields of `args`, but this
// function keeps no share of it; the callback that the caller sets must capture the pointer to
// keep the fields alive.
CLI::App* PinCommand(CLI::App* group, const char* name, const char* help,
                     std::shared_ptr<PinArgs> args) {
    CLI::App* cmd = group->add_subcommand(name, help);
    AddAppOption(cmd, args->token);
    AddDeviceOption(cmd, args->token);
    return cmd;
}

}  // namespace

// Parsing touches no token: each callback only stores an action in `run`, which main calls once
// parsing is done and ORV_CONFIG is set. The callbacks hold `run` and `output` by reference, so
// both must outlive `app`'s parsing and the action. The shared pointers are captured by value,
// because the local ones end with this function.
void AddPinCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group = app.add_subcommand(
        "pin", "Verify, change and unblock an application's PINs, and show their counters");
    // Zero subcommands are allowed here so that a bare "orvtool pin" parses; `run` then stays
    // empty and main lists the choices.
    group->require_subcommand(0, 1);

    auto verify = std::make_shared<PinArgs>();
    CLI::App* verifyCmd = PinCommand(group, "verify", "Check a PIN against the token", verify);
    verifyCmd->add_flag("--admin", verify->admin, "The administrator PIN instead of the user PIN");
    // The variable names given here must agree with those in CurrentPin, which picks the one that
    // is used.
    AddPinOption(verifyCmd, "--pin", verify->token.pin, "The PIN",
                 "ORV_PIN; $ORV_ADMIN_PIN with --admin");
    verifyCmd->callback(
        [&run, &output, verify] { run = [&output, verify] { RunVerify(*verify, output); }; });

    auto change = std::make_shared<PinArgs>();
    CLI::App* changeCmd = PinCommand(group, "change", "Change a PIN, knowing the old one", change);
    changeCmd->add_flag("--admin", change->admin, "The administrator PIN instead of the user PIN");
    AddPinOption(changeCmd, "--pin", change->token.pin, "The current PIN",
                 "ORV_PIN; $ORV_ADMIN_PIN with --admin");
    AddPinOption(changeCmd, "--new-pin", change->new_pin, "The new PIN", "ORV_NEW_PIN");
    changeCmd->callback(
        [&run, &output, change] { run = [&output, change] { RunChange(*change, output); }; });

    // Has no --admin flag: the command always resets the user PIN, and the administrator PIN has
    // an option of its own.
    auto unblock = std::make_shared<PinArgs>();
    CLI::App* unblockCmd =
        PinCommand(group, "unblock",
                   "Set a new user PIN with the administrator PIN, which unblocks it", unblock);
    AddPinOption(unblockCmd, "--admin-pin", unblock->admin_pin, "The administrator PIN",
                 "ORV_ADMIN_PIN");
    AddPinOption(unblockCmd, "--new-pin", unblock->new_pin, "The new user PIN", "ORV_NEW_PIN");
    unblockCmd->callback(
        [&run, &output, unblock] { run = [&output, unblock] { RunUnblock(*unblock, output); }; });

    auto info = std::make_shared<PinArgs>();
    CLI::App* infoCmd = PinCommand(group, "info", "Show how many tries each PIN has left", info);
    infoCmd->callback([&run, &output, info] { run = [&output, info] { RunInfo(*info, output); }; });
}

}  // namespace orv::tool
