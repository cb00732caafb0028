// MACs on the wire: each key's cipher in CBC mode whatever the key's mode, key and chaining value
// in every command, the bytes held back between updates, the pad block of the final call, the
// MAC as the last cipher block, a stream that a card failure leaves as it was, and the traces,
// which hold neither key nor data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/token/key_wire.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kKey = Seq(16, 0x40);
const Bytes kIv = Seq(16, 0xC0);

class MacWire : public KeyWire {
  public:
    void TearDown() override {
        for (HANDLE h : handles_)
            ORV_CloseHandle(h);
        KeyWire::TearDown();
    }
    HANDLE Key(ULONG algId) {
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(kKey.data()), algId, &h), SAR_OK);
        handles_.push_back(h);
        return h;
    }
    HANDLE Mac(ULONG algId, ByteView iv, bool padding) {
        BLOCKCIPHERPARAM p = Param(iv, padding);
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_MacInit(Key(algId), &p, &h), SAR_OK);
        handles_.push_back(h);
        return h;
    }
    // 80 F1 00 P2 with the key, the chaining value and `data`, answered by `answer`.
    void ExpectCbc(const std::string& p2, ByteView iv, ByteView data, const Bytes& answer,
                   uint16_t sw = 0x9000) {
        Expect(Command("80 F1 00 " + p2, Join({kKey, iv, data}), static_cast<int>(data.size())),
               Answer(answer, sw));
    }
    std::vector<HANDLE> handles_;
};

struct SelectorCase {
    const char* name;
    ULONG algId;
    const char* p2;
};
const SelectorCase kSelectors[] = {
    {"Sm4Ecb", SGD_SM4_ECB, "82"},     {"Sm4Cbc", SGD_SM4_CBC, "82"},
    {"Sm1Ecb", SGD_SM1_ECB, "81"},     {"Sm1Cbc", SGD_SM1_CBC, "81"},
    {"Ssf33Ecb", SGD_SSF33_ECB, "80"}, {"Ssf33Cbc", SGD_SSF33_CBC, "80"},
    {"UnknownIsSsf33", 0x1101, "80"},
};

class MacSelectorWire : public MacWire, public testing::WithParamInterface<SelectorCase> {};

// An ECB key still chains: the MAC is the last block of the CBC encryption with its cipher.
TEST_P(MacSelectorWire, OneCallChainsWithTheKeysCipher) {
    const SelectorCase& c = GetParam();
    HANDLE mac = Mac(c.algId, kIv, false);
    const Bytes data = Seq(32, 0x01);
    const Bytes cipher = Seq(32, 0x81);
    ExpectCbc(c.p2, kIv, data, cipher);
    Bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(ORV_Mac(mac, Ptr(data), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Hex(out), Hex(ByteView(cipher).subspan(16)));
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, MacSelectorWire, testing::ValuesIn(kSelectors),
                         ParamName<SelectorCase>);

TEST_F(MacWire, UpdatesHoldPartialBlocksBackAndFinalPadsThem) {
    HANDLE mac = Mac(SGD_SM4_CBC, kIv, true);
    const Bytes a = Seq(5, 0x01);
    const Bytes b = Seq(20, 0x06);
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(a), 5), SAR_OK);
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr({}), 0), SAR_OK);
    EXPECT_TRUE(Sent().empty());
    // 5 + 20 bytes: one block goes out, 9 wait; its cipher block chains the next.
    const Bytes joined = Join({a, b});
    const Bytes c1 = Seq(16, 0x70);
    ExpectCbc("82", kIv, ByteView(joined).first(16), c1);
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(b), 20), SAR_OK) << Driver().Verify();
    // A length query sends nothing and ends nothing.
    ULONG n = 0;
    ASSERT_EQ(ORV_MacFinal(mac, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Sent().size(), 1u);
    // The 9 waiting bytes and seven 07.
    const Bytes last = Seq(16, 0x90);
    ExpectCbc("82", c1, Join({ByteView(joined).subspan(16), Bytes(7, 0x07)}), last);
    Bytes out(16);
    ASSERT_EQ(ORV_MacFinal(mac, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(out), Hex(last));
    // The stream has ended.
    EXPECT_EQ(ORV_MacUpdate(mac, Ptr(a), 5), SAR_FAIL);
    EXPECT_EQ(ORV_MacFinal(mac, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(Driver().Verify(), "");
}

// With whole blocks, padding adds one block of sixteen 10; without padding the final sends
// nothing and the MAC is the last cipher block of the updates.
TEST_F(MacWire, WholeBlocksGetAPadBlockOnlyWithPadding) {
    const Bytes data = Seq(16, 0x11);
    const Bytes c1 = Seq(16, 0x21);
    const Bytes c2 = Seq(16, 0x31);
    HANDLE padded = Mac(SGD_SM4_ECB, kIv, true);
    ExpectCbc("82", kIv, data, c1);
    ExpectCbc("82", c1, Bytes(16, 0x10), c2);
    ASSERT_EQ(ORV_MacUpdate(padded, Ptr(data), 16), SAR_OK);
    Bytes out(16);
    ULONG n = 0;  // 0: an area the caller sized from a query
    ASSERT_EQ(ORV_MacFinal(padded, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(out), Hex(c2));

    // No IV: the chain starts from zeros.
    HANDLE raw = Mac(SGD_SM4_ECB, {}, false);
    ExpectCbc("82", Bytes(16, 0), data, c1);
    ASSERT_EQ(ORV_MacUpdate(raw, Ptr(data), 16), SAR_OK);
    ASSERT_EQ(ORV_MacFinal(raw, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(out), Hex(c1));
    EXPECT_EQ(Driver().Verify(), "");
}

// One call starts from the IV and leaves the stream of updates where it was.
TEST_F(MacWire, OneCallLeavesTheStreamAlone) {
    HANDLE mac = Mac(SGD_SM4_CBC, kIv, false);
    const Bytes data = Seq(16, 0x11);
    const Bytes c1 = Seq(16, 0x21);
    ExpectCbc("82", kIv, data, c1);
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(data), 16), SAR_OK);
    ExpectCbc("82", kIv, data, Seq(16, 0x51));
    Bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(ORV_Mac(mac, Ptr(data), 16, out.data(), &n), SAR_OK) << Driver().Verify();
    ExpectCbc("82", c1, data, Seq(16, 0x61));
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(data), 16), SAR_OK) << Driver().Verify();
    ASSERT_EQ(ORV_MacFinal(mac, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(out), Hex(Seq(16, 0x61)));
    EXPECT_EQ(Driver().Verify(), "");
}

// A refused command leaves the stream as it was before the call: the same data again go out
// from the same chaining value.
TEST_F(MacWire, CardFailureLeavesTheStreamAsItWas) {
    HANDLE mac = Mac(SGD_SM4_CBC, kIv, false);
    const Bytes held = Seq(7, 0x01);
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(held), 7), SAR_OK);
    const Bytes more = Seq(25, 0x08);
    const Bytes joined = Join({held, more});
    ExpectCbc("82", kIv, ByteView(joined).first(16), {}, 0x6F00);
    EXPECT_EQ(ORV_MacUpdate(mac, Ptr(more), 25), SAR_FAIL);
    ExpectCbc("82", kIv, ByteView(joined).first(16), Seq(16, 0x70));
    ExpectCbc("82", Seq(16, 0x70), ByteView(joined).subspan(16), Seq(16, 0x80));
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(more), 25), SAR_OK) << Driver().Verify();
    Bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(ORV_MacFinal(mac, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(out), Hex(Seq(16, 0x80)));
    EXPECT_EQ(Driver().Verify(), "");
}

// Refusals come before any command and write nothing.
TEST_F(MacWire, BadArgumentsAreRefusedBeforeAnyCommand) {
    HANDLE key = Key(SGD_SM4_CBC);
    HANDLE raw = Mac(SGD_SM4_CBC, kIv, false);
    HANDLE padded = Mac(SGD_SM4_CBC, kIv, true);
    BLOCKCIPHERPARAM p = Param(kIv, true);
    BLOCKCIPHERPARAM shortIv = Param(ByteView(kIv).first(8), true);
    const Bytes d17 = Seq(17);
    BYTE* d = Ptr(d17);
    Bytes out(16, 0xEE);
    BYTE* o = out.data();
    HANDLE made = Bogus();
    ULONG n = 0;
    struct Row {
        const char* name;
        std::function<ULONG()> call;
        ULONG status;
    };
    const Row rows[] = {
        {"InitNullKey", [&] { return ORV_MacInit(nullptr, &p, &made); }, SAR_INVALIDHANDLEERR},
        {"InitNotAKey", [&] { return ORV_MacInit(raw, &p, &made); }, SAR_INVALIDHANDLEERR},
        {"InitNullParam", [&] { return ORV_MacInit(key, nullptr, &made); }, SAR_INVALIDPARAMERR},
        {"InitNullOut", [&] { return ORV_MacInit(key, &p, nullptr); }, SAR_INVALIDPARAMERR},
        {"InitIv8", [&] { return ORV_MacInit(key, &shortIv, &made); }, SAR_INVALIDPARAMERR},
        {"MacNullHandle",
         [&] {
             n = 16;
             return ORV_Mac(nullptr, d, 16, o, &n);
         },
         SAR_INVALIDHANDLEERR},
        {"MacKeyHandle",
         [&] {
             n = 16;
             return ORV_Mac(key, d, 16, o, &n);
         },
         SAR_INVALIDHANDLEERR},
        {"MacNullData",
         [&] {
             n = 16;
             return ORV_Mac(raw, nullptr, 16, o, &n);
         },
         SAR_INVALIDPARAMERR},
        {"MacNullLength", [&] { return ORV_Mac(raw, d, 16, o, nullptr); }, SAR_INVALIDPARAMERR},
        {"MacAreaTooSmall",
         [&] {
             n = 15;
             return ORV_Mac(raw, d, 16, o, &n);
         },
         SAR_BUFFER_TOO_SMALL},
        {"MacPartBlockNoPad",
         [&] {
             n = 16;
             return ORV_Mac(raw, d, 17, o, &n);
         },
         SAR_INVALIDPARAMERR},
        {"MacEmptyNoPad",
         [&] {
             n = 16;
             return ORV_Mac(raw, d, 0, o, &n);
         },
         SAR_INVALIDPARAMERR},
        {"UpdateBogus", [&] { return ORV_MacUpdate(Bogus(), d, 16); }, SAR_INVALIDHANDLEERR},
        {"UpdateNullData", [&] { return ORV_MacUpdate(raw, nullptr, 16); }, SAR_INVALIDPARAMERR},
        {"FinalNullHandle",
         [&] {
             n = 16;
             return ORV_MacFinal(nullptr, o, &n);
         },
         SAR_INVALIDHANDLEERR},
        {"FinalNullLength", [&] { return ORV_MacFinal(padded, o, nullptr); }, SAR_INVALIDPARAMERR},
        {"FinalAreaTooSmall",
         [&] {
             n = 1;
             return ORV_MacFinal(padded, o, &n);
         },
         SAR_BUFFER_TOO_SMALL},
        {"FinalNothingNoPad",
         [&] {
             n = 16;
             return ORV_MacFinal(raw, o, &n);
         },
         SAR_INVALIDPARAMERR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.status);
        if (row.status == SAR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(n, 16u);
        }
    }
    EXPECT_EQ(made, Bogus());
    EXPECT_EQ(Hex(out), Hex(Bytes(16, 0xEE)));
    EXPECT_TRUE(Sent().empty());

    // Without padding a held-back part of a block is refused at the final call, and the stream
    // goes on: once the block is whole, the final gives its MAC.
    ASSERT_EQ(ORV_MacUpdate(raw, d, 3), SAR_OK);
    n = 16;
    EXPECT_EQ(ORV_MacFinal(raw, o, &n), SAR_INVALIDPARAMERR);
    const Bytes whole = Join({ByteView(d17).first(3), ByteView(d17).first(13)});
    ExpectCbc("82", kIv, whole, Seq(16, 0x33));
    ASSERT_EQ(ORV_MacUpdate(raw, d, 13), SAR_OK) << Driver().Verify();
    EXPECT_EQ(ORV_MacFinal(raw, o, &n), SAR_OK);
    EXPECT_EQ(Hex(out), Hex(Seq(16, 0x33)));
    EXPECT_EQ(Driver().Verify(), "");
}

// The MAC handle keeps its own key: closing the session key leaves it working; closing the
// MAC handle frees it, and it is refused from then on.
TEST_F(MacWire, HandleOutlivesItsKeyAndDiesWithCloseHandle) {
    HANDLE key = Key(SGD_SM4_CBC);
    BLOCKCIPHERPARAM p = Param(kIv, false);
    HANDLE mac = nullptr;
    ASSERT_EQ(ORV_MacInit(key, &p, &mac), SAR_OK);
    const size_t live = frame::LiveCount();
    ASSERT_EQ(ORV_CloseHandle(key), SAR_OK);
    EXPECT_EQ(frame::LiveCount(), live - 1);
    const Bytes data = Seq(16, 0x11);
    ExpectCbc("82", kIv, data, Seq(16, 0x21));
    Bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(ORV_Mac(mac, Ptr(data), 16, out.data(), &n), SAR_OK) << Driver().Verify();
    ASSERT_EQ(ORV_CloseHandle(mac), SAR_OK);
    EXPECT_EQ(frame::LiveCount(), live - 2);
    EXPECT_EQ(ORV_MacUpdate(mac, Ptr(data), 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_Mac(mac, Ptr(data), 16, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(MacWire, TracesHoldNeitherKeyNorData) {
    const Bytes data = Seq(20, 0xD0);
    TraceCapture capture;
    HANDLE mac = Mac(SGD_SM4_CBC, kIv, true);
    ExpectCbc("82", kIv, ByteView(data).first(16), Seq(16, 0x70));
    ExpectCbc("82", Seq(16, 0x70), Join({ByteView(data).subspan(16), Bytes(12, 0x0C)}),
              Seq(16, 0x80));
    ASSERT_EQ(ORV_MacUpdate(mac, Ptr(data), 20), SAR_OK);
    Bytes out(16);
    ULONG n = 16;
    ASSERT_EQ(ORV_MacFinal(mac, out.data(), &n), SAR_OK);
    ExpectCbc("82", kIv, ByteView(data).first(16), Seq(16, 0x90));
    ExpectCbc("82", Seq(16, 0x90), Join({ByteView(data).subspan(16), Bytes(12, 0x0C)}),
              Seq(16, 0xA0));
    ASSERT_EQ(ORV_Mac(mac, Ptr(data), 20, out.data(), &n), SAR_OK);
    const std::string text = capture.Stop();
    EXPECT_EQ(Driver().Verify(), "");
    for (const char* line : {"ORV_MacInit begin", "ORV_MacInit end ok", "ORV_MacUpdate begin",
                             "ORV_MacUpdate end ok", "ORV_MacFinal begin", "ORV_MacFinal end ok",
                             "ORV_Mac begin", "ORV_Mac end ok", "data(20): ***"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Neither the key nor the data, nor the bytes that carry them to the card.
    const std::string key = Hex(kKey);
    EXPECT_EQ(text.find(key.substr(0, 11)), std::string::npos) << text;
    EXPECT_EQ(text.find(Hex(ByteView(data).first(4))), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::test
