// A stand-in for pcsc-lite that the driver loads in its place: it carries pcsc-lite's soname,
// so once a test has loaded it by path, the driver's load of libpcsclite.so.1 finds it. Its
// readers are the ones the test names, each holding a card; no command reaches a card.
#include <PCSC/winscard.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> readers;
long calls = 0;  // of SCardListReaders

bool Known(const char* name) {
    for (const std::string& r : readers)
        if (r == name) return true;
    return false;
}

}  // namespace

extern "C" {

// The readers from now on, as `count` NUL-terminated names.
void OrvFakePcscSetReaders(const char* const* names, size_t count) {
    readers.assign(names, names + count);
}

long OrvFakePcscListCalls() {
    return calls;
}

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    *context = 1;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR list, LPDWORD length) {
    ++calls;
    if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string multi;
    for (const std::string& r : readers)
        multi.append(r).push_back('\0');
    multi.push_back('\0');
    if (list != nullptr) {
        if (*length < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(list, multi.data(), multi.size());
    }
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count) {
    static const unsigned char kAtr[] = {0x3B, 0x02, 0x14, 0x50};
    for (DWORD i = 0; i < count; ++i) {
        if (!Known(states[i].szReader)) return SCARD_E_UNKNOWN_READER;
        states[i].dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
        std::memcpy(states[i].rgbAtr, kAtr, sizeof kAtr);
        states[i].cbAtr = sizeof kAtr;
    }
    return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) {
    return SCARD_E_NO_SMARTCARD;
}

LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) {
    return SCARD_E_INVALID_HANDLE;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD) {
    return SCARD_E_INVALID_HANDLE;
}

LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
    return SCARD_E_INVALID_HANDLE;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                   LPDWORD) {
    return SCARD_E_INVALID_HANDLE;
}

}  // extern "C"
