#include "vcard/key_files.h"

#include <algorithm>

namespace orv::vcard {

Node SelectedKeyFile(Context& ctx, uint8_t kind) {
    ctx.CurrentDf();
    if (!ctx.session.current_ef) Refuse(sw::kNoCurrentEf);
    auto n = ctx.store.GetNode(*ctx.session.current_ef);
    if (!n) Refuse(sw::kNoCurrentEf);
    if (n->kind != NodeKind::kKeyFile || n->key_kind != kind) Refuse(sw::kIncompatibleFile);
    return std::move(*n);
}

Node KeyFileInCurrentDf(Context& ctx, uint8_t fid_low, uint8_t kind) {
    for (Node& c : ctx.store.Children(ctx.CurrentDf().id)) {
        // The whole identifier is compared with the one byte, so the high byte must be 00: 10
        // finds file 0010 but not 0110. A directory with that identifier is passed over, whereas a
        // file of the wrong kind ends the search.
        if (c.fid != fid_low || IsDirectory(c.kind)) continue;
        if (c.kind != NodeKind::kKeyFile || c.key_kind != kind) Refuse(sw::kIncompatibleFile);
        return std::move(c);
    }
    Refuse(sw::kNotFound);
}

void RequireKeyRight(Context& ctx, const Node& key_file) {
    const auto application = ctx.ApplicationOf(key_file);
    // A key file that belongs to no application is refused just like one whose PIN is not
    // verified.
    if (!application || !ctx.UserPinVerified(application->id)) Refuse(sw::kSecurity);
}

bool IsRsa2048File(const Node& key_file) {
    return !key_file.attrs.empty() && key_file.attrs[0] == 0x01;
}

KeyParts LoadKeyParts(Context& ctx, const Node& key_file) {
    Statement s(ctx.store, "SELECT content FROM node WHERE id = ?1");
    s.Bind(1, key_file.id);
    if (!s.Step()) throw StoreFailure{"a key file vanished"};
    const SecureBytes stored = s.SecretBlob(0);
    auto parts = KeyParts::Decode(stored);
    if (!parts) throw StoreFailure{"a stored key is damaged"};
    return std::move(*parts);
}

void StoreKeyParts(Context& ctx, const Node& key_file, const KeyParts& parts) {
    const SecureBytes stored = parts.Encode();
    // A key written over another leaves the old one to be cleared from the store's files; a
    // first key (the file made empty) has none.
    {
        Statement old(ctx.store, "SELECT length(content) FROM node WHERE id = ?1");
        old.Bind(1, key_file.id);
        if (old.Step() && old.Int(0) > 0) ctx.store.NoteSecretGone();
    }
    Statement u(ctx.store, "UPDATE node SET content = ?2 WHERE id = ?1");
    u.Bind(1, key_file.id).Bind(2, stored.view()).Run();
    ctx.session.engines.keys.Forget(key_file.id);
    if (ctx.session.engines.rsa_half && ctx.session.engines.rsa_half->slot == key_file.id)
        ctx.session.engines.rsa_half.reset();
}

namespace {

uint8_t PartnerKind(uint8_t kind) {
    switch (kind) {
        case key_kind::kRsaPublic:
            return key_kind::kRsaPrivate;
        case key_kind::kRsaPrivate:
            return key_kind::kRsaPublic;
        case key_kind::kSm2Public:
            return key_kind::kSm2Private;
        default:
            return key_kind::kSm2Public;
    }
}

bool IsPublicKind(uint8_t kind) {
    return kind == key_kind::kRsaPublic || kind == key_kind::kSm2Public;
}

// The other key file of the pair: the next FID for a public key file, the one before for a
// private one, in the same directory and of the matching kind.
std::optional<Node> PartnerFile(Context& ctx, const Node& key_file) {
    if (!key_file.parent) return std::nullopt;
    const bool is_public = IsPublicKind(key_file.key_kind);
    if (is_public ? key_file.fid == 0xFFFF : key_file.fid == 0) return std::nullopt;
    const auto fid = static_cast<uint16_t>(is_public ? key_file.fid + 1 : key_file.fid - 1);
    for (Node& c : ctx.store.Children(*key_file.parent)) {
        if (c.fid == fid && c.kind == NodeKind::kKeyFile &&
            c.key_kind == PartnerKind(key_file.key_kind))
            return std::move(c);
    }
    return std::nullopt;
}

}  // namespace

KeyParts PartnerKeyParts(Context& ctx, const Node& key_file) {
    const std::optional<Node> partner = PartnerFile(ctx, key_file);
    return partner ? LoadKeyParts(ctx, *partner) : KeyParts();
}

KeyParts PublicHalfInSession(Context& ctx, const Node& public_file) {
    const auto& pair = ctx.session.engines.pair;
    if (pair && pair->public_file == public_file.id) return pair->public_parts;
    return LoadKeyParts(ctx, public_file);
}

void HoldPublicHalf(Context& ctx, const Node& public_file, KeyParts parts) {
    const std::optional<Node> partner = PartnerFile(ctx, public_file);
    auto& pair = ctx.session.engines.pair;
    if (!partner) {
        StoreKeyParts(ctx, public_file, parts);
        return;
    }
    if (!pair || pair->private_file != partner->id) pair = PendingPair{0, partner->id, {}, {}};
    pair->public_file = public_file.id;
    pair->public_parts = std::move(parts);
}

void HoldPrivateHalf(Context& ctx, const Node& private_file, uint8_t number, ByteView value,
                     std::initializer_list<uint8_t> whole,
                     bool (*match)(const KeyParts& pub, const KeyParts& priv)) {
    auto& pair = ctx.session.engines.pair;
    if (!pair || pair->private_file != private_file.id)
        pair = PendingPair{0, private_file.id, {}, {}};
    pair->private_parts.Set(number, value);
    for (uint8_t n : whole) {
        if (pair->private_parts.Get(n) == nullptr) return;  // more to come
    }
    const PendingPair held = std::move(*pair);
    pair.reset();
    const std::optional<Node> partner = PartnerFile(ctx, private_file);
    const bool public_written = partner && held.public_file == partner->id;
    KeyParts pub;
    if (public_written) {
        pub = held.public_parts;
    } else if (partner) {
        pub = LoadKeyParts(ctx, *partner);
    }
    if (!pub.Empty() && !match(pub, held.private_parts)) Refuse(sw::kWrongData);
    if (public_written) StoreKeyParts(ctx, *partner, pub);
    StoreKeyParts(ctx, private_file, held.private_parts);
}

void DropHeldPair(Context& ctx, const Node& a, const Node& b) {
    auto& pair = ctx.session.engines.pair;
    if (!pair) return;
    for (int64_t id : {a.id, b.id}) {
        if (pair->public_file == id || pair->private_file == id) {
            pair.reset();
            return;
        }
    }
}

Pkey CachedKey(Context& ctx, int64_t slot, KeyCache::Use use, const KeyParts& parts,
               std::initializer_list<uint8_t> numbers) {
    for (uint8_t n : numbers) {
        if (parts.Get(n) == nullptr) Refuse(sw::kRefNotFound);
    }
    // A public RSA key also depends on the high half of a 2048-bit modulus, when there is one.
    SecureBytes source = use == KeyCache::Use::kRsaPublic
                             ? parts.Encode({part::kRsaE, part::kRsaN, part::kRsaNHigh})
                             : parts.Encode(numbers);
    KeyCache& cache = ctx.session.engines.keys;
    if (Pkey hit = cache.Find(slot, use, source)) return hit;
    auto v = [&](uint8_t n) { return parts.Get(n)->view(); };
    Pkey key;
    switch (use) {
        case KeyCache::Use::kRsaPublic: {
            SecureBytes n(v(part::kRsaN));
            if (const SecureBytes* high = parts.Get(part::kRsaNHigh)) {
                n = *high;
                n.append(v(part::kRsaN));
            }
            key = MakeRsaPublic(n, v(part::kRsaE));
            break;
        }
        case KeyCache::Use::kRsaPrivate:
            key = MakeRsaPrivate(v(part::kRsaP), v(part::kRsaQ), v(part::kRsaDp), v(part::kRsaDq),
                                 v(part::kRsaQinv));
            break;
        case KeyCache::Use::kSm2Public:
            key = MakeSm2Public(v(part::kSm2Public));
            break;
        case KeyCache::Use::kSm2Private: {
            const SecureBytes* xy = parts.Get(part::kSm2Public);
            key = MakeSm2Private(v(part::kSm2Private), xy != nullptr ? xy->view() : ByteView());
            break;
        }
    }
    if (!key) Refuse(sw::kConditions);
    cache.Put(slot, use, std::move(source), key);
    return key;
}

SecureBytes Reversed(ByteView bytes) {
    SecureBytes out(bytes);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace orv::vcard
