// What the end-to-end fixtures read back from the settings file that `orvtool vcard init`
// writes: the text of the file, and a 16-byte key stored there as `name = '<32 hex digits>'`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orv::test {

// The bytes of a text of hex digit pairs (a trailing odd digit is dropped).
inline std::vector<uint8_t> Hex16(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string SettingsText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key the settings give `name`, or nothing when they hold no such line.
inline std::optional<std::vector<uint8_t>> SettingsKey(const std::string& settings,
                                                       const std::string& name) {
    std::smatch m;
    if (!std::regex_search(settings, m, std::regex(name + " = '([0-9a-fA-F]{32})'")))
        return std::nullopt;
    return Hex16(m[1]);
}

}  // namespace orv::test
