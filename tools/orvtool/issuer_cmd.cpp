// orvtool issuer ...: a card issuer's work through libJV_ICC_MNGR: the managed cards, their
// information record, the issuer configuration data, the issuer master key and the logical
// devices. Keys come from files, environment variables or a prompt without echo; an option
// carrying a key itself exists but shows in the process list.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/name_list.h"
#include "orv/mngr.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/settings.h"
#include "tools/orvtool/validators.h"
#include "tools/orvtool/vcard_setup.h"

namespace orv::tool {
namespace {

// The byte length handed to the library with issuer master keys and device keys alike. As text it
// is 32 hex digits, the number that the prompts and error messages spell out, so a change here has
// to reach those strings too.
constexpr size_t kKeySize = 16;
// Sizes the read buffer of RunConfigRead and bounds what RunConfigWrite accepts. The same 2046 is
// written out in that command's error message and in the help of "config write".
constexpr size_t kMaxConfig = 2046;  // what the card's configuration file holds

// A key's hex digits, blanks around them set aside; the text is wiped.
bool ParseKeyText(std::string text, SecureBytes& key) {
    // The result is held in ok so that the wipe runs whether or not the digits parse. The text
    // comes in by value: the wipe clears this function's own string, and a caller that wants no
    // second one left moves its string in.
    const bool ok = ParseHexTrimmed(text, kKeySize, key);
    WipeString(text);
    return ok;
}

// Where one key may come from, in this order: --X-file, --X-hex, $ENV, the settings, a prompt.
struct KeySource {
    std::string file;
    std::string hex;
    // Has to be set before AddKeyOptions and ReadKey run: the first puts it into the help text and
    // the second hands it to getenv, and neither tests it for null.
    const char* env = nullptr;
    const char* what = nullptr;  // "issuer master key"
    bool from_settings = false;  // [vcard] issuer_master_key of orvtool vcard init
    // A result rather than a setting: ReadKey fills it in, and RunChangeMk reads it afterwards to
    // tell the user that the settings now hold an outdated key.
    bool used_settings = false;  // set when the key came from there
    bool confirm = false;        // ask twice when prompting (new keys)
};

SecureBytes ReadKey(KeySource& source) {
    const std::string what = source.what;
    if (!source.file.empty()) return ReadKeyFile(source.file, what);
    if (!source.hex.empty()) {
        SecureBytes key;
        const bool ok = ParseKeyText(std::move(source.hex), key);
        WipeString(source.hex);
        if (!ok) throw Failure("the " + what + " must be 32 hex digits", 2);
        return key;
    }
    if (const char* env = std::getenv(source.env); env != nullptr && *env != '\0') {
        SecureBytes key;
        if (!ParseKeyText(env, key))
            throw Failure(std::string(source.env) + " must be 32 hex digits (the 16-byte " + what +
                          ")");
        return key;
    }
    if (source.from_settings)
        if (auto key = settings::IssuerMasterKey()) {
            source.used_settings = true;
            return *key;
        }
    std::string prompt = what + " (32 hex digits)";
    prompt[0] = static_cast<char>(prompt[0] - 'a' + 'A');
    std::string text = PromptHidden(prompt);
    if (text.empty())
        throw Failure("no " + what + " given: use a key file, set " + source.env +
                      ", or run in a terminal to be asked");
    if (source.confirm) ConfirmHidden(text, "The " + what + " again", what);
    SecureBytes key;
    if (!ParseKeyText(std::move(text), key))
        throw Failure("the " + what + " must be 32 hex digits");
    return key;
}

// Binds --name-file and --name-hex to the fields of source by reference, so source has to stay in
// place until parsing and the command are over. Its env and what must be filled in first, as the
// help texts are put together here. The fallback text only describes a further source;
// from_settings is what makes ReadKey use it.
void AddKeyOptions(CLI::App* cmd, KeySource& source, const std::string& name,
                   const std::string& fallback) {
    const std::string what = source.what;
    cmd->add_option("--" + name + "-file", source.file,
                    "File holding the " + what + " (16 bytes or 32 hex digits); else --" + name +
                        "-hex, else $" + source.env + fallback + ", else asked for without echo")
        ->type_name("FILE");
    // The check runs while the command line is parsed, so a malformed key given this way is
    // refused before a command starts.
    cmd->add_option("--" + name + "-hex", source.hex,
                    "The " + what + " as 32 hex digits (options show in the process list)")
        ->check(HexKey(kKeySize, what))
        ->type_name("HEX");
}

// The commands that prove themselves with the current issuer master key share this setup:
// change-mk, device create and device delete. Confirm stays false, since a wrong entry of an
// existing key is for the card to refuse.
void AddIssuerKeyOptions(CLI::App* cmd, KeySource& source) {
    source.env = "ORV_ISSUER_KEY";
    source.what = "issuer master key";
    source.from_settings = true;
    AddKeyOptions(cmd, source, "issuer-key",
                  ", else the [vcard] issuer_master_key of the settings");
}

// ---- The card -----------------------------------------------------------------------------

std::vector<std::string> ListCards() {
    ULONG size = 0;
    if (ORV_ICC_EnumDev(TRUE, nullptr, &size) != ORV_ICC_OK)
        throw Failure(
            "cannot list the managed cards: the management library's listing failed (check the "
            "settings; 'orvtool vcard init' makes virtual cards)");
    if (size == 0) return {};
    // Room for one more reader than asked: one may appear between the two calls.
    std::vector<char> list(size_t{size} + 256, '\0');
    ULONG got = static_cast<ULONG>(list.size());
    if (ORV_ICC_EnumDev(TRUE, list.data(), &got) != ORV_ICC_OK)
        throw Failure("cannot list the managed cards");
    return orv::SplitNameList(list, got);
}

// A card opened through its management application, chosen by name or the first listed.
class Card {
  public:
    // Lists the cards on each construction and accepts only an exact match of the name, so a wrong
    // --card gets a message of its own before a connection is tried. An empty name selects the
    // first card listed.
    explicit Card(const std::string& wanted) {
        std::vector<std::string> names = ListCards();
        if (names.empty()) throw Failure("no managed card found (see 'orvtool issuer list')");
        if (wanted.empty()) {
            name_ = names.front();
        } else if (std::find(names.begin(), names.end(), wanted) == names.end()) {
            throw Failure("no managed card named \"" + wanted + "\" (see 'orvtool issuer list')");
        } else {
            name_ = wanted;
        }
        // The library takes the name as a writable char pointer, so it gets a copy and name_ stays
        // as it was chosen.
        std::string name = name_;
        // A throw from the constructor means that the destructor does not run, so
        // ORV_ICC_DisConnectDev is called only for a handle that was really opened.
        if (ORV_ICC_ConnectDev(name.data(), &dev_) != ORV_ICC_OK || dev_ == nullptr)
            throw Failure("cannot open the card " + name_ + " through its management application");
    }
    ~Card() { ORV_ICC_DisConnectDev(dev_); }
    // A copy would hold the same handle, and the two destructors would disconnect it twice.
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Valid only as long as the Card lives; the commands below keep the Card as a local variable
    // for the whole of their work.
    DEVHANDLE handle() const { return dev_; }
    const std::string& name() const { return name_; }

  private:
    DEVHANDLE dev_ = nullptr;
    std::string name_;
};

struct CardOptions {
    std::string card;  // --card NAME
};

void AddCardOption(CLI::App* cmd, CardOptions& options) {
    cmd->add_option("--card", options.card,
                    "Card to use, by its name in 'orvtool issuer list' (default: the first listed)")
        ->type_name("NAME");
}

std::string Version(const VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// The common ending of the commands that change something. Callers prepare both forms, and just
// one is printed, so that --json output is not mixed with a sentence.
void Done(const Output& output, Json result, const std::string& text) {
    if (output.json)
        PrintJson(result);
    else
        std::printf("%s\n", text.c_str());
}

// ---- Commands -----------------------------------------------------------------------------

void RunList(const Output& output) {
    // Needs the listing alone: no card is opened, and an empty list is reported with the text
    // given here rather than as a failure.
    PrintNames(output, "library", "libJV_ICC_MNGR", "cards", ListCards(), "No managed card found.");
}

void RunInfo(const CardOptions& options, const Output& output) {
    Card card(options.card);
    CardManagementInfo info;
    // Cleared first, so that a field the library leaves untouched prints as zero or empty instead
    // of stray memory.
    std::memset(&info, 0, sizeof info);
    if (ORV_ICC_GetInfo(card.handle(), &info) != ORV_ICC_OK)
        throw Failure("cannot read the card's information record");
    // The text fields are passed with their full size, which bounds how far FieldText may read in
    // a field filled to its last byte.
    const std::string maker = FieldText(info.Manufacturer, sizeof info.Manufacturer);
    const std::string issuer = FieldText(info.Issuer, sizeof info.Issuer);
    const std::string serial = FieldText(info.SerialNumber, sizeof info.SerialNumber);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("card", card.name());
        result.Set("version", Version(info.Version));
        result.Set("manufacturer", maker);
        result.Set("issuer", issuer);
        result.Set("serial_number", serial);
        result.Set("hardware_version", Version(info.HWVersion));
        result.Set("card_info_bytes", Hex(ByteView(info.CardInfoBytes, 2)));
        result.Set("card_info_value", info.CardInfoValue);
        PrintJson(result);
        return;
    }
    std::printf("Card:           %s\n", card.name().c_str());
    std::printf("Serial number:  %s\n", serial.c_str());
    std::printf("Manufacturer:   %s (issuer %s)\n", maker.c_str(), issuer.c_str());
    std::printf("Versions:       %s, hardware %s\n", Version(info.Version).c_str(),
                Version(info.HWVersion).c_str());
    std::printf("Card info:      %s, value %u\n", Hex(ByteView(info.CardInfoBytes, 2)).c_str(),
                static_cast<unsigned>(info.CardInfoValue));
}

// Shared by two commands: read uses out, write uses in or hex. The "-" in out stands for standard
// output.
struct ConfigArgs {
    CardOptions card;
    std::string out = "-";
    std::string in;
    std::string hex;
};

void RunConfigRead(const ConfigArgs& args, const Output& output) {
    Card card(args.card.card);
    // The length first, then an area of that size.
    ULONG length = 0;
    if (ORV_ICC_ReadConfigInfo(card.handle(), nullptr, &length) != ORV_ICC_OK)
        throw Failure("cannot read the card's configuration data");
    if (length > kMaxConfig) throw Failure("the card reports more configuration data than fit");
    Bytes data(length);
    if (ORV_ICC_ReadConfigInfo(card.handle(), data.data(), &length) != ORV_ICC_OK)
        throw Failure("cannot read the card's configuration data");
    data.resize(length);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("card", card.name());
        result.Set("length", static_cast<int64_t>(length));
        result.Set("data", Hex(data));
        if (args.out != "-") WriteOutput(args.out, data);
        PrintJson(result);
        return;
    }
    WriteOutput(args.out, data);
    if (args.out != "-")
        std::printf("Read %u bytes of configuration data into %s.\n", static_cast<unsigned>(length),
                    args.out.c_str());
}

// Collects and checks the data before the card is opened, so that bad hex digits, an unreadable
// file or too much data end the command without touching the card.
void RunConfigWrite(const ConfigArgs& args, const Output& output) {
    Bytes data;
    if (!args.hex.empty()) {
        SecureBytes parsed;
        // Two digits make one byte, so "0a1b" gives 4 / 2 = 2 bytes. The odd count is tested first
        // because the division would drop the last digit: "0a1" would ask for 1 byte.
        if (args.hex.size() % 2 != 0 || !ParseHex(args.hex, args.hex.size() / 2, parsed))
            throw Failure("--hex must be an even number of hex digits", 2);
        data.assign(parsed.data(), parsed.data() + parsed.size());
    } else {
        data = ReadInput(args.in);
    }
    // Exactly 2046 bytes still pass. The limit applies to both sources, --hex as well as a file or
    // standard input.
    if (data.size() > kMaxConfig)
        throw Failure("the card holds at most 2046 bytes of configuration data (got " +
                      std::to_string(data.size()) + ")");
    Card card(args.card.card);
    if (ORV_ICC_WriteConfigInfo(card.handle(), data.data(), static_cast<ULONG>(data.size())) !=
        ORV_ICC_OK)
        throw Failure("cannot store the configuration data on the card");
    Json result = Json::MakeObject();
    result.Set("card", card.name());
    result.Set("length", static_cast<int64_t>(data.size()));
    Done(output, std::move(result),
         "Stored " + std::to_string(data.size()) + " bytes of configuration data.");
}

struct ChangeMkArgs {
    CardOptions card;
    KeySource old_key;
    KeySource new_key;
};

// Reads both keys before opening the card, so the prompts, the old key first and then the new one
// twice, are over by the time a connection is held. The arguments are not const because ReadKey
// wipes and marks the sources.
void RunChangeMk(ChangeMkArgs& args, const Output& output) {
    SecureBytes oldKey = ReadKey(args.old_key);
    SecureBytes newKey = ReadKey(args.new_key);
    Card card(args.card.card);
    if (ORV_ICC_ChangeMK(card.handle(), oldKey.data(), kKeySize, newKey.data(), kKeySize) !=
        ORV_ICC_OK)
        throw Failure(
            "cannot change the issuer master key: the card refused the key given, or the secure "
            "channel failed (the key is unchanged)");
    Json result = Json::MakeObject();
    result.Set("card", card.name());
    result.Set("changed", true);
    // The settings file is left as it is: it may be shared, and the new key is the caller's.
    result.Set("settings_key_outdated", args.old_key.used_settings);
    std::string text = "Changed the issuer master key of " + card.name() + ".";
    // Reached only after the card took the new key. If the old key came from a file, an option,
    // the environment or a prompt, nothing is known about the settings and no notice is given.
    if (args.old_key.used_settings)
        text +=
            "\nThe settings' [vcard] issuer_master_key still holds the old key: give the new one "
            "with --issuer-key-file or ORV_ISSUER_KEY from now on.";
    Done(output, std::move(result), text);
}

// One structure for three commands, each using a part of it: create takes the issuer key and the
// device key, rekey the two device keys, delete the issuer key alone.
struct DeviceArgs {
    CardOptions card;
    ULONG number = 0;
    KeySource issuer_key;
    KeySource device_key;      // create: the new device key; rekey: the current one
    KeySource new_device_key;  // rekey
};

// Fills in the source before AddKeyOptions builds the help from it. The fallback text is empty and
// from_settings stays false, as device keys are not looked up in the settings.
void AddDeviceKey(CLI::App* cmd, KeySource& source, const char* name, const char* env,
                  const char* what, bool confirm) {
    source.env = env;
    source.what = what;
    source.confirm = confirm;
    AddKeyOptions(cmd, source, name, "");
}

// Needs two keys: the issuer master key, which authorises the change, and the key that the new
// device is to have. Both are read before the card is opened.
void RunDeviceCreate(DeviceArgs& args, const Output& output) {
    SecureBytes issuerKey = ReadKey(args.issuer_key);
    SecureBytes deviceKey = ReadKey(args.device_key);
    Card card(args.card.card);
    if (ORV_ICC_CreateLogicDevice(card.handle(), args.number, issuerKey.data(), kKeySize,
                                  deviceKey.data(), kKeySize) != ORV_ICC_OK)
        throw Failure("cannot create logical device " + std::to_string(args.number) +
                      ": the card refused the issuer master key, or the device exists already");
    Json result = Json::MakeObject();
    result.Set("card", card.name());
    result.Set("device", args.number);
    result.Set("created", true);
    Done(output, std::move(result),
         "Created logical device " + std::to_string(args.number) + " on " + card.name() + ".");
}

// Works with the device's own current key, so whoever holds that key can replace it without the
// issuer master key.
void RunDeviceRekey(DeviceArgs& args, const Output& output) {
    SecureBytes oldKey = ReadKey(args.device_key);
    SecureBytes newKey = ReadKey(args.new_device_key);
    Card card(args.card.card);
    if (ORV_ICC_ChangeLogicDeviceMK(card.handle(), args.number, oldKey.data(), kKeySize,
                                    newKey.data(), kKeySize) != ORV_ICC_OK)
        throw Failure("cannot change the key of logical device " + std::to_string(args.number) +
                      ": the card refused the device key given, or the device does not exist");
    Json result = Json::MakeObject();
    result.Set("card", card.name());
    result.Set("device", args.number);
    result.Set("rekeyed", true);
    Done(output, std::move(result),
         "Changed the key of logical device " + std::to_string(args.number) + " on " + card.name() +
             ".");
}

// Takes the issuer master key and no device key, so a device can be removed even if its own key is
// lost. There is no question before the deletion.
void RunDeviceDelete(DeviceArgs& args, const Output& output) {
    SecureBytes issuerKey = ReadKey(args.issuer_key);
    Card card(args.card.card);
    if (ORV_ICC_DeleteLogicDevice(card.handle(), args.number, issuerKey.data(), kKeySize) !=
        ORV_ICC_OK)
        throw Failure("cannot delete logical device " + std::to_string(args.number) +
                      ": the card refused the issuer master key, or the device does not exist");
    Json result = Json::MakeObject();
    result.Set("card", card.name());
    result.Set("device", args.number);
    result.Set("deleted", true);
    Done(output, std::move(result),
         "Deleted logical device " + std::to_string(args.number) + " from " + card.name() + ".");
}

// The common part of create, rekey and delete. The number option writes straight into *args, so
// the caller has to keep a shared pointer to it in the command's callback; otherwise the structure
// would be gone before parsing fills it.
CLI::App* DeviceCommand(CLI::App* group, const char* name, const char* help,
                        std::shared_ptr<DeviceArgs> args, ULONG maxNumber) {
    CLI::App* cmd = group->add_subcommand(name, help);
    cmd->add_option("number", args->number,
                    "Logical device number (1 to " + std::to_string(maxNumber) + ")")
        ->required()
        ->check(CLI::Validator(
            [maxNumber](std::string& text) -> std::string {
                // Accepts a single digit only: "2" passes with a limit of 2, while "3", "0", "01"
                // and "+1" are refused. A limit above 9 would need another test. An empty string
                // returned tells CLI11 that the value is valid. The limit is captured by value
                // because the check runs long after this function has returned.
                if (text.size() == 1 && text[0] >= '1' &&
                    static_cast<ULONG>(text[0] - '0') <= maxNumber)
                    return {};
                return "a logical device number is 1 to " + std::to_string(maxNumber) + " (got " +
                       text + ")";
            },
            "", ""));
    AddCardOption(cmd, args->card);
    return cmd;
}

}  // namespace

// Sets up the commands and does none of their work. While the command line is parsed, the callback
// of the chosen command stores a closure in run, and the caller executes it later. Both run and
// output are captured by reference, so they must outlive the parsing and the run; in return the
// closures see output as the parsed options left it.
void AddIssuerCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* issuer = app.add_subcommand(
        "issuer",
        "Administer cards as their issuer: card information, configuration data, the issuer "
        "master key and logical devices (through libJV_ICC_MNGR)");
    // At most one subcommand, and none is accepted too; in that case no callback below sets run.
    issuer->require_subcommand(0, 1);
    issuer->footer(
        "Keys are read from a file (--...-file), an environment variable or a prompt without "
        "echo; the --...-hex options show the key in the process list. The issuer master key "
        "defaults to the [vcard] issuer_master_key that 'orvtool vcard init' keeps.");

    CLI::App* list = issuer->add_subcommand("list", "List the readers holding a managed card");
    list->callback([&run, &output] { run = [&output] { RunList(output); }; });

    // Argument structures live in shared pointers because the options bind to their fields while
    // this function returns before parsing starts. The copies held by the callbacks keep them
    // alive.
    auto infoArgs = std::make_shared<CardOptions>();
    CLI::App* info = issuer->add_subcommand("info", "Show the card's information record");
    AddCardOption(info, *infoArgs);
    info->callback(
        [&run, &output, infoArgs] { run = [&output, infoArgs] { RunInfo(*infoArgs, output); }; });

    CLI::App* config =
        issuer->add_subcommand("config", "Read or store the issuer configuration data");
    config->require_subcommand(0, 1);
    auto readArgs = std::make_shared<ConfigArgs>();
    CLI::App* read = config->add_subcommand("read", "Read the configuration data");
    AddCardOption(read, readArgs->card);
    read->add_option("--out", readArgs->out, "Write the data to FILE (default: standard output)")
        ->type_name("FILE");
    read->callback([&run, &output, readArgs] {
        run = [&output, readArgs] { RunConfigRead(*readArgs, output); };
    });
    auto writeArgs = std::make_shared<ConfigArgs>();
    CLI::App* write = config->add_subcommand(
        "write", "Store configuration data (up to 2046 bytes), replacing what is stored");
    AddCardOption(write, writeArgs->card);
    CLI::Option* in =
        write->add_option("--in", writeArgs->in, "Read the data from FILE (- for standard input)")
            ->type_name("FILE");
    CLI::Option* hex =
        write->add_option("--hex", writeArgs->hex, "The data as hex digits")->type_name("HEX");
    // Makes CLI11 refuse a command line with both sources, so RunConfigWrite never has to choose
    // between two sets of data.
    in->excludes(hex);
    write->callback([&run, &output, writeArgs, in, hex] {
        // That one of the two sources is given is tested here, at parse time, so the mistake is
        // reported like other errors of usage. Both options are captured as pointers, which stay
        // valid as the command owns them.
        if (in->count() == 0 && hex->count() == 0)
            throw CLI::ValidationError("config write needs --in FILE or --hex HEX");
        run = [&output, writeArgs] { RunConfigWrite(*writeArgs, output); };
    });

    auto mkArgs = std::make_shared<ChangeMkArgs>();
    CLI::App* changeMk = issuer->add_subcommand(
        "change-mk",
        "Replace the issuer master key (over a secure channel opened with the old one)");
    AddCardOption(changeMk, mkArgs->card);
    AddIssuerKeyOptions(changeMk, mkArgs->old_key);
    // The new key has its own variable and option names, so that old and new can be given side by
    // side. It is asked for twice, since a typing error would otherwise become the card's key.
    mkArgs->new_key.env = "ORV_NEW_ISSUER_KEY";
    mkArgs->new_key.what = "new issuer master key";
    mkArgs->new_key.confirm = true;
    AddKeyOptions(changeMk, mkArgs->new_key, "new-key", "");
    changeMk->callback(
        [&run, &output, mkArgs] { run = [&output, mkArgs] { RunChangeMk(*mkArgs, output); }; });

    CLI::App* device = issuer->add_subcommand("device", "Create, re-key or delete logical devices");
    device->require_subcommand(0, 1);
    auto createArgs = std::make_shared<DeviceArgs>();
    CLI::App* create = DeviceCommand(
        device, "create", "Install logical device 1 or 2 with its own device key", createArgs, 2);
    AddIssuerKeyOptions(create, createArgs->issuer_key);
    // The variable is the one that rekey uses for its new key: in both commands it holds the key
    // about to be set, while ORV_DEVICE_KEY holds one already in force.
    AddDeviceKey(create, createArgs->device_key, "device-key", "ORV_NEW_DEVICE_KEY", "device key",
                 true);
    create->callback([&run, &output, createArgs] {
        run = [&output, createArgs] { RunDeviceCreate(*createArgs, output); };
    });
    auto rekeyArgs = std::make_shared<DeviceArgs>();
    CLI::App* rekey = DeviceCommand(
        device, "rekey", "Replace the device key of logical device 1 or 2", rekeyArgs, 2);
    // Asked for once only: a wrong current key is refused by the card and changes nothing, whereas
    // the new key below has to be confirmed.
    AddDeviceKey(rekey, rekeyArgs->device_key, "device-key", "ORV_DEVICE_KEY", "current device key",
                 false);
    AddDeviceKey(rekey, rekeyArgs->new_device_key, "new-device-key", "ORV_NEW_DEVICE_KEY",
                 "new device key", true);
    rekey->callback([&run, &output, rekeyArgs] {
        run = [&output, rekeyArgs] { RunDeviceRekey(*rekeyArgs, output); };
    });
    auto deleteArgs = std::make_shared<DeviceArgs>();
    // Delete accepts numbers up to 4, create and rekey only up to 2.
    CLI::App* remove =
        DeviceCommand(device, "delete", "Delete logical device 1 to 4", deleteArgs, 4);
    AddIssuerKeyOptions(remove, deleteArgs->issuer_key);
    remove->callback([&run, &output, deleteArgs] {
        run = [&output, deleteArgs] { RunDeviceDelete(*deleteArgs, output); };
    });
}

}  // namespace orv::tool
