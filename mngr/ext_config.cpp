// Extensions: the application hands the settings over itself instead of through a file.
#include <cstring>
#include <string>

#include "frame/config.h"
#include "frame/export_guard.h"
#include "orv/mngr.h"

using orv::frame::Guard;

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ExtSetConfig(const CHAR* szToml) {
    return Guard("ORV_ICC_ExtSetConfig", ORV_ICC_FAIL, [&]() -> ULONG {
        // The null test comes first because SetFromText is handed the bare pointer.
        if (szToml == nullptr || !orv::config::SetFromText(szToml)) return ORV_ICC_FAIL;
        return ORV_ICC_OK;
    });
}

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ExtGetConfigStatus(CHAR* szText, ULONG* pulLen) {
    return Guard("ORV_ICC_ExtGetConfigStatus", ORV_ICC_FAIL, [&]() -> ULONG {
        if (pulLen == nullptr) return ORV_ICC_FAIL;
        const std::string text = orv::config::Source() + ": " + orv::config::StatusText();
        // The size counts the terminator: a text of 20 characters needs 21.
        const ULONG need = static_cast<ULONG>(text.size() + 1);
        if (szText != nullptr) {
            // With a null buffer the call is a size query that succeeds and ignores the incoming
            // length. A buffer that is too small fails, but still reports the size needed.
            if (*pulLen < need) {
                *pulLen = need;
                return ORV_ICC_FAIL;
            }
            std::memcpy(szText, text.c_str(), need);
        }
        *pulLen = need;
        return ORV_ICC_OK;
    });
}
