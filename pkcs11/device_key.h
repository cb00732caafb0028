// The device-authentication key C_InitToken needs to make an application anew: $ORV_DEVICE_KEY
// (32 hex digits), else the settings' [vcard] device_key (the first of $ORV_CONFIG,
// $XDG_CONFIG_HOME/orv/orv.conf or ~/.config/orv/orv.conf, /etc/orv/orv.conf that exists).
#pragma once

#include <string_view>

#include "base/secure.h"

namespace orv::p11 {

// The 16 key bytes; empty when no key is set or it is malformed.
SecureBytes DeviceKey();

// `key = 'hex'` (or "hex", or bare) of [section] in TOML text; empty when absent or not 16 bytes.
SecureBytes HexSetting(std::string_view text, std::string_view section, std::string_view key);

}  // namespace orv::p11
