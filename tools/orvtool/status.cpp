#include "tools/orvtool/status.h"

#include <cstdio>

namespace orv::tool {
namespace {

struct StatusEntry {
    ULONG status;
    const char* words;
};

// One line per status value the token exports return; PIN statuses get the tries left added.
constexpr StatusEntry kStatusWords[] = {
    {SAR_OK, "done"},
    {SAR_FAIL, "the token refused or the operation failed"},
    {SAR_UNKNOWNERR, "unknown error"},
    {SAR_NOTSUPPORTYETERR, "not supported"},
    {SAR_FILEERR, "not found on the token"},
    {SAR_INVALIDHANDLEERR, "not connected to the token"},
    {SAR_INVALIDPARAMERR, "a name, PIN or length is out of range"},
    {SAR_READFILEERR, "could not read from the token"},
    {SAR_WRITEFILEERR, "could not write to the token"},
    {SAR_NAMELENERR, "name too long"},
    {SAR_NOTINITIALIZEERR, "not initialised"},
    {SAR_OBJERR, "wrong kind of object"},
    {SAR_MEMORYERR, "out of memory"},
    {SAR_TIMEOUTERR, "the token did not answer in time"},
    {SAR_INDATALENERR, "input too long"},
    {SAR_INDATAERR, "input not valid"},
    {SAR_GENRANDERR, "the token gave no random bytes"},
    {SAR_CERTNOTFOUNTERR, "certificate not found"},
    {SAR_BUFFER_TOO_SMALL, "buffer too small"},
    {SAR_DEVICE_REMOVED, "token removed"},
    {SAR_PIN_INCORRECT, "wrong PIN"},
    {SAR_PIN_LOCKED, "PIN blocked"},
    {SAR_PIN_INVALID, "PIN not valid"},
    {SAR_PIN_LEN_RANGE, "PIN too short or too long"},
    {SAR_USER_ALREADY_LOGGED_IN, "already logged in"},
    {SAR_USER_PIN_NOT_INITIALIZED, "user PIN not set"},
    {SAR_USER_TYPE_INVALID, "no such PIN type"},
    {SAR_APPLICATION_NAME_INVALID, "application name not valid"},
    {SAR_APPLICATION_EXISTS, "an application of that name exists already"},
    {SAR_USER_NOT_LOGGED_IN, "the PIN has not been verified"},
    {SAR_APPLICATION_NOT_EXISTS, "application not found"},
    {SAR_FILE_ALREADY_EXIST, "a file of that name exists already"},
    {SAR_NO_ROOM, "no room left on the token"},
    {SAR_FILE_NOT_EXIST, "file not found"},
    {SAR_REACH_MAX_CONTAINER_COUNT, "no room for another container"},
};

}  // namespace

std::string TriesWords(ULONG n) {
    if (n == 0) return "no tries left";
    return std::to_string(n) + (n == 1 ? " try left" : " tries left");
}

std::string StatusWords(ULONG status, std::optional<ULONG> retries) {
    if (status == SAR_PIN_INCORRECT && retries)
        return *retries == 0 ? "wrong PIN, no tries left: the PIN is blocked"
                             : "wrong PIN, " + TriesWords(*retries);
    for (const StatusEntry& entry : kStatusWords)
        if (entry.status == status) return entry.words;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    return std::string("status ") + hex;
}

void Check(ULONG status, const std::string& what, const StatusContext& context) {
    if (status == SAR_OK) return;
    auto found = context.find(status);
    throw Failure(what + ": " + (found != context.end() ? found->second : StatusWords(status)));
}

}  // namespace orv::tool
