// The settings: TOML text, handed over by an application or read from a file, to settings and
// the status text. Whatever the text, the parser must answer, and:
//  - text that is refused leaves the settings as they were;
//  - settings that are taken give every key at its length or not at all, a reader count from 1
//    to 64 and a known backend;
//  - a file that holds keys and that others than its owner can read is refused, keys and all;
//  - the status text never quotes a key's value.
//
// Input: MODE | TOML. MODE bit 0: the text is a file named by ORV_CONFIG (else it is handed over
// as text); bit 1: the file is readable by its group (0640, else 0600).
#include <sys/stat.h>

#include <toml++/toml.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "frame/config.h"
#include "frame/temp_dir.h"

namespace {

namespace config = orv::config;

constexpr config::Key kKeys[] = {config::Key::ExternalAuth, config::Key::PinInstall,
                                 config::Key::IssuerMac, config::Key::InitialDevice,
                                 config::Key::HostChallenge};

// Settings in place before each text: what a refused text must leave behind.
constexpr char kBefore[] = "[reader]\nstore = \"/nonexistent/orv-fuzz\"\nreaders = 3\n";

bool SecretName(std::string_view name) {
    return name.ends_with("_key") || name == "host_challenge";
}

// The hex texts of secret-named settings of a parsed table, as the harness reads them itself.
std::vector<std::string> SecretValues(const toml::table& table, bool& anySecretName) {
    std::vector<std::string> values;
    for (const auto& [section, node] : table) {
        const toml::table* t = node.as_table();
        if (t == nullptr) continue;
        for (const auto& [name, value] : *t) {
            if (!SecretName(name.str())) continue;
            anySecretName = true;
            // Key values are hex; shorter or other texts may well be words of a message.
            const auto* text = value.as_string();
            if (text != nullptr && text->get().size() >= 8 &&
                text->get().find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
                values.push_back(text->get());
        }
    }
    return values;
}

void CheckTaken() {
    for (config::Key key : kKeys) {
        auto value = config::GetKey(key);
        if (value && value->size() != config::Describe(key).length) std::abort();
    }
    const uint32_t readers = config::ReaderCount();
    if (readers < 1 || readers > 64) std::abort();
    const std::string backend = config::ReaderBackend();
    if (backend != "virtual" && backend != "pcsc") std::abort();
    (void)config::ReaderStore();
    (void)config::TraceFile();
    (void)config::GetText("reader", "module_cert");
    (void)config::GetHex("reader", "module_key", 32);
    (void)config::GetHex("vcard", "capacity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static orv::test::TempDir dir;
    static const bool prepared = [] {
        ::setenv("ORV_TRACE_FILE", "/dev/null", 1);  // a fuzzed [trace] file never opens a file
        return true;
    }();
    (void)prepared;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    bool anySecretName = false;
    std::vector<std::string> secrets;
    try {
        toml::table table = toml::parse(text);
        secrets = SecretValues(table, anySecretName);
    } catch (const toml::parse_error&) {
    }

    if ((mode & 1) == 0) {
        ::unsetenv("ORV_CONFIG");
        config::Reset();
        if (!config::SetFromText(kBefore)) std::abort();
        if (config::SetFromText(text)) {
            if (config::Source() != "(text)" || config::StatusText() != "ok") std::abort();
            CheckTaken();
        } else if (config::ReaderCount() != 3 || config::ReaderStore() != "/nonexistent/orv-fuzz") {
            std::abort();  // a refused text replaced the settings
        }
    } else {
        const auto file = dir.path() / "orv.conf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.string().c_str(), (mode & 2) != 0 ? 0640 : 0600);
        ::setenv("ORV_CONFIG", file.c_str(), 1);
        config::Reset();
        if (config::Usable()) {
            // Keys in a file that its group can read are never used.
            if (anySecretName && (mode & 2) != 0) std::abort();
            CheckTaken();
        } else {
            for (config::Key key : kKeys)
                if (config::GetKey(key)) std::abort();
        }
    }
    const std::string status = config::StatusText();
    for (const std::string& secret : secrets)
        if (status.find(secret) != std::string::npos) std::abort();
    return 0;
}
