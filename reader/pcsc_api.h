// The pcsc-lite functions the PC/SC backend calls, reached through a table: the library is
// loaded only when that backend is configured, so a machine without pcsc-lite still runs the
// virtual readers, and tests put a fake resource manager in its place.
#pragma once

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <winscard.h>
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

#include <chrono>
#include <memory>
#include <string>

#include "reader/backend.h"

namespace orv::reader {

#if defined(_WIN32)
// The 8-bit forms that PcscNames resolves, also where UNICODE makes the plain names the wide ones.
using PcscReaderState = SCARD_READERSTATEA;
#define ORV_PCSC_TEXT_CALL(name) decltype(&name##A)
#else
using PcscReaderState = SCARD_READERSTATE;
#define ORV_PCSC_TEXT_CALL(name) decltype(&name)
#endif

struct PcscApi {
    decltype(&SCardEstablishContext) EstablishContext = nullptr;
    decltype(&SCardReleaseContext) ReleaseContext = nullptr;
    ORV_PCSC_TEXT_CALL(SCardListReaders) ListReaders = nullptr;
    ORV_PCSC_TEXT_CALL(SCardGetStatusChange) GetStatusChange = nullptr;
    ORV_PCSC_TEXT_CALL(SCardConnect) Connect = nullptr;
    decltype(&SCardReconnect) Reconnect = nullptr;
    decltype(&SCardDisconnect) Disconnect = nullptr;
    ORV_PCSC_TEXT_CALL(SCardStatus) Status = nullptr;
    decltype(&SCardTransmit) Transmit = nullptr;
    // Optional (pcsc-lite's pcsc_stringify_error): without it, results are traced by their
    // number only.
    const char* (*StringifyError)(LONG) = nullptr;
};

#undef ORV_PCSC_TEXT_CALL

// The exported names of the table's functions. winscard.dll names those that take text by
// their character set; the backend uses the 8-bit ones.
struct PcscNames {
#if defined(_WIN32)
    static constexpr const char* kListReaders = "SCardListReadersA";
    static constexpr const char* kGetStatusChange = "SCardGetStatusChangeA";
    static constexpr const char* kConnect = "SCardConnectA";
    static constexpr const char* kStatus = "SCardStatusA";
#else
    static constexpr const char* kListReaders = "SCardListReaders";
    static constexpr const char* kGetStatusChange = "SCardGetStatusChange";
    static constexpr const char* kConnect = "SCardConnect";
    static constexpr const char* kStatus = "SCardStatus";
#endif
};

// Loads `file` and resolves the table; the table keeps the library loaded while it lives. Null
// after one trace line that names the file and why it could not be used.
std::shared_ptr<const PcscApi> LoadPcsc(const std::string& file);

// How long a connection waits for a card that another program holds, and how often it looks.
struct PcscWait {
    std::chrono::milliseconds total{5000};
    std::chrono::milliseconds step{50};
};

// The PC/SC backend over a table that is already filled (pcsc-lite's, or a fake).
std::unique_ptr<Backend> MakePcscBackend(std::shared_ptr<const PcscApi> api, PcscWait wait = {});

}  // namespace orv::reader
