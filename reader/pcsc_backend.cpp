// Real readers through pcsc-lite. The reader's own security module is not reachable through
// PC/SC, so the software module of the settings answers for it as for the virtual readers.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>

#include "frame/trace.h"
#include "reader/backend.h"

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

Error Translate(LONG rv) {
    if (rv == SCARD_S_SUCCESS) return Error::None;
    if (CardGone(rv)) return Error::NoCard;
    if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
        rv == SCARD_E_NO_READERS_AVAILABLE)
        return Error::Unavailable;
    if (rv == SCARD_E_INVALID_HANDLE) return Error::NoConnection;
    return Error::CardRefused;
}

// The resource-manager context, shared by the backend and its connections.
class Context {
  public:
    Context() = default;
    ~Context() { Release(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // A usable context, established again after the resource manager restarted.
    Error Get(SCARDCONTEXT& context) {
        if (valid_ && SCardIsValidContext(context_) != SCARD_S_SUCCESS) Release();
        if (!valid_) {
            LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
            if (rv != SCARD_S_SUCCESS) {
                trace::Text("ORV_Reader: SCardEstablishContext failed: %s",
                            pcsc_stringify_error(rv));
                return Error::Unavailable;
            }
            valid_ = true;
        }
        context = context_;
        return Error::None;
    }

  private:
    void Release() {
        if (valid_) SCardReleaseContext(context_);
        valid_ = false;
    }

    SCARDCONTEXT context_ = 0;
    bool valid_ = false;
};

class PcscConnection final : public Connection {
  public:
    PcscConnection(std::shared_ptr<Context> context, SCARDHANDLE card, DWORD protocol)
        : context_(std::move(context)), card_(card), protocol_(protocol) {}
    ~PcscConnection() override { SCardDisconnect(card_, SCARD_LEAVE_CARD); }

    Error Transmit(ByteView command, Bytes& data, uint16_t& sw) override {
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        uint8_t buffer[kMaxResponse];
        DWORD length = sizeof buffer;
        LONG rv = SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()),
                                nullptr, buffer, &length);
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardTransmit failed: %s", pcsc_stringify_error(rv));
            Error e = Translate(rv);
            return e == Error::CardRefused ? Error::NoCard : e;
        }
        if (length < 2 || length > sizeof buffer) return Error::CardRefused;
        sw = static_cast<uint16_t>(buffer[length - 2] << 8 | buffer[length - 1]);
        data.assign(buffer, buffer + length - 2);
        Wipe(buffer, sizeof buffer);  // responses may carry key material
        return Error::None;
    }

  private:
    std::shared_ptr<Context> context_;
    SCARDHANDLE card_;
    DWORD protocol_;
};

class PcscBackend final : public Backend {
  public:
    Error List(bool presentOnly, std::vector<std::string>& names) override {
        names.clear();
        SCARDCONTEXT context;
        if (Error e = context_->Get(context); e != Error::None) return e;
        DWORD length = 0;
        LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return Error::None;
        if (rv != SCARD_S_SUCCESS) return Translate(rv);
        std::string all(length, '\0');
        rv = SCardListReaders(context, nullptr, all.data(), &length);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return Error::None;
        if (rv != SCARD_S_SUCCESS) return Translate(rv);
        all.resize(std::min<size_t>(length, all.size()));
        // A multi-string: names each closed by NUL, the list by one more.
        for (size_t at = 0; at < all.size() && all[at] != '\0';) {
            std::string name(all.c_str() + at);
            at += name.size() + 1;
            if (!presentOnly || HasCard(context, name)) names.push_back(std::move(name));
        }
        return Error::None;
    }

    Error PowerOn(std::string_view reader, Bytes& atr) override {
        SCARDHANDLE card;
        DWORD protocol;
        if (Error e = Open(reader, card, protocol); e != Error::None) return e;
        Error e = ReadAtr(card, atr);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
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
    static bool HasCard(SCARDCONTEXT context, const std::string& name) {
        SCARD_READERSTATE state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context, 0, &state, 1) != SCARD_S_SUCCESS) return false;
        return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    }

    Error Open(std::string_view reader, SCARDHANDLE& card, DWORD& protocol) {
        SCARDCONTEXT context;
        if (Error e = context_->Get(context); e != Error::None) return e;
        const std::string name(reader);
        LONG rv = SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        if (rv != SCARD_S_SUCCESS) {
            trace::Text("ORV_Reader: SCardConnect to %s failed: %s", name,
                        pcsc_stringify_error(rv));
            return Translate(rv);
        }
        return Error::None;
    }

    static Error ReadAtr(SCARDHANDLE card, Bytes& atr) {
        uint8_t bytes[MAX_ATR_SIZE];
        DWORD atrLength = sizeof bytes;
        DWORD state = 0;
        DWORD protocol = 0;
        char name[256];
        DWORD nameLength = sizeof name;
        LONG rv = SCardStatus(card, name, &nameLength, &state, &protocol, bytes, &atrLength);
        if (rv != SCARD_S_SUCCESS) return Translate(rv);
        if (atrLength == 0 || atrLength > sizeof bytes) return Error::NoCard;
        atr.assign(bytes, bytes + atrLength);
        return Error::None;
    }

    std::shared_ptr<Context> context_ = std::make_shared<Context>();
};

}  // namespace

std::unique_ptr<Backend> MakePcscBackend() {
    return std::make_unique<PcscBackend>();
}

}  // namespace orv::reader
