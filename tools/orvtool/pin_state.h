// The state of an application's PINs, in words: the tries left, a blocked PIN and what unblocks
// it, and why the token refused a PIN.
#pragma once

#include <optional>
#include <string>

#include "orv/skf.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {

// Tries the PIN has left, or nullopt when the token does not say.
std::optional<ULONG> TriesLeft(Application& app, bool admin);

// "the user PIN of "app1" is blocked: unblock it with ..." (`now`: the last try just failed).
std::string BlockedWords(const Application& app, bool admin, bool now = false);

// Failure (BlockedWords) when the PIN is blocked already: no try could succeed.
void RefuseIfBlocked(Application& app, bool admin);

// Why the token refused a PIN, from what a verify, change or unblock returned: a wrong PIN with
// the tries left, a PIN the last wrong try blocked, or the status's own words. The token answers
// a blocked PIN as a wrong one with no tries left; a refusal with none left while the counter
// still has some was a failure to check, not a wrong PIN.
std::string PinRefusal(Application& app, bool admin, ULONG status, ULONG retries);

}  // namespace orv::tool
