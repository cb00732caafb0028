/*
 * Takes a command from the key file it addresses to an OpenSSL key ready for use. One of two
 * lookups yields the node, its content is decoded into numbered components, and those are turned
 * into a key through a cache held in the session. The lookups do not test the user PIN, so a
 * caller has to ask for that right separately. What the host can cause is refused with a status
 * word, while a missing row or undecodable content is thrown as a store failure.
 */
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
    Statement u(ctx.store, "UPDATE node SET content = ?2 WHERE id = ?1");
    u.Bind(1, key_file.id).Bind(2, stored.view()).Run();
    // Keys parsed from the old components must go with them. A pending RSA half is dropped only if
    // it belongs to this file; one for another key file stays.
    ctx.session.engines.keys.Forget(key_file.id);
    if (ctx.session.engines.rsa_half && ctx.session.engines.rsa_half->slot == key_file.id)
        ctx.session.engines.rsa_half.reset();
}

Pkey CachedKey(Context& ctx, int64_t slot, KeyCache::Use use, const KeyParts& parts,
               std::initializer_list<uint8_t> numbers) {
    // The lambda `v` below dereferences without a test, so `numbers` must list each component that
    // the chosen case reads. The high modulus half is the exception: it is optional and looked up
    // on its own.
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
                // Big-endian order puts the high half in front: two halves of 128 bytes make a
                // modulus of 256.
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
        case KeyCache::Use::kSm2Private:
            key = MakeSm2Private(v(part::kSm2Private));
            break;
    }
    // A failed build is refused before it reaches the cache, so the next call tries again.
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
