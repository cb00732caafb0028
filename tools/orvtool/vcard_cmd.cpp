// orvtool vcard init | info: makes the virtual cards of the virtual readers, with the settings
// that the libraries and the driver read, and shows what the cards hold.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "frame/config.h"
#include "reader/virtual_readers.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/validators.h"
#include "tools/orvtool/vcard_setup.h"
#include "vcard/card.h"

namespace orv::tool {
namespace {

namespace fs = std::filesystem;

// Values of the vcard init options, written by the parser and read later by RunInit. An empty
// string means that the option was not given.
struct InitArgs {
    std::string dir;
    // The parser admits only 1 to kMaxReaders, and RunInit passes the number on without checking
    // it again.
    uint32_t readers = 1;
    bool blank = false;
    std::string device_key;
    std::string issuer_master_key_file;
    bool force = false;
};

// Puts the count before the fitting word: 1 gives "1 file", while 0 and 2 give "0 files" and "2
// files".
std::string Plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void RunInit(const InitArgs& args, const Output& output) {
    InitRequest request;
    if (!args.dir.empty()) request.dir = fs::path(args.dir);
    request.readers = args.readers;
    request.blank = args.blank;
    request.force = args.force;
    if (!args.device_key.empty()) {
        SecureBytes key;
        if (!ParseHex(args.device_key, kDeviceKeySize, key))
            throw Failure("--device-key must be " + std::to_string(2 * kDeviceKeySize) +
                          " hex digits (a " + std::to_string(kDeviceKeySize) + "-byte SM4 key)");
        request.device_key = std::move(key);
    }
    if (!args.issuer_master_key_file.empty())
        request.issuer_master_key = ReadKeyFile(args.issuer_master_key_file, "issuer master key");

    InitOutcome made = InitCards(request);
    // The line that points the libraries at the new settings, in the form of the usual shell:
    // cmd's on Windows (PowerShell's is printed beside it), sh's elsewhere.
#if defined(_WIN32)
    const std::string exportLine = "set ORV_CONFIG=" + made.config.string();
    const std::string powerShellLine = "$env:ORV_CONFIG=\"" + made.config.string() + "\"";
#else
    const std::string exportLine = "export ORV_CONFIG=" + made.config.string();
#endif

    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("store", made.store.string());
        result.Set("config", made.config.string());
        if (request.dir) result.Set("export", exportLine);
        Json cards{Json::Array{}};
        for (const MadeCard& card : made.cards) {
            Json entry = Json::MakeObject();
            entry.Set("reader", card.reader);
            entry.Set("file", card.store.string());
            entry.Set("serial", Hex(card.serial));
            cards.Push(std::move(entry));
        }
        result.Set("cards", std::move(cards));
        result.Set("formatted", !request.blank);
        if (made.device_key_generated) result.Set("device_key", Hex(*made.device_key));
        result.Set("replaced", static_cast<int64_t>(made.replaced));
        std::printf("%s\n", result.Dump().c_str());
        return;
    }

    if (made.replaced != 0)
        std::printf("Removed %s of the old cards.\n",
                    Plural(made.replaced, "file", "files").c_str());
    std::printf("Made %s in %s:\n",
                Plural(made.cards.size(), "virtual card", "virtual cards").c_str(),
                made.store.string().c_str());
    for (const MadeCard& card : made.cards)
        std::printf("  %s  %s  serial %s\n", card.reader.c_str(),
                    card.store.filename().string().c_str(), SerialText(card.serial).c_str());
    if (request.blank) {
        std::printf("Their token applications are blank: format them with ORV_FormatCard.\n");
    } else if (made.device_key_generated) {
        std::printf(
            "Their token applications are formatted, with this device key "
            "(ORV_DevAuth needs it; it is also kept in [vcard] device_key):\n  %s\n",
            Hex(*made.device_key).c_str());
    } else {
        std::printf("Their token applications are formatted, with the device key you gave.\n");
    }
    if (request.issuer_master_key)
        std::printf(
            "Their issuer master key is the one you gave ('orvtool issuer' reads it from the "
            "settings too).\n");
    std::printf("Settings written to %s (readable by you only).\n", made.config.string().c_str());
    if (request.dir) {
#if defined(_WIN32)
        std::printf("To use these cards, run:\n  %s\n(PowerShell: %s)\n", exportLine.c_str(),
                    powerShellLine.c_str());
#else
        std::printf("To use these cards, run:\n  %s\n", exportLine.c_str());
#endif
    } else if (const char* env = std::getenv("ORV_CONFIG"); env != nullptr && *env != '\0') {
#if defined(_WIN32)
        const char* unset = "'set ORV_CONFIG=' (PowerShell: 'Remove-Item Env:ORV_CONFIG')";
#else
        const char* unset = "'unset ORV_CONFIG'";
#endif
        std::printf(
            "Note: ORV_CONFIG is set (%s), so the libraries read that file instead; "
            "run %s to use these cards.\n",
            env, unset);
    }
}

// The words appear in the text listing and also as "kind" in the JSON, so rewording one changes
// what scripts read. The switch has no default, which lets a compiler warn about a new enumerator;
// the return after it covers a value outside the list.
const char* KindName(vcard::InstanceKind kind) {
    switch (kind) {
        case vcard::InstanceKind::kIssuerDomain:
            return "issuer security domain";
        case vcard::InstanceKind::kManagement:
            return "management application";
        case vcard::InstanceKind::kToken:
            return "token application";
        case vcard::InstanceKind::kLogicalDevice:
            return "logical device";
    }
    return "instance";
}

// Formats each byte by itself to get the spaces in between, then raises the whole text to upper
// case: the bytes a0 00 01 give "A0 00 01". No bytes give an empty text.
std::string SpacedHex(ByteView bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ' ';
        text += Hex(bytes.subspan(i, 1));
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Visits every configured reader, printing text as it goes or gathering JSON to print at the end.
// A card that cannot be opened is noted and counted, and the loop goes on, so one bad card does
// not hide the others.
void RunInfo(const Output& output) {
    // Comes first because the store, the reader count and the backend below are all taken from
    // these settings.
    if (!config::Usable()) throw Failure("cannot use the settings: " + config::StatusText());
    const fs::path store = config::ReaderStore();
    const uint32_t readers = config::ReaderCount();
    if (store.empty()) throw Failure("no store directory: set [reader] store, or HOME");

    Json result = Json::MakeObject();
    result.Set("config", config::Source());
    result.Set("backend", config::ReaderBackend());
    result.Set("store", store.string());
    Json cards{Json::Array{}};
    if (!output.json) {
        std::printf("Settings: %s\n", config::Source().c_str());
        std::printf("Store: %s (%s)\n", store.string().c_str(),
                    Plural(readers, "virtual reader", "virtual readers").c_str());
        if (config::ReaderBackend() != "virtual")
            std::printf(
                "Note: [reader] backend is \"%s\", so the driver shows real readers, "
                "not these cards.\n",
                config::ReaderBackend().c_str());
    }
    // Counts missing cards as well as those that fail to open.
    size_t unreadable = 0;
    for (uint32_t i = 0; i < readers; ++i) {
        const std::string reader = reader::VirtualReaderName(i);
        const fs::path file = store / reader::VirtualCardFile(i);
        Json entry = Json::MakeObject();
        entry.Set("reader", reader);
        entry.Set("file", file.string());
        // After the branches below, either card is set or problem tells why it is not.
        std::string problem;
        std::unique_ptr<vcard::VirtualCard> card;
        // With an error code, exists reports a file system error as false instead of throwing,
        // which would end the listing early.
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            problem = "no card (make one with: orvtool vcard init)";
        } else {
            vcard::OpenResult opened = vcard::VirtualCard::Open(file);
            card = std::move(opened.card);
            if (!card) problem = opened.error;
        }
        if (!output.json)
            std::printf("%s (%s)\n", reader.c_str(), file.filename().string().c_str());
        // The continue is essential: everything after this block uses card, which is null here.
        if (!card) {
            ++unreadable;
            entry.Set("present", false);
            entry.Set("error", problem);
            if (!output.json) std::printf("  %s\n", problem.c_str());
            cards.Push(std::move(entry));
            continue;
        }
        vcard::CardInfo info = card->Info();
        entry.Set("present", true);
        entry.Set("serial", Hex(info.serial));
        entry.Set("serial_number", SerialText(info.serial));
        entry.Set("capacity", info.capacity);
        entry.Set("free_space", info.free_space);
        Json instances{Json::Array{}};
        if (!output.json) {
            std::printf("  serial:      %s (the token interface shows %s)\n",
                        Hex(info.serial).c_str(), SerialText(info.serial).c_str());
            std::printf("  capacity:    %u bytes, %u free\n", info.capacity, info.free_space);
            std::printf("  instances:\n");
        }
        for (const vcard::InstanceInfo& instance : info.instances) {
            Json item = Json::MakeObject();
            item.Set("aid", Hex(instance.aid));
            item.Set("kind", KindName(instance.kind));
            Json apps{Json::Array{}};
            std::string appText;
            for (const std::string& app : instance.applications) {
                apps.Push(app);
                // Joins the names for the text line, so "a" and "b" become "a, b"; the JSON keeps
                // them as separate elements.
                appText += (appText.empty() ? "" : ", ") + app;
            }
            item.Set("applications", std::move(apps));
            instances.Push(std::move(item));
            if (!output.json) {
                // The column is 17 characters wide, which fits an AID of 6 bytes (6 x 2 digits and
                // 5 spaces). A longer one is printed whole and pushes the rest of its line to the
                // right.
                std::string aid = instance.aid.empty() ? "(no AID)" : SpacedHex(instance.aid);
                std::printf("    %-17s  %s", aid.c_str(), KindName(instance.kind));
                // A token application is expected to hold applications, so it says "none" when it
                // has none; other kinds mention them only when there are some.
                if (instance.kind == vcard::InstanceKind::kToken || !instance.applications.empty())
                    std::printf("; applications: %s", appText.empty() ? "none" : appText.c_str());
                std::printf("\n");
            }
        }
        entry.Set("instances", std::move(instances));
        cards.Push(std::move(entry));
    }
    result.Set("cards", std::move(cards));
    // Printed before the Failure below, so a script gets the full result, with its "error"
    // entries, even when the command fails.
    if (output.json) std::printf("%s\n", result.Dump().c_str());
    // With three readers and one card missing, this reads "1 of 3 cards could not be read".
    if (unreadable != 0)
        throw Failure(std::to_string(unreadable) + " of " + Plural(readers, "card", "cards") +
                      " could not be read");
}

}  // namespace

void AddVcardCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* vcard = app.add_subcommand(
        "vcard", "Make and inspect the virtual cards that the driver's virtual readers hold");
    vcard->require_subcommand(0, 1);

    auto init = std::make_shared<InitArgs>();
    CLI::App* initCmd = vcard->add_subcommand(
        "init", "Make new virtual cards with fresh random keys, and the settings to use them");
    initCmd->footer(
        "The settings file holds the keys the libraries and the driver need; only you can read "
        "it. Without --dir the cards go to ~/.local/share/orv and the settings to "
        "~/.config/orv/orv.conf (or under $XDG_DATA_HOME and $XDG_CONFIG_HOME), where the "
        "libraries find them without ORV_CONFIG.");
    initCmd
        ->add_option("--dir", init->dir,
                     "Put the cards and their settings file orv.conf into DIR instead; the "
                     "command prints the ORV_CONFIG line to use them")
        ->type_name("DIR");
    initCmd
        ->add_option("--readers", init->readers,
                     "Number of virtual readers, each with its own card (1 to 6, the readers "
                     "that the token library lists)")
        ->check(CLI::Range(1u, kMaxReaders))
        ->type_name("N")
        ->default_val(1);
    CLI::Option* blank = initCmd->add_flag(
        "--blank", init->blank, "Leave the token application blank instead of formatted");
    initCmd
        ->add_option("--device-key", init->device_key,
                     "Device key of the formatted token application: 32 hex digits (16 bytes); "
                     "default: a random key, which the command prints")
        ->check(HexKey(kDeviceKeySize, "device key"))
        ->type_name("HEX")
        ->excludes(blank);
    initCmd
        ->add_option("--issuer-master-key-file", init->issuer_master_key_file,
                     "File holding the cards' issuer master key (16 bytes or 32 hex digits); "
                     "default: a random key, kept in the [vcard] issuer_master_key of the settings")
        ->type_name("FILE");
    initCmd->add_flag("--force", init->force,
                      "Replace cards that are already there (their keys and contents are lost)");
    initCmd->callback([&run, &output, init] { run = [&output, init] { RunInit(*init, output); }; });

    CLI::App* infoCmd = vcard->add_subcommand(
        "info",
        "Show each virtual card of the settings: serial number, capacity, free space, "
        "instances and applications");
    infoCmd->footer(
        "Reads the settings the libraries read ($ORV_CONFIG, else ~/.config/orv/orv.conf); "
        "--config FILE names another file, --json prints JSON.");
    infoCmd->callback([&run, &output] { run = [&output] { RunInfo(output); }; });
}

}  // namespace orv::tool
