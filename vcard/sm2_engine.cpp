// The SM2 engine on the recommended curve: key generation into a container's key files or the
// session's temporary key, key writes and reads, signature and verification of a given digest e
// (no Z added), encryption and decryption as C1 | C2 | C3, and the key exchange of GM/T 0003.3
// with the container's key pair as the static key.
//
// Values travel most-significant byte first: a public key X | Y (64 bytes, no 04 byte), a
// private key d (32), a signature r | s (64), a ciphertext C1 = X | Y (64), C2 (as long as the
// plaintext), C3 = SM3(x2 | M | y2) (32). OpenSSL's SM2 ciphertext is DER (x, y, C3, C2); the
// card converts.
//
// What the card decides where the command forms leave it open:
//   - A signature is over exactly 32 bytes (67 00 otherwise); one that does not verify answers
//     63 00. Plaintexts are 1 to 159 bytes, ciphertexts 97 to 255 (67 00 otherwise); a
//     ciphertext whose C1 is off the curve or whose C3 does not match answers 6A 80.
//   - Written keys must be valid: X | Y a curve point, d in [1, n - 2] (6A 80 otherwise). A key
//     that is not there answers 6A 88. A container's pair is written X | Y first, then d: the
//     session holds X | Y until d arrives and then stores both, refusing (6A 80, old pair kept)
//     a d that is not X | Y's. Reading a private key file, or the private part through
//     a key file, answers 69 82.
//   - Key agreement: byte 0 of the data must be 01, the role 00 or 01 and the key length 1 to
//     255 (6A 80 otherwise); the data must be 199 bytes plus the identifiers (67 00). Both
//     temporary keys must be valid and the given X must be that of the given temporary private
//     key (6A 80). The key goes back through 61 xx; no confirmation values are made.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/openssl.h"
#include "vcard/credentials.h"
#include "vcard/key_files.h"

namespace orv::vcard {
namespace {

constexpr uint8_t kTempKey = 0x00;
constexpr uint8_t kTempPrivate = 0x80;
constexpr uint8_t kFilePublic = 0x20;
constexpr uint8_t kFilePrivate = 0xA0;
constexpr uint8_t kFileUse = 0x40;
constexpr size_t kHashSize = 32;
constexpr size_t kCipherOverhead = kSm2PublicKeySize + kHashSize;  // C1 and C3
constexpr size_t kMaxPlaintext = 159;

openssl::SecretBignum Number(ByteView bytes) {
    openssl::SecretBignum bn(BN_secure_new());
    if (!bn || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr)
        Refuse(sw::kNoDiagnosis);
    return bn;
}

// C1 | C2 | C3 from OpenSSL's DER form; nullopt when it is not that form.
std::optional<Bytes> RawFromDer(ByteView der) {
    const unsigned char* p = der.data();
    openssl::Asn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
    if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return std::nullopt;
    const ASN1_TYPE* f[4];
    for (int i = 0; i < 4; ++i)
        f[i] = sk_ASN1_TYPE_value(seq.get(), i);
    if (f[0]->type != V_ASN1_INTEGER || f[1]->type != V_ASN1_INTEGER ||
        f[2]->type != V_ASN1_OCTET_STRING || f[3]->type != V_ASN1_OCTET_STRING ||
        ASN1_STRING_length(f[2]->value.octet_string) != static_cast<int>(kHashSize))
        return std::nullopt;
    Bytes out(kSm2PublicKeySize);
    for (int i = 0; i < 2; ++i) {
        openssl::SecretBignum bn(ASN1_INTEGER_to_BN(f[i]->value.integer, nullptr));
        if (!bn || BN_bn2binpad(bn.get(), out.data() + 32 * i, 32) != 32) return std::nullopt;
    }
    auto append = [&out](const ASN1_OCTET_STRING* s) {
        const uint8_t* d = ASN1_STRING_get0_data(s);
        out.insert(out.end(), d, d + ASN1_STRING_length(s));
    };
    append(f[3]->value.octet_string);  // C2
    append(f[2]->value.octet_string);  // C3
    return out;
}

// Appends a value to the sequence, which owns it from here on, also when the push fails.
template <class Value>
bool Push(ASN1_SEQUENCE_ANY* seq, int type, Value value) {
    openssl::Asn1Type t(ASN1_TYPE_new());
    if (!t || value == nullptr) return false;
    ASN1_TYPE_set(t.get(), type, value.release());
    if (sk_ASN1_TYPE_push(seq, t.get()) <= 0) return false;
    (void)t.release();
    return true;
}

openssl::Asn1OctetString Octets(ByteView bytes) {
    openssl::Asn1OctetString s(ASN1_OCTET_STRING_new());
    if (s != nullptr &&
        ASN1_OCTET_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1)
        return nullptr;
    return s;
}

// OpenSSL's DER form of C1 | C2 | C3 (at least one byte of C2).
Bytes DerFromRaw(ByteView raw) {
    openssl::Asn1Sequence seq(sk_ASN1_TYPE_new_null());
    if (!seq) Refuse(sw::kNoDiagnosis);
    for (int i = 0; i < 2; ++i) {
        openssl::SecretBignum bn = Number(raw.subspan(32 * static_cast<size_t>(i), 32));
        openssl::Asn1Integer n(BN_to_ASN1_INTEGER(bn.get(), nullptr));
        if (!Push(seq.get(), V_ASN1_INTEGER, std::move(n))) Refuse(sw::kNoDiagnosis);
    }
    const ByteView c2 = raw.subspan(kSm2PublicKeySize, raw.size() - kCipherOverhead);
    for (ByteView part : {raw.last(kHashSize), c2})
        if (!Push(seq.get(), V_ASN1_OCTET_STRING, Octets(part))) Refuse(sw::kNoDiagnosis);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    if (n <= 0) Refuse(sw::kNoDiagnosis);
    const openssl::Buffer owned(der);
    return Bytes(der, der + n);
}

openssl::PkeyCtx OperationOn(const Pkey& key) {
    openssl::PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!c) Refuse(sw::kNoDiagnosis);
    return c;
}

// The key a command uses: the temporary key's part, or the selected key file's.
struct Use {
    int64_t slot;
    KeyParts parts;
};

Use PrivateKeyOf(Context& ctx, uint8_t p1) {
    if (p1 == kTempKey) return {KeyCache::kTempSm2, ctx.session.engines.temp_sm2};
    if (p1 != kFileUse) Refuse(sw::kWrongP1P2);
    const Node file = SelectedKeyFile(ctx, key_kind::kSm2Private);
    RequireKeyRight(ctx, file);
    Use use{file.id, LoadKeyParts(ctx, file)};
    // The pair's stored point spares working it out from d for OpenSSL's key.
    const KeyParts pair = PartnerKeyParts(ctx, file);
    if (const SecureBytes* xy = pair.Get(part::kSm2Public)) use.parts.Set(part::kSm2Public, *xy);
    return use;
}

Pkey TempPublicKey(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    return CachedKey(ctx, KeyCache::kTempSm2, KeyCache::Use::kSm2Public,
                     ctx.session.engines.temp_sm2, {part::kSm2Public});
}

// 80 32: P1 C0 with P2 80 into the temporary key; otherwise P1 40 plus the public key file and
// P2 the private key file of the current directory.
Bytes GenerateKeyPair(Context& ctx, const Apdu& a) {
    RequireNoData(a);
    const bool temp = a.p1 == 0xC0 && a.p2 == 0x80;
    if (!temp && (a.p1 & 0xC0) != 0x40) Refuse(sw::kWrongP1P2);
    std::optional<Node> pub, priv;
    if (!temp) {
        pub = KeyFileInCurrentDf(ctx, a.p1 & 0x3F, key_kind::kSm2Public);
        priv = KeyFileInCurrentDf(ctx, a.p2, key_kind::kSm2Private);
        RequireKeyRight(ctx, *pub);
        RequireKeyRight(ctx, *priv);
    }
    auto pair = ctx.session.engines.sm2_generator.Generate();
    if (!pair) Refuse(sw::kNoDiagnosis);
    KeyParts pub_parts, priv_parts;
    pub_parts.Set(part::kSm2Public, pair->public_key);
    priv_parts.Set(part::kSm2Private, pair->private_key);
    if (temp) {
        ctx.session.engines.keys.Forget(KeyCache::kTempSm2);
        KeyParts& t = ctx.session.engines.temp_sm2;
        t = std::move(pub_parts);
        t.Set(part::kSm2Private, pair->private_key);
        return {};
    }
    DropHeldPair(ctx, *pub, *priv);
    StoreKeyParts(ctx, *pub, pub_parts);
    StoreKeyParts(ctx, *priv, priv_parts);
    return {};
}

// 80 34: P1 00 the temporary key, 20 the selected public key file; P2 00 X | Y, 01 d.
Bytes ReadKey(Context& ctx, const Apdu& a) {
    RequireNoData(a);
    if ((a.p1 != kTempKey && a.p1 != kFilePublic) ||
        (a.p2 != part::kSm2Public && a.p2 != part::kSm2Private))
        Refuse(sw::kWrongP1P2);
    KeyParts parts;
    if (a.p1 == kFilePublic) {
        ctx.CurrentDf();
        if (!ctx.session.current_ef) Refuse(sw::kNoCurrentEf);
        auto n = ctx.store.GetNode(*ctx.session.current_ef);
        if ((n && n->kind == NodeKind::kKeyFile && n->key_kind == key_kind::kSm2Private) ||
            a.p2 == part::kSm2Private)
            Refuse(sw::kSecurity);
        parts = PublicHalfInSession(ctx, SelectedKeyFile(ctx, key_kind::kSm2Public));
    } else {
        parts = ctx.session.engines.temp_sm2;
    }
    const SecureBytes* v = parts.Get(a.p2);
    if (v == nullptr) Refuse(sw::kRefNotFound);
    return Bytes(v->begin(), v->end());
}

// 80 36: P1 00 / 20 with P2 00 writes X | Y into the temporary key / selected public key file;
// P1 80 / A0 with P2 01 writes d. A container's pair is stored once d arrives (HoldPrivateHalf).
Bytes WriteKey(Context& ctx, const Apdu& a) {
    const bool private_part = a.p1 == kTempPrivate || a.p1 == kFilePrivate;
    if ((a.p1 != kTempKey && a.p1 != kTempPrivate && a.p1 != kFilePublic && a.p1 != kFilePrivate) ||
        a.p2 != (private_part ? part::kSm2Private : part::kSm2Public))
        Refuse(sw::kWrongP1P2);
    RequireDataLength(a, private_part ? kSm2PrivateKeySize : kSm2PublicKeySize);
    // A private half is checked by its range only: the pair check that follows (or the key's
    // first use) multiplies it once, and a second multiplication here would double the cost.
    const bool valid = private_part ? Sm2PrivateKeyInRange(a.data) : Sm2PublicKeyValid(a.data);
    if ((a.p1 & kFilePublic) != 0) {
        const Node file =
            SelectedKeyFile(ctx, private_part ? key_kind::kSm2Private : key_kind::kSm2Public);
        RequireKeyRight(ctx, file);
        if (!valid) Refuse(sw::kWrongData);
        if (private_part) {
            HoldPrivateHalf(ctx, file, part::kSm2Private, a.data, {part::kSm2Private},
                            Sm2HalvesMatch);
        } else {
            KeyParts parts;
            parts.Set(part::kSm2Public, a.data);
            HoldPublicHalf(ctx, file, std::move(parts));
        }
        return {};
    }
    if (!valid) Refuse(sw::kWrongData);
    ctx.session.engines.keys.Forget(KeyCache::kTempSm2);
    ctx.session.engines.temp_sm2.Set(a.p2, a.data);
    return {};
}

// 80 38 00 00: the plaintext under the temporary public key.
Bytes Encrypt(Context& ctx, const Apdu& a) {
    if (a.data.empty() || a.data.size() > kMaxPlaintext) Refuse(sw::kWrongLength);
    const Pkey key = TempPublicKey(ctx, a);
    openssl::PkeyCtx c = OperationOn(key);
    size_t n = 0;
    if (EVP_PKEY_encrypt_init(c.get()) != 1 ||
        EVP_PKEY_encrypt(c.get(), nullptr, &n, a.data.data(), a.data.size()) != 1)
        Refuse(sw::kNoDiagnosis);
    Bytes der(n);
    if (EVP_PKEY_encrypt(c.get(), der.data(), &n, a.data.data(), a.data.size()) != 1)
        Refuse(sw::kNoDiagnosis);
    der.resize(n);
    auto raw = RawFromDer(der);
    if (!raw || raw->size() != a.data.size() + kCipherOverhead) Refuse(sw::kNoDiagnosis);
    return std::move(*raw);
}

// 80 3A: C1 | C2 | C3 with P1 40 the selected private key file, 00 the temporary private key.
Bytes Decrypt(Context& ctx, const Apdu& a) {
    if (a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    if (a.data.size() <= kCipherOverhead || a.data.size() > 255) Refuse(sw::kWrongLength);
    const Use use = PrivateKeyOf(ctx, a.p1);
    const Pkey key =
        CachedKey(ctx, use.slot, KeyCache::Use::kSm2Private, use.parts, {part::kSm2Private});
    const Bytes der = DerFromRaw(a.data);
    openssl::PkeyCtx c = OperationOn(key);
    SecureBytes plain(a.data.size());
    size_t n = plain.size();
    if (EVP_PKEY_decrypt_init(c.get()) != 1) Refuse(sw::kNoDiagnosis);
    if (EVP_PKEY_decrypt(c.get(), plain.data(), &n, der.data(), der.size()) != 1 ||
        n != a.data.size() - kCipherOverhead)
        Refuse(sw::kWrongData);
    return Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
}

// 80 3C: r | s of the 32 given bytes as e, with P1 40 the selected private key file, 00 the
// temporary private key.
Bytes Sign(Context& ctx, const Apdu& a) {
    if (a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, kHashSize);
    const Use use = PrivateKeyOf(ctx, a.p1);
    const Pkey key =
        CachedKey(ctx, use.slot, KeyCache::Use::kSm2Private, use.parts, {part::kSm2Private});
    openssl::PkeyCtx c = OperationOn(key);
    size_t n = 0;
    if (EVP_PKEY_sign_init(c.get()) != 1 ||
        EVP_PKEY_sign(c.get(), nullptr, &n, a.data.data(), a.data.size()) != 1)
        Refuse(sw::kNoDiagnosis);
    Bytes der(n);
    if (EVP_PKEY_sign(c.get(), der.data(), &n, a.data.data(), a.data.size()) != 1)
        Refuse(sw::kNoDiagnosis);
    const unsigned char* p = der.data();
    openssl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
    Bytes out(kSm2SignatureSize);
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        Refuse(sw::kNoDiagnosis);
    return out;
}

// 80 3E 00 00: e (32 bytes), r, s under the temporary public key; 90 00 when it verifies.
Bytes Verify(Context& ctx, const Apdu& a) {
    RequireDataLength(a, kHashSize + kSm2SignatureSize);
    const Pkey key = TempPublicKey(ctx, a);
    openssl::EcdsaSig sig(ECDSA_SIG_new());
    openssl::Bignum r(BN_bin2bn(a.data.data() + kHashSize, 32, nullptr));
    openssl::Bignum s(BN_bin2bn(a.data.data() + kHashSize + 32, 32, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        Refuse(sw::kNoDiagnosis);
    (void)r.release();  // the signature owns them now
    (void)s.release();
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) Refuse(sw::kNoDiagnosis);
    const openssl::Buffer owned(der);
    openssl::PkeyCtx c = OperationOn(key);
    if (EVP_PKEY_verify_init(c.get()) != 1) Refuse(sw::kNoDiagnosis);
    if (EVP_PKEY_verify(c.get(), der, static_cast<size_t>(der_len), a.data.data(), kHashSize) != 1)
        Refuse(sw::kVerifyFailed);
    return {};
}

openssl::SecretBignum NewNumber() {
    openssl::SecretBignum bn(BN_secure_new());
    if (!bn) Refuse(sw::kNoDiagnosis);
    return bn;
}

// x̄ = 2^w + (x mod 2^w) with w = 127 for the 256-bit order.
openssl::SecretBignum XBar(ByteView x) {
    openssl::SecretBignum v = Number(x);
    if (BN_num_bits(v.get()) > 127 && BN_mask_bits(v.get(), 127) != 1) Refuse(sw::kNoDiagnosis);
    if (BN_set_bit(v.get(), 127) != 1) Refuse(sw::kNoDiagnosis);
    return v;
}

openssl::SecretEcPoint PointOf(const EC_GROUP* group, ByteView xy, BN_CTX* bn) {
    openssl::SecretEcPoint p(EC_POINT_new(group));
    openssl::SecretBignum x = Number(xy.first(32)), y = Number(xy.subspan(32, 32));
    if (!p) Refuse(sw::kNoDiagnosis);
    if (EC_POINT_set_affine_coordinates(group, p.get(), x.get(), y.get(), bn) != 1 ||
        EC_POINT_is_on_curve(group, p.get(), bn) != 1)
        Refuse(sw::kWrongData);
    return p;
}

// The shared point U = [h t](P_peer + [x̄_peer] R_peer) with t = (d + x̄_own r) mod n and h = 1,
// as X | Y.
SecureBytes SharedPoint(ByteView own_d, ByteView own_r, ByteView own_rx, ByteView peer_r,
                        ByteView peer_p) {
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    openssl::BnCtx bn(BN_CTX_secure_new());
    if (!group || !bn) Refuse(sw::kNoDiagnosis);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    openssl::SecretBignum r = Number(own_r), d = Number(own_d);
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), order) >= 0) Refuse(sw::kWrongData);
    // The X given for the own temporary key must be that of r.
    openssl::SecretEcPoint own(EC_POINT_new(group.get()));
    openssl::SecretBignum x = NewNumber();
    if (!own || EC_POINT_mul(group.get(), own.get(), r.get(), nullptr, nullptr, bn.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), own.get(), x.get(), nullptr, bn.get()) != 1)
        Refuse(sw::kNoDiagnosis);
    std::array<uint8_t, 32> rx{};
    if (BN_bn2binpad(x.get(), rx.data(), 32) != 32) Refuse(sw::kNoDiagnosis);
    if (!std::equal(rx.begin(), rx.end(), own_rx.begin())) Refuse(sw::kWrongData);
    openssl::SecretBignum t = NewNumber();
    openssl::SecretBignum own_bar = XBar(own_rx);
    if (BN_mod_mul(t.get(), own_bar.get(), r.get(), order, bn.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), d.get(), order, bn.get()) != 1)
        Refuse(sw::kNoDiagnosis);
    openssl::SecretEcPoint pr = PointOf(group.get(), peer_r, bn.get());
    openssl::SecretEcPoint pp = PointOf(group.get(), peer_p, bn.get());
    openssl::SecretBignum peer_bar = XBar(peer_r.first(32));
    openssl::SecretEcPoint sum(EC_POINT_new(group.get()));
    openssl::SecretEcPoint u(EC_POINT_new(group.get()));
    if (!sum || !u ||
        EC_POINT_mul(group.get(), sum.get(), nullptr, pr.get(), peer_bar.get(), bn.get()) != 1 ||
        EC_POINT_add(group.get(), sum.get(), sum.get(), pp.get(), bn.get()) != 1 ||
        EC_POINT_mul(group.get(), u.get(), nullptr, sum.get(), t.get(), bn.get()) != 1)
        Refuse(sw::kNoDiagnosis);
    if (EC_POINT_is_at_infinity(group.get(), u.get()) == 1) Refuse(sw::kWrongData);
    SecureBytes point(65);
    if (EC_POINT_point2oct(group.get(), u.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), bn.get()) != point.size())
        Refuse(sw::kNoDiagnosis);
    return SecureBytes(point.view().subspan(1));
}

// 80 42: P1 the own static public key file, P2 its private key file (normally the container's
// signing pair 0C / 0D); the data as the library lays them out (extended length).
Bytes KeyAgreement(Context& ctx, const Apdu& a) {
    const ByteView d = a.data;
    if (d.size() < 7) Refuse(sw::kWrongLength);
    const size_t l1 = (size_t{d[1]} << 8) | d[2];
    const size_t l2 = (size_t{d[3]} << 8) | d[4];
    const uint8_t role = d[5];
    const size_t klen = d[6];
    if (d.size() != 199 + l1 + l2) Refuse(sw::kWrongLength);
    if (d[0] != 0x01 || role > 1 || klen == 0) Refuse(sw::kWrongData);
    const ByteView own_id = d.subspan(7, l1);
    const ByteView peer_id = d.subspan(7 + l1, l2);
    const ByteView peer_temp = d.subspan(7 + l1 + l2, 64);
    const ByteView peer_static = d.subspan(71 + l1 + l2, 64);
    const ByteView own_temp_x = d.subspan(135 + l1 + l2, 32);
    const ByteView own_temp_d = d.subspan(167 + l1 + l2, 32);

    const Node pub = KeyFileInCurrentDf(ctx, a.p1, key_kind::kSm2Public);
    const Node priv = KeyFileInCurrentDf(ctx, a.p2, key_kind::kSm2Private);
    RequireKeyRight(ctx, pub);
    RequireKeyRight(ctx, priv);
    const KeyParts own_pub = LoadKeyParts(ctx, pub);
    const KeyParts own_priv = LoadKeyParts(ctx, priv);
    const SecureBytes* own_p = own_pub.Get(part::kSm2Public);
    const SecureBytes* own_d = own_priv.Get(part::kSm2Private);
    if (own_p == nullptr || own_d == nullptr) Refuse(sw::kRefNotFound);

    const SecureBytes u = SharedPoint(*own_d, own_temp_d, own_temp_x, peer_temp, peer_static);
    auto z_own = Sm2Identity(own_id, *own_p);
    auto z_peer = Sm2Identity(peer_id, peer_static);
    if (!z_own || !z_peer) Refuse(sw::kWrongData);
    // KDF(xU | yU | ZA | ZB): A is the initiator.
    SecureBytes input(u);
    input.append(role == 0x00 ? *z_own : *z_peer);
    input.append(role == 0x00 ? *z_peer : *z_own);
    const SecureBytes key = Sm3Kdf(input, klen);
    if (key.size() != klen) Refuse(sw::kNoDiagnosis);
    return Bytes(key.begin(), key.end());
}

constexpr CommandSpec kSm2Commands[] = {
    {0x80, 0x32, Scope::kApplet, false, false, GenerateKeyPair},
    {0x80, 0x34, Scope::kApplet, false, false, ReadKey, StoreUse::kReads},
    {0x80, 0x36, Scope::kApplet, false, false, WriteKey},
    {0x80, 0x38, Scope::kApplet, false, false, Encrypt},
    {0x80, 0x3A, Scope::kApplet, false, false, Decrypt},
    {0x80, 0x3C, Scope::kApplet, false, false, Sign, StoreUse::kReads},
    {0x80, 0x3E, Scope::kApplet, false, false, Verify, StoreUse::kReads},
    {0x80, 0x42, Scope::kApplet, false, true, KeyAgreement},
};

}  // namespace

std::span<const CommandSpec> Sm2Commands() {
    return kSm2Commands;
}

}  // namespace orv::vcard
