// The RSA engine through command APDUs, every result checked with OpenSSL: keys generated in a
// container or the temporary key sign (raw private operation) what OpenSSL's public operation
// takes back, keys made by OpenSSL and written in CRT form give OpenSSL's results, and the
// byte order and two-command split of 2048-bit blocks are those the library uses.
#include <gtest/gtest.h>

#include "support/param_print.h"
#include "vcard/claiming_engine.h"
#include "vcard/engine_support.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

struct SizeCase {
    const char* name;
    unsigned bits;
};
const SizeCase kSizes[] = {{"rsa1024", 1024}, {"rsa2048", 2048}};

class RsaSizeTest : public EngineTest, public ::testing::WithParamInterface<SizeCase> {
  protected:
    unsigned Bits() const { return GetParam().bits; }
    size_t K() const { return GetParam().bits / 8; }
    bool Big() const { return GetParam().bits == 2048; }
    uint8_t NLe() const { return Big() ? 0x00 : 0x80; }
};

TEST_P(RsaSizeTest, ContainerKeySignsWhatOpenSslTakesBack) {
    OpenContainer();
    CreateRsaFiles(Big());
    ASSERT_EQ(Sw(Bytes{0x80, 0xD0, static_cast<uint8_t>(Big() ? 0x5C : 0x1C), 0x1D, 0x00}), kOk);
    ASSERT_EQ(SelectKeyFile(0x1C), kOk);
    const Response n = ReadRsa(0x20, 0x02, NLe());
    const Response e = ReadRsa(0x20, 0x01, 0x04);
    ASSERT_EQ(n.sw, kOk);
    ASSERT_EQ(e.sw, kOk);
    ASSERT_EQ(n.data.size(), K());
    EXPECT_EQ(ToHex(e.data), "00010001");
    EXPECT_NE(n.data[0] & 0x80, 0) << "a modulus of the full size";

    ASSERT_EQ(SelectKeyFile(0x1D), kOk);
    for (int i = 0; i < 2; ++i) {
        const Bytes block = RandomBlock(K());
        const Response sig = RsaBlock(0xF8, 0x40, block);
        ASSERT_EQ(sig.sw, kOk);
        ASSERT_EQ(sig.data.size(), K());
        EXPECT_EQ(ToHex(RsaPublicRaw(n.data, e.data, sig.data)), ToHex(block));
    }
    // The file information tells the key size as the library reads it.
    Response info = Tx("80 A6 01 00 02 00 1A 50");
    ASSERT_EQ(info.sw, kOk);
    EXPECT_EQ(info.data[3], Big() ? 1 : 0);
}

TEST_P(RsaSizeTest, TemporaryKeyIsGeneratedAndReadWhole) {
    ASSERT_EQ(Sw(Bytes{0x80, 0xD0, static_cast<uint8_t>(Big() ? 0xC0 : 0x80), 0x80, 0x00}), kOk);
    const uint8_t half = static_cast<uint8_t>(K() / 2);
    RsaKey parts;
    parts.n = ReadRsa(0x00, 0x02, NLe()).data;
    parts.e = ReadRsa(0x00, 0x01, 0x04).data;
    Bytes* crt[] = {&parts.p, &parts.q, &parts.qinv, &parts.dp, &parts.dq};
    for (uint8_t c = 0; c < 5; ++c) {
        Response r = ReadRsa(0x00, static_cast<uint8_t>(0x03 + c), half);
        ASSERT_EQ(r.sw, kOk);
        ASSERT_EQ(r.data.size(), K() / 2);
        *crt[c] = r.data;
    }
    ASSERT_EQ(parts.n.size(), K());
    // Independent checks of what was read: n = pq, and e dP = 1 mod (p - 1).
    BN_CTX* ctx = BN_CTX_new();
    auto bn = [](const Bytes& b) {
        return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    };
    BIGNUM *n = bn(parts.n), *p = bn(parts.p), *q = bn(parts.q), *e = bn(parts.e),
           *dp = bn(parts.dp), *pq = BN_new(), *p1 = BN_dup(p), *ed = BN_new();
    BN_mul(pq, p, q, ctx);
    BN_sub_word(p1, 1);
    BN_mod_mul(ed, e, dp, p1, ctx);
    EXPECT_EQ(BN_cmp(pq, n), 0);
    EXPECT_TRUE(BN_is_one(ed));
    for (BIGNUM* x : {n, p, q, e, dp, pq, p1, ed})
        BN_free(x);
    BN_CTX_free(ctx);
    // The temporary private key works as OpenSSL's public operation expects.
    const Bytes block = RandomBlock(K());
    const Response sig = RsaBlock(0xF8, 0x00, block);
    ASSERT_EQ(sig.sw, kOk);
    EXPECT_EQ(ToHex(RsaPublicRaw(parts.n, parts.e, sig.data)), ToHex(block));
}

TEST_P(RsaSizeTest, WrittenKeysGiveOpenSslsResults) {
    const RsaKey key = NewRsaKey(Bits());
    const Bytes block = RandomBlock(K());
    // The temporary key: public part with P1 00, private part (CRT only) with P1 80.
    WriteRsaPublic(0x00, key);
    Response pub = RsaBlock(0xF6, 0x00, block);
    ASSERT_EQ(pub.sw, kOk);
    EXPECT_EQ(ToHex(pub.data), ToHex(RsaPublicRaw(key.n, key.e, block)));
    WriteRsaPrivate(0x80, key);
    Response priv = RsaBlock(0xF8, 0x00, block);
    ASSERT_EQ(priv.sw, kOk);
    EXPECT_EQ(ToHex(priv.data), ToHex(RsaPrivateRaw(key, block)));
    // A container's exchange pair, as an import writes it.
    OpenContainer();
    CreateRsaFiles(Big());
    ASSERT_EQ(SelectKeyFile(0x1A), kOk);
    WriteRsaPublic(0x20, key);
    EXPECT_EQ(ToHex(ReadRsa(0x20, 0x02, NLe()).data), ToHex(key.n));
    ASSERT_EQ(SelectKeyFile(0x1B), kOk);
    WriteRsaPrivate(0xA0, key);
    Response file = RsaBlock(0xF8, 0x40, block);
    ASSERT_EQ(file.sw, kOk);
    EXPECT_EQ(ToHex(file.data), ToHex(RsaPrivateRaw(key, block)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

class RsaTest : public EngineTest {
  protected:
    // One RSA key file in the current container, of either size, with the creation data the
    // library uses.
    void CreateRsaFile(uint8_t fid, bool big) {
        const bool is_public = fid == 0x1A || fid == 0x1C;
        const uint8_t s = big ? 0x01 : 0x00;
        const Bytes data = is_public ? Bytes{0x00, fid, s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                                     : Bytes{0x00, fid, s, 0x01, 0, 0, 0x01, 0, 0, 0};
        ASSERT_EQ(Sw(Cat({Bytes{0x80, 0xE0, 0x00, static_cast<uint8_t>(is_public ? 0x10 : 0x11),
                                static_cast<uint8_t>(data.size())},
                          data})),
                  kOk);
    }
};

// A program that signs through OpenSSL's pkcs11 engine sets it as the default for RSA keys; the
// card in the same process still generates and uses its keys. OpenSSL checks the signature
// once the engine is gone (its own key building would go to the engine too).
TEST_F(RsaTest, KeysWorkWhileAnEngineIsTheDefault) {
    OpenContainer();
    CreateRsaFiles(false);
    const Bytes block = RandomBlock(128);
    Response n, e, sig;
    {
        ClaimingEngine engine;
        if (!engine.ok()) GTEST_SKIP() << "this OpenSSL has no ENGINE support";
        ASSERT_EQ(Sw(Bytes{0x80, 0xD0, 0x1C, 0x1D, 0x00}), kOk);
        ASSERT_EQ(SelectKeyFile(0x1C), kOk);
        n = ReadRsa(0x20, 0x02, 0x80);
        e = ReadRsa(0x20, 0x01, 0x04);
        ASSERT_EQ(SelectKeyFile(0x1D), kOk);
        sig = RsaBlock(0xF8, 0x40, block);
    }
    ASSERT_EQ(n.sw, kOk);
    ASSERT_EQ(e.sw, kOk);
    ASSERT_EQ(sig.sw, kOk);
    EXPECT_EQ(ToHex(RsaPublicRaw(n.data, e.data, sig.data)), ToHex(block));
}

TEST_F(RsaTest, NumbersTravelLeastSignificantByteFirst) {
    // The exponent 65537 goes out as 01 00 01 00 and comes back the same way.
    ASSERT_EQ(Sw("80 D2 00 01 04 01 00 01 00"), kOk);
    Response e = Tx("80 D8 00 01 04");
    ASSERT_EQ(e.sw, kOk);
    EXPECT_EQ(ToHex(e.data), "01000100");
    // A 2048-bit modulus written as halves 02 (low) and 08 (high) reads back whole.
    const RsaKey key = NewRsaKey(2048);
    WriteRsaPublic(0x00, key);
    EXPECT_EQ(ToHex(ReadRsa(0x00, 0x02, 0x00).data), ToHex(key.n));
    // Writing component 02 again starts a new (1024-bit) modulus.
    ASSERT_EQ(WriteRsa(0x00, 0x02, ByteView(key.n).first(128)), kOk);
    EXPECT_EQ(ToHex(ReadRsa(0x00, 0x02, 0x00).data), ToHex(ByteView(key.n).first(128)));
}

TEST_F(RsaTest, SecondHalfAloneIsRefusedAndHalvesDoNotMix) {
    const RsaKey key = NewRsaKey(2048);
    WriteRsaPublic(0x00, key);
    WriteRsaPrivate(0x80, key);
    const Bytes block = RandomBlock(256);
    const Bytes high = Cat({Hex("80 F8 00 01 80"), Bytes(128, 0x11)});
    EXPECT_EQ(Sw(high), 0x6985);
    // A first half for the private operation does not complete a public one.
    ASSERT_EQ(Sw(Cat({Hex("80 F8 00 00 80"), Bytes(128, 0x22)})), kOk);
    EXPECT_EQ(Sw(Cat({Hex("80 F6 00 01 80"), Bytes(128, 0x11)})), 0x6985);
    // A 1024-bit key takes no second half.
    const RsaKey small = NewRsaKey(1024);
    WriteRsaPrivate(0x80, small);
    EXPECT_EQ(Sw(Cat({Hex("80 F8 00 01 80"), Bytes(128, 0x11)})), 0x6A86);
    // Rewriting the key drops a waiting half.
    WriteRsaPrivate(0x80, key);
    ASSERT_EQ(Sw(Cat({Hex("80 F8 00 00 80"), Bytes(128, 0x22)})), kOk);
    WriteRsaPrivate(0x80, key);
    EXPECT_EQ(Sw(Cat({Hex("80 F8 00 01 80"), Bytes(128, 0x11)})), 0x6985);
    Response ok = RsaBlock(0xF8, 0x00, block);
    ASSERT_EQ(ok.sw, kOk);
    EXPECT_EQ(ToHex(ok.data), ToHex(RsaPrivateRaw(key, block)));
}

struct RefusalCase {
    const char* name;
    const char* apdu;
    uint16_t sw;
    uint8_t selected = 0x1D;  // the key file selected before the command
};

// On a card whose temporary key holds a 1024-bit pair and whose container "c" has 1024-bit
// key files, the signing pair generated, the signing private key file selected (or the one the
// row names).
const RefusalCase kRefusals[] = {
    {"block of 127 bytes", "80 F8 40 00 7F", 0x6700},
    {"block at or above the modulus", "80 F6 00 00 80 FF", 0x6A80},
    {"private operation P1 20", "80 F8 20 00 80", 0x6A86},
    {"public operation on a file", "80 F6 40 00 80", 0x6A86},
    {"component 09", "80 D8 00 09 40", 0x6A86},
    {"reading the high half", "80 D8 00 08 80", 0x6A86},
    {"reading from the private key file", "80 D8 20 02 80", 0x6982},
    {"reading a prime through a key file", "80 D8 20 03 40", 0x6982},
    // The public key file's P1 20 reads no private part, whatever the file holds.
    {"prime p through the public key file", "80 D8 20 03 40", 0x6982, 0x1C},
    {"prime q through the public key file", "80 D8 20 04 40", 0x6982, 0x1C},
    {"qInv through the public key file", "80 D8 20 05 40", 0x6982, 0x1C},
    {"dP through the public key file", "80 D8 20 06 40", 0x6982, 0x1C},
    {"dQ through the public key file", "80 D8 20 07 40", 0x6982, 0x1C},
    {"exponent of 3 bytes", "80 D2 00 01 03 01 00 01", 0x6700},
    {"prime of 65 bytes", "80 D2 80 03 41", 0x6700},
    {"high half as a private part", "80 D2 A0 08 80", 0x6A86},
    {"private part written as public", "80 D2 20 03 40", 0x6A86},
    {"public part with the private P1", "80 D2 A0 01 04 01 00 01 00", 0x6A86},
    {"writing n into the private file", "80 D2 20 02 80", 0x6981},
    {"generation with data", "80 D0 80 80 01 00", 0x6700},
    {"temporary generation P2 81", "80 D0 80 81 00", 0x6A86},
    {"2048-bit pair in 1024-bit files", "80 D0 5C 1D 00", 0x6985},
    {"generation into missing files", "80 D0 1E 1F 00", 0x6A82},
    {"generation with the files swapped", "80 D0 1D 1C 00", 0x6981},
};

class RsaRefusalTest : public EngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RsaRefusalTest, AnswersItsStatusWord) {
    ASSERT_EQ(Sw("80 D0 80 80 00"), kOk);
    OpenContainer();
    CreateRsaFiles(false);
    ASSERT_EQ(Sw("80 D0 1C 1D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(GetParam().selected), kOk);
    Bytes apdu = Hex(GetParam().apdu);
    // Commands that announce data carry that many bytes (FF filler unless given).
    const bool reads = apdu[1] == 0xD0 || apdu[1] == 0xD8;  // their fifth byte is Le
    if (!reads && apdu.size() >= 5 && apdu[4] != 0 && apdu.size() < 5u + apdu[4])
        apdu.resize(5u + apdu[4], 0xFF);
    EXPECT_EQ(Sw(apdu), GetParam().sw) << ToHex(apdu);
}

INSTANTIATE_TEST_SUITE_P(Table, RsaRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

TEST_F(RsaTest, EmptyKeysAnswerNoKey) {
    EXPECT_EQ(Tx("80 D8 00 02 80").sw, 0x6A88);
    EXPECT_EQ(Sw(Cat({Hex("80 F8 00 00 80"), Bytes(128, 0x01)})), 0x6A88);
    EXPECT_EQ(Sw(Cat({Hex("80 F6 00 00 80"), Bytes(128, 0x01)})), 0x6A88);
    OpenContainer();
    CreateRsaFiles(false);
    ASSERT_EQ(SelectKeyFile(0x1C), kOk);
    EXPECT_EQ(Tx("80 D8 20 02 80").sw, 0x6A88);
    ASSERT_EQ(SelectKeyFile(0x1D), kOk);
    EXPECT_EQ(Sw(Cat({Hex("80 F8 40 00 80"), Bytes(128, 0x01)})), 0x6A88);
    // Parts that are not a key: the primes 1 and 1.
    for (uint8_t c = 3; c <= 7; ++c)
        ASSERT_EQ(WriteRsa(0x80, c, Cat({Bytes(63, 0), Hex("01")})), kOk);
    EXPECT_EQ(Sw(Cat({Hex("80 F8 00 00 80"), Bytes(128, 0x01)})), 0x6985);
}

// The two halves of a 2048-bit block belong to one key: a second half sent for another key than
// its first half was is refused, not run on a block half of which was meant for another key.
TEST_F(RsaTest, HalvesOfABlockForTwoKeysAreRefused) {
    ASSERT_EQ(Sw("80 D0 C0 80 00"), kOk);
    OpenContainer();
    CreateRsaFiles(true);
    ASSERT_EQ(Sw("80 D0 5A 1B 00"), kOk);
    ASSERT_EQ(Sw("80 D0 5C 1D 00"), kOk);
    constexpr uint8_t kTemporary = 0x00;  // else the private key file used (P1 40)
    auto half = [&](uint8_t key, uint8_t p2) -> uint16_t {
        if (key != kTemporary && SelectKeyFile(key) != kOk) return 0;
        const uint8_t p1 = key == kTemporary ? 0x00 : 0x40;
        return Sw(Cat({Bytes{0x80, 0xF8, p1, p2, 0x80}, Bytes(128, 0x11)}));
    };
    struct Case {
        const char* name;
        uint8_t first, second;
    };
    const Case cases[] = {{"temporary key, then a key file", kTemporary, 0x1B},
                          {"a key file, then the temporary key", 0x1B, kTemporary},
                          {"a key file, then another", 0x1B, 0x1D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(half(c.first, 0x00), kOk);
        EXPECT_EQ(half(c.second, 0x01), 0x6985);
    }
}

// A pair is generated only into two key files of its size; any other pairing is refused before
// either file changes.
TEST_F(RsaTest, GenerationIntoFilesOfDifferentSizesChangesNeither) {
    OpenContainer();
    CreateRsaFile(0x1A, true);
    CreateRsaFile(0x1B, true);
    CreateRsaFile(0x1C, false);
    CreateRsaFile(0x1D, false);
    ASSERT_EQ(Sw("80 D0 5A 1B 00"), kOk);
    ASSERT_EQ(Sw("80 D0 1C 1D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(0x1A), kOk);
    const Bytes n_big = ReadRsa(0x20, 0x02, 0x00).data;
    ASSERT_EQ(SelectKeyFile(0x1C), kOk);
    const Bytes n_small = ReadRsa(0x20, 0x02, 0x80).data;
    ASSERT_EQ(n_big.size(), 256u);
    ASSERT_EQ(n_small.size(), 128u);

    struct Case {
        const char* name;
        const char* apdu;
    };
    const Case cases[] = {
        {"2048 bits, 1024-bit private key file", "80 D0 5A 1D 00"},
        {"1024 bits, 2048-bit private key file", "80 D0 1C 1B 00"},
        {"2048 bits, 1024-bit public key file", "80 D0 5C 1B 00"},
        {"1024 bits, 2048-bit public key file", "80 D0 1A 1D 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sw(c.apdu), 0x6985) << c.name;

    // Each file holds its pair as before: the same moduli, and private keys that sign for them.
    const Bytes e = Hex("00 01 00 01");
    struct Pair {
        uint8_t pub, priv;
        const Bytes& n;
    };
    for (const Pair& p : {Pair{0x1A, 0x1B, n_big}, Pair{0x1C, 0x1D, n_small}}) {
        SCOPED_TRACE(ToHex(Bytes{p.pub, p.priv}));
        ASSERT_EQ(SelectKeyFile(p.pub), kOk);
        EXPECT_EQ(ToHex(ReadRsa(0x20, 0x02, p.n.size() == 256 ? 0x00 : 0x80).data), ToHex(p.n));
        ASSERT_EQ(SelectKeyFile(p.priv), kOk);
        const Bytes block = RandomBlock(p.n.size());
        const Response sig = RsaBlock(0xF8, 0x40, block);
        ASSERT_EQ(sig.sw, kOk);
        EXPECT_EQ(ToHex(RsaPublicRaw(p.n, e, sig.data)), ToHex(block));
    }
}

// A 2048-bit modulus is written low half (02) first: the high half (08) of a key that has no low
// half yet is refused, for the temporary key and for a key file, whatever the other key holds.
TEST_F(RsaTest, HighHalfOfAModulusFollowsItsLowHalf) {
    const Bytes half(128, 0xC3);
    EXPECT_EQ(WriteRsa(0x00, 0x08, half), 0x6985);
    ASSERT_EQ(WriteRsa(0x00, 0x02, half), kOk);
    EXPECT_EQ(WriteRsa(0x00, 0x08, half), kOk);

    OpenContainer();
    CreateRsaFiles(true);
    ASSERT_EQ(SelectKeyFile(0x1A), kOk);
    EXPECT_EQ(WriteRsa(0x20, 0x08, half), 0x6985);
    ASSERT_EQ(WriteRsa(0x20, 0x02, half), kOk);
    EXPECT_EQ(WriteRsa(0x20, 0x08, half), kOk);
}

}  // namespace
}  // namespace orv::vcard::test
