// Which key a command uses: a container's signing or exchange key pair on the token, or for the
// commands that need only a public key, a public key file.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "tools/orvtool/public_key.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {

// The container's signing or exchange public key, or nullopt when it holds none of that kind.
std::optional<PublicKey> ContainerPublicKey(Container& container, bool sign);
// "signing" or "exchange".
inline const char* KeyUse(bool sign) {
    return sign ? "signing" : "exchange";
}

// Where a command takes its key: a container (its signing key, or its exchange key with
// --exchange), or for the commands that need only a public key, a public key file.
struct KeyChoice {
    TokenOptions token;
    std::string container;
    std::string pubkey;
    bool exchange = false;
};
// --app, --container, --exchange (with `exchange`) and --device; with `file`, --pubkey in place
// of the container (and --app then optional); without, --app and --container are required.
void AddKeyChoice(CLI::App* cmd, KeyChoice& choice, bool file, bool exchange = true);
// Failure (exit status 2) when neither a container nor a public key file was named.
void RequireKeyChoice(const KeyChoice& choice);
// The public key of the file, or of the container; Failure when the container holds no key of
// that use.
PublicKey ChosenPublicKey(KeyChoice& choice, Device& device);

}  // namespace orv::tool
