// Digests in parts and MACs on a virtual token, with OpenSSL on the other side: SHA-1 split
// over updates of every size (empty ones and none at all included) is OpenSSL's SHA-1 of the
// whole; a MAC, in one call or streamed in pieces of any size, is the last block of OpenSSL's
// SM4-CBC encryption of the data (PKCS#7 padding or whole blocks, the IV given or zeros), and
// under the SM1 and SSF33 stand-ins of the card's own SM4 key. Closed MAC and agreement handles
// are refused.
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
    return info.param.name;
}

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// An empty message still has an address: the exports refuse a null one.
BYTE* Ptr(const Bytes& b) {
    static BYTE none = 0;
    return b.empty() ? &none : const_cast<BYTE*>(b.data());
}
ULONG Len(const Bytes& b) {
    return static_cast<ULONG>(b.size());
}

// The last block of OpenSSL's SM4-CBC encryption: the CBC-MAC.
Bytes OpenSslCbcMac(const Bytes& key, const Bytes& iv, bool padding, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0;
    int fin = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    const size_t total = static_cast<size_t>(n + fin);
    if (!ok || total < 16) return {};
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(total - 16),
                 out.begin() + static_cast<std::ptrdiff_t>(total));
}

// The updates a message is cut into: the pattern's lengths in turn, all of them at least once
// and repeated until the message is used up (a 0 is an empty update; a pattern holds some
// other length). No pattern: no update.
std::vector<size_t> Cut(size_t length, const std::vector<size_t>& pattern) {
    std::vector<size_t> pieces;
    size_t done = 0;
    for (size_t i = 0; !pattern.empty() && (i < pattern.size() || done < length); ++i) {
        const size_t n = std::min(pattern[i % pattern.size()], length - done);
        pieces.push_back(n);
        done += n;
    }
    return pieces;
}

class DigestMacToken : public KeyToken {
  protected:
    void TearDown() override {
        for (HANDLE h : handles_)
            ORV_CloseHandle(h);
        KeyToken::TearDown();
    }
    HANDLE Keep(HANDLE h) {
        handles_.push_back(h);
        return h;
    }
    HANDLE Mac(const Bytes& key, ULONG algId, const Bytes& iv, bool padding) {
        HANDLE k = nullptr;
        EXPECT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), algId, &k), SAR_OK);
        Keep(k);
        BLOCKCIPHERPARAM p{};
        std::copy(iv.begin(), iv.end(), p.IV);
        p.IVLen = Len(iv);
        p.PaddingType = padding ? 1 : 0;
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_MacInit(k, &p, &h), SAR_OK);
        return Keep(h);
    }
    // The MAC in one call, after a length query.
    static Bytes OneCall(HANDLE h, const Bytes& data) {
        ULONG n = 0;
        EXPECT_EQ(ORV_Mac(h, Ptr(data), Len(data), nullptr, &n), SAR_OK);
        EXPECT_EQ(n, 16u);
        Bytes out(n);
        EXPECT_EQ(ORV_Mac(h, Ptr(data), Len(data), out.data(), &n), SAR_OK);
        return out;
    }
    // The MAC in updates of the pattern's pieces, then the final call after a length query.
    static Bytes Streamed(HANDLE h, const Bytes& data, const std::vector<size_t>& pattern) {
        size_t done = 0;
        for (size_t n : Cut(data.size(), pattern)) {
            EXPECT_EQ(ORV_MacUpdate(h, Ptr(data) + done, static_cast<ULONG>(n)), SAR_OK);
            done += n;
        }
        ULONG n = 0;
        EXPECT_EQ(ORV_MacFinal(h, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, 16u);
        Bytes out(16);
        n = 16;
        EXPECT_EQ(ORV_MacFinal(h, out.data(), &n), SAR_OK);
        return out;
    }

    std::vector<HANDLE> handles_;
};

// ---- SHA-1 in parts ----

struct Sha1Case {
    const char* name;
    size_t length;
    std::vector<size_t> pattern;
};
const Sha1Case kSha1Cases[] = {
    {"NoUpdate", 0, {}},
    {"OneEmptyUpdate", 0, {0}},
    {"ThreeInOne", 3, {3}},
    {"ABitAtATime", 3, {1}},
    {"EmptyUpdatesBetween", 100, {0, 7, 0}},
    {"AroundTheFirstBlock", 200, {55, 1, 8}},
    {"WholeBlocks", 256, {64}},
    {"LargePieces", 70000, {63, 2, 20000}},
};

class Sha1InParts : public DigestMacToken, public testing::WithParamInterface<Sha1Case> {};

TEST_P(Sha1InParts, EqualsOpenSslOverTheWhole) {
    const Sha1Case& c = GetParam();
    const Bytes message = RandomBytes(c.length);
    Bytes expected(20);
    SHA1(message.data(), message.size(), expected.data());
    HANDLE h = nullptr;
    ASSERT_EQ(ORV_DigestInit(dev_, SGD_SHA1, nullptr, nullptr, 0, &h), SAR_OK);
    Keep(h);
    size_t done = 0;
    for (size_t n : Cut(message.size(), c.pattern)) {
        ASSERT_EQ(ORV_DigestUpdate(h, Ptr(message) + done, static_cast<ULONG>(n)), SAR_OK);
        done += n;
        // A length query leaves the running digest alone.
        ULONG length = 0;
        ASSERT_EQ(ORV_DigestFinal(h, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, 20u);
    }
    Bytes out(20);
    ULONG n = 20;
    ASSERT_EQ(ORV_DigestFinal(h, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(out, expected);
    // The digest has ended.
    EXPECT_EQ(ORV_DigestUpdate(h, Ptr(message), 0), SAR_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Splits, Sha1InParts, testing::ValuesIn(kSha1Cases), CaseName<Sha1Case>);

// ---- MACs ----

struct MacCase {
    const char* name;
    bool padding;
    bool iv;  // false: none given, the chain starts from zeros
    std::vector<size_t> lengths;
    std::vector<std::vector<size_t>> patterns;
};
const MacCase kMacCases[] = {
    {"Padded", true, true, {0, 1, 15, 16, 17, 100}, {{100}, {1}, {0, 7}, {16}, {15, 0, 2}}},
    // Beyond the 3328 bytes the library sends per round of commands, and the 208 of one.
    {"PaddedLong", true, true, {3328, 5000}, {{5000}, {209}, {16, 3329}}},
    {"PaddedNoIv", true, false, {0, 33}, {{33}, {5}}},
    {"WholeBlocks", false, true, {16, 32, 208, 3344}, {{4000}, {1}, {15, 0}, {17}, {3328}}},
    {"WholeBlocksNoIv", false, false, {16, 48}, {{48}, {7}}},
};

class MacE2e : public DigestMacToken, public testing::WithParamInterface<MacCase> {};

TEST_P(MacE2e, IsTheLastBlockOfOpenSslsSm4Cbc) {
    const MacCase& c = GetParam();
    const Bytes key = RandomBytes(16);
    const Bytes iv = c.iv ? RandomBytes(16) : Bytes(16, 0);
    for (size_t length : c.lengths) {
        SCOPED_TRACE(length);
        const Bytes data = RandomBytes(length);
        const Bytes expected = OpenSslCbcMac(key, iv, c.padding, data);
        ASSERT_EQ(expected.size(), 16u);
        // An ECB key chains all the same.
        HANDLE h =
            Mac(key, length % 2 == 0 ? SGD_SM4_CBC : SGD_SM4_ECB, c.iv ? iv : Bytes{}, c.padding);
        EXPECT_EQ(OneCall(h, data), expected);
        for (const auto& pattern : c.patterns) {
            SCOPED_TRACE(testing::PrintToString(pattern));
            HANDLE s = Mac(key, SGD_SM4_CBC, c.iv ? iv : Bytes{}, c.padding);
            EXPECT_EQ(Streamed(s, data, pattern), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MacE2e, testing::ValuesIn(kMacCases), CaseName<MacCase>);

// The stand-ins chain with their own cipher: the card's SM4 under SM3(label || key), cut to
// 16 bytes.
TEST_F(DigestMacToken, StandInKeysChainWithTheirOwnCipher) {
    const Bytes key = RandomBytes(16);
    const Bytes iv = RandomBytes(16);
    const Bytes data = RandomBytes(300);
    for (const auto& [algId, label] : {std::pair<ULONG, std::string>{SGD_SM1_ECB, "SM1"},
                                       {SGD_SM1_CBC, "SM1"},
                                       {SGD_SSF33_ECB, "SSF33"},
                                       {SGD_SSF33_CBC, "SSF33"}}) {
        SCOPED_TRACE(algId);
        Bytes derived = Sm3(Concat(Text(label), key));
        derived.resize(16);
        const Bytes expected = OpenSslCbcMac(derived, iv, true, data);
        EXPECT_EQ(OneCall(Mac(key, algId, iv, true), data), expected);
        EXPECT_EQ(Streamed(Mac(key, algId, iv, true), data, {37}), expected);
    }
}

TEST_F(DigestMacToken, WithoutPaddingAPartBlockIsRefused) {
    const Bytes key = RandomBytes(16);
    const Bytes data = RandomBytes(33);
    HANDLE h = Mac(key, SGD_SM4_CBC, RandomBytes(16), false);
    Bytes out(16);
    ULONG n = 16;
    EXPECT_EQ(ORV_Mac(h, Ptr(data), 33, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_Mac(h, Ptr(data), 0, out.data(), &n), SAR_INVALIDPARAMERR);
    ASSERT_EQ(ORV_MacUpdate(h, Ptr(data), 33), SAR_OK);
    EXPECT_EQ(ORV_MacFinal(h, out.data(), &n), SAR_INVALIDPARAMERR);
}

TEST_F(DigestMacToken, ClosedMacHandleIsRefused) {
    const Bytes key = RandomBytes(16);
    const Bytes data = RandomBytes(32);
    HANDLE h = Mac(key, SGD_SM4_CBC, RandomBytes(16), true);
    ASSERT_EQ(ORV_MacUpdate(h, Ptr(data), 32), SAR_OK);
    ASSERT_EQ(ORV_CloseHandle(h), SAR_OK);
    Bytes out(16);
    ULONG n = 16;
    EXPECT_EQ(ORV_Mac(h, Ptr(data), 32, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_MacUpdate(h, Ptr(data), 32), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_MacFinal(h, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_CloseHandle(h), SAR_OK);  // twice: nothing left to free
}

// An agreement handle that ORV_CloseHandle freed is refused; the same call on one still open
// agrees, so the refusal is the close's doing.
TEST_F(DigestMacToken, ClosedAgreementHandleIsRefused) {
    ECCPUBLICKEYBLOB own{};
    ASSERT_EQ(ORV_GenECCKeyPair(con_, SGD_SM2_1, &own), SAR_OK);
    Pkey peer = NewSm2();
    Pkey peerTemp = NewSm2();
    ECCPUBLICKEYBLOB peerKey = Sm2BlobOf(Sm2PublicBytes(peer.get()));
    ECCPUBLICKEYBLOB peerTempKey = Sm2BlobOf(Sm2PublicBytes(peerTemp.get()));
    Bytes id = Text("1234567812345678");
    auto start = [&] {
        ECCPUBLICKEYBLOB temp{};
        HANDLE agreement = nullptr;
        EXPECT_EQ(ORV_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &temp, id.data(), Len(id),
                                                   &agreement),
                  SAR_OK);
        return agreement;
    };
    auto finish = [&](HANDLE agreement) {
        HANDLE key = nullptr;
        const ULONG r =
            ORV_GenerateKeyWithECC(agreement, &peerKey, &peerTempKey, id.data(), Len(id), &key);
        if (key != nullptr) Keep(key);
        return r;
    };
    HANDLE open = Keep(start());
    EXPECT_EQ(finish(open), SAR_OK);
    HANDLE closed = start();
    ASSERT_EQ(ORV_CloseHandle(closed), SAR_OK);
    EXPECT_EQ(finish(closed), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace orv::test
