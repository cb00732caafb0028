// Session keys on the token: SM4 encryption and decryption for orvtool encrypt | decrypt with
// --cipher, and orvtool digest.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/key_choice.h"

namespace orv::tool {

struct SessionArgs {
    std::string cipher;      // sm4-ecb | sm4-cbc; empty: the public-key commands
    std::string key;         // --key HEX or FILE (16 bytes, or 32 hex digits)
    std::string iv;          // --iv HEX or FILE
    bool noPad = false;      // --no-pad
    std::string wrapped;     // --wrapped FILE: the key wrapped for the container's exchange key
    std::string wrapFor;     // encrypt --wrap-for FILE: a new key, wrapped for this public key
    std::string wrappedOut;  // encrypt --wrapped-out FILE: where that wrapped key goes
};

// --cipher, --key, --iv, --no-pad, --wrapped (and for encryption --wrap-for, --wrapped-out).
void AddSessionOptions(CLI::App* cmd, SessionArgs& args, bool encrypt);

// Encrypts or decrypts `in` to `out` with a session key on the token.
void RunSessionCrypt(SessionArgs& args, KeyChoice& key, const std::string& in,
                     const std::string& out, const Output& output, bool encrypt);

}  // namespace orv::tool
