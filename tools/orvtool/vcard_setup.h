// Personalisation of virtual cards and the configuration that goes with them (orvtool vcard init),
// and what orvtool vcard info reads back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/secure.h"
#include "tools/orvtool/secrets.h"  // kDeviceKeySize

namespace orv::tool {

inline constexpr uint32_t kMaxReaders = 64;  // what the configuration accepts

struct InitRequest {
    std::optional<std::filesystem::path> dir;  // store and orv.conf together; else XDG places
    uint32_t readers = 1;
    bool blank = false;                            // leave the token application unformatted
    std::optional<SecureBytes> device_key;         // else a random one (not with blank)
    std::optional<SecureBytes> issuer_master_key;  // else a random one
    bool force = false;                            // replace cards that are there
};

struct MadeCard {
    std::string reader;
    std::filesystem::path store;
    std::array<uint8_t, 6> serial{};
};

struct InitOutcome {
    std::filesystem::path store;
    std::filesystem::path config;
    std::vector<MadeCard> cards;
    std::optional<SecureBytes> device_key;  // set unless blank
    bool device_key_generated = false;
    size_t replaced = 0;  // card files removed because of --force
};

// Makes the cards and writes the configuration; throws Failure with a one-line reason.
InitOutcome InitCards(const InitRequest& request);

// A 16-byte key kept in a file: the bytes themselves, or their 32 hex digits (blanks around them,
// such as a closing newline, set aside). Failure names the file and `what`, never the contents.
SecureBytes ReadKeyFile(const std::string& path, const std::string& what);

// The 14-digit serial number text that the token interface reports for a card's 6 raw bytes.
std::string SerialText(const std::array<uint8_t, 6>& serial);

}  // namespace orv::tool
