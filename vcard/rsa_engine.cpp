// The RSA engine: key generation into a container's key files or the session's temporary key,
// component writes and reads, and the raw private (CRT) and public operations.
//
// RSA numbers travel least-significant byte first; the card keeps them most-significant byte
// first. A 2048-bit block takes two commands of 128 bytes: P2 00 carries its low-order half,
// P2 01 its high-order half, and the 256-byte result answers the second. A public key file holds
// e and n, a private key file the five CRT parts only; the temporary key holds both parts, which
// are written separately (P1 00 the public part, 80 the private part).
//
// What the card decides where the command forms leave it open:
//   - Lengths: e 4 bytes; n 128 bytes (a 2048-bit n as halves 02 and 08); CRT parts half the key
//     size (a key file's size is fixed by its creation data, the temporary key's by the parts
//     written); other lengths 67 00. Writing component 02 starts a new modulus (it drops 08).
//   - A component or key that is not there answers 6A 88; parts that form no key 69 85; a block
//     not below the modulus 6A 80; a key file made for the other size 69 85; the second half of
//     a block without its first half (for the same command and key) 69 85.
//   - A container's pair is written public part first, then the five private parts: the
//     session holds what was written until the fifth private part arrives and then stores both
//     halves, refusing (6A 80, old pair kept) private parts that are not the public key's.
//   - Reading the private part of a key file answers 69 82 (never allowed); the temporary key's
//     private part is readable, which is how externally generated keys leave the card.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <array>

#include "base/openssl.h"
#include "vcard/key_files.h"
#include "vcard/key_types.h"

namespace orv::vcard {
namespace {

constexpr size_t kHalf = 128;  // bytes of one command's block, and of a modulus half

constexpr uint8_t kTempKey = 0x00;
constexpr uint8_t kTempPrivate = 0x80;
constexpr uint8_t kFilePublic = 0x20;
constexpr uint8_t kFilePrivate = 0xA0;
constexpr uint8_t kFileUse = 0x40;  // 80 F8: the selected private key file

bool IsPrivatePart(uint8_t number) {
    return number >= part::kRsaP && number <= part::kRsaDq;
}

// A new key pair; e = 65537 (OpenSSL's default for RSA generation). Not EVP_PKEY_Q_keygen: it
// takes the short name only.
KeyParts Generate(unsigned bits) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type::kRsa, nullptr));
    size_t size = bits;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &size),
                                 OSSL_PARAM_construct_end()};
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &made) != 1)
        Refuse(sw::kNoDiagnosis);
    openssl::Pkey key(made);
    const size_t k = bits / 8;
    KeyParts parts;
    struct Want {
        const char* name;
        uint8_t number;
        size_t length;
    };
    const Want wants[] = {{OSSL_PKEY_PARAM_RSA_E, part::kRsaE, 4},
                          {OSSL_PKEY_PARAM_RSA_N, part::kRsaN, k},
                          {OSSL_PKEY_PARAM_RSA_FACTOR1, part::kRsaP, k / 2},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, part::kRsaQ, k / 2},
                          {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, part::kRsaQinv, k / 2},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT1, part::kRsaDp, k / 2},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, part::kRsaDq, k / 2}};
    for (const Want& w : wants) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), w.name, &raw) != 1) Refuse(sw::kNoDiagnosis);
        openssl::SecretBignum bn(raw);
        SecureBytes value(w.length);
        if (BN_bn2binpad(bn.get(), value.data(), static_cast<int>(value.size())) < 0)
            Refuse(sw::kNoDiagnosis);
        if (w.number == part::kRsaN && k > kHalf) {
            parts.Set(part::kRsaNHigh, value.view().first(k - kHalf));
            parts.Set(part::kRsaN, value.view().last(kHalf));
        } else {
            parts.Set(w.number, value);
        }
    }
    return parts;
}

void SplitInto(const KeyParts& all, KeyParts& pub, KeyParts& priv) {
    for (uint8_t n = part::kRsaE; n <= part::kRsaNHigh; ++n) {
        if (const SecureBytes* v = all.Get(n)) (IsPrivatePart(n) ? priv : pub).Set(n, *v);
    }
}

void ForgetTemp(Context& ctx) {
    ctx.session.engines.keys.Forget(KeyCache::kTempRsa);
    if (ctx.session.engines.rsa_half && ctx.session.engines.rsa_half->slot == KeyCache::kTempRsa)
        ctx.session.engines.rsa_half.reset();
}

// 80 D0: P1 80 (1024) or C0 (2048) with P2 80 into the temporary key; otherwise P1 the public
// key file (plus 40 for 2048 bits) and P2 the private key file of the current directory.
Bytes GenerateKeyPair(Context& ctx, const Apdu& a) {
    RequireNoData(a);
    const unsigned bits = (a.p1 & 0x40) != 0 ? 2048 : 1024;
    if ((a.p1 & 0x80) != 0) {
        if ((a.p1 != 0x80 && a.p1 != 0xC0) || a.p2 != 0x80) Refuse(sw::kWrongP1P2);
        KeyParts parts = Generate(bits);
        ForgetTemp(ctx);
        ctx.session.engines.temp_rsa = std::move(parts);
        return {};
    }
    const Node pub = KeyFileInCurrentDf(ctx, a.p1 & 0x3F, key_kind::kRsaPublic);
    const Node priv = KeyFileInCurrentDf(ctx, a.p2, key_kind::kRsaPrivate);
    RequireKeyRight(ctx, pub);
    RequireKeyRight(ctx, priv);
    if (IsRsa2048File(pub) != (bits == 2048) || IsRsa2048File(priv) != (bits == 2048))
        Refuse(sw::kConditions);
    KeyParts pub_parts, priv_parts;
    SplitInto(Generate(bits), pub_parts, priv_parts);
    DropHeldPair(ctx, pub, priv);
    StoreKeyParts(ctx, pub, pub_parts);
    StoreKeyParts(ctx, priv, priv_parts);
    return {};
}

// Where a component command works: the temporary key, or the selected key file.
struct Target {
    int64_t slot = KeyCache::kTempRsa;
    std::optional<Node> file;
    KeyParts parts;
};

Target TempTarget(Context& ctx) {
    return {KeyCache::kTempRsa, std::nullopt, ctx.session.engines.temp_rsa};
}

// A public key file shows what this session wrote into it while its pair is held.
Target FileTarget(Context& ctx, uint8_t kind) {
    Node file = SelectedKeyFile(ctx, kind);
    KeyParts parts =
        kind == key_kind::kRsaPublic ? PublicHalfInSession(ctx, file) : LoadKeyParts(ctx, file);
    return {file.id, std::move(file), std::move(parts)};
}

// The length a component has in this key; 0 when it has no fixed one here.
size_t ComponentLength(const Target& t, uint8_t number, size_t written) {
    if (number == part::kRsaE) return 4;
    if (number == part::kRsaN || number == part::kRsaNHigh) return kHalf;
    if (t.file) return IsRsa2048File(*t.file) ? kHalf : kHalf / 2;
    return written == kHalf || written == kHalf / 2 ? written : 0;
}

// 80 D2: P1 00 / 20 the public part (01 e, 02 n or its low half, 08 its high half) of the
// temporary key / selected public key file; P1 80 / A0 the private part (03 to 07). A
// container's pair is stored once its five private parts have arrived (HoldPrivateHalf).
Bytes WriteComponent(Context& ctx, const Apdu& a) {
    const uint8_t number = a.p2;
    const bool private_part = a.p1 == kTempPrivate || a.p1 == kFilePrivate;
    if (a.p1 != kTempKey && a.p1 != kTempPrivate && a.p1 != kFilePublic && a.p1 != kFilePrivate)
        Refuse(sw::kWrongP1P2);
    if (private_part ? !IsPrivatePart(number)
                     : number != part::kRsaE && number != part::kRsaN && number != part::kRsaNHigh)
        Refuse(sw::kWrongP1P2);
    const bool in_file = (a.p1 & kFilePublic) != 0;
    if (in_file && private_part) {
        const Node file = SelectedKeyFile(ctx, key_kind::kRsaPrivate);
        RequireKeyRight(ctx, file);
        if (a.data.size() != (IsRsa2048File(file) ? kHalf : kHalf / 2)) Refuse(sw::kWrongLength);
        HoldPrivateHalf(ctx, file, number, Reversed(a.data),
                        {part::kRsaP, part::kRsaQ, part::kRsaQinv, part::kRsaDp, part::kRsaDq},
                        RsaHalvesMatch);
        return {};
    }
    Target t = in_file ? FileTarget(ctx, key_kind::kRsaPublic) : TempTarget(ctx);
    if (t.file) {
        RequireKeyRight(ctx, *t.file);
        if (number == part::kRsaNHigh && !IsRsa2048File(*t.file)) Refuse(sw::kWrongP1P2);
    }
    if (a.data.size() != ComponentLength(t, number, a.data.size())) Refuse(sw::kWrongLength);
    if (number == part::kRsaNHigh && t.parts.Get(part::kRsaN) == nullptr) Refuse(sw::kConditions);
    t.parts.Set(number, Reversed(a.data));
    if (number == part::kRsaN) t.parts.Erase(part::kRsaNHigh);
    if (t.file) {
        HoldPublicHalf(ctx, *t.file, std::move(t.parts));
    } else {
        ForgetTemp(ctx);
        ctx.session.engines.temp_rsa = std::move(t.parts);
    }
    return {};
}

// 80 D8: P1 00 the temporary key, 20 the selected public key file; P2 the component (01 to 07).
Bytes ReadComponent(Context& ctx, const Apdu& a) {
    RequireNoData(a);
    const uint8_t number = a.p2;
    if ((a.p1 != kTempKey && a.p1 != kFilePublic) || number < part::kRsaE || number > part::kRsaDq)
        Refuse(sw::kWrongP1P2);
    Target t;
    if (a.p1 == kFilePublic) {
        // A private key file, or the private part of any, is never read.
        ctx.CurrentDf();
        if (!ctx.session.current_ef) Refuse(sw::kNoCurrentEf);
        auto n = ctx.store.GetNode(*ctx.session.current_ef);
        if (n && n->kind == NodeKind::kKeyFile && n->key_kind == key_kind::kRsaPrivate)
            Refuse(sw::kSecurity);
        if (IsPrivatePart(number)) Refuse(sw::kSecurity);
        t = FileTarget(ctx, key_kind::kRsaPublic);
    } else {
        t = TempTarget(ctx);
    }
    const SecureBytes* value = t.parts.Get(number);
    if (value == nullptr) Refuse(sw::kRefNotFound);
    SecureBytes whole(*value);
    if (number == part::kRsaN) {
        if (const SecureBytes* high = t.parts.Get(part::kRsaNHigh)) {
            whole = *high;
            whole.append(*value);
        } else if (t.file && IsRsa2048File(*t.file)) {
            Refuse(sw::kRefNotFound);  // only half a modulus was written
        }
    }
    const SecureBytes wire = Reversed(whole);
    return Bytes(wire.begin(), wire.end());
}

// One raw RSA operation on a block of the key's size, most-significant byte first.
SecureBytes Transform(const Pkey& key, bool private_op, ByteView block) {
    openssl::PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!c) Refuse(sw::kNoDiagnosis);
    const int init = private_op ? EVP_PKEY_decrypt_init(c.get()) : EVP_PKEY_encrypt_init(c.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) != 1)
        Refuse(sw::kNoDiagnosis);
    SecureBytes out(block.size());
    size_t n = out.size();
    const int ok = private_op
                       ? EVP_PKEY_decrypt(c.get(), out.data(), &n, block.data(), block.size())
                       : EVP_PKEY_encrypt(c.get(), out.data(), &n, block.data(), block.size());
    // A block that is not below the modulus (or a modulus of another size) is the host's.
    if (ok != 1 || n != block.size()) Refuse(sw::kWrongData);
    return out;
}

// The block commands 80 F8 and 80 F6: one command for a 1024-bit key, two for a 2048-bit one.
Bytes RunBlock(Context& ctx, const Apdu& a, int64_t slot, size_t k, const Pkey& key,
               bool private_op) {
    EngineState& e = ctx.session.engines;
    SecureBytes block;
    if (k == kHalf) {
        if (a.p2 != 0x00) Refuse(sw::kWrongP1P2);
        block = Reversed(a.data);
    } else if (a.p2 == 0x00) {
        e.rsa_half = PendingRsaHalf{a.ins, slot, Reversed(a.data)};
        return {};
    } else {
        if (!e.rsa_half || e.rsa_half->ins != a.ins || e.rsa_half->slot != slot)
            Refuse(sw::kConditions);
        block = Reversed(a.data);
        block.append(e.rsa_half->low);
        e.rsa_half.reset();
    }
    const SecureBytes wire = Reversed(Transform(key, private_op, block));
    return Bytes(wire.begin(), wire.end());
}

void CheckBlockCommand(const Apdu& a) {
    if (a.p2 != 0x00 && a.p2 != 0x01) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, kHalf);
}

// 80 F8: P1 40 the selected private key file, 00 the temporary private key.
Bytes PrivateOperation(Context& ctx, const Apdu& a) {
    if (a.p1 != kFileUse && a.p1 != kTempKey) Refuse(sw::kWrongP1P2);
    CheckBlockCommand(a);
    Target t = a.p1 == kFileUse ? FileTarget(ctx, key_kind::kRsaPrivate) : TempTarget(ctx);
    if (t.file) RequireKeyRight(ctx, *t.file);
    const SecureBytes* p = t.parts.Get(part::kRsaP);
    if (p == nullptr) Refuse(sw::kRefNotFound);
    const size_t k = t.file ? (IsRsa2048File(*t.file) ? 2 * kHalf : kHalf) : 2 * p->size();
    for (uint8_t n = part::kRsaP; n <= part::kRsaDq; ++n) {
        const SecureBytes* v = t.parts.Get(n);
        if (v != nullptr && v->size() != k / 2) Refuse(sw::kConditions);
    }
    const Pkey key =
        CachedKey(ctx, t.slot, KeyCache::Use::kRsaPrivate, t.parts,
                  {part::kRsaP, part::kRsaQ, part::kRsaQinv, part::kRsaDp, part::kRsaDq});
    return RunBlock(ctx, a, t.slot, k, key, true);
}

// 80 F6: P1 00, the temporary public key.
Bytes PublicOperation(Context& ctx, const Apdu& a) {
    if (a.p1 != kTempKey) Refuse(sw::kWrongP1P2);
    CheckBlockCommand(a);
    const KeyParts& parts = ctx.session.engines.temp_rsa;
    const size_t k = parts.Get(part::kRsaNHigh) != nullptr ? 2 * kHalf : kHalf;
    const Pkey key = CachedKey(ctx, KeyCache::kTempRsa, KeyCache::Use::kRsaPublic, parts,
                               {part::kRsaE, part::kRsaN});
    return RunBlock(ctx, a, KeyCache::kTempRsa, k, key, false);
}

constexpr CommandSpec kRsaCommands[] = {
    {0x80, 0xD0, Scope::kApplet, false, false, GenerateKeyPair},
    {0x80, 0xD2, Scope::kApplet, false, false, WriteComponent},
    {0x80, 0xD8, Scope::kApplet, false, false, ReadComponent, StoreUse::kReads},
    {0x80, 0xF8, Scope::kApplet, false, false, PrivateOperation, StoreUse::kReads},
    {0x80, 0xF6, Scope::kApplet, false, false, PublicOperation, StoreUse::kReads},
};

}  // namespace

std::span<const CommandSpec> RsaCommands() {
    return kRsaCommands;
}

}  // namespace orv::vcard
