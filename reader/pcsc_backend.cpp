// Real readers through pcsc-lite, loaded at run time. The reader's own security module is not
// reachable through PC/SC, so the software module of the settings answers for it as for the
// virtual readers.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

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
    ~PcscConnection() override { context_->api().Disconnect(card_, SCARD_LEAVE_CARD); }

    Error Transmit(ByteView command, Bytes& data, uint16_t& sw) override {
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
};

class PcscBackend final : public Backend {
  public:
    explicit PcscBackend(std::shared_ptr<const PcscApi> api)
        : context_(std::make_shared<Context>(std::move(api))) {}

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

    Error PowerOn(std::string_view reader, Bytes& atr) override {
        SCARDHANDLE card;
        DWORD protocol;
        if (Error e = Open(reader, card, protocol); e != Error::None) return e;
        Error e = ReadAtr(card, atr);
        context_->api().Disconnect(card, SCARD_LEAVE_CARD);
        return e;
    }

    Error Connect(std::string_view reader, std::unique_ptr<Connection>& connection) override {
        SCARDHANDLE card;
        DWORD protocol;
        if (Error e = Open(reader, card, protocol); e != Error::None) return e;
        connection = std::make_unique<PcscConnection>(context_, card, protocol);
        return Error::None;
    }

  private:
    bool HasCard(const std::string& name) {
        SCARD_READERSTATE state{};
        LONG rv = context_->With([&](SCARDCONTEXT context) {
            state = {};
            state.szReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return context_->api().GetStatusChange(context, 0, &state, 1);
        });
        return rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    }

    Error Open(std::string_view reader, SCARDHANDLE& card, DWORD& protocol) {
        const PcscApi& api = context_->api();
        const std::string name(reader);
        LONG rv = context_->With([&](SCARDCONTEXT context) {
            return api.Connect(context, name.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        });
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardConnect to %s failed: %s", name, Describe(api, rv));
            return Translate(rv);
        }
        return Error::None;
    }

    Error ReadAtr(SCARDHANDLE card, Bytes& atr) {
        const PcscApi& api = context_->api();
        uint8_t bytes[MAX_ATR_SIZE];
        DWORD atrLength = sizeof bytes;
        DWORD state = 0;
        DWORD protocol = 0;
        char name[256];
        DWORD nameLength = sizeof name;
        LONG rv = api.Status(card, name, &nameLength, &state, &protocol, bytes, &atrLength);
        if (rv != SCARD_S_SUCCESS) {
            if (ServiceLost(rv)) context_->ServiceGone();
            return Translate(rv);
        }
        if (atrLength == 0 || atrLength > sizeof bytes) return Error::NoCard;
        atr.assign(bytes, bytes + atrLength);
        return Error::None;
    }

    std::shared_ptr<Context> context_;
};

template <class F>
bool Resolve(void* library, const std::string& file, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    if (slot == nullptr) trace::Text("ORV_Reader: the PC/SC library %s lacks %s", file, name);
    return slot != nullptr;
}

}  // namespace

std::shared_ptr<const PcscApi> LoadPcsc(const std::string& file) {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        trace::Text("ORV_Reader: cannot load the PC/SC library %s: %s", file,
                    why != nullptr ? why : "no reason given");
        return nullptr;
    }
    // The table unloads the library once nothing uses it any more.
    std::shared_ptr<PcscApi> api(new PcscApi{}, [library](PcscApi* table) {
        delete table;
        ::dlclose(library);
    });
    if (!Resolve(library, file, "SCardEstablishContext", api->EstablishContext) ||
        !Resolve(library, file, "SCardReleaseContext", api->ReleaseContext) ||
        !Resolve(library, file, "SCardListReaders", api->ListReaders) ||
        !Resolve(library, file, "SCardGetStatusChange", api->GetStatusChange) ||
        !Resolve(library, file, "SCardConnect", api->Connect) ||
        !Resolve(library, file, "SCardDisconnect", api->Disconnect) ||
        !Resolve(library, file, "SCardStatus", api->Status) ||
        !Resolve(library, file, "SCardTransmit", api->Transmit))
        return nullptr;
    api->StringifyError =
        reinterpret_cast<decltype(api->StringifyError)>(::dlsym(library, "pcsc_stringify_error"));
    return api;
}

std::unique_ptr<Backend> MakePcscBackend(std::shared_ptr<const PcscApi> api) {
    if (!api) return nullptr;
    return std::make_unique<PcscBackend>(std::move(api));
}

std::unique_ptr<Backend> MakePcscBackend(const std::string& pcscLibrary) {
    return MakePcscBackend(LoadPcsc(pcscLibrary));
}

}  // namespace orv::reader
