#include "tools/orvtool/pin_state.h"

#include "tools/orvtool/status.h"

namespace orv::tool {

std::optional<ULONG> TriesLeft(Application& app, bool admin) {
    ULONG max = 0;
    ULONG left = 0;
    BOOL isDefault = FALSE;
    if (ORV_GetPINInfo(app.handle(), admin ? ADMIN_TYPE : USER_TYPE, &max, &left, &isDefault) !=
        SAR_OK)
        return std::nullopt;
    return left;
}

std::string BlockedWords(const Application& app, bool admin, bool now) {
    const std::string which = std::string(admin ? "the administrator" : "the user") + " PIN of \"" +
                              app.name() + "\" is " + (now ? "now " : "") + "blocked";
    if (admin)
        return which + ", and nothing unblocks it: delete the application (orvtool app delete " +
               app.name() + ") and make it again";
    return which + ": unblock it with the administrator PIN (orvtool pin unblock --app " +
           app.name() + ")";
}

void RefuseIfBlocked(Application& app, bool admin) {
    if (auto left = TriesLeft(app, admin); left && *left == 0)
        throw Failure(BlockedWords(app, admin));
}

std::string PinRefusal(Application& app, bool admin, ULONG status, ULONG retries) {
    if (status == SAR_PIN_INCORRECT && retries > 0) return "wrong PIN, " + TriesWords(retries);
    if (status == SAR_PIN_INCORRECT || status == SAR_PIN_LOCKED) {
        if (auto left = TriesLeft(app, admin); left && *left > 0)
            return "the token could not check the PIN (" + TriesWords(*left) + ")";
        return "wrong PIN, no tries left: " + BlockedWords(app, admin, true);
    }
    return StatusWords(status);
}

}  // namespace orv::tool
