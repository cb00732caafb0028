// Virtual readers, each holding one virtual card from the store directory of the settings:
// reader i is "ORV Virtual Reader i" and its card lives in <store>/card<i>.db.
//
// Every connection opens the card for itself and so has a session of its own, as a connection
// that starts with a reset would: selection, admission, authentication and PIN states are never
// shared, with another connection of this process or with another program. The store keeps
// them apart: each command is one transaction that waits up to vcard::kBusyWait for another
// program's, and only a card held past that answers Error::CardBusy. Powering a card to read
// its answer-to-reset opens it for that moment only.
//
// A card that a connection (or a power-on) is done with waits, powered off, for the next
// connection of this process to the same reader: opening a card's store costs more than most
// commands, and a program such as orvtool would otherwise open it at every step. Powering it on
// again starts a new session and checks that its store file is still the same.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/os.h"
#include "frame/trace.h"
#include "reader/backend.h"
#include "reader/virtual_readers.h"
#include "vcard/card.h"
#include "vcard/store.h"

namespace orv::reader {
namespace {

namespace fs = std::filesystem;

void TraceBusy(const fs::path& store) {
    trace::Text("ORV_Reader: virtual card %s is in use by another program (waited %lld ms)",
                store.string(), static_cast<long long>(vcard::kBusyWait.count()));
}

// The opened cards that no connection uses, by reader.
class IdleCards {
  public:
    std::unique_ptr<vcard::VirtualCard> Take(const std::string& reader) {
        std::lock_guard lock(mutex_);
        auto& cards = idle_[reader];
        if (cards.empty()) return nullptr;
        std::unique_ptr<vcard::VirtualCard> card = std::move(cards.back());
        cards.pop_back();
        return card;
    }
    void Keep(const std::string& reader, std::unique_ptr<vcard::VirtualCard> card) {
        card->PowerOff();
#if defined(_WIN32)
        // Windows can neither remove nor replace a file that is open: an idle card kept open
        // there would stop `vcard init --force` and the removal of the card. It closes here.
        (void)reader;
        return;
#endif
        std::lock_guard lock(mutex_);
        auto& cards = idle_[reader];
        // As many as connections were open at once; a few suffice for any program.
        if (cards.size() < kKept) cards.push_back(std::move(card));
    }

  private:
    static constexpr size_t kKept = 4;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<vcard::VirtualCard>>> idle_;
};

class VirtualConnection final : public Connection {
  public:
    VirtualConnection(std::unique_ptr<vcard::VirtualCard> card, std::shared_ptr<IdleCards> idle,
                      std::string reader)
        : card_(std::move(card)), idle_(std::move(idle)), reader_(std::move(reader)) {}
    ~VirtualConnection() override {
        if (card_ != nullptr) idle_->Keep(reader_, std::move(card_));
    }

    Error Transmit(ByteView command, Bytes& data, uint16_t& sw) override {
        if (card_ == nullptr) return Error::NoCard;
        // The card checks its store file itself before every command.
        vcard::TransmitResult result = card_->Transmit(command);
        switch (result.link) {
            case vcard::Link::kOk:
                data = std::move(result.response.data);
                sw = result.response.sw;
                return Error::None;
            case vcard::Link::kNoPower:
                // The session ended (power lost); a new connection starts a new one.
                return Error::NoCard;
            case vcard::Link::kCardGone:
                TakeOut(card_->StorePresent() ? "its store failed" : "its store file is gone");
                return Error::NoCard;
            case vcard::Link::kBusy:
                // The command was not carried out; the session stays, for the caller to retry.
                TraceBusy(card_->StorePath());
                return Error::CardBusy;
        }
        return Error::Internal;
    }

  private:
    void TakeOut(const char* why) {
        trace::Text("ORV_Reader: virtual card %s taken out: %s", card_->StorePath().string(), why);
        card_.reset();  // closes the store
    }

    std::unique_ptr<vcard::VirtualCard> card_;  // null once the card was taken out
    std::shared_ptr<IdleCards> idle_;
    std::string reader_;
};

class VirtualBackend final : public Backend {
  public:
    VirtualBackend(fs::path store, uint32_t readers) : store_(std::move(store)) {
        for (uint32_t i = 0; i < readers; ++i)
            slots_.push_back({VirtualReaderName(i), store_ / VirtualCardFile(i)});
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

    // The connections' sessions are their own: this power-on reaches none of them.
    Error PowerOn(std::string_view reader, Bytes& atr) override {
        const Slot* slot = Find(reader);
        if (slot == nullptr) return Error::NoReader;
        std::unique_ptr<vcard::VirtualCard> card;
        if (Error e = PoweredCard(*slot, card, atr); e != Error::None) return e;
        idle_->Keep(slot->name, std::move(card));
        return Error::None;
    }

    Error Connect(std::string_view reader, std::unique_ptr<Connection>& connection) override {
        const Slot* slot = Find(reader);
        if (slot == nullptr) return Error::NoReader;
        std::unique_ptr<vcard::VirtualCard> card;
        Bytes atr;
        if (Error e = PoweredCard(*slot, card, atr); e != Error::None) return e;
        connection = std::make_unique<VirtualConnection>(std::move(card), idle_, slot->name);
        return Error::None;
    }

  private:
    struct Slot {
        std::string name;
        fs::path store;
    };

    const Slot* Find(std::string_view name) const {
        for (const Slot& slot : slots_)
            if (slot.name == name) return &slot;
        return nullptr;
    }

    // The slot's card powered on: one this process opened before when its store file is still
    // there, else opened now (waiting for another program's transaction).
    Error PoweredCard(const Slot& slot, std::unique_ptr<vcard::VirtualCard>& card, Bytes& atr) {
        // A card whose file or directory someone else can change is not this user's card: that
        // someone could swap its keys or take it away. Its log and index files (SQLite makes
        // them with the card file's mode) hold its latest changes, and a rollback journal that a
        // crash left behind is played back into the card when it opens.
        std::string foreign = os::ForeignDirectory(slot.store.parent_path());
        if (foreign.empty()) foreign = os::ForeignFile(slot.store);
        for (const char* side : {"-wal", "-shm", "-journal"}) {
            if (foreign.empty()) foreign = os::ForeignFile(slot.store.string() + side);
        }
        if (!foreign.empty()) {
            trace::Text("ORV_Reader: %s holds no usable card: %s", slot.name, foreign);
            return Error::NoCard;
        }
        while (std::unique_ptr<vcard::VirtualCard> kept = idle_->Take(slot.name)) {
            atr = kept->PowerOn();
            if (!atr.empty()) {
                card = std::move(kept);
                return Error::None;
            }
        }
        vcard::OpenResult result = vcard::VirtualCard::Open(slot.store);
        if (!result.card) {
            if (result.busy) {
                TraceBusy(slot.store);
                return Error::CardBusy;
            }
            trace::Text("ORV_Reader: %s holds no usable card: %s", slot.name, result.error);
            return Error::NoCard;
        }
        atr = result.card->PowerOn();
        // No answer to reset: the card's store went away meanwhile.
        if (atr.empty()) return Error::NoCard;
        card = std::move(result.card);
        return Error::None;
    }

    fs::path store_;
    std::vector<Slot> slots_;
    std::shared_ptr<IdleCards> idle_ = std::make_shared<IdleCards>();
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
