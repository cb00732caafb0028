// A stand-in for winscard.dll (wine's own is a stub): the SCard calls the PC/SC backend makes,
// with Windows' signatures and names, over virtual cards from the tests' store. Tests load it
// as a native override (WINEDLLOVERRIDES=winscard=n, the DLL beside the test program) and drive
// it through the OrvStandin_* exports: readers with or without a card, a card taken out, the
// service stopped and started again, a failure answered once.
//
// As the resource manager does, it keeps one card session per reader for every connection, lets
// one exclusive or any number of shared connections hold a card, and gives contexts and handles
// that die with the service run that made them. A reader may serve its card over T=0, where
// the transport itself makes a command's data wait for GET RESPONSE (61 xx) and refuses a wrong
// Le with the right one (6C xx), as a T=0 card's answers reach a program through winscard.
#define WINSCARDDATA __declspec(dllexport)
#include <windows.h>
// After windows.h, whose types it uses.
#include <winscard.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/secure.h"
#include "vcard/card.h"

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using orv::Bytes;
using orv::vcard::Link;
using orv::vcard::VirtualCard;

struct Reader {
    std::string name;
    bool plugged = true;  // an unplugged reader keeps its place: handles name readers by index
    DWORD protocol = SCARD_PROTOCOL_T1;
    std::unique_ptr<VirtualCard> card;  // null: no card in the reader
    unsigned insertion = 0;             // counts the cards put in; handles belong to one
    SCARDHANDLE exclusive = 0;          // the connection that holds the card alone
    int shared = 0;                     // connections that share it
    // T=0: the data of the last command, waiting for GET RESPONSE, and the word after them.
    Bytes waiting;
    uint16_t finalSw = 0x9000;
};

struct Handle {
    SCARDCONTEXT context;
    size_t reader;
    unsigned insertion;
    int run;
    DWORD share;
};

struct Manager {
    std::mutex mutex;
    std::vector<Reader> readers;
    bool running = true;
    int run = 1;  // which service run is up; contexts and handles of an earlier one are dead
    LONG stale = SCARD_E_SERVICE_STOPPED;  // what those answer
    std::map<SCARDCONTEXT, int> contexts;
    std::map<SCARDHANDLE, Handle> handles;
    ULONG_PTR nextId = 0x100;
    LONG failNextTransmit = SCARD_S_SUCCESS;
    bool misreport = false;  // the next answer's length is reported as misreportedLength
    DWORD misreportedLength = 0;
    std::map<std::string, long> counts;
    HANDLE violation = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);

    Reader* Find(const char* name) {
        if (name == nullptr) return nullptr;
        for (Reader& r : readers)
            if (r.plugged && r.name == name) return &r;
        return nullptr;
    }

    bool AnyReader() const {
        for (const Reader& r : readers)
            if (r.plugged) return true;
        return false;
    }

    LONG CheckContext(SCARDCONTEXT context) const {
        auto it = contexts.find(context);
        if (it == contexts.end()) return SCARD_E_INVALID_HANDLE;
        return running && it->second == run ? SCARD_S_SUCCESS : stale;
    }

    // The handle's reader, or why the handle cannot be used.
    LONG CheckHandle(SCARDHANDLE card, Handle*& handle) {
        auto it = handles.find(card);
        if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
        handle = &it->second;
        if (!running || handle->run != run) return stale;
        const Reader& reader = readers[handle->reader];
        if (!reader.plugged) return SCARD_E_READER_UNAVAILABLE;
        if (!reader.card || reader.insertion != handle->insertion) return SCARD_W_REMOVED_CARD;
        return SCARD_S_SUCCESS;
    }

    void Release(const Handle& handle, SCARDHANDLE card) {
        Reader& reader = readers[handle.reader];
        if (reader.insertion != handle.insertion) return;
        if (reader.exclusive == card) reader.exclusive = 0;
        if (handle.share == SCARD_SHARE_SHARED && reader.shared > 0) --reader.shared;
    }

    void Refused() {
        ++counts["SharingViolation"];
        ::SetEvent(violation);
    }
};

// Card answers may carry keys: their bytes do not outlive their use.
void Forget(Bytes& bytes) {
    orv::Wipe(bytes.data(), bytes.size());
    bytes.clear();
}

Manager& Rm() {
    static Manager manager;
    return manager;
}

// The card's answer as winscard gives it: data then SW1 SW2, or a failure for the link.
LONG Answer(const Bytes& data, uint16_t sw, LPBYTE out, LPDWORD outLength) {
    const size_t needed = data.size() + 2;
    if (*outLength < needed) {
        *outLength = static_cast<DWORD>(needed);
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    out[data.size()] = static_cast<uint8_t>(sw >> 8);
    out[data.size() + 1] = static_cast<uint8_t>(sw);
    *outLength = static_cast<DWORD>(needed);
    return SCARD_S_SUCCESS;
}

LONG LinkFailure(Link link) {
    switch (link) {
        case Link::kOk:
            return SCARD_S_SUCCESS;
        case Link::kNoPower:
            return SCARD_W_UNPOWERED_CARD;
        case Link::kCardGone:
            return SCARD_W_REMOVED_CARD;
        case Link::kBusy:
            return SCARD_E_TIMEOUT;
    }
    return SCARD_F_INTERNAL_ERROR;
}

// One command over T=0, where this card's data always wait for GET RESPONSE: a command that
// gets data is answered 61 xx, and GET RESPONSE hands them out (61 xx again while more wait).
// A case 2 command (Le and nothing else) whose Le is not the length of the data, and a GET
// RESPONSE that asks for more than waits, are answered 6C with the right length; the card runs
// the command afresh when it comes again. What the card chains itself passes as it is.
LONG TransmitT0(Reader& reader, const Bytes& command, LPBYTE out, LPDWORD outLength) {
    const bool getResponse = command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 &&
                             command[2] == 0x00 && command[3] == 0x00;
    auto wrongLength = [&](size_t right) {
        return Answer({}, static_cast<uint16_t>(0x6C00 | (right & 0xFF)), out, outLength);
    };
    auto announce = [&](size_t left) {
        return static_cast<uint16_t>(0x6100 | (left >= 256 ? 0 : left));
    };
    if (getResponse && !reader.waiting.empty()) {
        const size_t asked = command[4] == 0 ? 256 : command[4];
        if (asked > reader.waiting.size()) return wrongLength(reader.waiting.size());
        Bytes part(reader.waiting.begin(), reader.waiting.begin() + asked);
        Bytes rest(reader.waiting.begin() + asked, reader.waiting.end());
        Forget(reader.waiting);
        reader.waiting = std::move(rest);
        const size_t left = reader.waiting.size();
        const LONG rv = Answer(part, left == 0 ? reader.finalSw : announce(left), out, outLength);
        Forget(part);
        return rv;
    }
    Forget(reader.waiting);
    auto result = reader.card->Transmit(command);
    if (result.link != Link::kOk) return LinkFailure(result.link);
    Bytes& data = result.response.data;
    const uint16_t sw = result.response.sw;
    if (data.empty() || (sw & 0xFF00) == 0x6100) {
        const LONG rv = Answer(data, sw, out, outLength);
        Forget(data);
        return rv;
    }
    if (const size_t size = data.size();
        command.size() == 5 && (command[4] == 0 ? 256 : command[4]) != size) {
        Forget(data);
        return wrongLength(size);
    }
    reader.waiting = std::move(data);
    reader.finalSw = sw;
    return Answer({}, announce(reader.waiting.size()), out, outLength);
}

}  // namespace

extern "C" {

// --- what the tests drive ---

// Forgets every reader and connection and restarts the service: the contexts from before
// answer SCARD_E_SERVICE_STOPPED, as after a restart.
__declspec(dllexport) void OrvStandin_Reset() {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    rm.readers.clear();
    rm.handles.clear();
    rm.running = true;
    ++rm.run;
    rm.stale = SCARD_E_SERVICE_STOPPED;
    rm.failNextTransmit = SCARD_S_SUCCESS;
    rm.misreport = false;
    rm.counts.clear();
}

// Adds a reader that speaks `protocol` (SCARD_PROTOCOL_T0 or _T1), empty.
__declspec(dllexport) void OrvStandin_AddReader(const char* name, DWORD protocol) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Reader reader;
    reader.name = name;
    reader.protocol = protocol;
    rm.readers.push_back(std::move(reader));
}

// Puts the card of store file `cardFile` into the reader; false when it cannot be opened.
__declspec(dllexport) BOOL OrvStandin_Insert(const char* name, const char* cardFile) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Reader* reader = rm.Find(name);
    if (reader == nullptr) return FALSE;
    auto opened = VirtualCard::Open(std::filesystem::u8path(cardFile));
    if (!opened.card) return FALSE;
    reader->card = std::move(opened.card);
    ++reader->insertion;
    reader->exclusive = 0;
    reader->shared = 0;
    Forget(reader->waiting);
    return TRUE;
}

// Takes the card out: its connections answer SCARD_W_REMOVED_CARD from now on.
__declspec(dllexport) void OrvStandin_Remove(const char* name) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    if (Reader* reader = rm.Find(name)) {
        reader->card.reset();
        Forget(reader->waiting);
    }
}

// Unplugs the reader. As Windows 8 and later do, the service stops with the last reader: the
// contexts from before answer SCARD_E_SERVICE_STOPPED, and the next new one starts it again.
__declspec(dllexport) void OrvStandin_Unplug(const char* name) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Reader* reader = rm.Find(name);
    if (reader == nullptr) return;
    reader->plugged = false;
    reader->card.reset();
    if (!rm.AnyReader()) {
        ++rm.run;
        rm.stale = SCARD_E_SERVICE_STOPPED;
    }
}

// Stops the service: new contexts are refused with SCARD_E_NO_SERVICE, and the calls on
// the ones from before answer `stale` (SCARD_E_SERVICE_STOPPED or SCARD_E_NO_SERVICE) for good.
__declspec(dllexport) void OrvStandin_StopService(LONG stale) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    rm.running = false;
    rm.stale = stale;
}

// Starts the service again; the contexts and handles from before it stopped stay dead.
__declspec(dllexport) void OrvStandin_StartService() {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    if (!rm.running) ++rm.run;
    rm.running = true;
}

// The next SCardTransmit answers `result` instead of carrying its command.
__declspec(dllexport) void OrvStandin_FailNextTransmit(LONG result) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    rm.failNextTransmit = result;
}

// The next SCardTransmit carries its command but reports `length` for the answer, whatever
// it wrote (nothing beyond the caller's area), as a broken reader driver might.
__declspec(dllexport) void OrvStandin_MisreportNextLength(DWORD length) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    rm.misreport = true;
    rm.misreportedLength = length;
}

// How often something happened: "EstablishContext", "Connect", "Transmit", "GetResponse"
// (commands), "SharingViolation", "DisconnectReset".
__declspec(dllexport) long OrvStandin_Count(const char* what) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    auto it = rm.counts.find(what);
    return it == rm.counts.end() ? 0 : it->second;
}

// An auto-reset event set at each connection refused with a sharing violation.
__declspec(dllexport) HANDLE OrvStandin_ViolationEvent() {
    return Rm().violation;
}

// --- winscard.dll ---

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    ++rm.counts["EstablishContext"];
    if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    if (!rm.running) return SCARD_E_NO_SERVICE;
    *context = rm.nextId++;
    rm.contexts[*context] = rm.run;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    const LONG rv = rm.CheckContext(context);
    rm.contexts.erase(context);
    return rv;
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    if (LONG rv = rm.CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    if (length == nullptr || *length == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
    if (!rm.AnyReader()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string multi;
    for (const Reader& r : rm.readers)
        if (r.plugged) multi.append(r.name).push_back('\0');
    multi.push_back('\0');
    const auto needed = static_cast<DWORD>(multi.size());
    if (readers != nullptr) {
        if (*length < needed) {
            *length = needed;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(readers, multi.data(), needed);
    }
    *length = needed;
    return SCARD_S_SUCCESS;
}

// Answers at once, whatever the timeout: the backend asks only for the present state.
LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD, LPSCARD_READERSTATEA states,
                                  DWORD count) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    if (LONG rv = rm.CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    if (states == nullptr && count > 0) return SCARD_E_INVALID_PARAMETER;
    for (DWORD i = 0; i < count; ++i) {
        const Reader* reader = rm.Find(states[i].szReader);
        if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
        DWORD state = SCARD_STATE_EMPTY;
        states[i].cbAtr = 0;
        if (reader->card) {
            state = SCARD_STATE_PRESENT;
            if (reader->exclusive != 0) state |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
            if (reader->shared > 0) state |= SCARD_STATE_INUSE;
            const Bytes atr = reader->card->Atr();
            if (atr.size() <= sizeof states[i].rgbAtr) {
                std::memcpy(states[i].rgbAtr, atr.data(), atr.size());
                states[i].cbAtr = static_cast<DWORD>(atr.size());
            }
        }
        states[i].dwEventState =
            state |
            (state != (states[i].dwCurrentState & ~SCARD_STATE_CHANGED) ? SCARD_STATE_CHANGED : 0);
    }
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR name, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    ++rm.counts["Connect"];
    if (LONG rv = rm.CheckContext(context); rv != SCARD_S_SUCCESS) return rv;
    if (card == nullptr || active == nullptr) return SCARD_E_INVALID_PARAMETER;
    Reader* reader = rm.Find(name);
    if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
    if (share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_SHARED) return SCARD_E_INVALID_VALUE;
    if (!reader->card) return SCARD_W_REMOVED_CARD;
    if (reader->exclusive != 0 || (share == SCARD_SHARE_EXCLUSIVE && reader->shared > 0)) {
        rm.Refused();
        return SCARD_E_SHARING_VIOLATION;
    }
    if ((protocols & reader->protocol) == 0) return SCARD_E_PROTO_MISMATCH;
    if (!reader->card->Powered() && reader->card->PowerOn().empty())
        return SCARD_W_UNRESPONSIVE_CARD;
    *card = rm.nextId++;
    rm.handles[*card] = Handle{context, static_cast<size_t>(reader - rm.readers.data()),
                               reader->insertion, rm.run, share};
    if (share == SCARD_SHARE_EXCLUSIVE)
        reader->exclusive = *card;
    else
        ++reader->shared;
    *active = reader->protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                           LPDWORD active) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Handle* handle = nullptr;
    if (LONG rv = rm.CheckHandle(card, handle); rv != SCARD_S_SUCCESS) return rv;
    Reader& reader = rm.readers[handle->reader];
    if (share != handle->share) return SCARD_E_INVALID_VALUE;  // not needed by the backend
    if ((protocols & reader.protocol) == 0) return SCARD_E_PROTO_MISMATCH;
    if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD) {
        Forget(reader.waiting);
        if (reader.card->Reset().empty()) return SCARD_W_UNRESPONSIVE_CARD;
    }
    if (active != nullptr) *active = reader.protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Handle* handle = nullptr;
    const LONG rv = rm.CheckHandle(card, handle);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    ++rm.counts[disposition == SCARD_RESET_CARD ? "DisconnectReset" : "DisconnectOther"];
    Reader& reader = rm.readers[handle->reader];
    rm.Release(*handle, card);
    if (rv == SCARD_S_SUCCESS) {
        Forget(reader.waiting);
        if (disposition == SCARD_RESET_CARD) reader.card->Reset();
        if (disposition == SCARD_UNPOWER_CARD) reader.card->PowerOff();
    }
    rm.handles.erase(card);
    return rv == SCARD_W_REMOVED_CARD ? SCARD_S_SUCCESS : rv;
}

LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR names, LPDWORD namesLength, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    Handle* handle = nullptr;
    if (LONG rv = rm.CheckHandle(card, handle); rv != SCARD_S_SUCCESS) return rv;
    const Reader& reader = rm.readers[handle->reader];
    const Bytes answer = reader.card->Atr();
    const auto nameSize = static_cast<DWORD>(reader.name.size() + 2);
    if (namesLength != nullptr) {
        if (names != nullptr && *namesLength < nameSize) return SCARD_E_INSUFFICIENT_BUFFER;
        if (names != nullptr) {
            std::memcpy(names, reader.name.c_str(), reader.name.size() + 1);
            names[nameSize - 1] = '\0';
        }
        *namesLength = nameSize;
    }
    if (atrLength != nullptr) {
        if (atr != nullptr && *atrLength < answer.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        if (atr != nullptr) std::memcpy(atr, answer.data(), answer.size());
        *atrLength = static_cast<DWORD>(answer.size());
    }
    if (state != nullptr) *state = SCARD_SPECIFIC;
    if (protocol != nullptr) *protocol = reader.protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci, LPCBYTE send,
                          DWORD sendLength, LPSCARD_IO_REQUEST, LPBYTE receive,
                          LPDWORD receiveLength) {
    Manager& rm = Rm();
    std::lock_guard lock(rm.mutex);
    ++rm.counts["Transmit"];
    Handle* handle = nullptr;
    if (LONG rv = rm.CheckHandle(card, handle); rv != SCARD_S_SUCCESS) return rv;
    if (LONG once = rm.failNextTransmit; once != SCARD_S_SUCCESS) {
        rm.failNextTransmit = SCARD_S_SUCCESS;
        return once;
    }
    Reader& reader = rm.readers[handle->reader];
    // The protocol information must be the connection's: winscard refuses any other.
    if (sendPci == nullptr || sendPci->dwProtocol != reader.protocol ||
        sendPci->cbPciLength != sizeof(SCARD_IO_REQUEST))
        return SCARD_E_INVALID_PARAMETER;
    if (send == nullptr || sendLength < 4 || receive == nullptr || receiveLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (sendLength == 5 && send[0] == 0x00 && send[1] == 0xC0) ++rm.counts["GetResponse"];
    Bytes command(send, send + sendLength);  // may carry a PIN or a key
    LONG rv;
    if (reader.protocol == SCARD_PROTOCOL_T0) {
        rv = TransmitT0(reader, command, receive, receiveLength);
    } else {
        auto result = reader.card->Transmit(command);
        rv = result.link != Link::kOk
                 ? LinkFailure(result.link)
                 : Answer(result.response.data, result.response.sw, receive, receiveLength);
        Forget(result.response.data);
    }
    Forget(command);
    if (rm.misreport && rv == SCARD_S_SUCCESS) *receiveLength = rm.misreportedLength;
    rm.misreport = false;
    return rv;
}

}  // extern "C"
