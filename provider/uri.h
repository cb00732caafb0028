// The provider's names for objects on a token, in the style of RFC 7512 (pkcs11: URIs):
//   orv:token=<serial or label>;app=<application>;container=<name>;object=sign|exch;
//       type=private|public|cert?pin-value=<PIN>|pin-source=<file>
// Path attributes are separated by ';', query attributes by '&' after '?'; values are
// percent-encoded where they hold one of "%;?&=" or a byte outside printable ASCII.
// Only container is required: no token means the first listed one, no application the first
// that holds the container, no object the signing pair, no type every kind of object there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secure.h"

namespace orv::prov {

enum class KeyPair { kSign, kExchange };
enum class ObjectType { kAny, kPrivate, kPublic, kCert };

struct Uri {
    std::string token;  // serial number or label; empty: the first token
    std::string app;    // empty: the first application holding the container
    std::string container;
    KeyPair pair = KeyPair::kSign;
    ObjectType type = ObjectType::kAny;
    SecureBytes pinValue;   // empty when not given
    std::string pinSource;  // a file whose first line is the PIN; empty when not given
};

// The URI, or nullopt with the reason in `error` (which never holds a PIN). Unknown path
// attributes are refused (a misspelt one would otherwise name another object); unknown query
// attributes are ignored, as RFC 7512 has them.
std::optional<Uri> ParseUri(std::string_view text, std::string* error);

// The URI of an object, its values percent-encoded where needed (no PIN in it).
std::string FormatUri(const Uri& uri);

}  // namespace orv::prov
