#include "tools/orvtool/secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "tools/orvtool/platform.h"
#include "tools/orvtool/settings.h"

namespace orv::tool {
namespace {

constexpr size_t kMaxPin = 16;

std::string Lower(const char* what) {
    std::string text = what;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

}  // namespace

void WipeString(std::string& text) {
    Wipe(text.data(), text.size());
    text.clear();
}

std::string PromptHidden(const std::string& prompt) {
    return platform::ReadHiddenLine((prompt + ": ").c_str()).value_or(std::string());
}

void ConfirmHidden(std::string& text, const std::string& again, const std::string& what) {
    std::string second = PromptHidden(again);
    const bool same = second == text;
    WipeString(second);
    if (!same) {
        WipeString(text);
        throw Failure("the two entries of the " + what + " differ");
    }
}

Pin::Pin(const std::string& text) : bytes_(text.size() + 1) {
    std::memcpy(bytes_.data(), text.data(), text.size());
}

bool Pin::SameAs(const Pin& other) const {
    return bytes_.size() == other.bytes_.size() &&
           CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

Pin ReadPin(const PinSource& source) {
    std::string text;
    if (source.option != nullptr && !source.option->empty()) {
        text = *source.option;
        WipeString(*source.option);
    } else if (const char* env = std::getenv(source.env); env != nullptr && *env != '\0') {
        text = env;
    } else {
        text = PromptHidden(source.prompt);
        if (text.empty())
            throw Failure("no " + Lower(source.prompt) + " given: use the option, set " +
                          source.env + ", or run in a terminal to be asked");
        if (source.confirm)
            ConfirmHidden(text, std::string(source.prompt) + " again", Lower(source.prompt));
    }
    if (text.empty() || text.size() > kMaxPin) {
        const size_t n = text.size();
        WipeString(text);
        throw Failure(Lower(source.prompt) + " must have 1 to 16 characters (got " +
                      std::to_string(n) + ")");
    }
    Pin pin(text);
    WipeString(text);
    return pin;
}

CLI::Option* AddPinOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& what, const char* env) {
    // The reasons name the length only, never the text.
    CLI::Validator length(
        [](std::string& text) -> std::string {
            if (text.empty()) return "a PIN cannot be empty";
            if (text.size() > kMaxPin)
                return "a PIN has 1 to 16 characters (got " + std::to_string(text.size()) + ")";
            return {};
        },
        "", "");
    return cmd
        ->add_option(
            name, value,
            what + " (else $" + env +
                ", else asked for without echo; an option shows in the process list until orvtool "
                "has read it)")
        ->check(length)
        ->type_name("PIN");
}

SecureBytes DeviceKey(std::string& option) {
    std::string text;
    std::string from;
    if (!option.empty()) {
        text = option;
        from = "--device-key";
        WipeString(option);
    } else if (const char* env = std::getenv("ORV_DEVICE_KEY"); env != nullptr && *env != '\0') {
        text = env;
        from = "ORV_DEVICE_KEY";
    }
    if (!text.empty()) {
        SecureBytes key;
        const bool ok = ParseHex(text, kDeviceKeySize, key);
        WipeString(text);
        if (!ok) throw Failure(from + " must be 32 hex digits (the 16-byte device key)");
        return key;
    }
    if (auto key = settings::DeviceKey()) return *key;
    throw Failure(
        "device authentication needs the device key: give --device-key HEX or set "
        "ORV_DEVICE_KEY (a virtual token made by 'orvtool vcard init' keeps it in its settings)");
}

SecureBytes RandomBytes(size_t n) {
    SecureBytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        ERR_clear_error();
        throw Failure("OpenSSL has no random bytes");
    }
    return out;
}

}  // namespace orv::tool
