// PINs and keys: given as an option (wiped from orvtool's memory once read), in the
// environment, or typed at a prompt without echo; and fresh random keys.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "base/secure.h"
#include "orv/skf.h"
#include "tools/orvtool/output.h"

namespace orv::tool {

inline constexpr size_t kDeviceKeySize = 16;

// A PIN as the token library takes it: text with a closing NUL, wiped when it goes.
class Pin {
  public:
    Pin() = default;
    explicit Pin(const std::string& text);
    LPSTR text() { return reinterpret_cast<LPSTR>(bytes_.data()); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    bool SameAs(const Pin& other) const;

  private:
    SecureBytes bytes_;
};

// Where a PIN may come from: an option's value, then an environment variable, then a prompt
// without echo on the terminal.
struct PinSource {
    std::string* option;   // value of --pin and the like (wiped once read)
    const char* env;       // ORV_PIN, ORV_ADMIN_PIN, ORV_NEW_PIN
    const char* prompt;    // "User PIN"
    bool confirm = false;  // ask twice when prompting (new PINs)
};
Pin ReadPin(const PinSource& source);

// Registers --pin style options whose values must not linger: they are wiped after use.
CLI::Option* AddPinOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& what, const char* env);

// The 16-byte device key: --device-key, else ORV_DEVICE_KEY, else the settings' [vcard]
// device_key that orvtool vcard init records.
SecureBytes DeviceKey(std::string& option);

// Prompts on the terminal (not standard input, which may carry file contents) without echo;
// empty when there is no terminal.
std::string PromptHidden(const std::string& prompt);
// Asks for `text` again at the prompt `again`; Failure ("the two entries of the <what> differ")
// unless the second entry is the same, with `text` wiped.
void ConfirmHidden(std::string& text, const std::string& again, const std::string& what);
// Overwrites the text before it is let go.
void WipeString(std::string& text);

// Random bytes from OpenSSL; Failure when it has none.
SecureBytes RandomBytes(size_t n);

}  // namespace orv::tool
