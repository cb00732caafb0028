// orvtool list | info | label | format: the tokens the readers hold, what a token says about
// itself, its label, and laying down a fresh file structure.
#include <cstdio>
#include <cstring>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/secrets.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

// Reports on tokens and changes either a token's label or its whole file structure.
// AddDeviceCommands ties the subcommands to argument blocks that CLI11 fills while parsing, and to
// callbacks that only store a Run function in run, so no runner starts during parsing. A runner
// then opens a Device or lists the tokens, asks the library, and prints JSON or plain text as
// output.json says. Format works without a Device and puts its checks ahead of the one call that
// erases.
constexpr size_t kMaxLabel = 32;

struct Capability {
    ULONG bits;
    const char* name;
};

constexpr Capability kSymmetric[] = {
    {SGD_SM1_ECB, "SM1-ECB"},     {SGD_SM1_CBC, "SM1-CBC"}, {SGD_SSF33_ECB, "SSF33-ECB"},
    {SGD_SSF33_CBC, "SSF33-CBC"}, {SGD_SM4_ECB, "SM4-ECB"}, {SGD_SM4_CBC, "SM4-CBC"},
};
constexpr Capability kAsymmetric[] = {{SGD_RSA, "RSA"}, {SGD_SM2_1, "SM2"}};
constexpr Capability kHash[] = {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA-1"}, {SGD_SHA256, "SHA-256"}};

// A row is named only when all its bits are set in value, because an identifier may have several.
// For a row with bits 0x11, the value 0x13 matches but 0x10 does not; a nonzero test would accept
// both.
template <size_t N>
std::vector<std::string> Names(ULONG value, const Capability (&table)[N]) {
    std::vector<std::string> names;
    for (const Capability& c : table)
        if ((value & c.bits) == c.bits) names.emplace_back(c.name);
    return names;
}

// The separator goes in only once text holds something, so two names give "SM3, SHA-1" and one
// name gets no comma.
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

// Starts from an explicit array, so no names give an empty array here, where Joined gives "none".
Json JsonList(const std::vector<std::string>& names) {
    Json list{Json::Array{}};
    for (const std::string& n : names)
        list.Push(n);
    return list;
}

std::string Version(const VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// Finding no token is a normal result here: a hint is printed and nothing is thrown, while
// RunFormat fails on the same empty list.
void RunList(const Output& output) {
    std::vector<std::string> names = ListDevices();
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("devices", JsonList(names));
        if (names.empty()) result.Set("hint", NoTokenHint());
        PrintJson(result);
        return;
    }
    if (names.empty()) {
        std::printf("No token found: %s.\n", NoTokenHint().c_str());
        return;
    }
    std::printf("%zu %s:\n", names.size(), names.size() == 1 ? "token" : "tokens");
    for (const std::string& n : names)
        std::printf("  %s\n", n.c_str());
}

DEVINFO ReadInfo(Device& device) {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    const ULONG status = ORV_GetDevInfo(device.handle(), &info);
    if (status != SAR_OK) device.Refused(status, "cannot read the token's information");
    return info;
}

// The digests the token library computes on the host for this device (the card's own are in
// its information): the ones it gives a digest of one byte with.
std::vector<std::string> LibraryDigests(Device& device) {
    std::vector<std::string> names;
    for (const Capability& c : kHash) {
        HANDLE hash = nullptr;
        if (ORV_DigestInit(device.handle(), c.bits, nullptr, nullptr, 0, &hash) != SAR_OK) continue;
        BYTE in[1] = {0};
        BYTE out[64] = {};
        ULONG len = sizeof out;
        const bool works = ORV_Digest(hash, in, sizeof in, out, &len) == SAR_OK;
        ORV_CloseHandle(hash);
        if (works) names.emplace_back(c.name);
    }
    return names;
}

void RunInfo(const TokenOptions& options, const Output& output) {
    Device device(options.device);
    const DEVINFO info = ReadInfo(device);
    const std::string label = FieldText(info.Label, sizeof info.Label);
    const std::string serial = FieldText(info.SerialNumber, sizeof info.SerialNumber);
    const std::string maker = FieldText(info.Manufacturer, sizeof info.Manufacturer);
    const std::string issuer = FieldText(info.Issuer, sizeof info.Issuer);
    const auto sym = Names(info.AlgSymCap, kSymmetric);
    const auto asym = Names(info.AlgAsymCap, kAsymmetric);
    const auto hash = Names(info.AlgHashCap, kHash);
    const auto hostHash = LibraryDigests(device);
    const std::string devAuth = info.DevAuthAlgId == SGD_SM4_ECB ? "SM4-ECB" : "other";
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("device", device.name());
        result.Set("label", label);
        result.Set("serial_number", serial);
        result.Set("manufacturer", maker);
        result.Set("issuer", issuer);
        result.Set("version", Version(info.Version));
        result.Set("hardware_version", Version(info.HWVersion));
        result.Set("firmware_version", Version(info.FirmwareVersion));
        result.Set("symmetric", JsonList(sym));
        result.Set("asymmetric", JsonList(asym));
        result.Set("hash", JsonList(hash));
        result.Set("library_hash", JsonList(hostHash));
        result.Set("device_auth", devAuth);
        result.Set("total_space", info.TotalSpace);
        result.Set("free_space", info.FreeSpace);
        PrintJson(result);
        return;
    }
    std::printf("Token:          %s\n", device.name().c_str());
    std::printf("Label:          %s\n", label.c_str());
    std::printf("Serial number:  %s\n", serial.c_str());
    std::printf("Manufacturer:   %s (issuer %s)\n", maker.c_str(), issuer.c_str());
    std::printf("Versions:       interface %s, hardware %s, firmware %s\n",
                Version(info.Version).c_str(), Version(info.HWVersion).c_str(),
                Version(info.FirmwareVersion).c_str());
    std::printf("Ciphers:        %s\n", Joined(sym).c_str());
    std::printf("Key pairs:      %s\n", Joined(asym).c_str());
    std::printf("Digests:        %s on the card; %s in the token library (on the host)\n",
                Joined(hash).c_str(), Joined(hostHash).c_str());
    std::printf("Device auth:    %s\n", devAuth.c_str());
    std::printf("Space:          %u bytes, %u free\n", static_cast<unsigned>(info.TotalSpace),
                static_cast<unsigned>(info.FreeSpace));
}

struct LabelArgs {
    TokenOptions token;
    std::string label;
    bool given = false;
};

void RunLabel(LabelArgs& args, const Output& output) {
    Device device(args.token.device);
    if (args.given) {
        Check(ORV_SetLabel(device.handle(), args.label.data()), "cannot set the label");
    }
    // Read after the optional write, so the label reported is the one the token returns, not an
    // echo of the argument.
    const DEVINFO info = ReadInfo(device);
    const std::string label = FieldText(info.Label, sizeof info.Label);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("device", device.name());
        result.Set("label", label);
        PrintJson(result);
    } else if (args.given) {
        std::printf("Label of %s is now \"%s\".\n", device.name().c_str(), label.c_str());
    } else {
        std::printf("%s\n", label.c_str());
    }
}

struct FormatArgs {
    TokenOptions token;
    bool yes = false;
};

// Confirmation, key, key shape and token name are all settled before ORV_FormatCard runs, so a
// failure in one of these checks leaves the token as it was.
void RunFormat(FormatArgs& args, const Output& output) {
    if (!args.yes)
        throw Failure(
            "formatting erases everything on the token (applications, files, keys); add --yes "
            "to go ahead",
            2);
    // Only the option and the environment variable count here, not a key from the settings. The
    // flag decides nothing but the closing reminder.
    const bool ownKey = !args.token.device_key.empty() || std::getenv("ORV_DEVICE_KEY") != nullptr;
    SecureBytes key = DeviceKey(args.token.device_key);
    // ORV_FormatCard takes the key as text: the 16 bytes may end in zero bytes but hold none
    // before their last non-zero byte.
    size_t used = key.size();
    // Counts back over trailing zeros: 16 bytes ending in two zeros give used = 14. Testing used >
    // 0 first keeps used - 1 from wrapping.
    while (used > 0 && key[used - 1] == 0)
        --used;
    // Text ends at its first zero, so a zero inside the used part would cut the key short. With 01
    // 00 02 and 13 zeros, used is 3 and the search stops at index 1.
    if (std::memchr(key.data(), 0, used) != nullptr)
        throw Failure("this device key holds a zero byte, which ORV_FormatCard cannot take");
    std::vector<std::string> names = ListDevices();
    // Must come before names.front(), which is undefined on an empty vector.
    if (names.empty()) throw Failure("no token found: nothing to format");
    // ORV_FormatCard takes no device: it formats the first token it lists.
    if (!args.token.device.empty() && args.token.device != names.front())
        throw Failure("only the first listed token can be formatted (" + names.front() + "), not " +
                      args.token.device);
    // The one byte more leaves room for the zero that ends the text.
    SecureBytes text(used + 1);
    std::memcpy(text.data(), key.data(), used);
    Check(ORV_FormatCard(reinterpret_cast<LPSTR>(text.data())), "cannot format " + names.front(),
          {{SAR_FAIL, "the token refused (is this reader's host key in the settings?)"}});
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("device", names.front());
        result.Set("formatted", true);
        PrintJson(result);
        return;
    }
    std::printf("Formatted %s: it is empty, with the label VARN.\n", names.front().c_str());
    if (ownKey)
        std::printf(
            "Its device key is the one you gave; pass it again with --device-key or "
            "ORV_DEVICE_KEY for device authentication.\n");
}

}  // namespace

// The stored actions hold output by reference, so it must outlive them. Each callback overwrites
// run, which therefore holds a single command.
void AddDeviceCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* list = app.add_subcommand("list", "List the tokens that the readers hold");
    list->callback([&run, &output] { run = [&output] { RunList(output); }; });

    // CLI11 writes into these fields during parsing, after this function has returned, so they
    // cannot be locals. The callback's copy of the pointer keeps them alive until then, and the
    // copy inside run keeps them for RunInfo.
    auto info = std::make_shared<TokenOptions>();
    CLI::App* infoCmd = app.add_subcommand(
        "info", "Show a token's label, serial number, capabilities and free space");
    AddDeviceOption(infoCmd, *info);
    infoCmd->callback([&run, &output, info] { run = [&output, info] { RunInfo(*info, output); }; });

    auto label = std::make_shared<LabelArgs>();
    CLI::App* labelCmd =
        app.add_subcommand("label", "Show the token's label, or set it (1 to 32 characters)");
    labelCmd->add_option("text", label->label, "New label; without it the label is shown")
        ->check(TextLength(1, kMaxLabel, "a label"))
        ->type_name("TEXT");
    AddDeviceOption(labelCmd, label->token);
    labelCmd->callback([&run, &output, label, labelCmd] {
        // Asked inside the callback because the count is known only once the command line is
        // parsed.
        label->given = labelCmd->count("text") > 0;
        run = [&output, label] { RunLabel(*label, output); };
    });

    auto format = std::make_shared<FormatArgs>();
    CLI::App* formatCmd =
        app.add_subcommand("format", "Erase a token and lay down an empty file structure");
    formatCmd->footer(
        "The library formats the token it lists first; --device names it to make sure that "
        "it is that one, and any other name is refused. The new structure keeps the device "
        "key given with --device-key (or $ORV_DEVICE_KEY, or the [vcard] device_key of the "
        "settings) for device authentication.");
    formatCmd->add_flag("--yes", format->yes, "Confirm that everything on the token may go");
    // Here the name does not pick a token: RunFormat only compares it with the first listed one.
    formatCmd
        ->add_option("--device", format->token.device,
                     "Token to format, by its name in 'orvtool list'; it must be the first "
                     "listed (default: the first listed)")
        ->type_name("NAME");
    AddDeviceKeyOption(formatCmd, format->token);
    formatCmd->callback(
        [&run, &output, format] { run = [&output, format] { RunFormat(*format, output); }; });
}

}  // namespace orv::tool
