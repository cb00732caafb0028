#include "vcard/card.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "frame/os.h"
#include "vcard/engine.h"
#include "vcard/personalise.h"

namespace orv::vcard {
namespace {

constexpr uint8_t kCosMajor = 0x01;
constexpr uint8_t kCosMinor = 0x00;

// The most data bytes one response carries.
constexpr size_t kMaxResponse = 256;

// How long a command trusts that the store file still has its path: checking the path walks
// the directories, which costs more than the rest of a short command (see StoreStillThere).
constexpr std::chrono::milliseconds kPathCheck{100};

// The simulated loss of power at a commit (a test option).
struct PowerCut {};

// The store file was removed or replaced: the card is taken out.
struct StoreGone {};

Bytes GetCardData(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    if (a.p2 == 0x00) return {};  // the open and close sequences send it; nothing to answer
    if (a.p2 != 0x01) Refuse(sw::kWrongP1P2);
    if (!ctx.session.admitted) Refuse(sw::kSecurity);
    auto serial = ctx.store.Meta("serial");
    if (!serial || serial->size() != 6) Refuse(sw::kNoDiagnosis);
    return Bytes(serial->begin(), serial->end());
}

// 15 bytes: 0 structure version 01; 1-2 COS version; 3-4 COS version again (what the management
// library reports as card information); 5-6 size of the configuration file EF02; 7-10 zero;
// 11-12 capacity; 13-14 free space (high byte first).
Bytes GetCardInfo(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    const uint32_t capacity = ctx.store.MetaNumber("capacity", kDefaultCapacity);
    const uint64_t used = ctx.store.UsedSpace();
    const uint32_t free_space = used >= capacity ? 0 : static_cast<uint32_t>(capacity - used);
    const uint32_t config = ctx.store.MetaNumber("config_file_size", kDefaultConfigFileSize);
    Bytes r(15, 0);
    r[0] = 0x01;
    r[1] = r[3] = kCosMajor;
    r[2] = r[4] = kCosMinor;
    r[5] = static_cast<uint8_t>(config >> 8);
    r[6] = static_cast<uint8_t>(config);
    r[11] = static_cast<uint8_t>(capacity >> 8);
    r[12] = static_cast<uint8_t>(capacity);
    r[13] = static_cast<uint8_t>(free_space >> 8);
    r[14] = static_cast<uint8_t>(free_space);
    return r;
}

Bytes CloseNotify(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    ctx.session = Session{};
    if (auto isd = ctx.store.InstanceByAid({})) EnterInstance(ctx, *isd);
    return {};
}

constexpr CommandSpec kCardCommands[] = {
    {0x80, 0xFB, Scope::kCard, true, false, GetCardData, StoreUse::kReads},
    {0xBF, 0xC8, Scope::kCard, false, false, GetCardInfo, StoreUse::kReads},
    {0x80, 0xFE, Scope::kCard, true, false, CloseNotify},
};

}  // namespace

std::span<const CommandSpec> CardCommands() {
    return kCardCommands;
}

class VirtualCard::Impl {
  public:
    // The serial number is the one value kept across commands: nothing changes it after
    // personalisation.
    Impl(std::filesystem::path path, std::unique_ptr<Store> store,
         const std::array<uint8_t, 6>& serial)
        : path_(std::move(path)), store_(std::move(store)), serial_(serial) {
        if (auto id = os::IdentifyFile(path_)) {
            id_ = *id;
            // Replaced meanwhile (or no such handle here): every command checks the path.
            file_ = std::make_unique<os::FileWatch>(path_, id_);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Bytes Atr() const {
        static constexpr uint8_t kHead[] = {0x3B, 0x8F, 0x80, 0x01, 'Q',       'P',
                                            'O',  'R',  'V',  0x02, kCosMajor, kCosMinor};
        // One sized area filled in place (GCC 12 misreads an insert after a list at -O2).
        Bytes atr(sizeof kHead + serial_.size() + 1, 0);
        std::copy(std::begin(kHead), std::end(kHead), atr.begin());
        std::copy(serial_.begin(), serial_.end(), atr.begin() + sizeof kHead);
        uint8_t tck = 0;
        for (size_t i = 1; i < atr.size(); ++i)
            tck ^= atr[i];
        atr.push_back(tck);
        return atr;
    }

    // Reads nothing from the store: a power-on never waits for another program, and the
    // session meets the store only inside its commands' transactions.
    Bytes PowerOn() {
        if (!gone_ && !StorePresent()) Lose();
        if (gone_) return {};
        powered_ = true;
        session_ = Session{};
        enter_issuer_ = true;
        return Atr();
    }

    void PowerOff() {
        powered_ = false;
        session_ = Session{};
    }
    bool Powered() const { return powered_; }

    bool StorePresent() const {
        const auto id = os::IdentifyFile(path_);
        return id && *id == id_;
    }

    // StorePresent for every command, cheaper: a file removed, or replaced by another (which
    // unlinks it), has no links left, which fstat of the open handle shows at once; a file
    // moved elsewhere keeps its link, and the path itself is checked every kPathCheck.
    bool StoreStillThere() {
        const auto now = std::chrono::steady_clock::now();
        if (file_ && file_->Valid() && path_checked_ && now - *path_checked_ < kPathCheck)
            return file_->StillLinked();
        if (!StorePresent()) return false;
        path_checked_ = now;
        return true;
    }

    TransmitResult Transmit(ByteView command) {
        if (gone_) return {Link::kCardGone, {}};
        if (!powered_) return {Link::kNoPower, {}};
        ++commands_;
        if (options_.fail_command != 0 && commands_ == options_.fail_command) {
            session_.pending.clear();
            return Answer({}, options_.fail_status);
        }
        auto apdu = ParseApdu(command);
        if (!apdu) {
            session_.pending.clear();
            return Answer({}, sw::kWrongLength);
        }
        if (apdu->cla == 0x00 && apdu->ins == 0xC0) return GetResponse(*apdu);
        session_.pending.clear();
        try {
            return Dispatch(*apdu);
        } catch (const StoreGone&) {
            Lose();
            return {Link::kCardGone, {}};
        } catch (const PowerCut&) {
            PowerOff();
            return {Link::kNoPower, {}};
        } catch (const StoreBusy&) {
            return {Link::kBusy, {}};
        } catch (const StoreFailure&) {
            Lose();
            return {Link::kCardGone, {}};
        }
    }

    // One read transaction, so that the numbers agree with each other.
    CardInfo Info() {
        CardInfo info;
        info.serial = serial_;
        try {
            store_->BeginRead();
            FillInfo(info);
        } catch (const StoreFailure&) {
            // What could be read stays; a store that fails shows up at the next command.
        } catch (const StoreBusy&) {
            // Likewise for a store that another program holds past the wait.
        }
        try {
            store_->Rollback();
        } catch (const StoreFailure&) {
        }
        return info;
    }

    void FillInfo(CardInfo& info) {
        info.capacity = store_->MetaNumber("capacity", kDefaultCapacity);
        const uint64_t used = store_->UsedSpace();
        info.free_space = used >= info.capacity ? 0 : static_cast<uint32_t>(info.capacity - used);
        for (const InstanceRow& row : store_->Instances()) {
            InstanceInfo i;
            i.aid = row.aid;
            i.kind = static_cast<InstanceKind>(row.kind);
            Statement s(*store_,
                        "SELECT name FROM node WHERE instance = ?1 AND kind = ?2 ORDER BY id");
            s.Bind(1, row.id).Bind(2, int64_t{static_cast<uint8_t>(NodeKind::kApplication)});
            while (s.Step()) {
                const Bytes name = s.Blob(0);
                i.applications.emplace_back(name.begin(), name.end());
            }
            info.instances.push_back(std::move(i));
        }
    }

    void SetOptions(TestOptions o) {
        options_ = std::move(o);
        commands_ = 0;
        commits_ = 0;
    }

    const std::filesystem::path& Path() const { return path_; }

  private:
    Context MakeContext() {
        return Context(
            *store_, session_,
            [this] {
                CommitPoint();
                store_->Begin();
            },
            &options_);
    }

    void Lose() {
        gone_ = true;
        powered_ = false;
        session_ = Session{};
        try {
            store_->Rollback();
        } catch (...) {
        }
    }

    void CommitPoint() {
        ++commits_;
        if (options_.before_commit) options_.before_commit();
        if (options_.power_cut_commit != 0 && commits_ == options_.power_cut_commit) {
            store_->Rollback();
            throw PowerCut{};
        }
        store_->Commit();
    }

    const CommandSpec* Find(const Apdu& a, bool& known_ins) const {
        const bool applet = session_.instance && session_.kind != InstanceKind::kIssuerDomain;
        known_ins = false;
        for (auto table : {CardCommands(), FileCommands(), SecurityCommands(), RsaCommands(),
                           Sm2Commands(), CipherCommands(), IssuerCommands()}) {
            for (const CommandSpec& c : table) {
                if (c.cla != a.cla || c.ins != a.ins) continue;
                known_ins = true;
                if (c.scope == Scope::kCard || (c.scope == Scope::kApplet && applet) ||
                    (c.scope == Scope::kIssuer && !applet))
                    return &c;
            }
        }
        return nullptr;
    }

    TransmitResult Dispatch(const Apdu& a) {
        bool known_ins = false;
        const CommandSpec* spec = Find(a, known_ins);
        // Before admission every command but the opening ones is refused alike, known or not.
        if (!session_.admitted && (spec == nullptr || !spec->before_admission))
            return Answer({}, sw::kSecurity);
        if (spec == nullptr) {
            const bool known_cla = a.cla == 0x00 || a.cla == 0x80 || a.cla == 0x84 || a.cla == 0xBF;
            return Answer({}, known_cla || known_ins ? sw::kUnknownIns : sw::kUnknownCla);
        }
        Context ctx = MakeContext();
        // The session's first command selects the issuer domain from the store; later ones
        // that never meet the store run outside any transaction, and without looking at the
        // store file: a card whose file was removed is noticed at its next command that uses it.
        if (spec->store == StoreUse::kNone && !enter_issuer_) {
            try {
                Bytes data = spec->handler(ctx, a);
                return Shape(a, *spec, std::move(data));
            } catch (const CardError& e) {
                return Answer({}, e.sw);
            }
        }
        if (!StoreStillThere()) throw StoreGone{};
        Bytes data;
        // A command that cannot have the store in time leaves no trace in the session either.
        Session before = session_;
        const bool entering = enter_issuer_;
        try {
            if (spec->store != StoreUse::kWrites) {
                store_->BeginRead();
            } else {
                store_->Begin();
            }
            if (enter_issuer_) {
                // As on a GlobalPlatform card, the issuer security domain is selected at first.
                if (auto isd = store_->InstanceByAid({})) EnterInstance(ctx, *isd);
                enter_issuer_ = false;
            }
            data = spec->handler(ctx, a);
            if (store_->Dirty()) {
                CommitPoint();
            } else {
                store_->Rollback();
            }
        } catch (const CardError& e) {
            store_->Rollback();
            return Answer({}, e.sw);
        } catch (const StoreBusy&) {
            store_->Rollback();
            // Except that a challenge a cryptogram has used stays used.
            const bool spent = session_.challenge.empty();
            session_ = std::move(before);
            if (spent) session_.challenge.clear();
            enter_issuer_ = entering;
            throw;
        } catch (...) {
            if (store_->InTransaction()) store_->Rollback();
            throw;
        }
        return Shape(a, *spec, std::move(data));
    }

    // Data go back at once when the command asked for them (Le) and they fit; otherwise they
    // wait for GetResponse, announced with 61 xx. One response carries at most 256 bytes, also
    // for an extended Le: the reader's callers hold 260-byte areas.
    TransmitResult Shape(const Apdu& a, const CommandSpec& spec, Bytes data) {
        if (data.empty()) return Answer({}, sw::kOk);
        if (!a.le || spec.via_get_response || options_.chain_all_responses) {
            session_.pending = std::move(data);
            return Answer({}, Remaining());
        }
        const size_t now = std::min<size_t>(*a.le, kMaxResponse);
        if (data.size() > now) {
            session_.pending.assign(data.begin() + static_cast<std::ptrdiff_t>(now), data.end());
            data.resize(now);
            return Answer(std::move(data), Remaining());
        }
        return Answer(std::move(data), sw::kOk);
    }

    uint16_t Remaining() const {
        const size_t n = session_.pending.size();
        return static_cast<uint16_t>(sw::kBytesRemaining | (n >= 256 ? 0 : n));
    }

    TransmitResult GetResponse(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return Answer({}, sw::kWrongP1P2);
        if (!a.data.empty()) return Answer({}, sw::kWrongLength);
        if (session_.pending.empty()) return Answer({}, sw::kConditions);
        const size_t n =
            std::min({size_t{a.le.value_or(kMaxResponse)}, kMaxResponse, session_.pending.size()});
        Bytes out(session_.pending.begin(),
                  session_.pending.begin() + static_cast<std::ptrdiff_t>(n));
        session_.pending.erase(session_.pending.begin(),
                               session_.pending.begin() + static_cast<std::ptrdiff_t>(n));
        return Answer(std::move(out), session_.pending.empty() ? sw::kOk : Remaining());
    }

    static TransmitResult Answer(Bytes data, uint16_t status) {
        return {Link::kOk, {std::move(data), status}};
    }

    std::filesystem::path path_;
    std::unique_ptr<Store> store_;
    os::FileId id_;                        // the store file as it was when the card was opened
    std::unique_ptr<os::FileWatch> file_;  // on the store file; null or invalid when none
    std::optional<std::chrono::steady_clock::time_point> path_checked_;  // last path check
    std::array<uint8_t, 6> serial_{};
    Session session_;
    TestOptions options_;
    uint32_t commands_ = 0;
    uint32_t commits_ = 0;
    bool powered_ = false;
    bool gone_ = false;
    bool enter_issuer_ = false;  // the session's first command selects the issuer domain first
};

OpenResult VirtualCard::Create(const std::filesystem::path& path, const Personalisation& v) {
    if (std::string problem = CheckPersonalisation(v); !problem.empty()) return {nullptr, problem};
    // The new card is made aside and put in place whole; until then no reader sees it, and on
    // any failure the store removes it.
    StoreError error;
    auto store = Store::Create(path, error);
    if (!store) return {nullptr, error.what};
    try {
        Personalise(*store, v);
        if (store->UsedSpace() > v.capacity)
            return {nullptr, "the capacity is too small for the card's own files"};
    } catch (const StoreFailure& f) {
        return {nullptr, path.string() + ": " + f.what};
    } catch (const StoreBusy&) {
        return {nullptr, path.string() + ": the new card's file stays locked"};
    }
    if (!store->Publish(error)) return {nullptr, error.what};
    store.reset();
    return Open(path);
}

OpenResult VirtualCard::Open(const std::filesystem::path& path) {
    StoreError error;
    auto store = Store::Open(path, error);
    if (!store) return {nullptr, error.what, error.busy};
    std::array<uint8_t, 6> serial{};
    try {
        store->BeginRead();
        if (auto value = store->Meta("serial"); value && value->size() == serial.size())
            std::copy(value->begin(), value->end(), serial.begin());
        // A store that cannot even name its issuer domain would fail at the first command.
        store->InstanceByAid({});
        store->Rollback();
    } catch (const StoreBusy&) {
        return {nullptr, path.string() + " is in use by another program", true};
    } catch (const StoreFailure& f) {
        return {nullptr, path.string() + " is not a usable virtual card: " + f.what};
    }
    auto impl = std::make_unique<Impl>(path, std::move(store), serial);
    return {std::unique_ptr<VirtualCard>(new VirtualCard(std::move(impl))), {}};
}

VirtualCard::VirtualCard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualCard::~VirtualCard() = default;

Bytes VirtualCard::Atr() const {
    return impl_->Atr();
}
Bytes VirtualCard::PowerOn() {
    return impl_->PowerOn();
}
Bytes VirtualCard::Reset() {
    return impl_->PowerOn();
}
void VirtualCard::PowerOff() {
    impl_->PowerOff();
}
bool VirtualCard::Powered() const {
    return impl_->Powered();
}
TransmitResult VirtualCard::Transmit(ByteView command) {
    return impl_->Transmit(command);
}
bool VirtualCard::StorePresent() const {
    return impl_->StorePresent();
}
const std::filesystem::path& VirtualCard::StorePath() const {
    return impl_->Path();
}
CardInfo VirtualCard::Info() const {
    return impl_->Info();
}
void VirtualCard::SetTestOptions(TestOptions options) {
    impl_->SetOptions(std::move(options));
}

}  // namespace orv::vcard
