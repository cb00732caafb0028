// The symmetric and digest commands: SM4 ECB and CBC against OpenSSL, the SM1 and SSF33
// stand-ins as SM4 under their derived keys, SM3 against the published vectors of GB/T 32905,
// whole and in pieces.
#include <gtest/gtest.h>

#include <string_view>

#include "support/param_print.h"
#include "vcard/engine_support.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kKey = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = Hex("000102030405060708090A0B0C0D0E0F");

// The SM4 key the card uses for an algorithm selector: the key, or for the stand-ins SM3 of the
// label and the key, cut to 16 bytes.
Bytes KeyFor(uint8_t selector) {
    if (selector == 2) return kKey;
    // Selector 0 falls to SSF33. For P2 81 the selector is 1, so the digest runs over 19 bytes,
    // the three of "SM1" and the 16 of the key, and the first half of its 32 bytes is the key.
    const std::string_view label = selector == 1 ? "SM1" : "SSF33";
    const Bytes digest = Sm3(Cat({Bytes(label.begin(), label.end()), kKey}));
    return Bytes(digest.begin(), digest.begin() + 16);
}

// Chains single ECB blocks by hand, so the expected value owes nothing to the card's own CBC. The
// data must be a whole number of 16-byte blocks: nothing is padded, and a shorter last block would
// be read past its end.
Bytes Sm4Cbc(ByteView key, ByteView iv, ByteView data) {
    Bytes chain(iv.begin(), iv.end());
    Bytes out;
    for (size_t off = 0; off < data.size(); off += 16) {
        Bytes block(data.begin() + static_cast<std::ptrdiff_t>(off),
                    data.begin() + static_cast<std::ptrdiff_t>(off + 16));
        for (size_t i = 0; i < 16; ++i)
            block[i] ^= chain[i];
        // The encrypted block is both output and the chain value for the next one; only the first
        // block is mixed with the IV.
        chain = Sm4Ecb(key, block);
        out.insert(out.end(), chain.begin(), chain.end());
    }
    return out;
}

struct CipherCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // The top bit chooses CBC and the low bits the algorithm: 82 is SM4 in CBC, 02 SM4 in ECB.
    uint8_t p2;
};
const CipherCase kCiphers[] = {{"ssf33_standin_ecb", 0x00}, {"sm1_standin_ecb", 0x01},
                               {"sm4_ecb", 0x02},           {"ssf33_standin_cbc", 0x80},
                               {"sm1_standin_cbc", 0x81},   {"sm4_cbc", 0x82}};

class CipherTest : public EngineTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(CipherTest, MatchesOpenSslBothWays) {
    // No rights beyond admission: a fresh session state.
    ASSERT_EQ(Sw("80 31 00 01 00"), kOk);
    const bool cbc = (GetParam().p2 & 0x80) != 0;
    const Bytes key = KeyFor(GetParam().p2 & 0x7F);
    // One block, several, and the most that fits a short command: key, IV and 208 bytes make 240,
    // while another block would make 256, more than one Lc byte can hold.
    for (size_t length : {size_t{16}, size_t{48}, size_t{208}}) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        // Stepping by 13 repeats only after 256 bytes, so no two blocks are equal and swapped or
        // repeated blocks would show.
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i * 13 + 5);
        const Bytes expected = cbc ? Sm4Cbc(key, kIv, plain) : Sm4Ecb(key, plain);
        const Bytes head = cbc ? Cat({kKey, kIv}) : kKey;
        const uint8_t ins = cbc ? 0xF1 : 0xF3;
        auto run = [&](uint8_t p1, ByteView input) {
            const Bytes data = Cat({head, input});
            // Le equals the input length, since the ciphers add no padding.
            return Tx(Cat({Bytes{0x80, ins, p1, GetParam().p2, static_cast<uint8_t>(data.size())},
                           data, Bytes{static_cast<uint8_t>(input.size())}}));
        };
        Response enc = run(0x00, plain);
        ASSERT_EQ(enc.sw, kOk);
        EXPECT_EQ(ToHex(enc.data), ToHex(expected));
        // Decryption starts from the independently computed ciphertext, not from the card's own
        // output, so matching errors in both directions cannot cancel out.
        Response dec = run(0x01, expected);
        ASSERT_EQ(dec.sw, kOk);
        EXPECT_EQ(ToHex(dec.data), ToHex(plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CipherTest, ::testing::ValuesIn(kCiphers),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The session keeps the last key set up: commands in a row under the same key with other IVs,
// then another key, another selector over the same key bytes and the other mode each get what
// OpenSSL computes, never the kept context's.
TEST_F(EngineTest, CipherCommandsInARowEachUseTheirOwnKeyAndIv) {
    const Bytes other_key = Hex("00112233445566778899AABBCCDDEEFF");
    const Bytes other_iv = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    struct Step {
        uint8_t p2;
        const Bytes* key;
        const Bytes* iv;  // null in ECB
    };
    const Step steps[] = {
        {0x82, &kKey, &kIv},         {0x82, &kKey, &other_iv}, {0x82, &other_key, &other_iv},
        {0x82, &kKey, &kIv},         {0x81, &kKey, &kIv},      {0x02, &kKey, nullptr},
        {0x02, &other_key, nullptr}, {0x82, &kKey, &kIv},
    };
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t n = 0; n < std::size(steps); ++n) {
        SCOPED_TRACE(n);
        const Step& step = steps[n];
        Bytes key = *step.key;
        if ((step.p2 & 0x7F) != 2) {
            const std::string_view label = (step.p2 & 0x7F) == 1 ? "SM1" : "SSF33";
            const Bytes digest = Sm3(Cat({Bytes(label.begin(), label.end()), key}));
            key.assign(digest.begin(), digest.begin() + 16);
        }
        const Bytes expected = step.iv ? Sm4Cbc(key, *step.iv, plain) : Sm4Ecb(key, plain);
        const Bytes data = step.iv ? Cat({*step.key, *step.iv, plain}) : Cat({*step.key, plain});
        const Response r = Tx(Cat({Bytes{0x80, static_cast<uint8_t>(step.iv ? 0xF1 : 0xF3), 0x00,
                                         step.p2, static_cast<uint8_t>(data.size())},
                                   data, Bytes{static_cast<uint8_t>(plain.size())}}));
        ASSERT_EQ(r.sw, kOk);
        EXPECT_EQ(ToHex(r.data), ToHex(expected));
    }
}

// A long CBC message cut into commands under one key: a command whose IV is the last cipher
// block before it continues the chain, and one that repeats an IV or brings another starts from
// that IV, both ways, as OpenSSL's CBC over the whole message says.
TEST_F(EngineTest, CbcCommandsStartFromTheIvTheyCarry) {
    Bytes plain(96);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 11 + 1);
    const Bytes cipher = Sm4Cbc(kKey, kIv, plain);
    constexpr int kFirstIv = -1;
    struct Step {
        uint8_t p1;  // 00 encrypts, 01 decrypts
        size_t from, to;
        int ivAt;  // the IV: kIv, or the cipher block at this offset
    };
    const Step steps[] = {
        {0x00, 0, 32, kFirstIv}, {0x00, 32, 64, 16},      {0x00, 32, 64, 16},
        {0x00, 64, 96, 48},      {0x00, 0, 32, kFirstIv}, {0x01, 0, 48, kFirstIv},
        {0x01, 48, 96, 32},      {0x01, 48, 96, 32},      {0x01, 16, 48, 0},
    };
    for (size_t n = 0; n < std::size(steps); ++n) {
        SCOPED_TRACE(n);
        const Step& s = steps[n];
        const Bytes& source = s.p1 == 0x00 ? plain : cipher;
        const Bytes& result = s.p1 == 0x00 ? cipher : plain;
        const auto slice = [](const Bytes& b, size_t from, size_t to) {
            return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                         b.begin() + static_cast<std::ptrdiff_t>(to));
        };
        const Bytes iv = s.ivAt == kFirstIv ? kIv
                                            : slice(cipher, static_cast<size_t>(s.ivAt),
                                                    static_cast<size_t>(s.ivAt) + 16);
        const Bytes input = slice(source, s.from, s.to);
        const Bytes data = Cat({kKey, iv, input});
        const Response r = Tx(Cat({Bytes{0x80, 0xF1, s.p1, 0x82, static_cast<uint8_t>(data.size())},
                                   data, Bytes{static_cast<uint8_t>(input.size())}}));
        ASSERT_EQ(r.sw, kOk);
        EXPECT_EQ(ToHex(r.data), ToHex(slice(result, s.from, s.to)));
    }
}

TEST_F(EngineTest, Sm4MatchesThePublishedExample) {
    // GB/T 32907-2016, example 1: the key encrypts itself.
    Response r = Tx(Cat({Hex("80 F3 00 02 20"), kKey, kKey, Hex("10")}));
    ASSERT_EQ(r.sw, kOk);
    EXPECT_EQ(ToHex(r.data), "681EDF34D206965E86B3E94F536E4246");
}

TEST_F(EngineTest, CipherCommandsRefuseWhatTheyCannotServe) {
    const Bytes block(16, 0x33);
    struct Row {
        Bytes apdu;
        uint16_t sw;
    };
    // Lc agrees with the data in every row, so the refusal comes from the cipher command and not
    // from parsing. Wrong lengths give 6700, wrong P1 or P2 6A86. The last row holds 32 bytes
    // where CBC needs at least 48: key, IV and one block.
    const Row rows[] = {
        {Cat({Hex("80 F3 00 02 21"), kKey, block, Hex("01 10")}), 0x6700},    // 17 bytes of input
        {Cat({Hex("80 F3 00 02 10"), kKey, Hex("00")}), 0x6700},              // no input
        {Cat({Hex("80 F3 02 02 20"), kKey, block, Hex("10")}), 0x6A86},       // P1 02
        {Cat({Hex("80 F3 00 82 20"), kKey, block, Hex("10")}), 0x6A86},       // CBC selector
        {Cat({Hex("80 F3 00 03 20"), kKey, block, Hex("10")}), 0x6A86},       // selector 03
        {Cat({Hex("80 F1 00 02 30"), kKey, kIv, block, Hex("10")}), 0x6A86},  // ECB selector
        {Cat({Hex("80 F1 00 82 20"), kKey, block, Hex("10")}), 0x6700},       // no IV
    };
    for (const Row& row : rows)
        EXPECT_EQ(Sw(row.apdu), row.sw) << ToHex(row.apdu);
}

// SM3 digests of GB/T 32905-2016, examples 1 and 2.
struct DigestCase {
    const char* name;
    const char* text;
    // Sixteen times "abcd" is 64 bytes, exactly one SM3 block, so the padding falls into a second
    // block.
    size_t repeat;
    const char* digest;
};
const DigestCase kDigests[] = {
    {"abc", "abc", 1, "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
    {"abcd_x16", "abcd", 16, "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
};

class DigestTest : public EngineTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestTest, MatchesThePublishedVectorInAnyPieces) {
    Bytes message;
    for (size_t i = 0; i < GetParam().repeat; ++i)
        message.insert(message.end(), GetParam().text,
                       GetParam().text + std::string_view(GetParam().text).size());
    for (size_t piece : {message.size(), size_t{1}, size_t{7}}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(Sw("80 48 00 00 00"), kOk);
        ASSERT_EQ(Sw("80 48 00 01 00"), kOk);  // an empty update
        for (size_t off = 0; off < message.size(); off += piece) {
            // The last piece may be shorter: 64 bytes in pieces of 7 are nine full updates and one
            // of a single byte.
            const size_t n = std::min(piece, message.size() - off);
            ASSERT_EQ(Sw(Cat({Hex("80 48 00 01"), Bytes{static_cast<uint8_t>(n)},
                              ByteView(message).subspan(off, n)})),
                      kOk);
        }
        Response d = Tx("80 48 00 02 20");
        ASSERT_EQ(d.sw, kOk);
        EXPECT_EQ(ToHex(d.data), GetParam().digest);
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, DigestTest, ::testing::ValuesIn(kDigests),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(EngineTest, DigestStateBelongsToTheSession) {
    // Without HashInit, and after HashFinal, there is no state.
    EXPECT_EQ(Sw("80 48 00 01 03 61 62 63"), 0x6985);
    EXPECT_EQ(Sw("80 48 00 02 20"), 0x6985);
    ASSERT_EQ(Sw("80 48 00 00 00"), kOk);
    ASSERT_EQ(Sw("80 48 00 01 03 61 62 63"), kOk);
    // This refusal must also leave the running digest untouched, as the final below still expects
    // the digest of "abc".
    EXPECT_EQ(Sw("80 48 00 00 01 00"), 0x6700);  // HashInit takes no data
    // HashIdentity leaves the running digest alone.
    const Sm2Key key = NewSm2Key();
    // The 65 bytes are a one-byte identity, 41, and the 64-byte public key. No Le is sent, so 61
    // xx is the success answer, and the result is never fetched.
    EXPECT_EQ(Sw(Cat({Hex("80 48 00 07 41 41"), key.public_xy})) >> 8, 0x61);
    EXPECT_EQ(ToHex(Tx("80 48 00 02 20").data), kDigests[0].digest);
    EXPECT_EQ(Sw("80 48 00 02 20"), 0x6985);
    // A reset forgets a running digest.
    ASSERT_EQ(Sw("80 48 00 00 00"), kOk);
    card_->Reset();
    // The reset also ended selection and admission. Without both steps the next command would be
    // refused with 6982, which says nothing about the digest.
    SelectToken();
    Admit();
    EXPECT_EQ(Sw("80 48 00 02 20"), 0x6985);
    // No digest is running here, yet 6A86 is expected and not 6985: the parameters are judged
    // before the state.
    EXPECT_EQ(Sw("80 48 01 00 00"), 0x6A86);
    EXPECT_EQ(Sw("80 48 00 03 00"), 0x6A86);
}

}  // namespace
}  // namespace orv::vcard::test
