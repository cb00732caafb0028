// The PC/SC backend over a hostile resource manager: every pcsc-lite call answers from the fuzz
// input, with any result code, reader lists of any length with or without their closing NULs,
// lengths that disagree between the two calls of a listing, reader states and ATRs longer than
// their field, protocols nobody asked for, and responses that claim more bytes than the area
// holds. The backend must answer every operation with one of its errors, never read or write
// past an area, give no ATR longer than the reader state holds nor a response longer than a
// short response, and release every context and card handle once its connections and it are
// gone.
//
// Input: a stream of operations, each a byte and its arguments, until the input runs dry; every
// pcsc-lite call the backend makes takes its answer from the same stream:
//   a result byte (below C0: success; else one of the codes of kResults), then what the call
//   gives on success (see each function below).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "reader/backend.h"
#include "reader/pcsc_api.h"

namespace {

using orv::Bytes;
using orv::fuzz::Input;
using orv::reader::Backend;
using orv::reader::Connection;
using orv::reader::Error;

const LONG kResults[] = {
    SCARD_E_NO_SERVICE,        SCARD_E_SERVICE_STOPPED,     SCARD_E_INVALID_HANDLE,
    SCARD_E_SHARING_VIOLATION, SCARD_W_REMOVED_CARD,        SCARD_E_NO_SMARTCARD,
    SCARD_W_RESET_CARD,        SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_NO_READERS_AVAILABLE,
    SCARD_E_UNKNOWN_READER,    SCARD_W_UNPOWERED_CARD,      SCARD_E_TIMEOUT,
    SCARD_F_INTERNAL_ERROR,    SCARD_E_READER_UNAVAILABLE,  SCARD_W_UNRESPONSIVE_CARD,
    SCARD_E_PROTO_MISMATCH,
};

// The resource manager: the handles it gave out and has not had back.
struct Manager {
    Input* in = nullptr;
    std::map<SCARDCONTEXT, bool> contexts;
    std::map<SCARDHANDLE, bool> cards;
    long next = 1;

    LONG Result() {
        const uint8_t r = in->Byte();
        return r < 0xC0 ? SCARD_S_SUCCESS : kResults[r % std::size(kResults)];
    }
};
Manager g;

LONG Establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    *context = static_cast<SCARDCONTEXT>(g.next++);
    g.contexts[*context] = true;
    return SCARD_S_SUCCESS;
}

LONG Release(SCARDCONTEXT context) {
    // An unknown context is the backend's fault: it releases only what it established.
    if (g.contexts.erase(context) == 0) std::abort();
    return g.Result();
}

// Success gives: a length L (the byte, or with bit 7 a 16-bit one), and when an area is given,
// L bytes of the input written into it as far as it holds them; the length reported is L, or
// with the length's flag any 16-bit value.
LONG ListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    if (g.contexts.count(context) == 0) std::abort();
    if (length == nullptr) std::abort();
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    const uint8_t c = g.in->Byte();
    DWORD n = (c & 0x80) != 0 ? g.in->U16() % 2000 : c;
    if (readers != nullptr) {
        auto t = g.in->Take(std::min<DWORD>(n, *length));
        std::memcpy(readers, t.data(), t.size());
        if (g.in->Flag()) n = g.in->U16();
    }
    *length = n;
    return SCARD_S_SUCCESS;
}

// Success gives: event state (4 bytes), an ATR length (up to 255, past the field) and that many
// bytes, as far as the field holds them.
LONG GetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count) {
    if (g.contexts.count(context) == 0) std::abort();
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    for (DWORD i = 0; i < count; ++i) {
        if (states[i].szReader == nullptr) std::abort();
        states[i].dwEventState = g.in->U32();
        states[i].cbAtr = g.in->Byte();
        auto t = g.in->Take(std::min<size_t>(states[i].cbAtr, sizeof states[i].rgbAtr));
        std::memcpy(states[i].rgbAtr, t.data(), t.size());
    }
    return SCARD_S_SUCCESS;
}

// Success gives: the protocol (a byte: 1, 2, 3 or any).
LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card,
             LPDWORD protocol) {
    if (g.contexts.count(context) == 0 || reader == nullptr) std::abort();
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    *card = static_cast<SCARDHANDLE>(g.next++);
    g.cards[*card] = true;
    *protocol = g.in->Byte();
    return SCARD_S_SUCCESS;
}

LONG Reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, LPDWORD protocol) {
    if (g.cards.count(card) == 0) std::abort();
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    *protocol = g.in->Byte();
    return SCARD_S_SUCCESS;
}

LONG Disconnect(SCARDHANDLE card, DWORD) {
    if (g.cards.erase(card) == 0) std::abort();
    return g.Result();
}

LONG Status(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}

// Success gives: a length (a byte, or with bit 7 a 16-bit one), and that many bytes as far as
// the area holds them; the length reported may be more than the area.
LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send, LPCBYTE command, DWORD commandLen,
              SCARD_IO_REQUEST*, LPBYTE response, LPDWORD responseLen) {
    if (g.cards.count(card) == 0 || send == nullptr || response == nullptr ||
        responseLen == nullptr)
        std::abort();
    // The command is read whole, as the daemon would.
    volatile uint8_t sum = 0;
    for (DWORD i = 0; i < commandLen; ++i)
        sum = static_cast<uint8_t>(sum + command[i]);
    if (LONG rv = g.Result(); rv != SCARD_S_SUCCESS) return rv;
    const uint8_t c = g.in->Byte();
    const DWORD n = (c & 0x80) != 0 ? g.in->U16() : c;
    auto t = g.in->Take(std::min<DWORD>(n, *responseLen));
    std::memcpy(response, t.data(), t.size());
    *responseLen = n;
    return SCARD_S_SUCCESS;
}

const char* Stringify(LONG) {
    return "fault";
}

std::shared_ptr<const orv::reader::PcscApi> HostileApi(bool named) {
    auto api = std::make_shared<orv::reader::PcscApi>();
    api->EstablishContext = Establish;
    api->ReleaseContext = Release;
    api->ListReaders = ListReaders;
    api->GetStatusChange = GetStatusChange;
    api->Connect = Connect;
    api->Reconnect = Reconnect;
    api->Disconnect = Disconnect;
    api->Status = Status;
    api->Transmit = Transmit;
    if (named) api->StringifyError = Stringify;
    return api;
}

const char* const kReaders[] = {"Reader 0", "", "Reader 0 0", "A very long reader name 01"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    g = Manager{};
    g.in = &in;
    {
        // No waiting for a card another program holds: one attempt.
        std::unique_ptr<Backend> backend = orv::reader::MakePcscBackend(
            HostileApi(in.Flag()),
            orv::reader::PcscWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
        if (!backend) std::abort();
        std::vector<std::unique_ptr<Connection>> connections;
        std::vector<std::string> names;
        while (!in.Done()) {
            const uint8_t op = in.Byte();
            // A reader of the last listing, or of the table.
            auto reader = [&]() -> std::string {
                const uint8_t r = in.Byte();
                if (r < 0x80 && !names.empty()) return names[r % names.size()];
                return kReaders[r % std::size(kReaders)];
            };
            switch (op % 5) {
                case 0: {
                    const Error e = backend->List((op & 0x80) != 0, names);
                    if (e != Error::None && !names.empty()) std::abort();
                    for (const std::string& n : names)
                        if (n.find('\0') != std::string::npos) std::abort();
                    break;
                }
                case 1: {
                    Bytes atr;
                    const Error e = backend->PowerOn(reader(), atr);
                    if (e == Error::None && (atr.empty() || atr.size() > MAX_ATR_SIZE))
                        std::abort();
                    break;
                }
                case 2: {
                    std::unique_ptr<Connection> c;
                    const Error e = backend->Connect(reader(), c);
                    if ((e == Error::None) != (c != nullptr)) std::abort();
                    if (c && connections.size() < 4) connections.push_back(std::move(c));
                    break;
                }
                case 3: {
                    if (connections.empty()) break;
                    Connection& c = *connections[in.Byte() % connections.size()];
                    const uint8_t c0 = in.Byte();
                    const size_t len = (c0 & 0x80) != 0 ? in.U16() % 5000 : c0;
                    Bytes command(len, 0x5C);
                    Bytes response = {1, 2, 3};
                    uint16_t sw = 0;
                    const Error e = c.Transmit(command, response, sw);
                    if (e == Error::None && response.size() > 258) std::abort();
                    break;
                }
                default:
                    if (!connections.empty())
                        connections.erase(connections.begin() +
                                          static_cast<long>(in.Byte() % connections.size()));
                    break;
            }
        }
        connections.clear();
    }
    // Every card handle disconnected and every context released.
    if (!g.cards.empty() || !g.contexts.empty()) std::abort();
    return 0;
}
