#include "tools/orvtool/settings.h"

#include "frame/config.h"
#include "tools/orvtool/platform.h"

namespace orv::tool::settings {

namespace {
constexpr size_t kKeySize = 16;
}  // namespace

std::optional<SecureBytes> DeviceKey() {
    return config::GetHex("vcard", "device_key", kKeySize);
}

std::optional<SecureBytes> IssuerMasterKey() {
    return config::GetHex("vcard", "issuer_master_key", kKeySize);
}

std::string ReaderBackend() {
    return config::ReaderBackend();
}

void UseFile(const std::string& path) {
    platform::SetEnv("ORV_CONFIG", path.c_str());
    config::Reset();
}

}  // namespace orv::tool::settings
