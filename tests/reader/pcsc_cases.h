// Cases of the PC/SC backend that pcsc-lite and winscard.dll share: the tests over the fake
// pcsc-lite (pcsc_backend_test.cpp) and over the stand-in winscard.dll on Windows
// (tests/windows/winscard_test.cpp) run the same rows.
#pragma once

#include "reader/pcsc_api.h"
#include "support/param_print.h"

namespace orv::test::pcsc {

ORV_PRINT_PARAMS_BY_NAME

// What the resource manager answers on a context of a service run that ended.
struct ServiceLossResult {
    const char* name;
    LONG result;
};

inline constexpr ServiceLossResult kServiceLossResults[] = {
    {"NoService", static_cast<LONG>(SCARD_E_NO_SERVICE)},
    {"ServiceStopped", static_cast<LONG>(SCARD_E_SERVICE_STOPPED)},
};

// What a transmission answers once when the card's session ended under a connection; the
// connection then stays lost (NoCard) and a new one works.
struct SessionLostCase {
    const char* name;
    LONG result;
};

inline constexpr SessionLostCase kSessionLostCases[] = {
    {"ResetByAnotherProgram", static_cast<LONG>(SCARD_W_RESET_CARD)},
    {"CardRemoved", static_cast<LONG>(SCARD_W_REMOVED_CARD)},
    {"CardUnpowered", static_cast<LONG>(SCARD_W_UNPOWERED_CARD)},
    {"ReaderGone", static_cast<LONG>(SCARD_E_READER_UNAVAILABLE)},
};

// Answer lengths a broken reader driver may report for an answer that fits the area: no status
// word, or more than the area holds. The command fails as refused; the connection goes on.
struct MisreportCase {
    const char* name;
    DWORD length;
};

inline constexpr MisreportCase kMisreportedLengths[] = {
    {"Nothing", 0},
    {"NoStatusWord", 1},
    {"OnePastTheArea", 261},
    {"Huge", 0xFFFFFFFF},
};

}  // namespace orv::test::pcsc
