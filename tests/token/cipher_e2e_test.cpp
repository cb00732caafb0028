// Session keys, encryption and digests on a virtual token, with OpenSSL on the other side: SM4
// ECB and CBC (with and without PKCS#7 padding) in one call and in updates of awkward sizes,
// both directions; the SM1 and SSF33 stand-ins round-trip; SM3 with the signer's identity, in
// parts on the host and in one call on the card, signed on the token and verified by OpenSSL's
// SM2 with that identity; SHA-1; and handles that are closed.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "support/param_print.h"
#include "token/key_token.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

template <class T>
std::string CaseName(const testing::TestParamInfo<T>& info) {
    // Googletest needs these names to be unique within a suite and made of letters and digits.
    return info.param.name;
}

// A length of 0 gives an empty vector, which the tests use as the empty message.
Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// OpenSSL's SM4 over the whole message, PKCS#7 padding on or off.
Bytes OpenSslSm4(bool cbc, bool encrypt, bool padding, const Bytes& key, const Bytes& iv,
                 const Bytes& in) {
    // Independent reference for the token's SM4. The calls are chained so that the first failure
    // skips the rest, and the context is freed on both ways out.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding the output can be up to a whole block longer than the input; 32 bytes leave
    // room for that.
    Bytes out(in.size() + 32);
    int n = 0;
    int fin = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                          cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // An empty result marks a failure. A caller with a message that is not empty has to check for
    // it before comparing.
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

// ECB tests pass an empty IV, which leaves the field zeroed and IVLen at 0. The IV must fit the
// structure's IV field, as the copy does not check it.
BLOCKCIPHERPARAM Param(const Bytes& iv, bool padding) {
    BLOCKCIPHERPARAM p{};
    std::copy(iv.begin(), iv.end(), p.IV);
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding ? 1 : 0;
    return p;
}

// Holds the session keys a test makes. One key handle serves many messages in both directions,
// because Encrypt and Decrypt each begin with an init call that sets IV and padding anew.
class SessionToken : public VirtualToken {
  protected:
    void TearDown() override {
        // The keys are closed while the device is still there; the base fixture takes it down
        // afterwards.
        for (HANDLE h : handles_)
            ORV_CloseHandle(h);
        VirtualToken::TearDown();
    }
    HANDLE Key(const Bytes& key, ULONG algId) {
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), algId, &h), SAR_OK);
        // Stored even if the call failed: the handle is then still null, and ORV_CloseHandle
        // accepts null.
        handles_.push_back(h);
        return h;
    }

    // Encryption in one call (piece 0) or in updates of `piece` bytes and a final.
    Bytes Encrypt(HANDLE h, const Bytes& iv, bool padding, const Bytes& plain, size_t piece) {
        EXPECT_EQ(ORV_EncryptInit(h, Param(iv, padding)), SAR_OK);
        // One block more than the plain text, for the case where padding adds a whole block.
        Bytes out(plain.size() + 16);
        ULONG n = 0;
        if (piece == 0) {
            // Asking for the size with a null output must not use up the init, since the real call
            // follows without another one.
            EXPECT_EQ(ORV_Encrypt(h, Ptr(plain), Len(plain), nullptr, &n), SAR_OK);
            // With padding the size goes to the next block even from a full one: 431 gives 432,
            // 640 gives 656. Without it the size is rounded up to whole blocks, so 432 stays 432.
            EXPECT_EQ(n, padding ? plain.size() / 16 * 16 + 16 : (plain.size() + 15) / 16 * 16);
            n = static_cast<ULONG>(out.size());
            EXPECT_EQ(ORV_Encrypt(h, Ptr(plain), Len(plain), out.data(), &n), SAR_OK);
            out.resize(n);
            return out;
        }
        // `at` counts output and `done` counts input. They drift apart because an update may
        // return fewer or more bytes than it was given while part of a block is held back.
        size_t at = 0;
        for (size_t done = 0; done < plain.size(); done += piece) {
            // The last piece is what is left: 431 bytes by 208 go in as 208, 208 and 15.
            const size_t len = std::min(piece, plain.size() - done);
            // The length goes in as the room left and comes back as the bytes written, so it has
            // to be set again before each call.
            n = static_cast<ULONG>(out.size() - at);
            EXPECT_EQ(ORV_EncryptUpdate(h, Ptr(plain) + done, static_cast<ULONG>(len),
                                        out.data() + at, &n),
                      SAR_OK);
            at += n;
        }
        // The final call gives what is still held back and the padding. For an empty message the
        // loop does not run, and the whole pad block comes from here.
        n = static_cast<ULONG>(out.size() - at);
        EXPECT_EQ(ORV_EncryptFinal(h, out.data() + at, &n), SAR_OK);
        out.resize(at + n);
        return out;
    }
    // Works like Encrypt but without the size query. The final call matters here too: the last
    // block cannot be handed out until it is known to be the one with the padding.
    Bytes Decrypt(HANDLE h, const Bytes& iv, bool padding, const Bytes& cipher, size_t piece) {
        EXPECT_EQ(ORV_DecryptInit(h, Param(iv, padding)), SAR_OK);
        Bytes out(cipher.size() + 16);
        ULONG n = 0;
        if (piece == 0) {
            n = static_cast<ULONG>(out.size());
            EXPECT_EQ(ORV_Decrypt(h, Ptr(cipher), Len(cipher), out.data(), &n), SAR_OK);
            out.resize(n);
            return out;
        }
        size_t at = 0;
        for (size_t done = 0; done < cipher.size(); done += piece) {
            const size_t len = std::min(piece, cipher.size() - done);
            n = static_cast<ULONG>(out.size() - at);
            EXPECT_EQ(ORV_DecryptUpdate(h, Ptr(cipher) + done, static_cast<ULONG>(len),
                                        out.data() + at, &n),
                      SAR_OK);
            at += n;
        }
        n = static_cast<ULONG>(out.size() - at);
        EXPECT_EQ(ORV_DecryptFinal(h, out.data() + at, &n), SAR_OK);
        out.resize(at + n);
        return out;
    }
    // An empty message still has an address: the exports refuse a null one.
    static BYTE* Ptr(const Bytes& b) {
        // Static, so that the address stays valid after the return. With an empty message the
        // length passed along is 0, so the byte does not count as data.
        static BYTE none = 0;
        return b.empty() ? &none : const_cast<BYTE*>(b.data());
    }
    static ULONG Len(const Bytes& b) { return static_cast<ULONG>(b.size()); }

    std::vector<HANDLE> handles_;
};

// One way of feeding a message: mode, padding, and the number of bytes per update.
struct Sm4Case {
    const char* name;
    bool cbc;
    bool padding;
    size_t piece;  // 0: one call
};
// Pieces of 15, 16 and 17 bytes lie around one block, so that bytes must be carried from one
// update to the next. 208 is 13 whole blocks and 209 one byte more, the same edge for long
// updates.
const Sm4Case kSm4Cases[] = {
    {"EcbPadOneCall", false, true, 0}, {"EcbPadBy1", false, true, 1},
    {"EcbPadBy15", false, true, 15},   {"EcbPadBy16", false, true, 16},
    {"EcbPadBy17", false, true, 17},   {"EcbPadBy208", false, true, 208},
    {"EcbPadBy209", false, true, 209}, {"EcbRawOneCall", false, false, 0},
    {"EcbRawBy17", false, false, 17},  {"EcbRawBy209", false, false, 209},
    {"CbcPadOneCall", true, true, 0},  {"CbcPadBy1", true, true, 1},
    {"CbcPadBy15", true, true, 15},    {"CbcPadBy16", true, true, 16},
    {"CbcPadBy17", true, true, 17},    {"CbcPadBy208", true, true, 208},
    {"CbcPadBy209", true, true, 209},  {"CbcRawOneCall", true, false, 0},
    {"CbcRawBy1", true, false, 1},     {"CbcRawBy208", true, false, 208},
    {"CbcRawBy209", true, false, 209},
};

class Sm4E2e : public SessionToken, public testing::WithParamInterface<Sm4Case> {};

TEST_P(Sm4E2e, AgreesWithOpenSslBothWays) {
    const Sm4Case& c = GetParam();
    const Bytes key = RandomBytes(16);
    const Bytes iv = c.cbc ? RandomBytes(16) : Bytes{};
    // Whole blocks without padding; with padding a length that leaves a partial block, and one
    // of whole blocks (a whole pad block follows).
    const std::vector<size_t> lengths =
        c.padding ? std::vector<size_t>{0, 5, 431, 640} : std::vector<size_t>{16, 432, 640};
    // One handle for the whole list of lengths: anything left over from one message would spoil
    // the next.
    HANDLE h = Key(key, c.cbc ? SGD_SM4_CBC : SGD_SM4_ECB);
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const Bytes plain = RandomBytes(length);
        const Bytes expected = OpenSslSm4(c.cbc, true, c.padding, key, iv, plain);
        // Stops if OpenSSL itself failed; its empty result would otherwise pass for the expected
        // cipher text.
        ASSERT_FALSE(expected.empty() && length != 0);
        EXPECT_EQ(Encrypt(h, iv, c.padding, plain, c.piece), expected);
        // Decrypts OpenSSL's cipher text, not the token's own, so an error made the same way in
        // both directions does not cancel out.
        EXPECT_EQ(Decrypt(h, iv, c.padding, expected, c.piece), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, Sm4E2e, testing::ValuesIn(kSm4Cases), CaseName<Sm4Case>);

// `cbc` must agree with the algorithm, as it decides whether an IV is passed.
struct StandInCase {
    const char* name;
    ULONG algId;
    bool cbc;
};
const StandInCase kStandIns[] = {
    {"Sm1Ecb", SGD_SM1_ECB, false},
    {"Sm1Cbc", SGD_SM1_CBC, true},
    {"Ssf33Ecb", SGD_SSF33_ECB, false},
    {"Ssf33Cbc", SGD_SSF33_CBC, true},
};

class StandInE2e : public SessionToken, public testing::WithParamInterface<StandInCase> {};

// The stand-ins have no published vectors: what one call encrypts, updates decrypt, and the
// other way round; the cipher text is not the plain text and depends on the key.
TEST_P(StandInE2e, RoundTripsInOneCallAndInUpdates) {
    const StandInCase& c = GetParam();
    const Bytes key = RandomBytes(16);
    const Bytes iv = c.cbc ? RandomBytes(16) : Bytes{};
    // 500 bytes are 31 blocks and 4 bytes; padding fills the last block with 12 more, which gives
    // the 512 expected below.
    const Bytes plain = RandomBytes(500);
    HANDLE h = Key(key, c.algId);
    const Bytes cipher = Encrypt(h, iv, true, plain, 0);
    EXPECT_EQ(cipher.size(), 512u);
    // The first block is enough to see that the data was changed at all.
    EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
    // The same message in updates of 17 bytes must give the same bytes as the single call, which
    // then also serves as input for both ways of decrypting.
    EXPECT_EQ(Encrypt(h, iv, true, plain, 17), cipher);
    EXPECT_EQ(Decrypt(h, iv, true, cipher, 209), plain);
    EXPECT_EQ(Decrypt(h, iv, true, cipher, 0), plain);
    Bytes otherKey = key;
    // A single flipped bit: a cipher that ignored its key would pass the round trips above but
    // fail here.
    otherKey[0] ^= 1;
    EXPECT_NE(Encrypt(Key(otherKey, c.algId), iv, true, plain, 0), cipher);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, StandInE2e, testing::ValuesIn(kStandIns), CaseName<StandInCase>);

// Cipher text whose last block does not end in a PKCS#7 pad, made by OpenSSL without padding:
// OpenSSL's own padded decryption refuses it, and so does the token, in one call and in a stream,
// with nothing written. The same key decrypts a good stream afterwards.
TEST_F(SessionToken, BadPkcs7PadIsRefusedAsOpenSslRefusesIt) {
    const Bytes key = RandomBytes(16);
    const Bytes iv = RandomBytes(16);
    HANDLE h = Key(key, SGD_SM4_CBC);
    for (const Bytes& tail : {Bytes{0x22, 0x22, 0x05}, Bytes{0x00}, Bytes{0x11}}) {
        SCOPED_TRACE(static_cast<int>(tail.back()));
        Bytes plain(32, 0x41);
        std::copy(tail.begin(), tail.end(), plain.end() - static_cast<std::ptrdiff_t>(tail.size()));
        const Bytes cipher = OpenSslSm4(true, true, false, key, iv, plain);
        ASSERT_EQ(cipher.size(), 32u);
        EXPECT_TRUE(OpenSslSm4(true, false, true, key, iv, cipher).empty());

        ASSERT_EQ(ORV_DecryptInit(h, Param(iv, true)), SAR_OK);
        Bytes out(48, 0xEE);
        ULONG n = static_cast<ULONG>(out.size());
        EXPECT_EQ(ORV_Decrypt(h, Ptr(cipher), Len(cipher), out.data(), &n), SAR_FAIL);
        EXPECT_EQ(out, Bytes(48, 0xEE));
        n = static_cast<ULONG>(out.size());
        ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), Len(cipher), out.data(), &n), SAR_OK);
        EXPECT_EQ(n, 16u);
        Bytes last(16, 0xEE);
        n = static_cast<ULONG>(last.size());
        EXPECT_EQ(ORV_DecryptFinal(h, last.data(), &n), SAR_FAIL);
        EXPECT_EQ(last, Bytes(16, 0xEE));
    }
    const Bytes plain = RandomBytes(45);
    EXPECT_EQ(Decrypt(h, iv, true, OpenSslSm4(true, true, true, key, iv, plain), 7), plain);
}

TEST_F(SessionToken, ClosedKeyIsRefusedAndCloseIgnoresWhatItDoesNotOwn) {
    const Bytes key = RandomBytes(16);
    HANDLE h = nullptr;
    // Made without Key, because the test closes this handle itself and looks at what happens
    // afterwards.
    ASSERT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &h), SAR_OK);
    // Shows that the key works before it is closed, so the refusals below come from the closing.
    // It also leaves an encryption begun, which the close must end.
    EXPECT_EQ(ORV_EncryptInit(h, Param({}, true)), SAR_OK);
    EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);
    EXPECT_EQ(ORV_EncryptInit(h, Param({}, true)), SAR_INVALIDHANDLEERR);
    Bytes data(16);
    ULONG n = 32;
    Bytes out(32);
    // The begun encryption cannot be continued either: the handle is looked up again on this call.
    EXPECT_EQ(ORV_Encrypt(h, data.data(), 16, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);  // twice: nothing left to free
    EXPECT_EQ(ORV_CloseHandle(nullptr), SAR_OK);
}

// ---- digests ----

class DigestE2e : public KeyToken {
  protected:
    // Without an identity both the key and the ID go in as null with length 0, which gives the
    // plain digest.
    HANDLE Init(ULONG algId, ECCPUBLICKEYBLOB* pub, const Bytes& id) {
        HANDLE h = nullptr;
        EXPECT_EQ(
            ORV_DigestInit(dev_, algId, pub, id.empty() ? nullptr : const_cast<BYTE*>(id.data()),
                           static_cast<ULONG>(id.size()), &h),
            SAR_OK);
        return h;
    }
    // `piece` must not be 0 for a message that has bytes, or the loop would not advance. An empty
    // message goes straight to the final calls.
    Bytes InParts(HANDLE h, const Bytes& message, size_t piece) {
        for (size_t done = 0; done < message.size(); done += piece) {
            const size_t n = std::min(piece, message.size() - done);
            EXPECT_EQ(ORV_DigestUpdate(h, const_cast<BYTE*>(message.data()) + done,
                                       static_cast<ULONG>(n)),
                      SAR_OK);
        }
        ULONG n = 0;
        // The null output asks for the size and must leave the digest unfinished, because the next
        // call still has to deliver the value.
        EXPECT_EQ(ORV_DigestFinal(h, nullptr, &n), SAR_OK);
        Bytes out(n);
        EXPECT_EQ(ORV_DigestFinal(h, out.data(), &n), SAR_OK);
        out.resize(n);
        return out;
    }
    // Asks for the size and then the value, passing the whole message both times. The handle stays
    // usable, so InParts can follow on it.
    Bytes OneCall(HANDLE h, const Bytes& message) {
        ULONG n = 0;
        BYTE* data = const_cast<BYTE*>(message.data());
        static BYTE empty = 0;
        // An empty vector may have a null address, so a static byte takes its place, with length
        // 0.
        if (data == nullptr) data = &empty;
        EXPECT_EQ(ORV_Digest(h, data, static_cast<ULONG>(message.size()), nullptr, &n), SAR_OK);
        Bytes out(n);
        EXPECT_EQ(ORV_Digest(h, data, static_cast<ULONG>(message.size()), out.data(), &n), SAR_OK);
        out.resize(n);
        return out;
    }
};

// The token signs SM3(Z || M) of its own making, and OpenSSL, adding Z itself for the same ID,
// verifies the signature over M: the digest carries the signer's identity as SM2 defines it.
TEST_F(DigestE2e, Sm3WithIdentitySignedOnTheTokenVerifiesInOpenSsl) {
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &pub), SAR_OK);
    // The same public point builds OpenSSL's key and goes into Z, so both sides speak of one
    // signer.
    const Bytes xy = XyOf(pub);
    Pkey key = Sm2Key(xy);
    ASSERT_TRUE(key);
    const Bytes id = Text("ALICE123@YAHOO.COM");
    // 63, 64 and 65 lie around SM3's 64-byte block, and length 0 leaves Z as the sole input.
    for (size_t length : {0u, 1u, 63u, 64u, 65u, 240u, 481u, 1000u}) {
        SCOPED_TRACE(length);
        const Bytes message = RandomBytes(length);
        // Computed apart from the token: Z from the ID and the public key, then the message behind
        // it.
        const Bytes expected = Sm3(Concat(Sm2Z(id, xy), message));
        HANDLE h = Init(SGD_SM3, &pub, id);
        EXPECT_EQ(OneCall(h, message), expected);      // on the card
        EXPECT_EQ(InParts(h, message, 17), expected);  // on the host; one call does not disturb it
        EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);

        ECCSIGNATUREBLOB sig{};
        // The token signs these 32 bytes as they are; Z and the message are already inside them.
        ASSERT_EQ(ORV_ECCSignData(con_, const_cast<BYTE*>(expected.data()), 32, &sig), SAR_OK);
        const Bytes rs = RsOf(sig);
        ECDSA_SIG* s = ECDSA_SIG_new();
        // OpenSSL's verification wants a DER signature, while the token gives r and s as 32 bytes
        // each. The structure takes over both numbers, so freeing it frees them too.
        ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr),
                       BN_bin2bn(rs.data() + 32, 32, nullptr));
        // Null on purpose: i2d_ECDSA_SIG then allocates the buffer, which is given back with
        // OPENSSL_free below.
        unsigned char* der = nullptr;
        const int derLen = i2d_ECDSA_SIG(s, &der);
        ECDSA_SIG_free(s);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        // The ID has to be in place before the verification starts, since OpenSSL hashes Z ahead
        // of the message.
        EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        // OpenSSL gets the message and not the digest, and so repeats the whole computation on its
        // own.
        const bool verified =
            EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(),
                             message.size()) == 1;
        EVP_MD_CTX_free(md);
        // The digest context does not own a key context that was set from outside, so this one is
        // freed separately, after the verification that uses it.
        EVP_PKEY_CTX_free(pctx);
        OPENSSL_free(der);
        EXPECT_TRUE(verified);
    }
}

TEST_F(DigestE2e, Sm3WithoutIdentityAndSha1AgreeWithOpenSsl) {
    // 55 bytes are the most that fit one 64-byte block together with the 80 mark and the 8-byte
    // length; 56 need a second block.
    for (size_t length : {0u, 3u, 55u, 56u, 241u, 4096u}) {
        SCOPED_TRACE(length);
        const Bytes message = RandomBytes(length);
        HANDLE sm3 = Init(SGD_SM3, nullptr, {});
        EXPECT_EQ(OneCall(sm3, message), Sm3(message));
        EXPECT_EQ(InParts(sm3, message, 64), Sm3(message));
        EXPECT_EQ(ORV_CloseHandle(sm3), SAR_OK);

        Bytes sha1(20);
        SHA1(message.data(), message.size(), sha1.data());
        HANDLE h = Init(SGD_SHA1, nullptr, {});
        EXPECT_EQ(OneCall(h, message), sha1);
        // With length 0 InParts would make no update at all, so the step is left out. Otherwise
        // the message goes in as one piece.
        if (length != 0) {
            // A SHA-1 handle keeps the value of its last update.
            EXPECT_EQ(InParts(h, message, message.size()), sha1);
        }
        EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);
    }
}

// ---- session keys wrapped by OpenSSL for a container's exchange pair ----

class WrappedKeyE2e : public KeyToken {
  protected:
    // Decrypts OpenSSL's SM4-CBC of a message with a key imported from `wrapped`.
    // With `tampered`, also that a changed blob is refused (SM2's C3 makes that certain; a
    // changed RSA block may still happen to look like type 02).
    void ExpectImportedKeyDecrypts(const Bytes& sessionKey, Bytes wrapped, bool tampered) {
        // `wrapped` is taken by value because its last byte is changed further down. The import
        // uses the container's exchange key, so the caller must have put that pair in place first.
        HANDLE h = nullptr;
        ASSERT_EQ(ORV_ImportSessionKey(con_, SGD_SM4_CBC, wrapped.data(),
                                       static_cast<ULONG>(wrapped.size()), &h),
                  SAR_OK);
        const Bytes iv = RandomBytes(16);
        const Bytes plain = RandomBytes(300);
        // Encrypted with the session key in the clear: the token can get the plain text back only
        // if it unwrapped exactly this key.
        const Bytes cipher = OpenSslSm4(true, true, true, sessionKey, iv, plain);
        ASSERT_EQ(ORV_DecryptInit(h, Param(iv, true)), SAR_OK);
        // Without room for an extra block, as removing the padding makes the result shorter: 304
        // bytes of cipher text give 300.
        Bytes out(cipher.size());
        ULONG n = static_cast<ULONG>(out.size());
        EXPECT_EQ(ORV_Decrypt(h, const_cast<BYTE*>(cipher.data()),
                              static_cast<ULONG>(cipher.size()), out.data(), &n),
                  SAR_OK);
        out.resize(n);
        EXPECT_EQ(out, plain);
        EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);
        if (!tampered) return;
        // A changed blob does not unwrap, and leaves no handle.
        wrapped.back() ^= 0x01;
        HANDLE none = nullptr;
        EXPECT_NE(ORV_ImportSessionKey(con_, SGD_SM4_CBC, wrapped.data(),
                                       static_cast<ULONG>(wrapped.size()), &none),
                  SAR_OK);
        EXPECT_EQ(none, nullptr);
    }
};

TEST_F(WrappedKeyE2e, Sm2WrappedKeyImportsAndDecryptsWhatOpenSslEncrypted) {
    // The signing pair has to come first: the envelope's SM4 key is encrypted for it, and the
    // token opens the envelope with its private half.
    ECCPUBLICKEYBLOB signing{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &signing), SAR_OK);
    // The exchange pair: OpenSSL's, delivered in an enveloped key blob.
    Pkey pair = NewSm2();
    const Bytes carrier = RandomBytes(16);
    CipherBlob carried(OpenSslSm2Encrypt(Sm2Key(XyOf(signing)).get(), carrier));
    // Two layers: SM4 under `carrier` protects the private key, and SM2 protects `carrier`.
    const Bytes encryptedD = WrapEcb(SGD_SM4_ECB, carrier, Sm2PrivateBytes(pair.get()));
    // The cipher blob has a variable tail, so its size is the fixed part plus the cipher bytes it
    // really holds. A plain sizeof would not fit.
    const size_t cipherSize = offsetof(ECCCIPHERBLOB, Cipher) + carried.get()->CipherLen;
    Bytes envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipherSize);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    // The 32-byte private key goes into the right half of its field; the left half keeps the zeros
    // of the new vector.
    std::copy(encryptedD.begin(), encryptedD.end(), env->cbEncryptedPriKey + 32);
    env->PubKey = Sm2BlobOf(Sm2PublicBytes(pair.get()));
    // Copied as raw bytes because the cipher tail reaches past the declared end of the structure;
    // `envelope` was sized for it.
    std::memcpy(&env->ECCCipherBlob, carried.get(), cipherSize);
    ASSERT_EQ(ORV_ImportECCKeyPair(con_, env), SAR_OK);

    const Bytes sessionKey = RandomBytes(16);
    CipherBlob wrapped(OpenSslSm2Encrypt(pair.get(), sessionKey));
    // Ends exactly after the 16 encrypted key bytes, so that the byte changed later is one of
    // them.
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + 16);
    std::memcpy(blob.data(), wrapped.get(), blob.size());
    ExpectImportedKeyDecrypts(sessionKey, blob, true);
}

class RsaWrappedKeyE2e : public WrappedKeyE2e, public testing::WithParamInterface<ULONG> {};

TEST_P(RsaWrappedKeyE2e, Type02WrappedKeyImportsAndDecryptsWhatOpenSslEncrypted) {
    const ULONG bits = GetParam();
    RSAPUBLICKEYBLOB signing{};
    // Needed before the import, because the key that protects the exchange pair is encrypted for
    // this signing key.
    ASSERT_EQ(ORV_GenRSAKeyPair(con_, bits, &signing), SAR_OK);
    // The exchange pair: OpenSSL's, its DER key under an SM4 key wrapped for the signing key.
    Pkey pair = NewRsa(bits);
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(pair.get(), &der);
    ASSERT_GT(derLen, 0);
    Bytes plainDer(der, der + derLen);
    // The buffer held a private key, so it is wiped when it is freed; the copy was made first.
    OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    // ECB without padding needs whole blocks. The added zeros do no harm, since the DER structure
    // states its own length.
    plainDer.resize((plainDer.size() + 15) / 16 * 16, 0x00);
    const Bytes carrier = RandomBytes(16);
    Bytes carried =
        OpenSslRsa(RsaFromBlob(signing).get(), RsaOp::kEncrypt, RSA_PKCS1_PADDING, carrier);
    Bytes encrypted = WrapEcb(SGD_SM4_ECB, carrier, plainDer);
    ASSERT_EQ(
        ORV_ImportRSAKeyPair(con_, SGD_SM4_ECB, carried.data(), static_cast<ULONG>(carried.size()),
                             encrypted.data(), static_cast<ULONG>(encrypted.size())),
        SAR_OK);

    const Bytes sessionKey = RandomBytes(16);
    // The key is encrypted with the public half of the imported exchange pair, not with the
    // signing key that carried the pair in.
    ExpectImportedKeyDecrypts(
        sessionKey, OpenSslRsa(pair.get(), RsaOp::kEncrypt, RSA_PKCS1_PADDING, sessionKey), false);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaWrappedKeyE2e, testing::Values(1024u, 2048u),
                         [](const testing::TestParamInfo<ULONG>& size) {
                             // Plain numbers have no name field for CaseName to read, so the name
                             // is made from the key size, such as Rsa1024.
                             return "Rsa" + std::to_string(size.param);
                         });

}  // namespace
}  // namespace orv::test
