// The device key from the environment or the settings file, read as the token library reads it.
#include "pkcs11/device_key.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orv::p11 {

namespace {

constexpr size_t kKeySize = 16;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

SecureBytes Unhex(std::string_view hex) {
    if (hex.size() != 2 * kKeySize) return SecureBytes();
    SecureBytes out(kKeySize);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (char c : {hex[i], hex[i + 1]}) {
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return SecureBytes();
        }
        out.data()[i / 2] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace

SecureBytes HexSetting(std::string_view text, std::string_view section, std::string_view key) {
    bool inSection = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inSection = line == "[" + std::string(section) + "]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSection || eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) continue;
        std::string_view value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return Unhex(value);
    }
    return SecureBytes();
}

SecureBytes DeviceKey() {
    if (const char* env = std::getenv("ORV_DEVICE_KEY"); env != nullptr && *env != '\0')
        return Unhex(env);
    std::vector<std::string> candidates;
    if (const char* c = std::getenv("ORV_CONFIG"); c != nullptr && *c != '\0') {
        candidates.push_back(c);
    } else {
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
            candidates.push_back(std::string(xdg) + "/orv/orv.conf");
        else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
            candidates.push_back(std::string(home) + "/.config/orv/orv.conf");
        candidates.push_back("/etc/orv/orv.conf");
    }
    for (const std::string& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SecureBytes key = HexSetting(text, "vcard", "device_key");
        Wipe(text.data(), text.size());  // the file holds other keys too
        return key;
    }
    return SecureBytes();
}

}  // namespace orv::p11
