/*
 * Keeps the one authentication state, a static created on first use.
 */
#include "device/auth_state.h"

namespace orv::device {

DeviceAuthState& AuthState() {
    static DeviceAuthState state;
    return state;
}

}  // namespace orv::device
