// Virtual readers, each holding one virtual card from the store directory of the settings:
// reader i is "ORV Virtual Reader i" and its card lives in <store>/card<i>.db.
//
// A card is opened (and so locked against other processes) only while connections to it are
// open; powering it to read its answer-to-reset opens and closes it again. Connections to the
// same reader share one card session, as they would share one physical card.
#include <filesystem>
#include <map>

#include "frame/config.h"
#include "frame/trace.h"
#include "reader/backend.h"
#include "reader/virtual_readers.h"
#include "vcard/card.h"

namespace orv::reader {
namespace {

namespace fs = std::filesystem;

// The card of one reader while connections to it are open.
struct OpenCard {
    std::unique_ptr<vcard::VirtualCard> card;  // null once the card was taken out
};

void TakeOut(OpenCard& open, const char* why) {
    trace::Text("ORV_Reader: virtual card %s taken out: %s", open.card->StorePath().string(), why);
    open.card.reset();  // releases the store and its lock
}

// Drops a shared card whose store went away; its connections then fail.
bool TakenOut(OpenCard& open) {
    if (open.card->StorePresent()) return false;
    TakeOut(open, "its store file is gone");
    return true;
}

class VirtualConnection final : public Connection {
  public:
    explicit VirtualConnection(std::shared_ptr<OpenCard> open) : open_(std::move(open)) {}

    Error Transmit(ByteView command, Bytes& data, uint16_t& sw) override {
        vcard::VirtualCard* card = open_->card.get();
        if (card == nullptr || TakenOut(*open_)) return Error::NoCard;
        vcard::TransmitResult result = card->Transmit(command);
        switch (result.link) {
            case vcard::Link::kOk:
                data = std::move(result.response.data);
                sw = result.response.sw;
                return Error::None;
            case vcard::Link::kNoPower:
                // The session ended (power lost); the next power-on starts a new one.
                return Error::NoCard;
            case vcard::Link::kCardGone:
                TakeOut(*open_, "its store failed");
                return Error::NoCard;
        }
        return Error::Internal;
    }

  private:
    std::shared_ptr<OpenCard> open_;
};

class VirtualBackend final : public Backend {
  public:
    VirtualBackend(fs::path store, uint32_t readers) : store_(std::move(store)) {
        for (uint32_t i = 0; i < readers; ++i)
            slots_.push_back({VirtualReaderName(i), store_ / VirtualCardFile(i), {}});
    }

    Error List(bool presentOnly, std::vector<std::string>& names) override {
        names.clear();
        for (const Slot& slot : slots_) {
            std::error_code ec;
            if (presentOnly && !fs::exists(slot.store, ec)) continue;
            names.push_back(slot.name);
        }
        return Error::None;
    }

    Error PowerOn(std::string_view reader, Bytes& atr) override {
        Slot* slot = Find(reader);
        if (slot == nullptr) return Error::NoReader;
        if (auto open = slot->open.lock(); open && open->card && !TakenOut(*open)) {
            // Connections are open: answer without disturbing their session, unless the
            // session ended and the card needs power again.
            atr = open->card->Powered() ? open->card->Atr() : open->card->PowerOn();
            // No answer to reset: the card's store failed.
            return atr.empty() ? Error::NoCard : Error::None;
        }
        std::unique_ptr<vcard::VirtualCard> card;
        if (Error e = OpenStore(*slot, card); e != Error::None) return e;
        atr = card->PowerOn();
        return atr.empty() ? Error::NoCard : Error::None;
    }

    Error Connect(std::string_view reader, std::unique_ptr<Connection>& connection) override {
        Slot* slot = Find(reader);
        if (slot == nullptr) return Error::NoReader;
        std::shared_ptr<OpenCard> open = slot->open.lock();
        if (!open || !open->card || TakenOut(*open)) {
            open = std::make_shared<OpenCard>();
            if (Error e = OpenStore(*slot, open->card); e != Error::None) return e;
            if (open->card->PowerOn().empty()) return Error::NoCard;
            slot->open = open;
        } else if (!open->card->Powered() && open->card->PowerOn().empty()) {
            return Error::NoCard;
        }
        connection = std::make_unique<VirtualConnection>(std::move(open));
        return Error::None;
    }

  private:
    struct Slot {
        std::string name;
        fs::path store;
        std::weak_ptr<OpenCard> open;
    };

    Slot* Find(std::string_view name) {
        for (Slot& slot : slots_)
            if (slot.name == name) return &slot;
        return nullptr;
    }

    static Error OpenStore(const Slot& slot, std::unique_ptr<vcard::VirtualCard>& card) {
        vcard::OpenResult result = vcard::VirtualCard::Open(slot.store);
        if (!result.card) {
            trace::Text("ORV_Reader: %s holds no usable card: %s", slot.name, result.error);
            return Error::NoCard;
        }
        card = std::move(result.card);
        return Error::None;
    }

    fs::path store_;
    std::vector<Slot> slots_;
};

}  // namespace

std::unique_ptr<Backend> MakeVirtualBackend() {
    const std::string store = config::ReaderStore();
    if (store.empty()) {
        trace::Text("ORV_Reader: no store directory for the virtual cards ([reader] store, HOME)");
        return nullptr;
    }
    return std::make_unique<VirtualBackend>(store, config::ReaderCount());
}

}  // namespace orv::reader
