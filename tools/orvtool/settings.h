// The settings orvtool reads for itself from the libraries' settings file ($ORV_CONFIG, else
// ~/.config/orv/orv.conf, else /etc/orv/orv.conf): the keys that 'orvtool vcard init' records for
// the virtual tokens it makes, and the reader backend that decides what an empty listing means.
// They are read with the settings code of the virtual cards' layer, which the vcard commands link
// (settings.cpp); the token and issuer commands ask here.
#pragma once

#include <optional>
#include <string>

#include "base/secure.h"

namespace orv::tool::settings {

// [vcard] device_key and issuer_master_key: 16 bytes each, nullopt when absent or malformed.
std::optional<SecureBytes> DeviceKey();
std::optional<SecureBytes> IssuerMasterKey();

// [reader] backend: "virtual" (the default) or "pcsc".
std::string ReaderBackend();

// Makes `path` the settings file of orvtool and of the libraries it loads (through ORV_CONFIG),
// read afresh at its next use.
void UseFile(const std::string& path);

}  // namespace orv::tool::settings
