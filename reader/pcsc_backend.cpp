// Real readers through pcsc-lite, loaded at run time. The reader's own security module is not
// reachable through PC/SC, so the software module of the settings answers for it as for the
// virtual readers.
//
// Sharing: a card has one session (selection, admission, PIN states) for every program that
// talks to it, so a connection holds the card exclusively from its open to its close, and the
// card is reset at both ends: a connection starts from a session nobody else shaped and leaves
// none behind. Another program's connection is waited for up to PcscWait::total, then the open
// fails with CardBusy; nothing waits without bound. PC/SC transactions would not do: they keep
// other programs out only between begin and end, and our connection's state (admission, a
// verified PIN) lasts from one export to the next, past any one transaction. A connection whose
// card was reset or removed under it (a reset by another program, the card taken out, pcscd
// restarted) stays lost: pcsc-lite reports the reset once and then carries on against a session
// that no longer holds what this one built, so every later command fails as NoCard too.
//
// Reading the ATR (PowerOn) and whether a card is present use the reader's state, without a
// connection, so that they are answered while another program holds the card.
#include <cstdio>
#include <cstring>
#include <thread>

#include "frame/os.h"
#include "frame/trace.h"
#include "reader/backend.h"
#include "reader/pcsc_api.h"

namespace orv::reader {
namespace {

// Up to 256 data bytes and the status word; extended responses are not used by this card.
constexpr DWORD kMaxResponse = 258 + 2;

// Failures that mean the card is no longer there (or never was) rather than a refusal.
bool CardGone(LONG rv) {
    return rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD ||
           rv == SCARD_W_UNPOWERED_CARD || rv == SCARD_W_UNRESPONSIVE_CARD ||
           rv == SCARD_W_RESET_CARD || rv == SCARD_E_READER_UNAVAILABLE ||
           rv == SCARD_E_UNKNOWN_READER;
}

// The resource manager went away (pcscd stopped or restarted): every context and card handle
// from before is dead, though the client library still takes the context for valid.
bool ServiceLost(LONG rv) {
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED;
}

Error Translate(LONG rv) {
    if (rv == SCARD_S_SUCCESS) return Error::None;
    if (CardGone(rv)) return Error::NoCard;
    if (ServiceLost(rv) || rv == SCARD_E_NO_READERS_AVAILABLE) return Error::Unavailable;
    if (rv == SCARD_E_INVALID_HANDLE) return Error::NoConnection;
    // Another program holds the card exclusively.
    if (rv == SCARD_E_SHARING_VIOLATION) return Error::CardBusy;
    return Error::CardRefused;
}

std::string Describe(const PcscApi& api, LONG rv) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(rv) & 0xFFFFFFFFul);
    if (api.StringifyError == nullptr) return number;
    return std::string(api.StringifyError(rv)) + " (" + number + ")";
}

// The resource-manager context, shared by the backend and its connections.
class Context {
  public:
    explicit Context(std::shared_ptr<const PcscApi> api) : api_(std::move(api)) {}
    ~Context() { Release(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const PcscApi& api() const { return *api_; }

    // Runs `call` with a usable context and gives its result. When the service was lost the
    // context is established afresh and the call made once more: after a restart of pcscd the
    // old context fails every call, and only a new one reaches the new daemon.
    template <class Call>
    LONG With(Call&& call) {
        LONG rv = Establish();
        if (rv != SCARD_S_SUCCESS) return rv;
        rv = call(context_);
        if (!ServiceLost(rv)) return rv;
        trace::Text("ORV_Reader: the PC/SC service is gone (%s), connecting again",
                    Describe(*api_, rv));
        Release();
        rv = Establish();
        if (rv == SCARD_S_SUCCESS) rv = call(context_);
        if (ServiceLost(rv)) Release();  // the next call starts afresh
        return rv;
    }

    // A connection saw the service go: the next call establishes a new context.
    void ServiceGone() { Release(); }

  private:
    LONG Establish() {
        if (valid_) return SCARD_S_SUCCESS;
        LONG rv = api_->EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardEstablishContext failed: %s", Describe(*api_, rv));
            return rv;
        }
        valid_ = true;
        return rv;
    }

    void Release() {
        // pcsc-lite forgets the context on its side even when the daemon cannot be told.
        if (valid_) api_->ReleaseContext(context_);
        valid_ = false;
    }

    std::shared_ptr<const PcscApi> api_;
    SCARDCONTEXT context_ = 0;
    bool valid_ = false;
};

class PcscConnection final : public Connection {
  public:
    PcscConnection(std::shared_ptr<Context> context, SCARDHANDLE card, DWORD protocol)
        : context_(std::move(context)), card_(card), protocol_(protocol) {}
    // The reset leaves no admission or verified PIN to the next program.
    ~PcscConnection() override { context_->api().Disconnect(card_, SCARD_RESET_CARD); }

    Error Transmit(ByteView command, Bytes& data, uint16_t& sw) override {
        if (lost_) return Error::NoCard;
        const PcscApi& api = context_->api();
        // What pcsc-lite's SCARD_PCI_T0 / SCARD_PCI_T1 hold; those are data of the library.
        const SCARD_IO_REQUEST pci = {
            static_cast<DWORD>(protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PROTOCOL_T1
                                                              : SCARD_PROTOCOL_T0),
            sizeof(SCARD_IO_REQUEST)};
        uint8_t buffer[kMaxResponse];
        DWORD length = sizeof buffer;
        LONG rv = api.Transmit(card_, &pci, command.data(), static_cast<DWORD>(command.size()),
                               nullptr, buffer, &length);
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardTransmit failed: %s", Describe(api, rv));
            // The card was reset with the service: this connection cannot be carried over.
            if (ServiceLost(rv)) context_->ServiceGone();
            // Reset or taken out under this connection: its session is gone for good.
            if (ServiceLost(rv) || CardGone(rv)) lost_ = true;
            Error e = Translate(rv);
            return e == Error::CardRefused ? Error::NoCard : e;
        }
        Error e = Error::CardRefused;
        if (length >= 2 && length <= sizeof buffer) {
            sw = static_cast<uint16_t>(buffer[length - 2] << 8 | buffer[length - 1]);
            data.assign(buffer, buffer + length - 2);
            e = Error::None;
        }
        Wipe(buffer, sizeof buffer);  // responses may carry key material
        return e;
    }

  private:
    std::shared_ptr<Context> context_;
    SCARDHANDLE card_;
    DWORD protocol_;
    bool lost_ = false;
};

class PcscBackend final : public Backend {
  public:
    PcscBackend(std::shared_ptr<const PcscApi> api, PcscWait wait)
        : context_(std::make_shared<Context>(std::move(api))), wait_(wait) {}

    Error List(bool presentOnly, std::vector<std::string>& names) override {
        names.clear();
        const PcscApi& api = context_->api();
        std::string all;
        LONG rv = context_->With([&](SCARDCONTEXT context) {
            // A reader plugged in between the two calls makes the second one find the area
            // short; the list is then asked for again.
            LONG result = SCARD_E_INSUFFICIENT_BUFFER;
            for (int attempt = 0; attempt < 3 && result == SCARD_E_INSUFFICIENT_BUFFER; ++attempt) {
                DWORD length = 0;
                result = api.ListReaders(context, nullptr, nullptr, &length);
                if (result != SCARD_S_SUCCESS) return result;
                all.assign(length, '\0');
                result = api.ListReaders(context, nullptr, all.data(), &length);
                if (result == SCARD_S_SUCCESS) all.resize(std::min<size_t>(length, all.size()));
            }
            return result;
        });
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return Error::None;
#ifdef _WIN32
        // Windows 8 and later run the smart-card service only while a reader is attached, so a
        // machine without one refuses every new context with SCARD_E_NO_SERVICE: no readers.
        if (rv == SCARD_E_NO_SERVICE) return Error::None;
#endif
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardListReaders failed: %s", Describe(api, rv));
            return Translate(rv);
        }
        // A multi-string: names each closed by NUL, the list by one more. The area may lack
        // the closing NULs when the library misbehaves, so each name ends at the area's end.
        for (size_t at = 0; at < all.size() && all[at] != '\0';) {
            const size_t end = std::min(all.find('\0', at), all.size());
            std::string name = all.substr(at, end - at);
            at = end + 1;
            if (!presentOnly || HasCard(name)) names.push_back(std::move(name));
        }
        return Error::None;
    }

    // pcscd powers a card when it is inserted and keeps its ATR in the reader's state.
    Error PowerOn(std::string_view reader, Bytes& atr) override {
        PcscReaderState state{};
        const std::string name(reader);
        if (Error e = ReaderState(name, state); e != Error::None) return e;
        if (!Usable(state) || state.cbAtr == 0 || state.cbAtr > sizeof state.rgbAtr)
            return Error::NoCard;
        atr.assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
        return Error::None;
    }

    Error Connect(std::string_view reader, std::unique_ptr<Connection>& connection) override {
        SCARDHANDLE card;
        DWORD protocol;
        if (Error e = Open(reader, card, protocol); e != Error::None) return e;
        connection = std::make_unique<PcscConnection>(context_, card, protocol);
        return Error::None;
    }

  private:
    // A card that answered its reset; a mute one is there but cannot be used.
    static bool Usable(const PcscReaderState& state) {
        return (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
               (state.dwEventState & SCARD_STATE_MUTE) == 0;
    }

    Error ReaderState(const std::string& name, PcscReaderState& state) {
        LONG rv = context_->With([&](SCARDCONTEXT context) {
            state = {};
            state.szReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return context_->api().GetStatusChange(context, 0, &state, 1);
        });
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: the state of %s is unknown: %s", name,
                        Describe(context_->api(), rv));
            return Translate(rv);
        }
        if ((state.dwEventState & SCARD_STATE_UNKNOWN) != 0) return Error::NoReader;
        return Error::None;
    }

    bool HasCard(const std::string& name) {
        PcscReaderState state{};
        return ReaderState(name, state) == Error::None && Usable(state);
    }

    // Connects exclusively, waiting a bounded time while another program holds the card, then
    // resets the card so that the session starts clear.
    Error Open(std::string_view reader, SCARDHANDLE& card, DWORD& protocol) {
        const PcscApi& api = context_->api();
        const std::string name(reader);
        const auto deadline = std::chrono::steady_clock::now() + wait_.total;
        LONG rv;
        for (;;) {
            rv = context_->With([&](SCARDCONTEXT context) {
                return api.Connect(context, name.c_str(), SCARD_SHARE_EXCLUSIVE,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
            });
            if (rv != SCARD_E_SHARING_VIOLATION || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(wait_.step);
        }
        if (rv == SCARD_S_SUCCESS) {
            rv = api.Reconnect(card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               SCARD_RESET_CARD, &protocol);
            if (rv != SCARD_S_SUCCESS) {
                if (ServiceLost(rv)) context_->ServiceGone();
                api.Disconnect(card, SCARD_LEAVE_CARD);
            }
        }
        if (rv != SCARD_S_SUCCESS) {
            if (rv == SCARD_E_SHARING_VIOLATION)
                trace::Text("ORV_Reader: %s is held by another program (waited %lld ms)", name,
                            static_cast<long long>(wait_.total.count()));
            else
                trace::Text("ORV_Reader: SCardConnect to %s failed: %s", name, Describe(api, rv));
            return Translate(rv);
        }
        return Error::None;
    }

    std::shared_ptr<Context> context_;
    PcscWait wait_;
};

template <class F>
bool Resolve(void* library, const std::string& file, const char* name, F& slot) {
    slot = reinterpret_cast<F>(os::LibrarySymbol(library, name));
    if (slot == nullptr) trace::Text("ORV_Reader: the PC/SC library %s lacks %s", file, name);
    return slot != nullptr;
}

}  // namespace

std::shared_ptr<const PcscApi> LoadPcsc(const std::string& file) {
    std::string why;
    void* library = os::OpenLibrary(file, &why);
    if (library == nullptr) {
        trace::Text("ORV_Reader: cannot load the PC/SC library %s: %s", file, why);
        return nullptr;
    }
    // The table unloads the library once nothing uses it any more.
    std::shared_ptr<PcscApi> api(new PcscApi{}, [library](PcscApi* table) {
        delete table;
        os::CloseLibrary(library);
    });
    if (!Resolve(library, file, "SCardEstablishContext", api->EstablishContext) ||
        !Resolve(library, file, "SCardReleaseContext", api->ReleaseContext) ||
        !Resolve(library, file, PcscNames::kListReaders, api->ListReaders) ||
        !Resolve(library, file, PcscNames::kGetStatusChange, api->GetStatusChange) ||
        !Resolve(library, file, PcscNames::kConnect, api->Connect) ||
        !Resolve(library, file, "SCardReconnect", api->Reconnect) ||
        !Resolve(library, file, "SCardDisconnect", api->Disconnect) ||
        !Resolve(library, file, PcscNames::kStatus, api->Status) ||
        !Resolve(library, file, "SCardTransmit", api->Transmit))
        return nullptr;
    api->StringifyError = reinterpret_cast<decltype(api->StringifyError)>(
        os::LibrarySymbol(library, "pcsc_stringify_error"));
    return api;
}

std::unique_ptr<Backend> MakePcscBackend(std::shared_ptr<const PcscApi> api, PcscWait wait) {
    if (!api) return nullptr;
    return std::make_unique<PcscBackend>(std::move(api), wait);
}

std::unique_ptr<Backend> MakePcscBackend(const std::string& pcscLibrary) {
    return MakePcscBackend(LoadPcsc(pcscLibrary));
}

}  // namespace orv::reader
