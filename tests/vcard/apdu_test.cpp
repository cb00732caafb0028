// Command parsing and the response layer: every ISO case, the extended form of the agreement
// command, malformed lengths, 61 xx chains and GetResponse.
#include <gtest/gtest.h>

#include "support/param_print.h"
#include "vcard/apdu.h"
#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

struct ParseCase {
    const char* apdu;
    bool valid;
    size_t data;
    std::optional<uint32_t> le;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsCommand) {
    const ParseCase& c = GetParam();
    const Bytes bytes = Hex(c.apdu);
    auto a = ParseApdu(bytes);
    ASSERT_EQ(a.has_value(), c.valid) << c.apdu;
    if (!a) return;
    EXPECT_EQ(a->data.size(), c.data);
    EXPECT_EQ(a->le, c.le);
}

Bytes Extended(size_t n, bool with_le) {
    Bytes b = {0x80, 0x42, 0x0C, 0x0D, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.resize(7 + n, 0x11);
    if (with_le) b.insert(b.end(), {0x00, 0x10});
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(ParseCase{"00 A4 03 00", true, 0, std::nullopt},
                      ParseCase{"00 A4 03 00 00", true, 0, 256},
                      ParseCase{"00 84 00 00 10", true, 0, 16},
                      ParseCase{"00 A4 02 00 02 EF 01", true, 2, std::nullopt},
                      ParseCase{"80 A6 01 00 02 EF 01 54", true, 2, 0x54},
                      ParseCase{"00 A4 02 00 02 EF", false, 0, std::nullopt},  // Lc 2, one byte
                      ParseCase{"00 A4 02 00 02 EF 01 00 00", false, 0, std::nullopt},  // two extra
                      ParseCase{"00 A4 02", false, 0, std::nullopt},
                      ParseCase{"00 00 00 00 00 01", false, 0, std::nullopt}));

TEST(ExtendedParse, AgreementFormWithTwoByteLength) {
    for (size_t n : {size_t{231}, size_t{300}}) {
        const Bytes b = Extended(n, false);
        auto a = ParseApdu(b);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->extended);
        EXPECT_EQ(a->data.size(), n);
        EXPECT_FALSE(a->le);
        const Bytes with_le = Extended(n, true);
        auto b2 = ParseApdu(with_le);
        ASSERT_TRUE(b2);
        EXPECT_EQ(b2->le, 16u);
        Bytes short_by_one = Extended(n, false);
        short_by_one.pop_back();
        EXPECT_FALSE(ParseApdu(short_by_one));
    }
}

class ResponseTest : public CardTest {};

TEST_F(ResponseTest, LcNotMatchingTheDataIsWrongLength) {
    EXPECT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30"), 0x6700);
    EXPECT_EQ(Sw("00 A4 04 00 04 A0 00 00 00 30 01"), 0x6700);
    EXPECT_EQ(Sw("00 A4"), 0x6700);
    EXPECT_EQ(Sw("00 A4 04 00 06"), 0x6700);  // a name announced but not sent
    EXPECT_EQ(Sw("00 A4 04 00 00"), kOk);     // the issuer security domain
    EXPECT_EQ(Sw("80 A5 00 00 00"), 0x6D00);  // which has no file system
}

TEST_F(ResponseTest, UnknownClassAndInstruction) {
    EXPECT_EQ(Sw("80 99 00 00 00"), 0x6D00);
    EXPECT_EQ(Sw("00 99 00 00 00"), 0x6D00);
    EXPECT_EQ(Sw("55 A4 00 00 00"), 0x6E00);
    // A known instruction outside the instance that serves it is unknown there.
    ASSERT_EQ(Sw("00 A4 04 00 00"), kOk);
    EXPECT_EQ(Sw("80 3C 40 00 20 " + std::string(64, '1')), 0x6D00);
}

TEST_F(ResponseTest, ExtendedFormReachesTheDispatcher) {
    // The agreement command's extended form reaches its engine, which refuses these data for
    // what they say (identifier lengths 1111 that the data do not hold), not for their form.
    EXPECT_EQ(Sw(Extended(231, false)), 0x6700);
    EXPECT_EQ(Sw(Extended(231, true)), 0x6700);
}

TEST_F(ResponseTest, LongListingTravelsThroughGetResponse) {
    OpenApplicationForWrites();
    for (uint16_t i = 1; i <= 70; ++i)
        ASSERT_EQ(CreateBinary(0xEF00 + i, 1), kOk) << i;
    ASSERT_EQ(SelectName("APP"), kOk);
    Response first = Tx("80 A5 00 00 00");
    ASSERT_EQ(first.sw, 0x6100 | ((71 * 4 - 256) & 0xFF));
    ASSERT_EQ(first.data.size(), 256u);
    Response rest = Tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(first.sw & 0xFF)});
    EXPECT_EQ(rest.sw, kOk);
    EXPECT_EQ(rest.data.size(), 71u * 4 - 256);
    EXPECT_EQ(Bytes(rest.data.end() - 4, rest.data.end()), Bytes(4, 0));
    EXPECT_EQ(Sw("00 C0 00 00 10"), 0x6985);  // nothing waits any more
}

TEST_F(ResponseTest, ExtendedLeStillGivesAtMost256BytesAResponse) {
    // The configuration file EF02 of the management application holds 2048 bytes.
    ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
    ASSERT_EQ(Sw("00 A4 00 00 02 EF 02"), kOk);
    Response first = Tx("00 B0 00 00 00 08 00");
    EXPECT_EQ(first.sw, 0x6100);  // 256 or more still wait
    EXPECT_EQ(first.data.size(), 256u);
    Response next = Tx("00 C0 00 00 00 07 00");  // an extended Le on GetResponse too
    EXPECT_EQ(next.sw, 0x6100);
    EXPECT_EQ(next.data.size(), 256u);
    Response odd = Tx("00 B0 00 00 00 01 01");
    EXPECT_EQ(odd.sw, 0x6101);
    EXPECT_EQ(odd.data.size(), 256u);
    Response last = Tx("00 C0 00 00 01");
    EXPECT_EQ(last.sw, kOk);
    EXPECT_EQ(last.data.size(), 1u);
}

TEST_F(ResponseTest, ChainOptionSendsEveryResponseThroughGetResponse) {
    card_->SetTestOptions(ChainAll());
    Response r = Tx("80 FB 00 01 06");
    EXPECT_EQ(r.sw, 0x6106);
    EXPECT_TRUE(r.data.empty());
    Response part = Tx("00 C0 00 00 04");
    EXPECT_EQ(part.sw, 0x6102);
    Response tail = Tx("00 C0 00 00 02");
    EXPECT_EQ(tail.sw, kOk);
    EXPECT_EQ(Cat({part.data, tail.data}), Bytes(values_.serial.begin(), values_.serial.end()));
    // Any other command drops what waited.
    EXPECT_EQ(Tx("80 FB 00 01 06").sw, 0x6106);
    EXPECT_EQ(Sw("00 A4 03 00 00"), kOk);
    EXPECT_EQ(Sw("00 C0 00 00 06"), 0x6985);
}

TEST_F(ResponseTest, FailOptionRefusesTheNthCommandOnly) {
    card_->SetTestOptions(FailNth(2, 0x6581));
    EXPECT_EQ(Sw("80 FB 00 01 06"), kOk);
    EXPECT_EQ(Sw("80 FB 00 01 06"), 0x6581);
    EXPECT_EQ(Sw("80 FB 00 01 06"), kOk);
}

TEST_F(ResponseTest, CardDataAndCardInfo) {
    Response serial = Tx("80 FB 00 01 06");
    EXPECT_EQ(serial.data, Bytes(values_.serial.begin(), values_.serial.end()));
    EXPECT_EQ(Sw("80 FB 00 02 00"), 0x6A86);
    Response info = Tx("BF C8 00 00 0F");
    ASSERT_EQ(info.sw, kOk);
    ASSERT_EQ(info.data.size(), 15u);
    EXPECT_EQ(info.data[11] * 256 + info.data[12], 65535);
    const CardInfo ci = card_->Info();
    EXPECT_EQ(info.data[13] * 256 + info.data[14], static_cast<int>(ci.free_space));
    EXPECT_EQ(ci.serial, values_.serial);
}

TEST_F(ResponseTest, HostileCommandsGetStatusWordsNotCrashes) {
    // Every instruction the card knows, with random parameters and random data of every short
    // length and some extended ones, in the token application and in the management application.
    const uint8_t known[][2] = {
        {0x00, 0xA4}, {0x80, 0xE0}, {0x80, 0xE4}, {0x80, 0xA5}, {0x80, 0xA6}, {0x00, 0xB0},
        {0x00, 0xD6}, {0x00, 0x84}, {0x80, 0x4A}, {0x00, 0x82}, {0x80, 0xD4}, {0x80, 0x31},
        {0x00, 0x20}, {0x80, 0x5E}, {0x84, 0x5E}, {0x84, 0x4C}, {0x80, 0x30}, {0x80, 0xFB},
        {0xBF, 0xC8}, {0x00, 0xC0}, {0x80, 0xD0}, {0x80, 0xD2}, {0x80, 0xD8}, {0x80, 0xF8},
        {0x80, 0xF6}, {0x80, 0x32}, {0x80, 0x34}, {0x80, 0x36}, {0x80, 0x38}, {0x80, 0x3A},
        {0x80, 0x3C}, {0x80, 0x3E}, {0x80, 0x42}, {0x80, 0xF3}, {0x80, 0xF1}, {0x80, 0x48}};
    OpenApplicationForWrites();
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 600; ++round) {
        const auto& ins = known[next() % std::size(known)];
        Bytes apdu = {ins[0], ins[1], next(), next()};
        const size_t lc = next();
        if (next() % 8 == 0) {  // the extended form: 00, two length bytes, data, two Le bytes
            const size_t n = lc * 3;
            apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
            for (size_t i = 0; i < n; ++i)
                apdu.push_back(next());
            if (next() % 2 == 0) apdu.insert(apdu.end(), {next(), next()});
        } else if (lc > 0) {
            apdu.push_back(static_cast<uint8_t>(lc));
            for (size_t i = 0; i < lc; ++i)
                apdu.push_back(next());
        }
        if (next() % 2 == 0) apdu.push_back(next());
        if (next() % 16 == 0) apdu.resize(next() % apdu.size());  // torn commands too
        const TransmitResult r = card_->Transmit(apdu);
        ASSERT_EQ(r.link, Link::kOk) << ToHex(apdu);
        ASSERT_LE(r.response.data.size(), 256u);
        if (round % 200 == 199) SelectToken();
        if (round == 300) {
            ASSERT_EQ(Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
        }
    }
    // The card still works afterwards.
    card_->PowerOn();
    SelectToken();
    Admit();
    EXPECT_EQ(Sw("80 A5 00 00 00") >> 8, 0x90);
}

}  // namespace
}  // namespace orv::vcard::test
