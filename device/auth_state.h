// Whether device authentication has succeeded, and the length of the authentication data that
// achieved it: one value for the whole process. Opening any device resets it; closing any device
// clears the flag.
#pragma once

#include <cstdint>

namespace orv::device {

struct DeviceAuthState {
    bool authenticated = false;
    uint32_t dataLength = 0;
};

DeviceAuthState& AuthState();

}  // namespace orv::device
