// Checks of command-line values, made while the line is parsed: a value out of range is a
// mistake on the command line (exit status 2), reported before anything touches a token or card.
// The reasons name a value's length, never the value, since some are secrets.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/orvtool/output.h"

namespace orv::tool {

// Text of `min` to `max` bytes: "a file name has 1 to 64 characters".
inline CLI::Validator TextLength(size_t min, size_t max, const std::string& what) {
    return CLI::Validator(
        [min, max, what](std::string& text) -> std::string {
            if (text.size() >= min && text.size() <= max) return {};
            return what + " has " + std::to_string(min) + " to " + std::to_string(max) +
                   " characters (got " + std::to_string(text.size()) + ")";
        },
        "", "");
}

// Hex text of a key of `bytes` bytes, either case.
inline CLI::Validator HexKey(size_t bytes, const std::string& what) {
    return CLI::Validator(
        [bytes, what](std::string& text) -> std::string {
            SecureBytes key;
            if (ParseHex(text, bytes, key)) return {};
            return "must be " + std::to_string(2 * bytes) + " hex digits (the " +
                   std::to_string(bytes) + "-byte " + what + ")";
        },
        "", "");
}

}  // namespace orv::tool
