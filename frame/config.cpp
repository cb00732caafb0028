#include "frame/config.h"

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>

#include "base/secure.h"
#include "frame/os.h"
#include "frame/trace.h"

namespace orv::config {
namespace {

// Indexed by the numeric value of Key, so the rows must stay in the order of that enum. Validate
// walks the same rows, so a key added here is also checked at load.
constexpr KeyInfo kKeys[] = {
    {"token", "external_auth_key", 8},    {"token", "pin_install_key", 16},
    {"management", "issuer_mac_key", 16}, {"management", "initial_device_key", 16},
    {"management", "host_challenge", 8},
};

// `usable` starts true and turns false only through Fail: having no file at all is not an error,
// merely a state without settings. `status` can therefore differ from "ok" while `usable` is true.
struct State {
    bool loaded = false;
    bool usable = true;
    std::string source = "(none)";
    std::string status = "ok";
    toml::table table;
};

State& TheState() {
    static State state;
    return state;
}

// Decides which settings make a file subject to the permission check in LoadFile. A new secret
// whose name does not end in "_key" must be added here.
bool IsSecretName(std::string_view name) {
    return name.ends_with("_key") || name == "host_challenge";
}

bool HoldsSecrets(const toml::table& table) {
    for (const auto& [section, node] : table) {
        const toml::table* t = node.as_table();
        if (t == nullptr) continue;
        for (const auto& [name, value] : *t) {
            (void)value;
            if (IsSecretName(name.str())) return true;
        }
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex text; nullopt when the text is no even-length hex.
std::optional<SecureBytes> DecodeHex(std::string_view text) {
    // An odd count would leave half a byte over. Empty text passes and gives an empty buffer,
    // which callers that want a fixed length reject by size.
    if (text.size() % 2 != 0) return std::nullopt;
    SecureBytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "4f", hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Null covers both a missing section and a missing name; a section name that holds something other
// than a table counts as missing too.
const toml::node* FindNode(const toml::table& table, std::string_view section,
                           std::string_view name) {
    const toml::table* t = table[section].as_table();
    return t == nullptr ? nullptr : t->get(name);
}

// What is wrong with a parsed table, or "" when it can be used. Key values are never quoted.
std::string Validate(const toml::table& table) {
    for (const KeyInfo& k : kKeys) {
        const toml::node* n = FindNode(table, k.section, k.name);
        // An absent key is no fault here; it is reported by GetKey when an operation asks for it.
        if (n == nullptr) continue;
        const std::string want =
            std::to_string(2 * k.length) + " hex digits (" + std::to_string(k.length) + " bytes)";
        const auto* text = n->as_string();
        if (text == nullptr)
            return std::string("[") + k.section + "] " + k.name + " must be text of " + want;
        auto bytes = DecodeHex(text->get());
        // The message gives the expected form only, since it ends up in the status text and the
        // trace. For an 8-byte key it asks for 16 hex digits.
        if (!bytes || bytes->size() != k.length)
            return std::string("[") + k.section + "] " + k.name + " must be " + want;
    }
    if (const toml::node* n = FindNode(table, "reader", "backend")) {
        const auto* text = n->as_string();
        if (text == nullptr || (text->get() != "virtual" && text->get() != "pcsc"))
            return "[reader] backend must be \"virtual\" or \"pcsc\"";
    }
    if (const toml::node* n = FindNode(table, "reader", "readers")) {
        const auto* count = n->as_integer();
        // ReaderCount relies on this range when it narrows the 64-bit TOML integer to uint32_t.
        if (count == nullptr || count->get() < 1 || count->get() > 64)
            return "[reader] readers must be a number from 1 to 64";
    }
    for (auto [section, name] : {std::pair{"reader", "store"}, std::pair{"trace", "file"}}) {
        if (const toml::node* n = FindNode(table, section, name); n != nullptr && !n->is_string())
            return std::string("[") + section + "] " + name + " must be text";
    }
    return "";
}

std::optional<std::filesystem::path> FindFile(std::string& why) {
    namespace fs = std::filesystem;
    if (const char* env = os::SecureEnv("ORV_CONFIG"); env != nullptr && *env != '\0') {
        return fs::path(env);  // named explicitly: a missing file is an error, not a fallback
    }
    std::vector<fs::path> candidates;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
        candidates.push_back(fs::path(xdg) / "orv" / "orv.conf");
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        candidates.push_back(fs::path(home) / ".config" / "orv" / "orv.conf");
#if defined(_WIN32)
    // The user's roaming application data (HOME and XDG_CONFIG_HOME count when a shell such
    // as MSYS's sets them); Windows has no /etc.
    if (const char* appData = std::getenv("APPDATA"); appData != nullptr && *appData != '\0')
        candidates.push_back(fs::path(appData) / "orv" / "orv.conf");
#else
    candidates.push_back("/etc/orv/orv.conf");
#endif
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    why = "no configuration file (looked for";
    for (const auto& c : candidates)
        why += " " + c.string();
    why += "; ORV_CONFIG not set)";
    return std::nullopt;
}

// Emptying the table is what keeps rejected settings out of use: GetText, GetHex and ReaderCount
// read the table without looking at `usable`. The source is kept, so that it still names the
// rejected file.
void Fail(State& s, std::string why) {
    s.usable = false;
    s.status = std::move(why);
    s.table = toml::table{};
}

void LoadFile(State& s) {
    std::string why;
    auto path = FindFile(why);
    if (!path) {
        s.status = why;
        return;
    }
    s.source = path->string();
    // The file decides where cards and traces live and which reader is used, so it is trusted
    // only when no one but its owner can change it, keys or not.
    std::string text;
    std::optional<unsigned> othersMayRead;
    if (!os::ReadOwnedFile(*path, &text, &othersMayRead, &why)) {
        Fail(s, s.source + ": " + why);
        return;
    }
    struct WipeText {
        std::string& text;
        ~WipeText() { orv::Wipe(text.data(), text.size()); }
    } wipeText{text};
    try {
        s.table = toml::parse(text, s.source);
    } catch (const toml::parse_error& e) {
        Fail(s, s.source + ": line " + std::to_string(e.source().begin.line) + ": " +
                    std::string(e.description()));
        return;
    } catch (const std::exception&) {
        Fail(s, s.source + ": cannot be read");
        return;
    }
    if (othersMayRead && HoldsSecrets(s.table)) {
#if defined(_WIN32)
        // Windows: others' reading comes from the access list (os_win32.cpp).
        Fail(s, s.source +
                    ": holds keys but others than its owner can read it (its access list lets "
                    "them); run: icacls \"" +
                    s.source + "\" /inheritance:r /grant:r \"%USERNAME%\":F");
        return;
#endif
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", *othersMayRead);
        Fail(s, s.source + ": holds keys but others than its owner can read it (mode " + mode +
                    "); run: chmod 600 " + s.source);
        return;
    }
    if (std::string bad = Validate(s.table); !bad.empty()) Fail(s, s.source + ": " + bad);
}

State& Loaded() {
    State& s = TheState();
    if (!s.loaded) {
        // Set before the attempt, so a file that fails is not read again on each lookup; only
        // Reset makes the next use try once more.
        s.loaded = true;
        LoadFile(s);
    }
    return s;
}

}  // namespace

const KeyInfo& Describe(Key key) {
    return kKeys[static_cast<size_t>(key)];
}

std::optional<SecureBytes> GetKey(Key key) {
    const KeyInfo& k = Describe(key);
    State& s = Loaded();
    // Tells a rejected configuration from a key that is merely not set, as the emptied table would
    // make both look like a missing setting.
    if (!s.usable) {
        trace::Text("config: setting [%s] %s unavailable: %s", k.section, k.name, s.status);
        return std::nullopt;
    }
    auto value = GetHex(k.section, k.name, k.length);
    if (!value)
        trace::Text("config: missing setting [%s] %s (configuration: %s)", k.section, k.name,
                    s.source);
    return value;
}

std::optional<std::string> GetText(std::string_view section, std::string_view name) {
    const toml::node* n = FindNode(Loaded().table, section, name);
    if (n == nullptr) return std::nullopt;
    // The text is copied out, so the result stays valid when SetFromText or Reset replaces the
    // table.
    if (const auto* text = n->as_string()) return text->get();
    if (const auto* number = n->as_integer()) return std::to_string(number->get());
    if (const auto* flag = n->as_boolean()) return flag->get() ? "true" : "false";
    return std::nullopt;
}

std::optional<SecureBytes> GetHex(std::string_view section, std::string_view name, size_t length) {
    const toml::node* n = FindNode(Loaded().table, section, name);
    const auto* text = n == nullptr ? nullptr : n->as_string();
    if (text == nullptr) return std::nullopt;
    auto bytes = DecodeHex(text->get());
    // Length 0 accepts whatever DecodeHex accepts. For the entries of kKeys, Validate has already
    // checked the length; for other hex settings this is the first check.
    if (!bytes || (length != 0 && bytes->size() != length)) return std::nullopt;
    return bytes;
}

std::string ReaderBackend() {
    return GetText("reader", "backend").value_or("virtual");
}

std::string ReaderStore() {
    if (auto store = GetText("reader", "store")) return *store;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
        return std::string(data) + "/orv";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.local/share/orv";
#if defined(_WIN32)
    if (const char* appData = std::getenv("APPDATA"); appData != nullptr && *appData != '\0')
        return (std::filesystem::path(appData) / "orv").string();
#endif
    return "";
}

uint32_t ReaderCount() {
    const toml::node* n = FindNode(Loaded().table, "reader", "readers");
    const auto* count = n == nullptr ? nullptr : n->as_integer();
    return count == nullptr ? 1u : static_cast<uint32_t>(count->get());
}

std::optional<std::string> TraceFile() {
    return GetText("trace", "file");
}

std::string StatusText() {
    return Loaded().status;
}
std::string Source() {
    return Loaded().source;
}
bool Usable() {
    return Loaded().usable;
}

bool SetFromText(std::string_view text) {
    // Loading first marks the state as loaded. Otherwise the next getter would read the file and
    // overwrite the settings given here.
    State& s = Loaded();
    toml::table table;
    try {
        table = toml::parse(text, std::string_view("(text)"));
    } catch (const toml::parse_error& e) {
        // Only the status changes on a rejected text: table, source and `usable` keep their
        // values, so a working configuration goes on working with a status other than "ok".
        s.status = "settings not replaced: (text): line " + std::to_string(e.source().begin.line) +
                   ": " + std::string(e.description());
        return false;
    }
    if (std::string bad = Validate(table); !bad.empty()) {
        s.status = "settings not replaced: (text): " + bad;
        return false;
    }
    s.table = std::move(table);
    s.source = "(text)";
    s.status = "ok";
    // Lifts an earlier failure of the file, so valid text can take the place of a rejected
    // configuration.
    s.usable = true;
    trace::Reopen();
    return true;
}

void Reset() {
    // The fresh State has `loaded` false, so the next getter searches for the file again,
    // including any change in the environment variables.
    TheState() = State{};
    trace::Reopen();
}

}  // namespace orv::config
