// RSA key pairs on a virtual token through the public interface, with OpenSSL on the other side:
// the card's signatures verified by OpenSSL (PKCS#1 v1.5 over the given block), OpenSSL's
// signatures and forgeries checked by ORV_RSAVerify, key pairs that OpenSSL made imported under
// each session-key algorithm, the exported public key used by OpenSSL, and what is refused.
#include <openssl/rand.h>
#include <sqlite3.h>

#include <map>

#include <string>
#include <vector>

#include "token/key_token.h"

namespace orv::test {
namespace {

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

class RsaE2e : public KeyToken {
  protected:
    // The components that the card's store holds for the key files 00 xx of one kind (the
    // only container of these tests): number -> value, most-significant byte first. No card
    // command reads a private key file; the store shows what the card would compute with.
    std::map<uint8_t, Bytes> StoredKeyParts(uint8_t fidLow, uint8_t kind) {
        std::map<uint8_t, Bytes> parts;
        sqlite3* db = nullptr;
        const std::string path = (dir_.path() / "card0.db").string();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "no store at " << path;
            sqlite3_close(db);
            return parts;
        }
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT content FROM node WHERE fid = ?1 AND key_kind = ?2", -1, &s,
                           nullptr);
        sqlite3_bind_int(s, 1, fidLow);
        sqlite3_bind_int(s, 2, kind);
        if (sqlite3_step(s) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
            const Bytes stored(p, p + sqlite3_column_bytes(s, 0));
            // Each component: its number, its length (two bytes, high first), its value.
            for (size_t at = 0; at + 3 <= stored.size();) {
                const size_t n = size_t{stored[at + 1]} << 8 | stored[at + 2];
                if (at + 3 + n > stored.size()) break;
                parts[stored[at]] = Bytes(stored.begin() + static_cast<long>(at) + 3,
                                          stored.begin() + static_cast<long>(at + 3 + n));
                at += 3 + n;
            }
        }
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << "more than one such key file";
        sqlite3_finalize(s);
        sqlite3_close(db);
        return parts;
    }

    // A signature of the container's key, its length asked first as an application does.
    Bytes Sign(HCONTAINER h, const Bytes& data, ULONG* status) {
        ULONG length = 0;
        *status = ORV_RSASignData(h, const_cast<BYTE*>(data.data()),
                                  static_cast<ULONG>(data.size()), nullptr, &length);
        if (*status != SAR_OK) return {};
        Bytes sig(length);
        *status = ORV_RSASignData(h, const_cast<BYTE*>(data.data()),
                                  static_cast<ULONG>(data.size()), sig.data(), &length);
        sig.resize(length);
        return sig;
    }
    ULONG Verify(RSAPUBLICKEYBLOB blob, Bytes data, Bytes sig) {
        return ORV_RSAVerify(dev_, &blob, data.data(), static_cast<ULONG>(data.size()), sig.data(),
                             static_cast<ULONG>(sig.size()));
    }
    RSAPUBLICKEYBLOB Generate(HCONTAINER h, ULONG bits) {
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0x5A, sizeof blob);
        EXPECT_EQ(ORV_GenRSAKeyPair(h, bits, &blob), SAR_OK);
        return blob;
    }
};

class RsaKeySize : public RsaE2e, public ::testing::WithParamInterface<ULONG> {
  protected:
    ULONG bits() const { return GetParam(); }
    size_t k() const { return GetParam() / 8; }
};

std::string BitsName(const ::testing::TestParamInfo<ULONG>& param) {
    return "Rsa" + std::to_string(param.param);
}

TEST_P(RsaKeySize, GeneratedKeySignsBlocksThatOpenSslVerifies) {
    RSAPUBLICKEYBLOB blob = Generate(con_, bits());
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits());
    EXPECT_EQ(Range(blob.PublicExponent, 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
    // A 1024-bit modulus fills the right-hand half; the left-hand half stays the caller's.
    for (size_t i = 0; i < 256 - k(); ++i)
        ASSERT_EQ(blob.Modulus[i], 0x5A) << i;
    ULONG type = 0;
    EXPECT_EQ(ORV_GetRsaType(con_, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    Pkey key = RsaFromBlob(blob);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits()));

    // A SHA-256 DigestInfo: OpenSSL's full signature check of the message accepts it.
    const Bytes message = Text("a message the token signs");
    ULONG status = 0;
    const Bytes sig = Sign(con_, Sha256DigestInfo(message), &status);
    ASSERT_EQ(status, SAR_OK);
    ASSERT_EQ(sig.size(), k());
    EXPECT_TRUE(VerifiesSha256(key.get(), message, sig));
    EXPECT_EQ(Verify(blob, Sha256DigestInfo(message), sig), SAR_OK);

    // Blocks of every length the padding allows, each recovered by OpenSSL's PKCS#1 check.
    for (size_t length : {size_t{1}, size_t{20}, k() - 11}) {
        SCOPED_TRACE(length);
        const Bytes data = RandomBytes(length);
        const Bytes s = Sign(con_, data, &status);
        ASSERT_EQ(status, SAR_OK);
        EXPECT_EQ(OpenSslRsa(key.get(), RsaOp::kRecover, RSA_PKCS1_PADDING, s), data);
        EXPECT_EQ(Verify(blob, data, s), SAR_OK);
    }
    // k bytes are signed as they are: the raw public operation gives them back.
    Bytes raw = RandomBytes(k());
    raw[0] = 0x00;
    const Bytes rawSig = Sign(con_, raw, &status);
    ASSERT_EQ(status, SAR_OK);
    EXPECT_EQ(OpenSslRsa(key.get(), RsaOp::kEncrypt, RSA_NO_PADDING, rawSig), raw);
    // One byte more than the padding leaves room for is refused.
    Sign(con_, RandomBytes(k() - 10), &status);
    EXPECT_EQ(status, SAR_RSADECERR);

    // The exported public key is the generated one, written whole, and verifies for OpenSSL.
    RSAPUBLICKEYBLOB exported;
    std::memset(&exported, 0xA5, sizeof exported);
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &exported), SAR_OK);
    RSAPUBLICKEYBLOB expected = blob;
    std::fill(expected.Modulus, expected.Modulus + 256 - k(), BYTE{0});
    EXPECT_EQ(std::memcmp(&exported, &expected, sizeof expected), 0);
    Pkey exportedKey = RsaFromBlob(exported);
    EXPECT_TRUE(VerifiesSha256(exportedKey.get(), message, sig));

    // A handle opened later learns the key size from the card and signs alike.
    HCONTAINER again = nullptr;
    ASSERT_EQ(ORV_OpenContainer(app_, Str("KEYS"), &again), SAR_OK);
    const Bytes later = Sign(again, Sha256DigestInfo(message), &status);
    EXPECT_EQ(status, SAR_OK);
    EXPECT_TRUE(VerifiesSha256(key.get(), message, later));
    EXPECT_EQ(ORV_CloseContainer(again), SAR_OK);
}

TEST_P(RsaKeySize, VerifiesOpenSslSignaturesAndRefusesForgeries) {
    Pkey key = NewRsa(bits());
    ASSERT_TRUE(key);
    const RSAPUBLICKEYBLOB blob = RsaBlobOf(key.get());
    const Bytes data = Sha256DigestInfo(Text("signed by OpenSSL"));
    const Bytes sig = OpenSslRsa(key.get(), RsaOp::kSign, RSA_PKCS1_PADDING, data);
    ASSERT_EQ(sig.size(), k());
    EXPECT_EQ(Verify(blob, data, sig), SAR_OK);

    Bytes otherData = data;
    otherData.back() ^= 0x01;
    EXPECT_EQ(Verify(blob, otherData, sig), SAR_RSAENCERR);
    EXPECT_EQ(Verify(blob, Bytes(data.begin(), data.end() - 1), sig), SAR_RSAENCERR);
    Bytes otherSig = sig;
    otherSig[k() / 2] ^= 0x40;
    EXPECT_EQ(Verify(blob, data, otherSig), SAR_RSAENCERR);
    EXPECT_EQ(Verify(blob, data, Bytes(sig.begin() + 1, sig.end())), SAR_RSAENCERR);

    // Blocks that the private key really signs but that no PKCS#1 signer forms: the check of
    // the whole block refuses them; the strict block itself passes.
    struct Forgery {
        const char* what;
        size_t at;  // the byte changed in 00 01 FF..FF 00 data
        uint8_t value;
        bool valid;
    };
    const size_t zeroAt = k() - data.size() - 1;
    const Forgery forgeries[] = {
        {"the block itself", 0, 0x00, true},
        {"byte 0 not 00", 0, 0x01, false},
        {"a filler byte not FF", 5, 0xFE, false},
        {"the last filler byte not FF", zeroAt - 1, 0x7F, false},
    };
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.what);
        Bytes block(k(), 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[zeroAt] = 0x00;
        std::copy(data.begin(), data.end(), block.begin() + static_cast<long>(zeroAt) + 1);
        block[f.at] = f.value;
        const Bytes forged = OpenSslRsa(key.get(), RsaOp::kDecrypt, RSA_NO_PADDING, block);
        ASSERT_EQ(forged.size(), k());
        EXPECT_EQ(Verify(blob, data, forged), f.valid ? SAR_OK : SAR_RSAENCERR);
    }
}

TEST_P(RsaKeySize, TemporaryPairFromTheCardIsAnOpenSslKeyPair) {
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0x5A, sizeof blob);
    ASSERT_EQ(ORV_GenExtRSAKey(dev_, bits(), &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits());
    // The card gives no d: its part of the field is zero.
    EXPECT_EQ(Range(blob.PrivateExponent + 256 - k(), k()), Bytes(k(), 0x00));
    auto number = [](const BYTE* field, size_t width, size_t used) {
        return Bn(BN_bin2bn(field + width - used, static_cast<int>(used), nullptr));
    };
    const size_t half = k() / 2;
    Bn n = number(blob.Modulus, 256, k()), e = number(blob.PublicExponent, 4, 4);
    Bn p = number(blob.Prime1, 128, half), q = number(blob.Prime2, 128, half);
    Bn dp = number(blob.Prime1Exponent, 128, half), dq = number(blob.Prime2Exponent, 128, half);
    Bn qinv = number(blob.Coefficient, 128, half);
    // d from e, then OpenSSL's own check of the whole pair.
    BN_CTX* ctx = BN_CTX_new();
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new()), d(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
    ASSERT_NE(BN_mod_inverse(d.get(), e.get(), phi.get(), ctx), nullptr);
    BN_CTX_free(ctx);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const std::pair<const char*, BIGNUM*> params[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()}};
    for (const auto& [name, value] : params)
        OSSL_PARAM_BLD_push_BN(bld, name, value);
    Pkey pair = FromParams("RSA", bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    ASSERT_TRUE(pair);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pair.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1) << "the parts form no key pair";
    // The pair signs for the token's verification.
    const Bytes data = Sha256DigestInfo(Text("temporary"));
    RSAPUBLICKEYBLOB pub{};
    std::memcpy(&pub, &blob, sizeof pub);
    EXPECT_EQ(Verify(pub, data, OpenSslRsa(pair.get(), RsaOp::kSign, RSA_PKCS1_PADDING, data)),
              SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaKeySize, ::testing::Values(1024u, 2048u), BitsName);

// An RSA key pair that OpenSSL made, imported as the container's exchange pair: its private key
// as DER RSAPrivateKey encrypted under a session key, that key wrapped (PKCS#1 v1.5 type 02) for
// the container's signing key.
struct ImportCase {
    ULONG bits;
    WrapCase wrap;
};
void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.bits << " " << c.wrap.name;
}

class RsaImport : public RsaE2e, public ::testing::WithParamInterface<ImportCase> {
  protected:
    struct Delivery {
        Bytes wrappedKey;
        Bytes encrypted;
    };
    Delivery Wrap(EVP_PKEY* signingKey, EVP_PKEY* pair) {
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(pair, &der);
        Bytes plain(der, der + std::max(n, 0));
        OPENSSL_clear_free(der, static_cast<size_t>(std::max(n, 0)));
        plain.resize((plain.size() + 15) / 16 * 16, 0x00);  // whole blocks of every cipher
        const Bytes sessionKey = RandomBytes(GetParam().wrap.keyLength);
        return {OpenSslRsa(signingKey, RsaOp::kEncrypt, RSA_PKCS1_PADDING, sessionKey),
                WrapEcb(GetParam().wrap.algId, sessionKey, plain)};
    }
    ULONG Import(Delivery d) {
        return ORV_ImportRSAKeyPair(con_, GetParam().wrap.algId, d.wrappedKey.data(),
                                    static_cast<ULONG>(d.wrappedKey.size()), d.encrypted.data(),
                                    static_cast<ULONG>(d.encrypted.size()));
    }
};

TEST_P(RsaImport, OpenSslKeyPairBecomesTheExchangePair) {
    const ULONG bits = GetParam().bits;
    const RSAPUBLICKEYBLOB signing = Generate(con_, bits);
    Pkey signingKey = RsaFromBlob(signing);
    Pkey pair = NewRsa(bits);
    ASSERT_TRUE(signingKey && pair);
    ASSERT_EQ(Import(Wrap(signingKey.get(), pair.get())), SAR_OK);

    RSAPUBLICKEYBLOB exchange{};
    ASSERT_EQ(ExportPublicKey(con_, FALSE, &exchange), SAR_OK);
    const RSAPUBLICKEYBLOB expected = RsaBlobOf(pair.get());
    EXPECT_EQ(std::memcmp(&exchange, &expected, sizeof expected), 0);
    // The private key file holds OpenSSL's CRT parts, and nothing else.
    const size_t half = bits / 16;
    const std::map<uint8_t, Bytes> crt = {
        {0x03, BnParam(pair.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half)},
        {0x04, BnParam(pair.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half)},
        {0x05, BnParam(pair.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half)},
        {0x06, BnParam(pair.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half)},
        {0x07, BnParam(pair.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half)}};
    EXPECT_EQ(StoredKeyParts(0x1B, 0x11), crt);
    // The signing pair is untouched and still signs.
    RSAPUBLICKEYBLOB stillSigning{};
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &stillSigning), SAR_OK);
    RSAPUBLICKEYBLOB signingWhole = signing;
    std::fill(signingWhole.Modulus, signingWhole.Modulus + 256 - bits / 8, BYTE{0});
    EXPECT_EQ(std::memcmp(&stillSigning, &signingWhole, sizeof signingWhole), 0);
    ULONG status = 0;
    const Bytes message = Text("after the import");
    EXPECT_TRUE(
        VerifiesSha256(signingKey.get(), message, Sign(con_, Sha256DigestInfo(message), &status)));

    // A delivery whose private key does not decrypt to a key changes nothing on the card.
    Pkey other = NewRsa(bits);
    Delivery broken = Wrap(signingKey.get(), other.get());
    broken.encrypted[3] ^= 0x80;  // its first block no longer decrypts to DER
    EXPECT_EQ(Import(broken), SAR_RSADECERR);
    Delivery foreignKey = Wrap(RsaFromBlob(RsaBlobOf(other.get())).get(), other.get());
    EXPECT_EQ(Import(foreignKey), SAR_RSADECERR);  // the session key was not wrapped for us
    RSAPUBLICKEYBLOB after{};
    ASSERT_EQ(ExportPublicKey(con_, FALSE, &after), SAR_OK);
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof expected), 0);
}

std::vector<ImportCase> ImportCases() {
    std::vector<ImportCase> cases;
    for (ULONG bits : {1024u, 2048u})
        for (const WrapCase& w : kWrapCases)
            cases.push_back({bits, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Wraps, RsaImport, ::testing::ValuesIn(ImportCases()),
                         [](const ::testing::TestParamInfo<ImportCase>& param) {
                             return "Rsa" + std::to_string(param.param.bits) +
                                    param.param.wrap.name;
                         });

TEST_F(RsaE2e, WithoutTheUserPinTheKeyIsNeitherMadeNorUsedAndNothingIsLost) {
    const RSAPUBLICKEYBLOB blob = Generate(con_, 1024);
    Pkey key = RsaFromBlob(blob);
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    ULONG retries = 0;
    EXPECT_EQ(ORV_VerifyPIN(app_, USER_TYPE, Str("not the PIN"), &retries), SAR_PIN_INCORRECT);

    const Bytes data = Sha256DigestInfo(Text("refused"));
    ULONG status = 0;
    Sign(con_, data, &status);
    EXPECT_EQ(status, SAR_RSADECERR);
    RSAPUBLICKEYBLOB replaced{};
    EXPECT_EQ(ORV_GenRSAKeyPair(con_, 1024, &replaced), SAR_GENRSAKEYERR);
    // Verification needs no PIN.
    const Bytes message = Text("verified without a PIN");
    Pkey other = NewRsa(1024);
    EXPECT_EQ(
        Verify(RsaBlobOf(other.get()), Sha256DigestInfo(message),
               OpenSslRsa(other.get(), RsaOp::kSign, RSA_PKCS1_PADDING, Sha256DigestInfo(message))),
        SAR_OK);

    ASSERT_EQ(VerifyUser(), SAR_OK);
    RSAPUBLICKEYBLOB exported{};
    ASSERT_EQ(ExportPublicKey(con_, TRUE, &exported), SAR_OK);
    EXPECT_EQ(Range(exported.Modulus + 128, 128), Range(blob.Modulus + 128, 128));
    EXPECT_TRUE(VerifiesSha256(key.get(), Text("refused"), Sign(con_, data, &status)));
}

TEST_F(RsaE2e, ContainersWithoutAnRsaPairRefuseRsaOperations) {
    const Bytes data = Sha256DigestInfo(Text("no RSA key here"));
    ULONG status = 0;
    // No key pair: nothing to sign with, no public key to export, no key to unwrap with.
    Sign(con_, data, &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(ExportPublicKey(con_, TRUE, &blob), SAR_FAIL);
    Bytes wrapped(128, 0x11), encrypted(32, 0x22);
    EXPECT_EQ(ORV_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(), 32),
              SAR_RSADECERR);

    // An SM2 pair: RSA signing and imports are refused, the pair stays usable.
    ECCPUBLICKEYBLOB sm2{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &sm2), SAR_OK);
    ULONG type = 0;
    EXPECT_EQ(ORV_GetRsaType(con_, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    Sign(con_, data, &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(), 32),
              SAR_RSADECERR);
    HCONTAINER again = nullptr;
    ASSERT_EQ(ORV_OpenContainer(app_, Str("KEYS"), &again), SAR_OK);
    Sign(again, data, &status);
    EXPECT_EQ(status, SAR_INVALIDPARAMERR);
    const Bytes e = Sm3(Text("still an SM2 container"));
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(ORV_ECCSignData(again, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(Sm2Key(XyOf(sm2)).get(), e, RsOf(sig)));
    EXPECT_EQ(ORV_CloseContainer(again), SAR_OK);
}

}  // namespace
}  // namespace orv::test
