#include "vcard/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/openssl.h"
#include "vcard/credentials.h"
#include "vcard/key_types.h"

namespace orv::vcard {
namespace {

openssl::SecretBignum Number(ByteView bytes) {
    openssl::SecretBignum bn(BN_secure_new());
    if (!bn || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr)
        return nullptr;
    return bn;
}

openssl::SecretBignum NewNumber() {
    return openssl::SecretBignum(BN_secure_new());
}

// A key from parameters; the selection says which parts they carry.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld));
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    return Pkey(key, EVP_PKEY_free);
}

// e from e = dP^-1 mod (p - 1) and e = dQ^-1 mod (q - 1), joined by the Chinese remainder
// theorem over moduli that share factors (both are even); then d = e^-1 mod lcm(p - 1, q - 1).
bool RecoverExponents(const BIGNUM* p, const BIGNUM* q, const BIGNUM* dp, const BIGNUM* dq,
                      BIGNUM* e, BIGNUM* d) {
    openssl::BnCtx ctx(BN_CTX_secure_new());
    openssl::SecretBignum p1 = NewNumber(), q1 = NewNumber(), ep = NewNumber(), eq = NewNumber(),
                          g = NewNumber(), m = NewNumber(), p1g = NewNumber(), diff = NewNumber(),
                          rem = NewNumber(), t = NewNumber(), inv = NewNumber(), lcm = NewNumber();
    if (!ctx || !p1 || !q1 || !ep || !eq || !g || !m || !p1g || !diff || !rem || !t || !inv || !lcm)
        return false;
    if (BN_copy(p1.get(), p) == nullptr || BN_copy(q1.get(), q) == nullptr ||
        BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1 || BN_is_zero(p1.get()) ||
        BN_is_zero(q1.get()) || BN_is_negative(p1.get()) || BN_is_negative(q1.get()))
        return false;
    if (BN_mod_inverse(ep.get(), dp, p1.get(), ctx.get()) == nullptr ||
        BN_mod_inverse(eq.get(), dq, q1.get(), ctx.get()) == nullptr)
        return false;
    // e = ep + (p - 1) t with t = ((eq - ep) / g) ((p - 1) / g)^-1 mod ((q - 1) / g).
    if (BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_div(m.get(), nullptr, q1.get(), g.get(), ctx.get()) != 1 ||
        BN_div(p1g.get(), nullptr, p1.get(), g.get(), ctx.get()) != 1 ||
        BN_sub(diff.get(), eq.get(), ep.get()) != 1 ||
        BN_div(diff.get(), rem.get(), diff.get(), g.get(), ctx.get()) != 1 ||
        !BN_is_zero(rem.get()))
        return false;
    if (BN_is_one(m.get())) {
        BN_zero(t.get());
    } else if (BN_mod_inverse(inv.get(), p1g.get(), m.get(), ctx.get()) == nullptr ||
               BN_mod_mul(t.get(), diff.get(), inv.get(), m.get(), ctx.get()) != 1) {
        return false;
    }
    if (BN_mul(lcm.get(), p1.get(), m.get(), ctx.get()) != 1 ||
        BN_mul(e, p1.get(), t.get(), ctx.get()) != 1 || BN_add(e, e, ep.get()) != 1 ||
        BN_nnmod(e, e, lcm.get(), ctx.get()) != 1 || BN_is_zero(e))
        return false;
    return BN_mod_inverse(d, e, lcm.get(), ctx.get()) != nullptr;
}

// The leading 04 marks a point with both coordinates written out, so 64 bytes of x and y become
// 65.
Bytes Uncompressed(ByteView xy) {
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return point;
}

Pkey Sm2Key(ByteView point, const BIGNUM* d) {
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
        return nullptr;
    Pkey key = FromParams("SM2", bld.get(), d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    // A point off the curve must never reach OpenSSL's arithmetic. With cofactor 1 the quick
    // check (range, curve equation) is the whole check; the full one adds a scalar
    // multiplication that finds nothing more.
    openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    return key;
}

}  // namespace

// The pointer leads into this object, so it must not outlive it or the erasure of that component.
const SecureBytes* KeyParts::Get(uint8_t number) const {
    auto it = parts_.find(number);
    return it == parts_.end() ? nullptr : &it->second;
}

void KeyParts::Set(uint8_t number, ByteView value) {
    parts_[number] = SecureBytes(value);
}

void KeyParts::Erase(uint8_t number) {
    parts_.erase(number);
}

SecureBytes KeyParts::Encode() const {
    SecureBytes out;
    for (const auto& [number, value] : parts_) {
        // Each component is its number, a two-byte length with the high byte first, then the
        // value; 128 bytes have length 00 80. Values must therefore stay below 65536 bytes, and an
        // empty one would produce a length that Decode refuses.
        const std::array<uint8_t, 3> head = {number, static_cast<uint8_t>(value.size() >> 8),
                                             static_cast<uint8_t>(value.size())};
        out.append(head);
        out.append(value);
    }
    return out;
}

SecureBytes KeyParts::Encode(std::initializer_list<uint8_t> numbers) const {
    KeyParts some;
    for (uint8_t n : numbers) {
        // Absent components are left out without an error; a caller that needs them all must check
        // beforehand.
        if (const SecureBytes* v = Get(n)) some.Set(n, *v);
    }
    return some.Encode();
}

std::optional<KeyParts> KeyParts::Decode(ByteView stored) {
    KeyParts parts;
    size_t at = 0;
    while (at < stored.size()) {
        // Subtracting from the total, which `at` never exceeds here, keeps the bounds tests free
        // of overflow. Empty input decodes to no components at all.
        if (stored.size() - at < 3) return std::nullopt;
        const uint8_t number = stored[at];
        const size_t length = (size_t{stored[at + 1]} << 8) | stored[at + 2];
        at += 3;
        // A zero length, a value running past the end or a repeated number invalidates the whole
        // content, so no partial key is returned.
        if (length == 0 || stored.size() - at < length || parts.Get(number) != nullptr)
            return std::nullopt;
        parts.Set(number, stored.subspan(at, length));
        at += length;
    }
    return parts;
}

Pkey MakeRsaPublic(ByteView n, ByteView e) {
    openssl::SecretBignum bn_n = Number(n), bn_e = Number(e);
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || BN_is_zero(bn_e.get()) ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return nullptr;
    return FromParams(key_type::kRsa, bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Pkey MakeRsaPrivate(ByteView p, ByteView q, ByteView dp, ByteView dq, ByteView qinv) {
    openssl::SecretBignum bp = Number(p), bq = Number(q), bdp = Number(dp), bdq = Number(dq),
                          bqi = Number(qinv);
    openssl::SecretBignum n = NewNumber(), e = NewNumber(), d = NewNumber();
    openssl::BnCtx ctx(BN_CTX_secure_new());
    if (!bp || !bq || !bdp || !bdq || !bqi || !n || !e || !d || !ctx ||
        BN_mul(n.get(), bp.get(), bq.get(), ctx.get()) != 1 ||
        !RecoverExponents(bp.get(), bq.get(), bdp.get(), bdq.get(), e.get(), d.get()))
        return nullptr;
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, bdp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, bdq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bqi.get()) != 1)
        return nullptr;
    return FromParams(key_type::kRsa, bld.get(), EVP_PKEY_KEYPAIR);
}

Pkey MakeSm2Public(ByteView xy) {
    if (xy.size() != kSm2PublicKeySize) return nullptr;
    return Sm2Key(Uncompressed(xy), nullptr);
}

Pkey MakeSm2Private(ByteView d, ByteView xy) {
    std::optional<Bytes> point;
    if (xy.size() == kSm2PublicKeySize) {
        if (Sm2PrivateKeyInRange(d)) point = Bytes(xy.begin(), xy.end());
    } else {
        point = Sm2PublicKeyOf(d);  // also keeps d within [1, n - 2]
    }
    openssl::SecretBignum bn = Number(d);
    if (!point || !bn) return nullptr;
    return Sm2Key(Uncompressed(*point), bn.get());
}

bool RsaHalvesMatch(const KeyParts& pub, const KeyParts& priv) {
    const SecureBytes* low = pub.Get(part::kRsaN);
    const SecureBytes* e = pub.Get(part::kRsaE);
    if (low == nullptr || e == nullptr) return false;
    SecureBytes modulus;
    if (const SecureBytes* high = pub.Get(part::kRsaNHigh)) modulus = *high;
    modulus.append(*low);
    const uint8_t numbers[] = {part::kRsaP, part::kRsaQ, part::kRsaQinv, part::kRsaDp,
                               part::kRsaDq};
    openssl::SecretBignum v[5];
    for (size_t i = 0; i < 5; ++i) {
        const SecureBytes* value = priv.Get(numbers[i]);
        if (value == nullptr) return false;
        v[i] = Number(*value);
        if (!v[i]) return false;
    }
    const BIGNUM *p = v[0].get(), *q = v[1].get(), *qinv = v[2].get(), *dp = v[3].get(),
                 *dq = v[4].get();
    openssl::SecretBignum n = Number(modulus), bn_e = Number(*e), product = NewNumber(),
                          p1 = NewNumber(), q1 = NewNumber(), r = NewNumber();
    openssl::BnCtx ctx(BN_CTX_secure_new());
    if (!n || !bn_e || !product || !p1 || !q1 || !r || !ctx) return false;
    if (BN_mul(product.get(), p, q, ctx.get()) != 1 || BN_cmp(product.get(), n.get()) != 0)
        return false;
    if (BN_copy(p1.get(), p) == nullptr || BN_copy(q1.get(), q) == nullptr ||
        BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1 || BN_is_zero(p1.get()) ||
        BN_is_zero(q1.get()))
        return false;
    auto is_one = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
        return BN_mod_mul(r.get(), a, b, m, ctx.get()) == 1 && BN_is_one(r.get());
    };
    return is_one(bn_e.get(), dp, p1.get()) && is_one(bn_e.get(), dq, q1.get()) &&
           is_one(q, qinv, p);
}

bool Sm2HalvesMatch(const KeyParts& pub, const KeyParts& priv) {
    const SecureBytes* xy = pub.Get(part::kSm2Public);
    const SecureBytes* d = priv.Get(part::kSm2Private);
    if (xy == nullptr || d == nullptr) return false;
    const auto derived = Sm2PublicKeyOf(*d);
    return derived && derived->size() == xy->size() &&
           std::equal(derived->begin(), derived->end(), xy->begin());
}

std::optional<Bytes> Sm2Identity(ByteView id, ByteView public_xy) {
    if (id.size() > 8191 || public_xy.size() != kSm2PublicKeySize) return std::nullopt;
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    openssl::SecretBignum a = NewNumber(), b = NewNumber(), p = NewNumber();
    if (!group || !a || !b || !p ||
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1)
        return std::nullopt;
    std::array<uint8_t, 65> g{};
    if (EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()),
                           POINT_CONVERSION_UNCOMPRESSED, g.data(), g.size(), nullptr) != g.size())
        return std::nullopt;
    Bytes message = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    message.insert(message.end(), id.begin(), id.end());
    std::array<uint8_t, 64> ab{};
    if (BN_bn2binpad(a.get(), ab.data(), 32) != 32 ||
        BN_bn2binpad(b.get(), ab.data() + 32, 32) != 32)
        return std::nullopt;
    message.insert(message.end(), ab.begin(), ab.end());
    message.insert(message.end(), g.begin() + 1, g.end());
    message.insert(message.end(), public_xy.begin(), public_xy.end());
    Bytes z = Sm3(message);
    if (z.empty()) return std::nullopt;
    return z;
}

// Concatenates SM3(z | counter) for counters 1, 2, .. and cuts the last block to fit: 48 bytes
// take all 32 of the first and 16 of the second. A failed hash returns an empty result, so a
// caller must check the size.
SecureBytes Sm3Kdf(ByteView z, size_t length) {
    SecureBytes out;
    SecureBytes input(z);
    input.resize(z.size() + 4);
    for (uint32_t counter = 1; out.size() < length; ++counter) {
        // Only the last four bytes of the input change between rounds; the counter is big-endian,
        // so round 1 ends in 00 00 00 01.
        for (size_t i = 0; i < 4; ++i)
            input[z.size() + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
        Bytes block = Sm3(input);  // key material: wiped once copied
        if (block.empty()) return {};
        out.append(ByteView(block).first(std::min(block.size(), length - out.size())));
        Wipe(block);
    }
    return out;
}

Pkey KeyCache::Find(int64_t slot, Use use, ByteView source) const {
    for (const Entry& e : entries_) {
        // The component bytes are compared in full, so a key built from other values is not
        // returned even if its slot and use agree.
        if (e.slot == slot && e.use == use && e.source.size() == source.size() &&
            std::equal(source.begin(), source.end(), e.source.begin()))
            return e.key;
    }
    return nullptr;
}

void KeyCache::Put(int64_t slot, Use use, SecureBytes source, Pkey key) {
    // Removing the previous entry first leaves at most one per slot and use, and a replacement
    // does not push out another key. If the cache is still full, the front entry goes: the one put
    // in longest ago, as lookups do not reorder.
    std::erase_if(entries_, [&](const Entry& e) { return e.slot == slot && e.use == use; });
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({slot, use, std::move(source), std::move(key)});
}

void KeyCache::Forget(int64_t slot) {
    // Covers every use of the slot, because rewriting a key file can affect more than one.
    std::erase_if(entries_, [&](const Entry& e) { return e.slot == slot; });
}

Sm2Generator& Sm2Generator::operator=(const Sm2Generator& other) {
    if (this != &other) ctx_.reset();
    return *this;
}

std::optional<Sm2KeyPair> Sm2Generator::Generate() {
    if (!ctx_) {
        openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        char curve[] = "SM2";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
            OSSL_PARAM_construct_end()};
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_params(ctx.get(), params) != 1)
            return std::nullopt;
        ctx_ = std::move(ctx);
    }
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(ctx_.get(), &made) != 1) return std::nullopt;
    const openssl::Pkey key(made);  // clears d when freed
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
    const openssl::SecretBignum d(raw);
    std::array<uint8_t, 1 + kSm2PublicKeySize> point{};
    size_t point_size = 0;
    Sm2KeyPair pair;
    pair.private_key = SecureBytes(kSm2PrivateKeySize);
    if (BN_bn2binpad(d.get(), pair.private_key.data(), kSm2PrivateKeySize) !=
            static_cast<int>(kSm2PrivateKeySize) ||
        EVP_PKEY_get_octet_string_param(made, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &point_size) != 1 ||
        point_size != point.size() || point[0] != 0x04)
        return std::nullopt;
    pair.public_key = Bytes(point.begin() + 1, point.end());
    return pair;
}

Sm3State::Sm3State(const Sm3State& other) {
    *this = other;
}

Sm3State& Sm3State::operator=(const Sm3State& other) {
    if (this == &other) return *this;
    // The copy gets a context of its own, so both hashes can continue independently from the same
    // point. Copying an idle state leaves this one idle too.
    ctx_.reset();
    if (other.ctx_) {
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
    }
    return *this;
}

bool Sm3State::Start() {
    ctx_.reset(EVP_MD_CTX_new());
    openssl::Md md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    if (ctx_ && md && EVP_DigestInit_ex2(ctx_.get(), md.get(), nullptr) == 1) return true;
    ctx_.reset();
    return false;
}

bool Sm3State::Update(ByteView data) {
    // Empty data succeeds without a call into OpenSSL, but only while a hash is running.
    return ctx_ && (data.empty() || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1);
}

std::optional<Bytes> Sm3State::Finish() {
    if (!ctx_) return std::nullopt;
    Bytes out(32);
    unsigned int n = 0;
    const bool ok = EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) == 1 && n == out.size();
    // The context is spent whether or not the digest succeeded, and another hash needs Start. To
    // read an intermediate digest, finish a copy.
    ctx_.reset();
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace orv::vcard
