// Extensions: the application hands the settings over itself instead of through a file.
#include <cstring>
#include <string>

#include "frame/config.h"
#include "frame/export_guard.h"

using orv::frame::Guard;

namespace {

// The copy-out convention of the interface: a null area asks for the length.
ULONG CopyText(const std::string& text, CHAR* out, ULONG* len) {
    // One more than the text for the terminating null: "abc" needs 4.
    const ULONG need = static_cast<ULONG>(text.size() + 1);
    if (out == nullptr) {
        *len = need;
        return SAR_OK;
    }
    // Nothing is written to a short area, not even a truncated text; the caller gets the needed
    // length and can call again.
    if (*len < need) {
        *len = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, text.c_str(), need);
    *len = need;
    return SAR_OK;
}

}  // namespace

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ExtSetConfig(const CHAR* szToml) {
    return Guard("ORV_ExtSetConfig", SAR_FAIL, [&]() -> ULONG {
        orv::trace::Text("ORV_ExtSetConfig begin");
        if (szToml == nullptr) {
            orv::trace::Text("ORV_ExtSetConfig end err0");
            return SAR_INVALIDPARAMERR;
        }
        // Rejected text returns the same code as a null pointer; only err0 and err1 in the trace
        // tell them apart.
        if (!orv::config::SetFromText(szToml)) {
            orv::trace::Text("ORV_ExtSetConfig end err1");
            return SAR_INVALIDPARAMERR;
        }
        orv::trace::Text("ORV_ExtSetConfig end ok");
        return SAR_OK;
    });
}

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ExtGetConfigStatus(CHAR* szText, ULONG* pulLen) {
    return Guard("ORV_ExtGetConfigStatus", SAR_FAIL, [&]() -> ULONG {
        if (pulLen == nullptr) return SAR_INVALIDPARAMERR;
        // The text is built anew on each call, so a length asked for earlier may no longer fit;
        // CopyText checks it again.
        return CopyText(orv::config::Source() + ": " + orv::config::StatusText(), szText, pulLen);
    });
}
