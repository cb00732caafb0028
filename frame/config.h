// The settings of the libraries and the reader driver: one TOML file, read once at first need.
//
// Found through ORV_CONFIG, else $XDG_CONFIG_HOME/orv/orv.conf (or ~/.config/orv/orv.conf), else
// /etc/orv/orv.conf; or handed over as text by an application (SetFromText). Keys are hex text.
// No key has a built-in value: a key that is not configured is absent, and the operation that
// needs it fails and traces the missing setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secure.h"

namespace orv::config {

// The keys the host proves itself with. Each has a fixed length.
enum class Key {
    ExternalAuth,   // [token] external_auth_key, 8 bytes (single DES)
    PinInstall,     // [token] pin_install_key, 16 bytes (two-key triple DES)
    IssuerMac,      // [management] issuer_mac_key, 16 bytes
    InitialDevice,  // [management] initial_device_key, 16 bytes
    HostChallenge,  // [management] host_challenge, 8 bytes
};

struct KeyInfo {
    const char* section;
    const char* name;
    size_t length;
};
const KeyInfo& Describe(Key key);

// The configured key, or nullopt after tracing "config: missing setting [section] name" (or why
// the configuration could not be used).
std::optional<SecureBytes> GetKey(Key key);

// Plain settings. Absent ones fall back to their documented defaults.
std::string ReaderBackend();             // [reader] backend: "virtual" (default) or "pcsc"
std::string ReaderStore();               // [reader] store: directory of the virtual cards
uint32_t ReaderCount();                  // [reader] readers: number of virtual readers (default 1)
std::optional<std::string> TraceFile();  // [trace] file

// Any other setting, for the parts that own it (the driver's module credentials, the virtual
// card's options). Text values as they stand; integers as decimal text.
std::optional<std::string> GetText(std::string_view section, std::string_view name);
// A hex setting of the given length (0 = any even length); nullopt when absent or malformed.
std::optional<SecureBytes> GetHex(std::string_view section, std::string_view name,
                                  size_t length = 0);

// "ok", or one line that says what is wrong with the configuration ("/path: line 3: ...").
std::string StatusText();
// Where the settings came from: a path, "(text)" or "(none)".
std::string Source();
bool Usable();

// Replaces the settings with the given TOML text; false (and the old settings kept) when the
// text is malformed or a key has the wrong length.
bool SetFromText(std::string_view toml);
// Forgets the settings so that the next use reads the file again (tests).
void Reset();

}  // namespace orv::config
