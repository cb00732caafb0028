/*
 * Computes with OpenSSL the cryptograms, encrypted PIN data, MACs and SM2 signatures that the
 * tests exchange with the card or compare with its answers. The block cipher helpers go through
 * Cipher and the hashes through Digest, and the PIN and certificate builders are put together from
 * these. The card's challenge is passed in by the caller and mixed into a key, a plaintext or a
 * MAC's starting value, so a result fits only the challenge it was made for. The OpenSSL
 * providers, loaded at the first Cipher call, are the only state kept between calls.
 */
#include "vcard/host_side.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace orv::vcard::test {
namespace {

// Throws instead of using a gtest assertion, so helpers that return a value can stop at a failed
// OpenSSL call.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

Bytes Cipher(const char* name, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    // Single DES lives in OpenSSL's legacy provider; load it once beside the default one.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // without this line the later fetches of SM4, SHA-256 and SM3 could fail.
    static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)base;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    Check(cipher != nullptr, name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0;
    int m = 0;
    Check(EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                             encrypt ? 1 : 0, nullptr) == 1,
          "init");
    // Without padding the output is as long as the input. The data must be whole blocks (8 bytes
    // for DES, 16 for SM4), otherwise the final step fails and throws.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Check(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1,
          "update");
    Check(EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1, "final");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes Digest(const char* name, ByteView data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    Check(md != nullptr, name);
    // 32 bytes hold either digest requested here, SHA-256 or SM3.
    Bytes out(32);
    unsigned int n = 0;
    Check(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) == 1, "digest");
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// The result has the length of a; b must be at least as long.
Bytes Xor(ByteView a, ByteView b) {
    Bytes r(a.begin(), a.end());
    for (size_t i = 0; i < r.size(); ++i)
        r[i] ^= b[i];
    return r;
}

}  // namespace

// Characters that are not hex digits are skipped, so spaces may stand anywhere. half keeps the
// first digit of a pair: "1A" stores 1, then pushes 1 * 16 + 10 = 26. A last digit without a
// partner is dropped.
Bytes Hex(std::string_view text) {
    Bytes out;
    int half = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<uint8_t>(half * 16 + v));
            half = -1;
        }
    }
    return out;
}

std::string ToHex(ByteView bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes DesEcb(ByteView key8, ByteView data) {
    return Cipher("DES-ECB", key8, {}, data, true);
}
Bytes TdesEcb(ByteView key16, ByteView data) {
    return Cipher("DES-EDE-ECB", key16, {}, data, true);
}
Bytes Sm4Ecb(ByteView key16, ByteView data) {
    return Cipher("SM4-ECB", key16, {}, data, true);
}
Bytes Sha256(ByteView data) {
    return Digest("SHA256", data);
}
Bytes Sm3(ByteView data) {
    return Digest("SM3", data);
}

Bytes HostCryptogram(ByteView host_key, ByteView challenge8) {
    return DesEcb(host_key, challenge8);
}

// The challenge fills the first half of an SM4 block and zeros the second; the two halves of the
// ciphertext are then XORed into 8 bytes.
Bytes DeviceCryptogram(ByteView device_key, ByteView challenge8) {
    Bytes block(challenge8.begin(), challenge8.end());
    block.resize(16, 0);
    const Bytes r = Sm4Ecb(device_key, block);
    Bytes out(8);
    for (size_t i = 0; i < 8; ++i)
        out[i] = r[i] ^ r[i + 8];
    return out;
}

// Folds the 32-byte hash of the PIN into 16 bytes and XORs in the challenge, so the same PIN gives
// another key for each challenge.
Bytes PinKey(std::string_view pin, ByteView challenge16) {
    const Bytes h = Sha256(ByteView(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));
    Bytes k(16);
    for (size_t i = 0; i < 16; ++i)
        k[i] = h[i] ^ h[i + 16] ^ challenge16[i];
    return k;
}

// Zero-filled on the right; the PIN may have at most 16 characters.
Bytes PinBlock(std::string_view pin) {
    Bytes b(16, 0);
    std::copy(pin.begin(), pin.end(), b.begin());
    return b;
}

Bytes VerifyData(std::string_view pin, ByteView challenge16) {
    return Sm4Ecb(PinKey(pin, challenge16), PinBlock(pin));
}

Bytes ChangeData(std::string_view old_pin, std::string_view new_pin, ByteView challenge16) {
    return Sm4Ecb(PinKey(old_pin, challenge16), Cat({PinBlock(old_pin), PinBlock(new_pin)}));
}

// The key comes from the admin PIN, while the new user PIN goes first in the plaintext. The MAC
// also covers the command header, whose length byte 24 (36) counts 32 bytes of ciphertext and 4 of
// MAC, but only these 36 bytes are returned.
Bytes UnblockData(std::string_view admin_pin, std::string_view new_user_pin, ByteView challenge16) {
    const Bytes key = PinKey(admin_pin, challenge16);
    const Bytes cipher = Sm4Ecb(key, Cat({PinBlock(new_user_pin), PinBlock(admin_pin)}));
    Bytes message = Cat({Hex("84 5E 01 01 24"), cipher, Hex("80")});
    // 5 header bytes, 32 of ciphertext and the 80 marker make 38, filled with zeros to three SM4
    // blocks.
    message.resize(48, 0);
    Bytes y(challenge16.begin(), challenge16.end());
    // CBC chaining that starts from the challenge instead of zeros; the last block is then folded
    // to 4 bytes.
    for (size_t i = 0; i < 3; ++i) {
        y = Sm4Ecb(key, Xor(ByteView(message).subspan(16 * i, 16), y));
    }
    Bytes mac(4);
    for (size_t i = 0; i < 4; ++i)
        mac[i] = y[i] ^ y[i + 4] ^ y[i + 8] ^ y[i + 12];
    return Cat({cipher, mac});
}

Bytes InstallPinCommand(ByteView key, uint8_t ref, uint8_t limit, std::string_view pin,
                        ByteView challenge8) {
    Bytes block{static_cast<uint8_t>(pin.size())};
    block.insert(block.end(), pin.begin(), pin.end());
    block.push_back(0x80);
    // Rounds length byte, PIN and 80 marker up to whole DES blocks: a PIN of 6 gives 15 / 8 * 8 =
    // 8, one of 7 gives 16.
    block.resize((pin.size() + 9) / 8 * 8, 0);
    const Bytes encrypted = TdesEcb(key, block);
    // The length byte already includes the 4 MAC bytes, because the MAC is computed over this
    // header.
    const Bytes header = {0x84, 0x4C, ref, limit, static_cast<uint8_t>(encrypted.size() + 4)};
    Bytes message = Cat({header, encrypted, Hex("80")});
    message.resize((message.size() + 7) / 8 * 8, 0);
    // ISO/IEC 9797-1 MAC algorithm 3: single-DES CBC under K1, then D(K2), E(K1).
    const ByteView k1 = key.first(8);
    const ByteView k2 = key.subspan(8, 8);
    Bytes chain(challenge8.begin(), challenge8.end());
    for (size_t off = 0; off < message.size(); off += 8) {
        chain = DesEcb(k1, Xor(ByteView(message).subspan(off, 8), chain));
    }
    chain = Cipher("DES-ECB", k2, {}, chain, false);
    chain = DesEcb(k1, chain);
    return Cat({header, encrypted, ByteView(chain).first(4)});
}

Sm2Key NewSm2Key() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    Check(raw != nullptr, "keygen");
    Sm2Key k{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), {}};
    std::array<uint8_t, 65> point{};
    size_t n = 0;
    Check(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                          &n) == 1 &&
              n == 65,
          "public key");
    // The encoded point is 04 | x | y; the leading format byte is left out.
    k.public_xy.assign(point.begin() + 1, point.end());
    return k;
}

// Signs the digest as given, without adding Z, and turns OpenSSL's DER signature into r | s.
Bytes Sm2SignDigest(const Sm2Key& key, ByteView digest32) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr);
    Check(ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1, "sign init");
    unsigned char der[128];
    size_t der_len = sizeof der;
    Check(EVP_PKEY_sign(ctx, der, &der_len, digest32.data(), digest32.size()) == 1, "sign");
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    Check(sig != nullptr, "signature");
    Bytes out(64);
    // Pads on the left to 32 bytes, so a number with leading zero bytes keeps its place.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

std::shared_ptr<EVP_PKEY> Sm2Public(ByteView xy) {
    Bytes point = Cat({Hex("04"), xy});
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    Check(make != nullptr && EVP_PKEY_fromdata_init(make) == 1 &&
              EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
          "SM2 public key");
    EVP_PKEY_CTX_free(make);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Takes r | s of 64 bytes and returns false for a signature that does not match, while a public
// key that cannot be built throws.
bool Sm2Verify(ByteView public_xy, ByteView digest32, ByteView signature) {
    const std::shared_ptr<EVP_PKEY> key = Sm2Public(public_xy);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest32.data(),
                                    digest32.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// The signature covers the SM3 digest of prefix, identifier and public key; the closing 00 lies
// outside it.
Bytes Certificate(const Sm2Key& ca, ByteView module_id, ByteView module_public_xy) {
    Bytes body = Cat({Hex("4F 52 56 43 01"), module_id, module_public_xy});
    const Bytes sig = Sm2SignDigest(ca, Sm3(body));
    return Cat({body, sig, Hex("00")});
}

}  // namespace orv::vcard::test
