/*
 * Gives the key-engine tests their host side. The free functions make RSA and SM2 keys with
 * OpenSSL and compute what the card's answers are compared with, while the EngineTest methods pack
 * such values into commands and collect the answers. Host numbers stay big-endian and of fixed
 * width, and RSA values are reversed just where a command is built or an answer read. SM2
 * ciphertexts are converted between the raw layout and the DER that OpenSSL takes. A container has
 * to be opened before key files are created in it, and a key file selected before it is written.
 */
#include "vcard/engine_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace orv::vcard::test {
namespace {

// Throws rather than returning an error, so a failed OpenSSL step stops the test under its own
// name instead of surfacing later as a wrong comparison.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Converts between the host's big-endian numbers and the least-significant-byte-first order of the
// RSA commands: the exponent 00 01 00 01 travels as 01 00 01 00.
Bytes Reverse(ByteView b) {
    return Bytes(b.rbegin(), b.rend());
}

// Pads with zeros on the left to the given length, so 65537 in 4 bytes is 00 01 00 01. A number
// too large for the length makes BN_bn2binpad return -1, and the check throws. OpenSSL allocates
// bn here, and it is cleared on release because it may be a private value.
Bytes BnBytes(const EVP_PKEY* key, const char* name, size_t length) {
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
    Bytes out(length);
    Check(BN_bn2binpad(bn, out.data(), static_cast<int>(length)) == static_cast<int>(length), name);
    BN_clear_free(bn);
    return out;
}

// DER by hand: a tag, the length (short, 81 xx or 82 xx xx form), the value.
Bytes Tlv(uint8_t tag, ByteView value) {
    Bytes out{tag};
    // The long forms write just their prefix here, and the low length byte is added below for
    // every form. 300 bytes give 82 01 2C, 200 give 81 C8, 16 give 10. Values must stay under
    // 65536 bytes.
    if (value.size() > 0xFF) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(value.size() >> 8)});
    } else if (value.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Gives the shortest non-negative DER integer: 00 00 80 becomes 02 02 00 80. The magnitude must
// have at least one byte.
Bytes DerInteger(ByteView magnitude) {
    size_t skip = 0;
    // Stops before the last byte, so zero is encoded as 02 01 00 and not as an empty integer.
    while (skip + 1 < magnitude.size() && magnitude[skip] == 0)
        ++skip;
    Bytes v(magnitude.begin() + static_cast<std::ptrdiff_t>(skip), magnitude.end());
    // A set top bit would make the number negative in DER, so a zero byte goes in front.
    if (v[0] & 0x80) v.insert(v.begin(), 0x00);
    return Tlv(0x02, v);
}

// Reads one TLV at `at`; returns its value and moves past it.
ByteView ReadTlv(ByteView der, size_t& at, uint8_t tag) {
    Check(at + 2 <= der.size() && der[at] == tag, "DER tag");
    size_t length = der[at + 1];
    at += 2;
    if (length == 0x81) {
        length = der[at];
        at += 1;
    } else if (length == 0x82) {
        // The shift binds tighter than the or: 82 01 2C gives 0x100 | 0x2C = 300.
        length = size_t{der[at]} << 8 | der[at + 1];
        at += 2;
    }
    Check(at + length <= der.size(), "DER length");
    // The result points into der and copies nothing, so the caller's buffer must outlive it.
    const ByteView value = der.subspan(at, length);
    at += length;
    return value;
}

// Undoes the variable width of DER integers: 33 bytes with a leading 00 lose it, and 31 bytes gain
// a zero in front.
Bytes Fixed32(ByteView integer) {
    Bytes out(32, 0);
    const ByteView v = integer.size() > 32 ? integer.last(32) : integer;
    std::copy(v.begin(), v.end(), out.end() - static_cast<std::ptrdiff_t>(v.size()));
    return out;
}

}  // namespace

RsaKey NewRsaKey(unsigned bits) {
    // EVP_PKEY_Q_keygen is variadic and reads the bit count as a size_t, so a plain unsigned would
    // be the wrong type to pass.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits});
    Check(raw != nullptr, "RSA keygen");
    RsaKey k;
    // Handing the key over before the reads below means it is released even if one of them throws.
    k.key.reset(raw, EVP_PKEY_free);
    // In bytes: 1024 bits give a 128-byte modulus and 64 bytes for each prime and CRT value.
    const size_t n = bits / 8;
    k.n = BnBytes(raw, OSSL_PKEY_PARAM_RSA_N, n);
    k.e = BnBytes(raw, OSSL_PKEY_PARAM_RSA_E, 4);
    k.p = BnBytes(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2);
    k.q = BnBytes(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2);
    k.dp = BnBytes(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1, n / 2);
    k.dq = BnBytes(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2, n / 2);
    k.qinv = BnBytes(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n / 2);
    return k;
}

// Computes block^e mod n without padding. The block must be as long as n and numerically below it.
Bytes RsaPublicRaw(ByteView n, ByteView e, ByteView block) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    // The builder keeps a pointer to the number, so bn_n and bn_e have to live until
    // OSSL_PARAM_BLD_to_param has run.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_fromdata_init(make) == 1 &&
              EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
          "RSA public key");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(n.size());
    size_t len = out.size();
    Check(EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, block.data(), block.size()) == 1,
          "RSA public operation");
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    return out;
}

// Without padding, OpenSSL's decryption is the bare block^d mod n, so the result can stand beside
// either a signature or a decryption by the card.
Bytes RsaPrivateRaw(const RsaKey& key, ByteView block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr);
    Bytes out(key.n.size());
    size_t len = out.size();
    Check(EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &len, block.data(), block.size()) == 1,
          "RSA private operation");
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

// A leading zero byte keeps the block below any k-byte modulus whose top byte isn't zero, as raw
// RSA requires. The bit set in the second byte keeps the value from being zero. k must be at least
// 2.
Bytes RandomBlock(size_t k) {
    Bytes b(k);
    Check(RAND_bytes(b.data(), static_cast<int>(k)) == 1, "random");
    b[0] = 0x00;
    b[1] |= 0x01;
    return b;
}

// The scalar is padded to 32 bytes, so one that starts with zero bytes keeps its full width in
// commands.
Bytes Sm2PrivateOf(const Sm2Key& key) {
    return BnBytes(key.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
}

// Builds the pair for a chosen scalar, computing the public point as d times the generator, so a
// test can fix its key.
Sm2Key Sm2KeyOf(ByteView d) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* bn = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    std::array<uint8_t, 65> point{};
    Check(EC_POINT_mul(group, q, bn, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point.data(),
                                 point.size(), nullptr) == point.size(),
          "SM2 point");
    char name[] = "SM2";
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // A length of 0 makes OpenSSL take the length of the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_fromdata_init(make) == 1 &&
              EVP_PKEY_fromdata(make, &key, EVP_PKEY_KEYPAIR, params) == 1,
          "SM2 key pair");
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(q);
    BN_clear_free(bn);
    EC_GROUP_free(group);
    // Drops the 04 that marks an uncompressed point, leaving the 64 bytes X | Y.
    return {std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), Bytes(point.begin() + 1, point.end())};
}

// Raw order is x, y, ciphertext, hash, while the DER sequence puts the hash before the ciphertext.
Bytes Sm2RawToDer(ByteView raw) {
    // 96 bytes are the point and the hash, so 112 raw bytes hold 16 of ciphertext. Fewer than 96
    // would make the subtraction wrap.
    const ByteView c2 = raw.subspan(64, raw.size() - 96);
    return Tlv(0x30, Cat({DerInteger(raw.first(32)), DerInteger(raw.subspan(32, 32)),
                          Tlv(0x04, raw.last(32)), Tlv(0x04, c2)}));
}

Bytes Sm2DerToRaw(ByteView der) {
    size_t at = 0;
    const ByteView body = ReadTlv(der, at, 0x30);
    size_t in = 0;
    const Bytes x = Fixed32(ReadTlv(body, in, 0x02));
    const Bytes y = Fixed32(ReadTlv(body, in, 0x02));
    // The hash has to be read first because each read moves `in` onward. The two swap places when
    // joined below.
    const ByteView c3 = ReadTlv(body, in, 0x04);
    const ByteView c2 = ReadTlv(body, in, 0x04);
    return Cat({x, y, c2, c3});
}

Bytes Sm2EncryptDer(ByteView public_xy, ByteView plain) {
    auto key = Sm2Public(public_xy);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    size_t n = 0;
    // The call without a buffer yields an upper bound, since the DER integers vary in length. The
    // second call sets the real size, and the buffer is cut to it.
    Check(EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1,
          "SM2 encrypt size");
    Bytes out(n);
    Check(EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1, "SM2 encrypt");
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A refused ciphertext is an ordinary outcome here, reported as nullopt instead of an exception.
// The plaintext is shorter than its DER, so der.size() bytes are enough.
std::optional<Bytes> Sm2DecryptDer(const Sm2Key& key, ByteView der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr);
    Bytes out(der.size());
    size_t n = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

Bytes Sm2Z(ByteView id, ByteView public_xy) {
    // GB/T 32918.5, the recommended curve.
    const Bytes a = Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC");
    const Bytes b = Hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93");
    const Bytes gx = Hex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
    const Bytes gy = Hex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    // The identity's length counts in bits, as two big-endian bytes: 16 bytes give 128, written 00
    // 80. An identity may have at most 8191 bytes.
    const uint16_t entl = static_cast<uint16_t>(id.size() * 8);
    const Bytes head = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    return Sm3(Cat({head, id, a, b, gx, gy, public_xy}));
}

bool Sm2VerifyMessage(ByteView public_xy, ByteView id, ByteView message, ByteView signature) {
    auto key = Sm2Public(public_xy);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them too. The signature
    // must hold 64 bytes, r then s.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    // Z, which depends on the identity, is hashed ahead of the message, so the identity must be
    // set before the verification starts.
    Check(EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) == 1, "set id");
    // The digest context borrows pctx without owning it, which is why both are freed below.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(der_len), message.data(),
                                     message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// Computes the SM2 key agreement from either side. With t = d + x̄·r on each side, both reach the
// same point V, and the key is derived from V and the two Z values.
Bytes Sm2Agree(bool initiator, const Sm2Key& own_static, const Sm2Key& own_temp, ByteView own_id,
               ByteView peer_static_xy, ByteView peer_temp_xy, ByteView peer_id, size_t klen) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bn = BN_CTX_new();
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // x̄ = 2^127 + (x mod 2^127): the low 16 bytes of x with their top bit set.
    auto bar = [](ByteView x) {
        Bytes low(x.end() - 16, x.end());
        low[0] |= 0x80;
        return BN_bin2bn(low.data(), 16, nullptr);
    };
    auto point = [&](ByteView xy) {
        EC_POINT* p = EC_POINT_new(group);
        // OpenSSL expects the uncompressed form with its leading 04, and refuses coordinates that
        // aren't on the curve.
        const Bytes oct = Cat({Hex("04"), xy});
        Check(EC_POINT_oct2point(group, p, oct.data(), oct.size(), bn) == 1, "peer point");
        return p;
    };
    const Bytes d = Sm2PrivateOf(own_static);
    const Bytes r = Sm2PrivateOf(own_temp);
    BIGNUM* bd = BN_bin2bn(d.data(), 32, nullptr);
    BIGNUM* br = BN_bin2bn(r.data(), 32, nullptr);
    BIGNUM* own_bar = bar(ByteView(own_temp.public_xy).first(32));
    BIGNUM* peer_bar = bar(ByteView(peer_temp_xy).first(32));
    BIGNUM* t = BN_new();
    Check(
        BN_mul(t, own_bar, br, bn) == 1 && BN_add(t, t, bd) == 1 && BN_nnmod(t, t, order, bn) == 1,
        "t");
    // V = [t] P_peer + [t x̄_peer] R_peer.
    BIGNUM* t_bar = BN_new();
    Check(BN_mod_mul(t_bar, t, peer_bar, order, bn) == 1, "t x̄");
    EC_POINT* pp = point(peer_static_xy);
    EC_POINT* pr = point(peer_temp_xy);
    EC_POINT* first = EC_POINT_new(group);
    EC_POINT* v = EC_POINT_new(group);
    Check(EC_POINT_mul(group, first, nullptr, pp, t, bn) == 1 &&
              EC_POINT_mul(group, v, nullptr, pr, t_bar, bn) == 1 &&
              EC_POINT_add(group, v, v, first, bn) == 1,
          "V");
    std::array<uint8_t, 65> vo{};
    // The point at infinity encodes to a single byte, so comparing with 65 rejects it as well.
    Check(EC_POINT_point2oct(group, v, POINT_CONVERSION_UNCOMPRESSED, vo.data(), vo.size(), bn) ==
              vo.size(),
          "V bytes");
    const Bytes z_own = Sm2Z(own_id, own_static.public_xy);
    const Bytes z_peer = Sm2Z(peer_id, peer_static_xy);
    // The initiator's Z comes first whichever side computes, otherwise the two sides would derive
    // different keys.
    const Bytes shared =
        Cat({ByteView(vo).subspan(1), initiator ? z_own : z_peer, initiator ? z_peer : z_own});
    Bytes key;
    // Each round hashes the shared data with a counter starting at 1 and adds 32 bytes. For klen
    // 48, two rounds give 64 bytes, cut to 48 below.
    for (uint32_t ct = 1; key.size() < klen; ++ct) {
        const Bytes counter = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16),
                               static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)};
        const Bytes block = Sm3(Cat({shared, counter}));
        key.insert(key.end(), block.begin(), block.end());
    }
    key.resize(klen);
    for (EC_POINT* p : {pp, pr, first, v})
        EC_POINT_free(p);
    for (BIGNUM* x : {bd, br, own_bar, peer_bar, t, t_bar})
        BN_clear_free(x);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    return key;
}

void EngineTest::OpenContainer(std::string_view name) {
    OpenApplicationForWrites();
    const Bytes nd = NameData(name);
    // The length byte counts the six fixed bytes and the encoded name after them.
    const Bytes create = Cat({Hex("80 E0 00 02"), Bytes{static_cast<uint8_t>(6 + nd.size())},
                              Hex("AF 01 00 08 00 00"), nd});
    ASSERT_EQ(Sw(create), kOk);
}

void EngineTest::CreateRsaFiles(bool big) {
    const uint8_t s = big ? 0x01 : 0x00;
    for (uint8_t fid : kRsaFiles) {
        // In this set 1A and 1C hold public keys and the others private ones. The kind decides the
        // length of the description, 13 or 10 bytes, and the last header byte, 10 or 11.
        const bool is_public = fid == 0x1A || fid == 0x1C;
        Bytes data = is_public ? Bytes{0x00, fid, s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                               : Bytes{0x00, fid, s, 0x01, 0, 0, 0x01, 0, 0, 0};
        const Bytes apdu =
            Cat({Bytes{0x80, 0xE0, 0x00, static_cast<uint8_t>(is_public ? 0x10 : 0x11),
                       static_cast<uint8_t>(data.size())},
                 data});
        ASSERT_EQ(Sw(apdu), kOk);  // the container stays the current directory
    }
}

void EngineTest::CreateSm2Files() {
    for (uint8_t fid : kSm2Files) {
        // Same layout as for RSA, but with 0A and 0C as the public files, 18 or 19 in the header
        // and a fixed third byte.
        const bool is_public = fid == 0x0A || fid == 0x0C;
        Bytes data = is_public ? Bytes{0x00, fid, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                               : Bytes{0x00, fid, 0x01, 0x01, 0, 0, 0x01, 0, 0, 0};
        const Bytes apdu =
            Cat({Bytes{0x80, 0xE0, 0x00, static_cast<uint8_t>(is_public ? 0x18 : 0x19),
                       static_cast<uint8_t>(data.size())},
                 data});
        ASSERT_EQ(Sw(apdu), kOk);
    }
}

// Selects by the two-byte identifier 00 xx below the current directory, so the container must be
// current.
uint16_t EngineTest::SelectKeyFile(uint8_t fid_low) {
    return Sw(Bytes{0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, fid_low});
}

// Takes the value big-endian and sends it reversed. The one-byte length limits a single write to
// 255 bytes.
uint16_t EngineTest::WriteRsa(uint8_t p1, uint8_t component, ByteView value) {
    return Sw(Cat(
        {Bytes{0x80, 0xD2, p1, component, static_cast<uint8_t>(value.size())}, Reverse(value)}));
}

// Turns the answer back to big-endian, ready to compare with the fields of an RsaKey.
Response EngineTest::ReadRsa(uint8_t p1, uint8_t component, uint8_t le) {
    Response r = Tx(Bytes{0x80, 0xD8, p1, component, le});
    r.data = Reverse(r.data);
    return r;
}

void EngineTest::WriteRsaPublic(uint8_t p1, const RsaKey& key) {
    ASSERT_EQ(WriteRsa(p1, 0x01, key.e), kOk);
    if (key.n.size() == 128) {
        ASSERT_EQ(WriteRsa(p1, 0x02, key.n), kOk);
    } else {
        // A 256-byte modulus exceeds the one-byte length, so it goes in two halves: component 02
        // takes the low half, the last 128 bytes in big-endian order, and 08 the high half.
        ASSERT_EQ(WriteRsa(p1, 0x02, ByteView(key.n).subspan(128)), kOk);
        ASSERT_EQ(WriteRsa(p1, 0x08, ByteView(key.n).first(128)), kOk);
    }
}

void EngineTest::WriteRsaPrivate(uint8_t p1, const RsaKey& key) {
    // The position sets the component number, 03 for p up to 07 for dq. Here qinv comes before dp
    // and dq, unlike in RsaKey, so the order must not be changed.
    const Bytes* parts[] = {&key.p, &key.q, &key.qinv, &key.dp, &key.dq};
    for (uint8_t i = 0; i < 5; ++i)
        ASSERT_EQ(WriteRsa(p1, static_cast<uint8_t>(0x03 + i), *parts[i]), kOk) << int{i};
}

Response EngineTest::RsaBlock(uint8_t ins, uint8_t p1, ByteView block) {
    auto command = [&](uint8_t p2, ByteView half) {
        return Tx(Cat({Bytes{0x80, ins, p1, p2, 0x80}, Reverse(half)}));
    };
    Response r;
    if (block.size() == 128) {
        r = command(0x00, block);
    } else {
        // A 256-byte block goes low half first under P2 00, then high half under P2 01, which
        // brings the result.
        r = command(0x00, block.subspan(128));
        // The first half should yield a bare kOk. Anything else goes straight to the caller, with
        // its data not reversed.
        if (r.sw != kOk || !r.data.empty()) return r;
        r = command(0x01, block.first(128));
    }
    // A response without Le waits behind 61 xx.
    if ((r.sw >> 8) == 0x61) {
        // The low status byte serves directly as the requested length: 61 80 fetches 128 bytes,
        // and 61 00 fetches 256, because a length byte of 00 means 256.
        const uint8_t le = static_cast<uint8_t>(r.sw);
        r = Tx(Bytes{0x00, 0xC0, 0x00, 0x00, le});
    }
    r.data = Reverse(r.data);
    return r;
}

Response EngineTest::Sm2(uint8_t ins, uint8_t p1, uint8_t p2, ByteView data,
                         std::optional<uint8_t> le) {
    Bytes apdu = {0x80, ins, p1, p2};
    // Empty data leaves out the length byte as well, so a read such as 80 34 20 00 40 ends with
    // its response length alone. Data is limited to 255 bytes.
    if (!data.empty()) {
        apdu.push_back(static_cast<uint8_t>(data.size()));
        apdu.insert(apdu.end(), data.begin(), data.end());
    }
    if (le) apdu.push_back(*le);
    Response r = Tx(apdu);
    if ((r.sw >> 8) == 0x61) r = Tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(r.sw)});
    return r;
}

// The peer's keys are full 64-byte points, while the own temporary key is its 32-byte X and
// 32-byte scalar. With two 16-byte identities that makes 7 + 32 + 128 + 64 = 231 bytes.
Bytes EngineTest::AgreementData(uint8_t role, ByteView own_id, ByteView peer_id, ByteView peer_temp,
                                ByteView peer_static, ByteView own_temp_x, ByteView own_temp_d,
                                uint8_t klen) {
    const Bytes head = {0x01,
                        static_cast<uint8_t>(own_id.size() >> 8),
                        static_cast<uint8_t>(own_id.size()),
                        static_cast<uint8_t>(peer_id.size() >> 8),
                        static_cast<uint8_t>(peer_id.size()),
                        role,
                        klen};
    return Cat({head, own_id, peer_id, peer_temp, peer_static, own_temp_x, own_temp_d});
}

Response EngineTest::KeyAgreement(ByteView data, uint8_t p1, uint8_t p2) {
    // The 00 after P2 marks the extended form, with the length in two bytes: 231 bytes are
    // announced as 00 00 E7. Longer identities may therefore take the data past 255 bytes.
    const Bytes apdu = Cat({Bytes{0x80, 0x42, p1, p2, 0x00, static_cast<uint8_t>(data.size() >> 8),
                                  static_cast<uint8_t>(data.size())},
                            data});
    Response r = Tx(apdu);
    if ((r.sw >> 8) == 0x61) r = Tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(r.sw)});
    return r;
}

}  // namespace orv::vcard::test
