// The file system of an instance: selection, creation, deletion, listing, file information and
// the binary reads and writes, with the access rules of the tree.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "vcard/engine.h"

namespace orv::vcard {
namespace {

constexpr uint16_t kMfFid = 0x3F00;
constexpr uint16_t kDdf1Fid = 0xDDF1;
constexpr size_t kNameMax = 64;

// Access rights reported in file information (the interface's account values).
constexpr uint8_t kRightsAnyone = 0xFF;
constexpr uint8_t kRightsUser = 0x10;

// Big-endian: 3F 00 becomes 0x3F00. It reads two bytes unchecked, so the caller must have checked
// the length.
uint16_t Fid(ByteView b) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Names travel padded with zero bytes; the card keeps and compares them without the padding.
Bytes Name(ByteView raw) {
    // The limit applies after stripping: 66 bytes ending in four zeros give a 62-byte name. Zeros
    // inside the name stay, and a name of zeros alone becomes empty, which the searches treat as
    // no name.
    size_t n = raw.size();
    while (n > 0 && raw[n - 1] == 0)
        --n;
    if (n > kNameMax) Refuse(sw::kWrongData);
    return Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
}

bool Listable(NodeKind k) {
    return k != NodeKind::kKeyFile && k != NodeKind::kTop;
}

uint8_t ListKind(NodeKind k) {
    switch (k) {
        case NodeKind::kApplication:
            return 1;
        case NodeKind::kContainer:
            return 2;
        case NodeKind::kBinary:
            return 3;
        default:
            return 4;  // MF and the directories made by formatting
    }
}

// Keeps the two session fields consistent: a directory becomes current with no file selected,
// while a file also makes its own parent current, even when the search found it elsewhere in the
// tree.
void MakeCurrent(Context& ctx, const Node& n) {
    if (IsDirectory(n.kind)) {
        ctx.session.current_df = n.id;
        ctx.session.current_ef.reset();
    } else {
        ctx.session.current_df = n.parent.value_or(ctx.session.top);
        ctx.session.current_ef = n.id;
    }
}

// Look-ups ask the store for the one row they need: reading every child of a directory for each
// look-up made the commands grow with the entries of an application.
std::optional<Node> NodeFrom(Context& ctx, Statement& s) {
    if (!s.Step()) return std::nullopt;
    const int64_t id = s.Int(0);
    return ctx.store.GetNode(id);
}

std::optional<Node> FindChild(Context& ctx, int64_t parent, uint16_t fid, bool files_only) {
    // The directories' kinds come before kBinary, the files' are kBinary and kKeyFile.
    static_assert(NodeKind::kContainer < NodeKind::kBinary &&
                  NodeKind::kBinary < NodeKind::kKeyFile);
    Statement s(ctx.store,
                "SELECT id FROM node WHERE parent = ?1 AND fid = ?2 AND kind >= ?3 "
                "ORDER BY id LIMIT 1");
    s.Bind(1, parent)
        .Bind(2, int64_t{fid})
        .Bind(3, files_only ? int64_t{static_cast<uint8_t>(NodeKind::kBinary)} : int64_t{0});
    return NodeFrom(ctx, s);
}

std::optional<Node> FindChildByName(Context& ctx, int64_t parent, const Bytes& name) {
    if (name.empty()) return std::nullopt;
    Statement s(ctx.store,
                "SELECT id FROM node WHERE parent = ?1 AND name = ?2 ORDER BY id LIMIT 1");
    s.Bind(1, parent).Bind(2, name);
    return NodeFrom(ctx, s);
}

std::optional<Node> TheMf(Context& ctx) {
    return FindChild(ctx, ctx.session.top, kMfFid, false);
}

// No tree the card makes is deeper; a damaged store's loop of parents ends here.
constexpr size_t kMaxDepth = 32;

// The node a breadth-first search would find: through the current DF's subtree (children in
// creation order, level by level), then the direct children of each ancestor up to the directory
// the AID selection made current. The store is asked for the few nodes of that name and their
// ancestors instead of for every directory of the subtree.
std::optional<Node> SearchByName(Context& ctx, const Bytes& name) {
    if (name.empty()) return std::nullopt;
    const Node current = ctx.CurrentDf();
    struct Named {
        int64_t id;
        std::optional<int64_t> parent;
    };
    std::vector<Named> named;
    {
        // By the name index; a card made before it had one is read in one pass in row order,
        // cheaper than the instance index, which would look up each row again for its name.
        Statement s(ctx.store,
                    "SELECT id, parent FROM node WHERE +instance = ?1 AND name = ?2 ORDER BY id");
        s.Bind(1, current.instance).Bind(2, name);
        while (s.Step())
            named.push_back({s.Int(0), s.IsNull(1) ? std::nullopt : std::optional(s.Int(1))});
    }
    if (named.empty()) return std::nullopt;

    // Each node's parent, and whether the search would go through it (only directories).
    struct Up {
        std::optional<int64_t> parent;
        bool directory;
    };
    std::map<int64_t, Up> ups{{current.id, {current.parent, true}}};
    auto up = [&](int64_t id) -> const Up& {
        if (auto it = ups.find(id); it != ups.end()) return it->second;
        const auto n = ctx.store.GetNode(id);
        return ups.emplace(id, Up{n ? n->parent : std::nullopt, n && IsDirectory(n->kind)})
            .first->second;
    };
    // The directories whose direct children come after the subtree, nearest first.
    std::vector<int64_t> climb;
    if (current.id != ctx.session.anchor) {
        for (auto u = current.parent; u && climb.size() < kMaxDepth; u = up(*u).parent) {
            climb.push_back(*u);
            if (*u == ctx.session.anchor) break;
        }
    }

    // Inside the subtree the search meets nodes by depth, then by the creation order of each
    // ancestor from the top down: the shortest path, then the smallest ids, comes first.
    std::optional<std::vector<int64_t>> below;
    std::optional<std::pair<size_t, int64_t>> above;  // (place in the climb, id)
    for (const Named& c : named) {
        std::vector<int64_t> path{c.id};
        bool inside = false;
        for (auto p = c.parent; p && path.size() <= kMaxDepth; p = up(*p).parent) {
            if (*p == current.id) {
                inside = true;
                break;
            }
            if (!up(*p).directory) break;  // below a file only in a damaged store
            path.push_back(*p);
        }
        if (inside) {
            std::reverse(path.begin(), path.end());
            if (!below || path.size() < below->size() ||
                (path.size() == below->size() && path < *below))
                below = std::move(path);
            continue;
        }
        if (below || !c.parent) continue;
        const auto at = std::find(climb.begin(), climb.end(), *c.parent);
        if (at == climb.end()) continue;
        const std::pair<size_t, int64_t> place{static_cast<size_t>(at - climb.begin()), c.id};
        if (!above || place < *above) above = place;
    }
    if (below) return ctx.store.GetNode(below->back());
    if (above) return ctx.store.GetNode(above->second);
    return std::nullopt;
}

void SelectByName(Context& ctx, ByteView data) {
    if (data.empty()) {  // the issuer security domain
        auto isd = ctx.store.InstanceByAid({});
        if (!isd) Refuse(sw::kNotFound);
        EnterInstance(ctx, *isd);
        return;
    }
    if (data.size() <= 16) {
        if (auto instance = ctx.store.InstanceByAid(data)) {
            EnterInstance(ctx, *instance);
            return;
        }
    }
    // Before admission only an instance is selected, by its AID: searching names would tell
    // any client which applications, containers and files the card holds.
    if (!ctx.session.admitted) Refuse(sw::kSecurity);
    if (ctx.session.top == 0) Refuse(sw::kNotFound);
    auto hit = SearchByName(ctx, Name(data));
    if (!hit) Refuse(sw::kNotFound);
    MakeCurrent(ctx, *hit);
}

void SelectParent(Context& ctx) {
    const Node current = ctx.CurrentDf();
    // The directory the AID selection made current is as high as P1 03 goes.
    if (current.id == ctx.session.anchor) {
        ctx.session.current_ef.reset();
        return;
    }
    if (!current.parent) Refuse(sw::kNotFound);
    ctx.session.current_df = *current.parent;
    ctx.session.current_ef.reset();
}

Bytes Select(Context& ctx, const Apdu& a) {
    if (a.p2 != 0x00 && a.p2 != 0x0C) Refuse(sw::kWrongP1P2);
    // The issuer security domain holds no files.
    if (a.p1 != 0x00 && a.p1 != 0x02 && a.p1 != 0x03 && a.p1 != 0x04) Refuse(sw::kWrongP1P2);
    if (a.p1 != 0x04 && !ctx.session.admitted) Refuse(sw::kSecurity);
    if (a.p1 != 0x04 && ctx.session.top == 0) Refuse(sw::kNotFound);
    switch (a.p1) {
        case 0x00: {
            RequireDataLength(a, 2);
            const uint16_t fid = Fid(a.data);
            const Node current = ctx.CurrentDf();
            std::optional<Node> hit;
            if (fid == kMfFid) {
                hit = TheMf(ctx);
            } else {
                hit = FindChild(ctx, current.id, fid, false);
                if (!hit && current.parent) hit = FindChild(ctx, *current.parent, fid, false);
            }
            if (!hit) Refuse(sw::kNotFound);
            MakeCurrent(ctx, *hit);
            return {};
        }
        case 0x02: {
            RequireDataLength(a, 2);
            auto hit = FindChild(ctx, ctx.CurrentDf().id, Fid(a.data), true);
            if (!hit) Refuse(sw::kNotFound);
            MakeCurrent(ctx, *hit);
            return {};
        }
        case 0x03:
            RequireNoData(a);
            SelectParent(ctx);
            return {};
        case 0x04:
            // The issuer security domain is selected with Lc 00; a length without data is torn.
            if (a.data.empty() && a.le && *a.le != 256) Refuse(sw::kWrongLength);
            SelectByName(ctx, a.data);
            return {};
        default:
            Refuse(sw::kWrongP1P2);
    }
}

void RequireSpace(Context& ctx, uint32_t cost) {
    const uint64_t capacity = ctx.store.MetaNumber("capacity", kDefaultCapacity);
    const uint64_t used = ctx.store.UsedSpace();
    // The sum is 64-bit, so a large cost cannot wrap around, and filling the card to exactly its
    // capacity is allowed.
    if (used + cost > capacity) Refuse(sw::kNoSpace);
}

void RequireNew(Context& ctx, int64_t parent, uint16_t fid, const Bytes& name) {
    // A nameless child clashes by its FID alone.
    if (FindChildByName(ctx, parent, name)) Refuse(sw::kExists);
    Statement s(ctx.store, "SELECT 1 FROM node WHERE parent = ?1 AND fid = ?2");
    s.Bind(1, parent).Bind(2, int64_t{fid});
    if (s.Step()) Refuse(sw::kExists);
}

// Host authentication, and inside an application also the application's user PIN.
void RequireChangeRight(Context& ctx, const std::optional<Node>& application) {
    // The PIN is looked up under this application's node id, so a PIN verified in another
    // application does not count. Outside applications, host authentication alone is enough.
    ctx.RequireHost();
    if (application && !ctx.UserPinVerified(application->id)) Refuse(sw::kSecurity);
}

// The size byte matters only for the RSA kinds, and any value but 01 is charged as the smaller
// size. The larger private key, for example, is five parts of 128 bytes: 640.
uint32_t KeyFileCost(uint8_t kind, uint8_t size_byte) {
    const bool big = size_byte == 0x01;
    switch (kind) {
        case 0x10:
            return big ? 260 : 132;  // e and n
        case 0x11:
            return big ? 640 : 320;  // five CRT parts
        case 0x18:
            return 64;  // X, Y
        default:
            return 32;  // d
    }
}

// Each case checks its own length, place and rights and fills in n; the common tail sets the FID,
// checks for clashes and space, stores the node and makes it current. The MF case returns early
// because its parent is the top, not the current directory.
Bytes CreateFile(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00) Refuse(sw::kWrongP1P2);
    Session& s = ctx.session;
    // This refuses when the instance has no tree. EnterInstance sets top and instance together,
    // which is what the dereference of s.instance below relies on.
    const Node current = ctx.CurrentDf();
    const auto application = ctx.ApplicationOf(current);
    Node n;
    n.instance = *s.instance;
    n.parent = current.id;
    Bytes content;
    switch (a.p2) {
        case 0x00: {  // MF: erases the instance's tree first
            RequireDataLength(a, 9);
            if (Fid(a.data) != kMfFid) Refuse(sw::kWrongData);
            ctx.RequireHost();
            // Erasing comes before the space check so that the freed room counts for the new MF.
            // If that check refuses, the dispatcher's rollback restores the tree.
            ctx.store.DeleteChildren(s.top);
            // The entries name application nodes that no longer exist; one left behind would vouch
            // for any later node given the same id.
            s.verified_pins.clear();
            // The old DDF1 is gone. The anchor stays at the top until EnterInstance runs again and
            // finds a new DDF1.
            s.anchor = s.top;
            n.parent = s.top;
            n.kind = NodeKind::kMf;
            n.fid = kMfFid;
            n.cost = kDirectoryCost;
            RequireSpace(ctx, n.cost);
            n.id = ctx.store.AddNode(n, {}, {});
            MakeCurrent(ctx, n);
            return {};
        }
        case 0x01: {  // directory: made by formatting (byte 2 = 30) or an application
            if (a.data.size() < 7) Refuse(sw::kWrongLength);
            if (a.data[2] != 0x30 && a.data[2] != 0x00) Refuse(sw::kWrongData);
            n.kind = a.data[2] == 0x30 ? NodeKind::kFormatDf : NodeKind::kApplication;
            n.name = Name(a.data.subspan(7));
            if (application) Refuse(sw::kConditions);  // no directories of this kind in one
            if (n.kind == NodeKind::kApplication) {
                // Host authentication is not enough for an application; a directory made by
                // formatting accepts either kind.
                if (!s.device_auth) Refuse(sw::kSecurity);
            } else {
                ctx.RequireHost();
            }
            n.cost = kDirectoryCost;
            break;
        }
        case 0x02: {  // container directory, directly in an application
            if (a.data.size() < 6) Refuse(sw::kWrongLength);
            n.kind = NodeKind::kContainer;
            n.name = Name(a.data.subspan(6));
            // The current directory must itself be the application; being somewhere inside one is
            // not enough, so containers cannot nest.
            if (current.kind != NodeKind::kApplication) Refuse(sw::kConditions);
            RequireChangeRight(ctx, application);
            n.cost = kDirectoryCost;
            break;
        }
        case 0x03: {  // binary file
            if (a.data.size() < 14) Refuse(sw::kWrongLength);
            n.kind = NodeKind::kBinary;
            // Two big-endian bytes: 01 00 gives 256 bytes, charged as 16 + 256 = 272. The size is
            // fixed from here on, since UpdateBinary refuses to write past it.
            n.size = Fid(a.data.subspan(4, 2));
            n.name = Name(a.data.subspan(14));
            RequireChangeRight(ctx, application);
            n.cost = kFileOverhead + n.size;
            content.assign(n.size, 0x00);
            break;
        }
        case 0x10:
        case 0x18:
        case 0x11:
        case 0x19: {  // key files, inside an application
            const bool is_public = a.p2 == 0x10 || a.p2 == 0x18;
            RequireDataLength(a, is_public ? 13 : 10);
            if (!application) Refuse(sw::kConditions);
            RequireChangeRight(ctx, application);
            n.kind = NodeKind::kKeyFile;
            n.key_kind = a.p2;
            // The FID is left out, so attrs[0] is the size byte a.data[2], which FileInfo reads
            // back later.
            n.attrs.assign(a.data.begin() + 2, a.data.end());
            n.cost = kFileOverhead + KeyFileCost(a.p2, a.data[2]);
            break;
        }
        default:
            Refuse(sw::kWrongP1P2);
    }
    n.fid = Fid(a.data);
    // Select by FID resolves 3F 00 from the top of the instance, so another node with this FID
    // could not be reached that way.
    if (n.fid == kMfFid) Refuse(sw::kWrongData);
    RequireNew(ctx, current.id, n.fid, n.name);
    RequireSpace(ctx, n.cost);
    n.id = ctx.store.AddNode(n, content, {});
    MakeCurrent(ctx, n);
    return {};
}

// The child of the current DF that a command names by FID (P1 = byFid) or by name (P1 =
// byName); refuses anything else, and a child that is not there.
Node ChildNamedBy(Context& ctx, const Apdu& a, uint8_t byFid, uint8_t byName) {
    if (a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    const Node current = ctx.CurrentDf();
    std::optional<Node> target;
    if (a.p1 == byFid) {
        RequireDataLength(a, 2);
        target = FindChild(ctx, current.id, Fid(a.data), false);
    } else if (a.p1 == byName) {
        if (a.data.empty()) Refuse(sw::kWrongLength);
        const Bytes name = Name(a.data);
        // A name made only of padding ends as not found.
        if (!name.empty()) target = FindChildByName(ctx, current.id, name);
    } else {
        Refuse(sw::kWrongP1P2);
    }
    if (!target) Refuse(sw::kNotFound);
    return *target;
}

Bytes DeleteFile(Context& ctx, const Apdu& a) {
    const Node target = ChildNamedBy(ctx, a, 0x00, 0x01);
    const Node current = ctx.CurrentDf();
    // Removing an application takes device authentication but not its user PIN; for anything else
    // the rights follow the directory that holds it.
    if (target.kind == NodeKind::kApplication) {
        if (!ctx.session.device_auth) Refuse(sw::kSecurity);
    } else {
        RequireChangeRight(ctx, ctx.ApplicationOf(current));
    }
    ctx.store.DeleteNode(target.id);
    Session& s = ctx.session;
    // The target is a child of the current directory, so current_df survives, but other session
    // references may lie in the deleted subtree. With the MF current, for example, deleting DDF1
    // takes the anchor with it.
    if (s.current_ef && !ctx.store.Exists(*s.current_ef)) s.current_ef.reset();
    if (!ctx.store.Exists(s.anchor)) s.anchor = s.top;
    std::erase_if(s.verified_pins, [&](const auto& p) { return !ctx.store.Exists(p.first); });
    return {};
}

Bytes ListDirectory(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    Bytes out;
    Statement s(ctx.store, "SELECT kind, fid FROM node WHERE parent = ?1 ORDER BY id");
    s.Bind(1, ctx.CurrentDf().id);
    while (s.Step()) {
        const auto kind = static_cast<NodeKind>(s.Int(0));
        const auto fid = static_cast<uint16_t>(s.Int(1));
        if (!Listable(kind)) continue;
        out.insert(out.end(), {ListKind(kind), static_cast<uint8_t>(fid >> 8),
                               static_cast<uint8_t>(fid), 0x00});
    }
    if (out.empty()) Refuse(sw::kNotFound);
    out.insert(out.end(), 4, 0x00);
    return out;
}

Bytes FileInfo(Context& ctx, const Node& n) {
    // The name goes into a fixed area; only a damaged store holds a longer one.
    if (n.name.size() > kNameMax) throw StoreFailure{"a stored name is too long"};
    if (IsDirectory(n.kind)) {
        // The name area runs from 7 to 70, so a full 64-byte name ends just before its length in
        // byte 71. In the 84-byte record for binary files it starts at 20 and runs to the end.
        Bytes r(72, 0);
        std::copy(n.name.begin(), n.name.end(), r.begin() + 7);
        r[71] = static_cast<uint8_t>(n.name.size());
        return r;
    }
    if (n.kind == NodeKind::kBinary) {
        Bytes r(84, 0);
        r[0] = 3;
        r[1] = static_cast<uint8_t>(n.fid >> 8);
        r[2] = static_cast<uint8_t>(n.fid);
        r[5] = static_cast<uint8_t>(n.size >> 8);
        r[6] = static_cast<uint8_t>(n.size);
        r[7] = kRightsAnyone;
        // Mirrors the checks in ReadBinary and UpdateBinary: reading asks for no PIN, while
        // writing inside an application needs that application's user PIN.
        r[8] = ctx.ApplicationOf(n) ? kRightsUser : kRightsAnyone;
        r[19] = static_cast<uint8_t>(n.name.size());
        std::copy(n.name.begin(), n.name.end(), r.begin() + 20);
        return r;
    }
    Bytes r(80, 0);
    r[0] = static_cast<uint8_t>(n.fid >> 8);
    r[1] = static_cast<uint8_t>(n.fid);
    r[2] = n.key_kind;
    const bool rsa = n.key_kind == 0x10 || n.key_kind == 0x11;
    r[3] = rsa && !n.attrs.empty() && n.attrs[0] == 0x01 ? 0x01 : 0x00;
    return r;
}

Bytes GetFileInfo(Context& ctx, const Apdu& a) {
    return FileInfo(ctx, ChildNamedBy(ctx, a, 0x01, 0x03));
}

bool IsPrivateKeyFile(const Node& n) {
    return n.kind == NodeKind::kKeyFile && (n.key_kind == 0x11 || n.key_kind == 0x19);
}

Node CurrentBinary(Context& ctx, bool reading) {
    // Called for its effects: it refuses when there is no file system and replaces a current
    // directory that has vanished.
    ctx.CurrentDf();
    if (!ctx.session.current_ef) Refuse(sw::kNoCurrentEf);
    auto n = ctx.store.GetNode(*ctx.session.current_ef);
    if (!n) Refuse(sw::kNoCurrentEf);
    // A private key never leaves the card: no right reads it.
    if (reading && IsPrivateKeyFile(*n)) Refuse(sw::kSecurity);
    // Comes after the private key test, so reading a private key is refused for security, while
    // reading a public key file, or updating either, gets this status.
    if (n->kind != NodeKind::kBinary) Refuse(sw::kIncompatibleFile);
    return std::move(*n);
}

Bytes ReadBinary(Context& ctx, const Apdu& a) {
    RequireNoData(a);
    if (!a.le) Refuse(sw::kWrongLength);
    const Node f = CurrentBinary(ctx, true);
    const uint32_t offset = (uint32_t{a.p1} << 8) | a.p2;
    // A read past the end is refused, not shortened: with 256 bytes and offset 00 F0 (240), Le 16
    // is served and Le 17 is not. The 64-bit sum cannot wrap.
    if (uint64_t{offset} + *a.le > f.size) Refuse(sw::kWrongParams);
    return ctx.store.ReadContent(f.id, offset, *a.le);
}

Bytes UpdateBinary(Context& ctx, const Apdu& a) {
    if (a.data.empty()) Refuse(sw::kWrongLength);
    const Node f = CurrentBinary(ctx, false);
    const auto application = ctx.ApplicationOf(f);
    // Unlike RequireChangeRight, this asks only for the PIN and not for host authentication. A
    // file outside any application has no check here, which FileInfo reports as FF.
    if (application && !ctx.UserPinVerified(application->id)) Refuse(sw::kSecurity);
    const uint32_t offset = (uint32_t{a.p1} << 8) | a.p2;
    if (uint64_t{offset} + a.data.size() > f.size) Refuse(sw::kWrongParams);
    ctx.store.WriteContent(f.id, offset, a.data);
    return {};
}

// Select changes only the session and reads the store, which is what allows kReads; a store write
// added to it or to EnterInstance would break that. It is also the one command here served before
// admission. Rows that name no store use get kWrites.
constexpr CommandSpec kFileCommands[] = {
    {0x00, 0xA4, Scope::kCard, true, false, Select, StoreUse::kReads},
    {0x80, 0xE0, Scope::kApplet, false, false, CreateFile},
    {0x80, 0xE4, Scope::kApplet, false, false, DeleteFile},
    {0x80, 0xA5, Scope::kApplet, false, false, ListDirectory},
    {0x80, 0xA6, Scope::kApplet, false, false, GetFileInfo},
    {0x00, 0xB0, Scope::kApplet, false, false, ReadBinary},
    {0x00, 0xD6, Scope::kApplet, false, false, UpdateBinary},
};

}  // namespace

void EnterInstance(Context& ctx, const InstanceRow& instance) {
    Session& s = ctx.session;
    // Selecting the same instance again keeps its authentications and verified PINs; moving to
    // another one drops them and closes the secure channel.
    if (s.instance != instance.id) s.ClearSecurity();
    s.instance = instance.id;
    s.kind = static_cast<InstanceKind>(instance.kind);
    s.current_ef.reset();
    auto top = ctx.store.Top(instance.id);
    // Without a top node, top, anchor and current_df all become 0, the state in which CurrentDf
    // refuses.
    s.top = top ? top->id : 0;
    s.anchor = s.top;
    if (top) {
        // The anchor moves down only when both the MF and DDF1 exist and DDF1 is a directory;
        // otherwise it stays at the top.
        if (auto mf = FindChild(ctx, top->id, kMfFid, false)) {
            if (auto ddf1 = FindChild(ctx, mf->id, kDdf1Fid, false);
                ddf1 && IsDirectory(ddf1->kind))
                s.anchor = ddf1->id;
        }
    }
    s.current_df = s.anchor;
}

Node Context::CurrentDf() {
    if (session.top == 0) Refuse(sw::kConditions);
    auto n = store.GetNode(session.current_df);
    if (!n) {  // removed under us (a new MF): fall back to the top
        session.current_df = session.top;
        n = store.GetNode(session.top);
        if (!n) Refuse(sw::kConditions);
    }
    return std::move(*n);
}

std::optional<Node> Context::ApplicationOf(const Node& node) {
    std::optional<Node> n = node;
    for (size_t depth = 0; n; ++depth) {
        if (n->kind == NodeKind::kApplication) return n;
        if (!n->parent) break;
        // Answering "in no application" would skip the application's PIN rules.
        if (depth == kMaxDepth) throw StoreFailure{"the store's tree has a loop"};
        n = store.GetNode(*n->parent);
    }
    return std::nullopt;
}

std::optional<Node> Context::CurrentApplication() {
    return ApplicationOf(CurrentDf());
}

SecureBytes Context::TakeChallenge(size_t length) {
    SecureBytes c = std::move(session.challenge);
    // A moved-from object is not certain to be empty, so it is cleared explicitly, and before the
    // length check, so that a refusal uses up the challenge too.
    session.challenge.clear();
    if (c.size() != length) Refuse(sw::kConditions);
    return c;
}

std::span<const CommandSpec> FileCommands() {
    return kFileCommands;
}

}  // namespace orv::vcard
