// Session keys, encryption and digests on the wire: the command and selector of each algorithm,
// 208-byte pieces, pad bytes, the bytes held back between updates, the chaining value carried
// from command to command, the SM3 command sequences, session-key imports under an exchange key,
// and what bad arguments and hostile card answers get.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/token/key_wire.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kKey = Seq(16, 0x40);
// Key and IV start from different values, so a command body that swapped the two or left one out
// would not match what the driver expects.
const Bytes kIv = Seq(16, 0xC0);

Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
ULONG Len(const Bytes& b) {
    return static_cast<ULONG>(b.size());
}

// Fixture for the symmetric calls. A test takes a started key from Key, queues the commands it
// expects together with the scripted answers, calls the library, and then asks Driver().Verify()
// whether the traffic matched; an empty string means it did. Since the answers are scripted and
// not computed, a cipher block that turns up as the next chaining value can only have come from
// the card's answer.
class CipherWire : public KeyWire {
  public:
    // Keys are closed while the device they were made on is still in place, hence before the base
    // teardown. An entry may be null if SetSymmKey failed in Key; closing null answers SAR_OK.
    void TearDown() override {
        for (HANDLE h : keys_)
            ORV_CloseHandle(h);
        KeyWire::TearDown();
    }
    // The handle comes back started for encryption; a test that decrypts calls ORV_DecryptInit on
    // it afterwards. The checks are EXPECT and not ASSERT because ASSERT needs a function
    // returning void, so a failed setup still returns and stores whatever h holds. The fixture
    // owns the handle and closes it in TearDown, so tests don't close it themselves.
    HANDLE Key(ULONG algId, ByteView iv = {}, bool padding = false) {
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(kKey.data()), algId, &h), SAR_OK);
        EXPECT_EQ(ORV_EncryptInit(h, Param(iv, padding)), SAR_OK);
        keys_.push_back(h);
        return h;
    }
    // 80 F3 P1 P2 (ECB) or 80 F1 P1 P2 (CBC, with `iv`) carrying `data`, answered by `answer`.
    void ExpectCipher(const std::string& head, ByteView data, Reply answer, ByteView iv = {}) {
        // The key travels in every command, in front of the data, and an empty iv is what marks
        // ECB here. A full CBC piece is 16 + 16 + 208 = 240 bytes, which still fits a one-byte
        // length. The third argument of Command is the answer length asked for, equal to the data
        // length because neither mode changes it.
        const Bytes body = iv.empty() ? Join({kKey, data}) : Join({kKey, iv, data});
        Expect(Command(head, body, static_cast<int>(data.size())), std::move(answer));
    }
    // Owned handles, closed in TearDown.
    std::vector<HANDLE> keys_;
};

// ---- algorithm identifiers ----

struct ModeCase {
    // Becomes the suffix of the test name, so it has to be unique in its table and made of
    // letters, digits and underscores only.
    const char* name;
    ULONG algId;
    const char* head;  // the command's first four bytes for encryption
    // True when the command body carries the 16 IV bytes between key and data.
    bool cbc;
};
// In the last header byte the low digit picks the cipher (0 SSF33, 1 SM1, 2 SM4) and 80 is added
// for CBC, so SM4 is 02 in ECB and 82 in CBC. The last two rows pin the fallback: an identifier of
// 0 or one the library doesn't know is not refused but sent exactly like SSF33 in CBC.
const ModeCase kModes[] = {
    {"Ssf33Ecb", SGD_SSF33_ECB, "80 F3 00 00", false},
    {"Sm1Ecb", SGD_SM1_ECB, "80 F3 00 01", false},
    {"Sm4Ecb", SGD_SM4_ECB, "80 F3 00 02", false},
    {"Sm1Cbc", SGD_SM1_CBC, "80 F1 00 81", true},
    {"Sm4Cbc", SGD_SM4_CBC, "80 F1 00 82", true},
    {"Ssf33Cbc", SGD_SSF33_CBC, "80 F1 00 80", true},
    {"ZeroIsCbc", 0, "80 F1 00 80", true},
    {"UnknownIsCbc", 0x1101, "80 F1 00 80", true},
};

class ModeWire : public CipherWire, public testing::WithParamInterface<ModeCase> {};

// Each row runs one encryption and one decryption of two blocks on the same handle. The IV is
// given to the ECB rows as well, while their expected body has none, which shows that ECB ignores
// it instead of sending it.
TEST_P(ModeWire, EncryptsAndDecryptsWithItsCommandAndSelector) {
    const ModeCase& c = GetParam();
    HANDLE h = Key(c.algId, kIv, false);
    const Bytes plain = Seq(32, 0x01);
    const Bytes cipher = Seq(32, 0x81);
    ExpectCipher(c.head, plain, Answer(cipher), c.cbc ? ByteView(kIv) : ByteView());
    Bytes out(32);
    ULONG n = Len(out);
    ASSERT_EQ(ORV_Encrypt(h, Ptr(plain), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(out), Hex(cipher));
    std::string dec = c.head;
    // In "80 F3 00 02" the characters at 6 and 7 are P1, so changing index 7 turns 00 into 01, the
    // decryption direction; P2 stays the same for both directions.
    dec[7] = '1';  // P1 01
    ExpectCipher(dec, cipher, Answer(plain), c.cbc ? ByteView(kIv) : ByteView());
    // Starting decryption sets the IV anew. The CBC command queued above carries kIv again, not
    // the last cipher block of the encryption before it.
    ASSERT_EQ(ORV_DecryptInit(h, Param(kIv, false)), SAR_OK);
    n = Len(out);
    ASSERT_EQ(ORV_Decrypt(h, Ptr(cipher), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(out), Hex(plain));
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ModeWire, testing::ValuesIn(kModes), ParamName<ModeCase>);

// ---- one-shot calls ----

TEST_F(CipherWire, OneCallCutsThePaddedStreamInto208BytePieces) {
    // Padding is on, so an input that is already a multiple of 16 still grows by a whole block:
    // 400 = 25 * 16 becomes 416.
    HANDLE h = Key(SGD_SM4_ECB, {}, true);
    const Bytes plain = Seq(400, 0x00);
    // 400 bytes and sixteen 0x10: pieces of 208 and 208 bytes.
    const Bytes stream = Join({plain, Bytes(16, 0x10)});
    ExpectCipher("80 F3 00 02", ByteView(stream).first(208), Answer(Seq(208, 0x30)));
    // The second piece is the last 192 message bytes followed by the 16 pad bytes. Padding is
    // therefore applied to the whole stream before it is cut, not to each piece.
    ExpectCipher("80 F3 00 02", ByteView(stream).subspan(208), Answer(Seq(208, 0x50)));
    // With a null output area the call only reports the length. The two queued commands must
    // survive this query, because the real call below needs both.
    ULONG n = 0;
    ASSERT_EQ(ORV_Encrypt(h, Ptr(plain), 400, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 416u);
    Bytes out(416);
    // n still holds the 416 from the query and now serves as the capacity of the area, which it
    // fills exactly.
    ASSERT_EQ(ORV_Encrypt(h, Ptr(plain), 400, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(n, 416u);
    EXPECT_EQ(Hex(out), Hex(Join({Seq(208, 0x30), Seq(208, 0x50)})));
    EXPECT_EQ(Driver().Verify(), "");
}

// 240 bytes without padding make pieces of 208 and 32. The second command must carry bytes 192 to
// 207 of the first answer as its IV; sending kIv twice would break the chain at the piece
// boundary.
TEST_F(CipherWire, OneCallChainsTheLastCipherBlockIntoTheNextPiece) {
    HANDLE h = Key(SGD_SM4_CBC, kIv, false);
    const Bytes plain = Seq(240, 0x00);
    const Bytes first = Seq(208, 0x90);
    ExpectCipher("80 F1 00 82", ByteView(plain).first(208), Answer(first), kIv);
    ExpectCipher("80 F1 00 82", ByteView(plain).subspan(208), Answer(Seq(32, 0x10)),
                 ByteView(first).subspan(192));
    Bytes out(240);
    ULONG n = Len(out);
    ASSERT_EQ(ORV_Encrypt(h, Ptr(plain), 240, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(CipherWire, LengthQueriesSendNothing) {
    struct Row {
        bool padding;
        ULONG length;
        ULONG reported;
    };
    // With padding the reported length is (length / 16 + 1) * 16: 30 gives 32, 32 gives 48 and 0
    // gives 16. Without padding it is only rounded up, so 30 gives 32 and 32 stays 32.
    for (const Row& r : {Row{true, 30, 32}, Row{true, 32, 48}, Row{true, 0, 16}, Row{false, 30, 32},
                         Row{false, 32, 32}}) {
        HANDLE h = Key(SGD_SM4_ECB, {}, r.padding);
        Bytes data(64);
        ULONG n = 0;
        EXPECT_EQ(ORV_Encrypt(h, data.data(), r.length, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, r.reported) << r.length << " padding " << r.padding;
        // For decryption the query answers the input length unchanged, even with padding on: the
        // pad count is known only once the last block has been decrypted, and a query sends
        // nothing. The number is thus an upper bound for the area.
        ASSERT_EQ(ORV_DecryptInit(h, Param({}, r.padding)), SAR_OK);
        EXPECT_EQ(ORV_Decrypt(h, data.data(), r.length, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, r.length);
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CipherWire, EmptyInputWithPaddingIsOnePadBlock) {
    HANDLE h = Key(SGD_SM4_ECB, {}, true);
    ExpectCipher("80 F3 00 02", Bytes(16, 0x10), Answer(Seq(16, 0xE0)));
    Bytes out(16);
    ULONG n = Len(out);
    // Length 0 with a non-null pointer is valid input, and Ptr({}) supplies that pointer; a null
    // one would be refused as a bad argument.
    ASSERT_EQ(ORV_Encrypt(h, Ptr({}), 0, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Driver().Verify(), "");
}

// The end of a decrypted stream: PKCS#7 takes 1 to 16 bytes that all hold their count; anything
// else is bad padding. The bad rows each break one rule, so a check that skips it lets them by.
struct PadTail {
    const char* name;
    Bytes tail;  // the last bytes of the last decrypted block
    bool good;
};
const PadTail kPadTails[] = {
    {"One", {0x01}, true},
    {"Three", {0x03, 0x03, 0x03}, true},
    {"WholeBlock", Bytes(16, 0x10), true},
    {"Zero", {0x00}, false},
    {"Seventeen", Bytes(16, 0x11), false},
    {"AllOnes", {0xFF}, false},
    {"LastOfFiveOnly", {0x22, 0x22, 0x05}, false},
    {"FirstOfFiveWrong", {0x04, 0x05, 0x05, 0x05, 0x05}, false},
    {"MiddleOfFiveWrong", {0x05, 0x05, 0x22, 0x05, 0x05}, false},
    {"FirstOfSixteenWrong", Join({Bytes{0x0F}, Bytes(15, 0x10)}), false},
};

// `n` decrypted bytes counting up from 0x20 (none of them a small count), ending in `tail`.
Bytes EndingIn(size_t n, const Bytes& tail) {
    Bytes plain = Seq(n, 0x20);
    std::copy(tail.begin(), tail.end(), plain.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return plain;
}

// A good pad is cut off; a bad one fails with nothing of the block reaching the caller.
TEST_F(CipherWire, OneCallDecryptionTakesOnlyWholePkcs7Pads) {
    for (const PadTail& r : kPadTails) {
        SCOPED_TRACE(r.name);
        HANDLE h = Key(SGD_SM4_ECB);
        ASSERT_EQ(ORV_DecryptInit(h, Param({}, true)), SAR_OK);
        const Bytes plain = EndingIn(32, r.tail);
        const Bytes cipher = Seq(32, 0xA0);
        ExpectCipher("80 F3 01 02", cipher, Answer(plain));
        Bytes out(32, 0xEE);
        ULONG n = Len(out);
        EXPECT_EQ(ORV_Decrypt(h, Ptr(cipher), 32, out.data(), &n), r.good ? SAR_OK : SAR_FAIL);
        if (r.good) {
            EXPECT_EQ(n, 32 - r.tail.back());
            EXPECT_EQ(Hex(ByteView(out).first(n)), Hex(ByteView(plain).first(n)));
        } else {
            EXPECT_EQ(n, 32u);
            EXPECT_EQ(Hex(out), Hex(Bytes(32, 0xEE)));
        }
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// ---- updates ----

TEST_F(CipherWire, EncryptUpdatesHoldPartialBlocksBackAndFinalPadsThem) {
    // CBC with padding, so one run shows both what is carried between calls: the bytes short of a
    // block and the chaining value.
    HANDLE h = Key(SGD_SM4_CBC, kIv, true);
    const Bytes a = Seq(5, 0x01);
    const Bytes b = Seq(20, 0x06);
    Bytes out(64);
    ULONG n = Len(out);
    // Five bytes don't fill a block, so the call succeeds, reports 0 bytes and sends nothing; the
    // bytes are kept in the key's record.
    ASSERT_EQ(ORV_EncryptUpdate(h, Ptr(a), 5, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Sent().empty());
    // 5 + 20 bytes: one block goes out, 9 wait; the cipher block becomes the chaining value.
    const Bytes joined = Join({a, b});
    const Bytes c1 = Seq(16, 0x70);
    ExpectCipher("80 F1 00 82", ByteView(joined).first(16), Answer(c1), kIv);
    // Each call overwrites n with the length it produced, so it must be set to the capacity again
    // before the next one. Left at 0 from the first update, it would no longer describe the area.
    n = Len(out);
    ASSERT_EQ(ORV_EncryptUpdate(h, Ptr(b), 20, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(n, 16u);
    // The 9 waiting bytes and seven 07.
    ExpectCipher("80 F1 00 82", Join({ByteView(joined).subspan(16), Bytes(7, 0x07)}),
                 Answer(Seq(16, 0x80)), c1);
    n = Len(out);
    ASSERT_EQ(ORV_EncryptFinal(h, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Hex(ByteView(out).first(16)), Hex(Seq(16, 0x80)));
    // Once finished, updates are refused until the next Init.
    n = Len(out);
    // EncryptFinal ends the operation on the handle without closing it. The handle stays usable,
    // but only after an Init.
    EXPECT_EQ(ORV_EncryptUpdate(h, Ptr(a), 5, out.data(), &n), SAR_FAIL);
    ASSERT_EQ(ORV_EncryptInit(h, Param(kIv, true)), SAR_OK);
    // The five bytes are held back again, so success here adds no command and Verify still finds
    // the traffic as expected.
    EXPECT_EQ(ORV_EncryptUpdate(h, Ptr(a), 5, out.data(), &n), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

// Without padding three bytes can't become a block, so Final fails without asking the card. The
// failed Final ends the operation as well: the update after it is refused.
TEST_F(CipherWire, FinalWithoutPaddingRefusesPendingBytes) {
    HANDLE h = Key(SGD_SM4_ECB);
    const Bytes a = Seq(3);
    Bytes out(32);
    ULONG n = Len(out);
    ASSERT_EQ(ORV_EncryptUpdate(h, Ptr(a), 3, out.data(), &n), SAR_OK);
    n = Len(out);
    EXPECT_EQ(ORV_EncryptFinal(h, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(ORV_EncryptUpdate(h, Ptr(a), 3, out.data(), &n), SAR_FAIL);
    // Nothing pending: no bytes and no command.
    HANDLE empty = Key(SGD_SM4_ECB);
    // Starting from 7 shows that the 0 checked below was written by the call.
    n = 7;
    EXPECT_EQ(ORV_EncryptFinal(empty, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CipherWire, DecryptUpdatesKeepTheLastBlockForFinal) {
    HANDLE h = Key(SGD_SM4_CBC);
    ASSERT_EQ(ORV_DecryptInit(h, Param(kIv, true)), SAR_OK);
    Bytes out(64);
    ULONG n = Len(out);
    // Nothing at all: nothing to do.
    ASSERT_EQ(ORV_DecryptUpdate(h, Ptr({}), 0, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    // One block: it waits.
    const Bytes cipher = Seq(48, 0x90);
    n = Len(out);
    ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), 16, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Sent().empty());
    // Two more: the waiting one and the next go out one block per command, each cipher block
    // the next chaining value; the last stays.
    ExpectCipher("80 F1 01 82", ByteView(cipher).first(16), Answer(Seq(16, 0x01)), kIv);
    ExpectCipher("80 F1 01 82", ByteView(cipher).subspan(16, 16), Answer(Seq(16, 0x11)),
                 ByteView(cipher).first(16));
    n = Len(out);
    ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher) + 16, 32, out.data(), &n), SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(n, 32u);
    // Final: the kept block, its pad of three 03 cut off; a query sends it too.
    const Bytes last = EndingIn(16, {0x03, 0x03, 0x03});
    for (int round = 0; round < 2; ++round)
        ExpectCipher("80 F1 01 82", ByteView(cipher).subspan(32), Answer(last),
                     ByteView(cipher).subspan(16, 16));
    n = 0;
    ASSERT_EQ(ORV_DecryptFinal(h, nullptr, &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(n, 13u);
    n = Len(out);
    ASSERT_EQ(ORV_DecryptFinal(h, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Hex(ByteView(out).first(n)), Hex(ByteView(last).first(13)));
    EXPECT_EQ(Driver().Verify(), "");
}

// Held-back bytes shorter than a block, answered whole by a hostile card with a pad count above
// them: a padding failure, nothing written and no count below zero.
TEST_F(CipherWire, DecryptFinalPadAboveWhatCameBack) {
    HANDLE h = Key(SGD_SM4_ECB);
    ASSERT_EQ(ORV_DecryptInit(h, Param({}, true)), SAR_OK);
    const Bytes cipher = Seq(5, 0x50);
    Bytes out(16, 0xCC);
    ULONG n = Len(out);
    // With fewer than 16 bytes held there is no block to send yet, so this call makes no traffic
    // and leaves the five bytes for Final.
    ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), 5, out.data(), &n), SAR_OK);
    // No command is queued, so the fallback answers whatever Final sends. Its last byte says 16
    // while only 5 bytes came back; 5 - 16 in an unsigned length would wrap to a huge count, which
    // is why the pad has to be compared with the answer's length and not just with 16.
    Driver().SetFallback([](ByteView) { return Answer(Bytes{1, 2, 3, 4, 0x10}); });
    // Larger than any block, so a write beyond the five answered bytes would show up as well.
    std::vector<BYTE> area(64, 0xCC);
    n = 0;  // the area's size not said
    EXPECT_EQ(ORV_DecryptFinal(h, area.data(), &n), SAR_FAIL);
    EXPECT_EQ(area, std::vector<BYTE>(64, 0xCC));
}

// The final call of a stream takes the same pads. A bad one fails, writes nothing (neither the
// area nor its length) and ends the stream: the held-back block is dropped, so a repeated final
// sends nothing and fails alike, until the next Init starts again.
TEST_F(CipherWire, DecryptFinalTakesOnlyWholePkcs7Pads) {
    for (const PadTail& r : kPadTails) {
        SCOPED_TRACE(r.name);
        HANDLE h = Key(SGD_SM4_ECB);
        ASSERT_EQ(ORV_DecryptInit(h, Param({}, true)), SAR_OK);
        const Bytes cipher = Seq(16, 0x50);
        Bytes out(16, 0xEE);
        ULONG n = Len(out);
        ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), 16, out.data(), &n), SAR_OK);
        const Bytes plain = EndingIn(16, r.tail);
        ExpectCipher("80 F3 01 02", cipher, Answer(plain));
        n = Len(out);
        EXPECT_EQ(ORV_DecryptFinal(h, out.data(), &n), r.good ? SAR_OK : SAR_FAIL);
        EXPECT_EQ(Driver().Verify(), "");
        if (r.good) {
            EXPECT_EQ(n, 16 - r.tail.back());
            EXPECT_EQ(Hex(ByteView(out).first(n)), Hex(ByteView(plain).first(n)));
            continue;
        }
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(Hex(out), Hex(Bytes(16, 0xEE)));
        const size_t sent = Sent().size();
        EXPECT_EQ(ORV_DecryptFinal(h, out.data(), &n), SAR_FAIL);
        EXPECT_EQ(ORV_DecryptFinal(h, nullptr, &n), SAR_FAIL);
        EXPECT_EQ(Sent().size(), sent);
        EXPECT_EQ(n, 16u);
        ASSERT_EQ(ORV_DecryptInit(h, Param({}, true)), SAR_OK);
        ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), 16, out.data(), &n), SAR_OK);
        ExpectCipher("80 F3 01 02", cipher, Answer(EndingIn(16, {0x01})));
        n = Len(out);
        EXPECT_EQ(ORV_DecryptFinal(h, out.data(), &n), SAR_OK);
        EXPECT_EQ(n, 15u);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// Trace lines without their process prefix.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t cut = line.find("] ");
        lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    }
    return lines;
}

// Whether a line that starts with `first` is followed at once by the line `next`.
bool Follows(const std::vector<std::string>& lines, std::string_view first, std::string_view next) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].starts_with(first) && lines[i + 1] == next) return true;
    return false;
}

// Plaintext reaches the traces by its length only, whichever way it goes; cipher text in full.
TEST_F(CipherWire, PlaintextIsTracedByItsLengthOnly) {
    HANDLE h = Key(SGD_SM4_ECB);
    const Bytes plain = Seq(32, 0xB0);
    const Bytes cipher = Seq(32, 0x50);
    const Bytes firstPlain(plain.begin(), plain.begin() + 16);
    const Bytes lastPlain(plain.begin() + 16, plain.end());
    Bytes out(64);
    ULONG n = 0;
    StartTrace();
    ExpectCipher("80 F3 00 02", plain, Answer(cipher));
    n = Len(out);
    ASSERT_EQ(ORV_Encrypt(h, Ptr(plain), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    ExpectCipher("80 F3 00 02", plain, Answer(cipher));
    n = Len(out);
    ASSERT_EQ(ORV_EncryptUpdate(h, Ptr(plain), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    ASSERT_EQ(ORV_DecryptInit(h, Param({}, false)), SAR_OK);
    ExpectCipher("80 F3 01 02", cipher, Answer(plain));
    n = Len(out);
    ASSERT_EQ(ORV_Decrypt(h, Ptr(cipher), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    ExpectCipher("80 F3 01 02", ByteView(cipher).first(16), Answer(firstPlain));
    n = Len(out);
    ASSERT_EQ(ORV_DecryptUpdate(h, Ptr(cipher), 32, out.data(), &n), SAR_OK) << Driver().Verify();
    ExpectCipher("80 F3 01 02", ByteView(cipher).subspan(16), Answer(lastPlain));
    n = Len(out);
    ASSERT_EQ(ORV_DecryptFinal(h, out.data(), &n), SAR_OK) << Driver().Verify();
    const std::string traced = StopTrace();
    for (const Bytes& part : {firstPlain, lastPlain})
        EXPECT_EQ(traced.find(Hex(part)), std::string::npos) << traced;
    const std::vector<std::string> lines = LinesOf(traced);
    // The inputs of the encryptions and the outputs of the decryptions, by their length.
    EXPECT_TRUE(Follows(lines, "ORV_Encrypt begin", "data(32): ***")) << traced;
    EXPECT_TRUE(Follows(lines, "ORV_EncryptUpdate begin", "data(32): ***")) << traced;
    EXPECT_TRUE(Follows(lines, "data(32): ***", "ORV_Decrypt end ok")) << traced;
    EXPECT_TRUE(Follows(lines, "data(16): ***", "ORV_DecryptUpdate end ok")) << traced;
    EXPECT_TRUE(Follows(lines, "data(16): ***", "ORV_DecryptFinal end ok")) << traced;
    // Cipher text as it is: the encryptions' outputs, the decryptions' inputs.
    const std::string cipherLine = "data(32): " + Hex(cipher);
    EXPECT_TRUE(Follows(lines, cipherLine, "ORV_Encrypt end ok")) << traced;
    EXPECT_TRUE(Follows(lines, cipherLine, "ORV_EncryptUpdate end ok")) << traced;
    EXPECT_TRUE(Follows(lines, "ORV_Decrypt begin", cipherLine)) << traced;
    EXPECT_TRUE(Follows(lines, "ORV_DecryptUpdate begin", cipherLine)) << traced;
    EXPECT_EQ(Driver().Verify(), "");
}

// An IV of 8 bytes: the one-shot calls refuse it for CBC, the updates take it as the first 8
// bytes of the 16 the card gets, and so the chaining values they store back are cut to 8 too.
TEST_F(CipherWire, UpdatesTakeAShortIvInFrontOfZeros) {
    // IVLen is 8 although the card takes 16 IV bytes in CBC.
    HANDLE h = Key(SGD_SM4_CBC, ByteView(kIv).first(8), false);
    const Bytes plain = Seq(32, 0x01);
    // The first command gets the 8 given bytes and 8 zeros. The second gets the first 8 bytes of
    // c1 and 8 zeros, not all of c1, because the stored length stays 8.
    const Bytes shortIv = Join({ByteView(kIv).first(8), Bytes(8, 0)});
    const Bytes c1 = Seq(16, 0x71);
    ExpectCipher("80 F1 00 82", ByteView(plain).first(16), Answer(c1), shortIv);
    ExpectCipher("80 F1 00 82", ByteView(plain).subspan(16), Answer(Seq(16, 0x81)),
                 Join({ByteView(c1).first(8), Bytes(8, 0)}));
    Bytes out(16);
    // One block per call, so that the chaining value has to pass through the key's record between
    // the two commands. n is set again each time, since the call overwrites it.
    for (size_t at = 0; at < 32; at += 16) {
        ULONG n = Len(out);
        ASSERT_EQ(ORV_EncryptUpdate(h, Ptr(plain) + at, 16, out.data(), &n), SAR_OK)
            << Driver().Verify();
    }
    EXPECT_EQ(Driver().Verify(), "");
}

// The exit traces of the card failures, one per call and mode.
TEST_F(CipherWire, CardFailuresTraceTheirExit) {
    // Both keys have padding on, so Final has a pad block to send even when no bytes are pending,
    // and the card gets the chance to refuse it.
    HANDLE ecb = Key(SGD_SM4_ECB, {}, true);
    HANDLE cbc = Key(SGD_SM4_CBC, kIv, true);
    Bytes data = Seq(32);
    Bytes out(64);
    ULONG n = 0;
    // The prefix is only the class byte, so it matches any of the cipher commands whatever mode,
    // direction or data they carry. 6A80 is an error status, sent without data.
    auto refuse = [](DirectoryWire& t) {
        t.Driver().ExpectPrefix(FromHex("80"), Answer({}, 0x6A80));
    };
    // Adapts a plain call to the signature a Failure row needs and sets n back to the capacity
    // first, as an earlier row may have changed it. f is captured by value because it is a
    // parameter that is gone when the row runs; the rest lives in the test body.
    auto call = [&](auto f) {
        return [&, f](DirectoryWire&) {
            n = Len(out);
            return f();
        };
    };
    // Each row gives a name, the preparation of the driver, the call, its status and the trace
    // line it must leave. The rows share two handles, so their order counts: the Final rows work
    // on the state that the update rows before them left.
    const std::vector<Failure> cases = {
        {"Encrypt", refuse, call([&] { return ORV_Encrypt(ecb, data.data(), 32, out.data(), &n); }),
         SAR_FAIL, "ORV_Encrypt end err2"},
        {"EncryptUpdateEcb", refuse,
         call([&] { return ORV_EncryptUpdate(ecb, data.data(), 32, out.data(), &n); }), SAR_FAIL,
         "ORV_EncryptUpdate end err2"},
        {"EncryptUpdateCbc", refuse,
         call([&] { return ORV_EncryptUpdate(cbc, data.data(), 32, out.data(), &n); }), SAR_FAIL,
         "ORV_EncryptUpdate end err3"},
        {"EncryptFinalEcb", refuse, call([&] { return ORV_EncryptFinal(ecb, out.data(), &n); }),
         SAR_FAIL, "ORV_EncryptFinal end err3"},
        {"EncryptFinalCbc", refuse, call([&] { return ORV_EncryptFinal(cbc, out.data(), &n); }),
         SAR_FAIL, "ORV_EncryptFinal end err4"},
        {"Decrypt", refuse, call([&] { return ORV_Decrypt(cbc, data.data(), 32, out.data(), &n); }),
         SAR_FAIL, "ORV_Decrypt end err2"},
        {"DecryptUpdateEcb", refuse,
         call([&] { return ORV_DecryptUpdate(ecb, data.data(), 32, out.data(), &n); }), SAR_FAIL,
         "ORV_DecryptUpdate end err2"},
        {"DecryptUpdateCbc", refuse,
         call([&] { return ORV_DecryptUpdate(cbc, data.data(), 32, out.data(), &n); }), SAR_FAIL,
         "ORV_DecryptUpdate end err3"},
        {"DecryptFinalEcb", refuse, call([&] { return ORV_DecryptFinal(ecb, out.data(), &n); }),
         SAR_FAIL, "ORV_DecryptFinal end err2"},
        {"DecryptFinalCbc", refuse, call([&] { return ORV_DecryptFinal(cbc, out.data(), &n); }),
         SAR_FAIL, "ORV_DecryptFinal end err3"},
        {"EncryptFinalPending", Nothing, call([&] {
             // A separate key without padding: three pending bytes make Final fail before any
             // command, hence Nothing as preparation. It uses its own length m so that n keeps the
             // capacity for Final.
             HANDLE raw = Key(SGD_SM4_ECB);
             ULONG m = Len(out);
             ORV_EncryptUpdate(raw, data.data(), 3, out.data(), &m);
             return ORV_EncryptFinal(raw, out.data(), &n);
         }),
         SAR_FAIL, "ORV_EncryptFinal end err2"},
    };
    RunFailures(*this, cases);
}

// ---- refusals before any command ----

TEST_F(CipherWire, BadArgumentsAreRefusedBeforeAnyCommand) {
    HANDLE h = Key(SGD_SM4_CBC, kIv, true);
    // An IV of 8 bytes passes Init and is refused only when a one-shot CBC call uses it.
    HANDLE shortIv = Key(SGD_SM4_CBC, ByteView(kIv).first(8), false);
    // Made directly and not through Key, because Key would record it for closing in TearDown and
    // this handle is closed at once. The SetSymmKey rows also pass its address as output. Those
    // refused calls must leave it alone: the EncryptInitClosed row expects the status of a stale
    // handle, whereas a null one would give SAR_FAIL.
    HANDLE closed = nullptr;
    ASSERT_EQ(ORV_SetSymmKey(dev_, const_cast<BYTE*>(kKey.data()), SGD_SM4_ECB, &closed), SAR_OK);
    ASSERT_EQ(ORV_CloseHandle(closed), SAR_OK);
    Bytes data(64);
    Bytes out(64);
    ULONG n = 64;
    BYTE* d = data.data();
    BYTE* o = out.data();
    struct Row {
        const char* name;
        std::function<ULONG()> call;
        ULONG status;
    };
    // A null key has no uniform status: the Init and Final calls give SAR_FAIL, Encrypt and the
    // updates SAR_INVALIDPARAMERR, Decrypt SAR_INVALIDHANDLEERR. SetSymmKey checks the device
    // before its output pointer, so with both null the handle error wins. EncryptHugeLength covers
    // overflow: 0xFFFFFFF8 plus 8 pad bytes is 2^32, which a 32-bit length would store as 0.
    const std::vector<Row> rows = {
        {"SetSymmKeyNoDevice", [&] { return ORV_SetSymmKey(nullptr, d, 1, &closed); },
         SAR_INVALIDHANDLEERR},
        {"SetSymmKeyNoDeviceNoOut", [&] { return ORV_SetSymmKey(nullptr, d, 1, nullptr); },
         SAR_INVALIDHANDLEERR},
        {"SetSymmKeyNoKey", [&] { return ORV_SetSymmKey(dev_, nullptr, 1, &closed); },
         SAR_INVALIDPARAMERR},
        {"SetSymmKeyNoOut", [&] { return ORV_SetSymmKey(dev_, d, 1, nullptr); },
         SAR_INVALIDPARAMERR},
        {"EncryptInitNull", [&] { return ORV_EncryptInit(nullptr, Param({}, false)); }, SAR_FAIL},
        {"EncryptInitClosed", [&] { return ORV_EncryptInit(closed, Param({}, false)); },
         SAR_INVALIDHANDLEERR},
        {"DecryptInitNull", [&] { return ORV_DecryptInit(nullptr, Param({}, false)); }, SAR_FAIL},
        {"EncryptInitIvTooLong",
         [&] {
             BLOCKCIPHERPARAM p = Param(kIv, true);
             // The length claims more bytes than Param copied. It has to be refused at Init,
             // before anything is copied by that length.
             p.IVLen = 33;
             return ORV_EncryptInit(h, p);
         },
         SAR_INVALIDPARAMERR},
        {"DecryptInitIvTooLong",
         [&] {
             BLOCKCIPHERPARAM p = Param(kIv, true);
             // The largest 32-bit value: a check that first added something to it would wrap and
             // let it through.
             p.IVLen = 0xFFFFFFFFu;
             return ORV_DecryptInit(h, p);
         },
         SAR_INVALIDPARAMERR},
        {"EncryptNullKey", [&] { return ORV_Encrypt(nullptr, d, 16, o, &n); }, SAR_INVALIDPARAMERR},
        {"EncryptNullData", [&] { return ORV_Encrypt(h, nullptr, 16, o, &n); },
         SAR_INVALIDPARAMERR},
        {"EncryptNullLength", [&] { return ORV_Encrypt(h, d, 16, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"EncryptClosed", [&] { return ORV_Encrypt(closed, d, 16, o, &n); }, SAR_INVALIDHANDLEERR},
        {"EncryptNotAHandle", [&] { return ORV_Encrypt(Bogus(), d, 16, o, &n); },
         SAR_INVALIDHANDLEERR},
        {"EncryptCbcShortIv", [&] { return ORV_Encrypt(shortIv, d, 16, o, &n); }, SAR_FAIL},
        {"EncryptAreaTooSmall",
         [&] {
             // h pads, so 16 bytes of input need 32 bytes of room; an area as large as the input
             // is not enough.
             ULONG small = 16;
             return ORV_Encrypt(h, d, 16, o, &small);
         },
         SAR_BUFFER_TOO_SMALL},
        {"EncryptHugeLength", [&] { return ORV_Encrypt(h, d, 0xFFFFFFF8u, nullptr, &n); },
         SAR_INVALIDPARAMERR},
        {"EncryptUpdateNullData", [&] { return ORV_EncryptUpdate(h, nullptr, 1, o, &n); },
         SAR_INVALIDPARAMERR},
        {"EncryptUpdateNullLength", [&] { return ORV_EncryptUpdate(h, d, 1, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"EncryptFinalNull", [&] { return ORV_EncryptFinal(nullptr, o, &n); }, SAR_FAIL},
        {"EncryptFinalNullLength", [&] { return ORV_EncryptFinal(h, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"DecryptNullKey", [&] { return ORV_Decrypt(nullptr, d, 16, o, &n); },
         SAR_INVALIDHANDLEERR},
        {"DecryptNullData", [&] { return ORV_Decrypt(h, nullptr, 16, o, &n); },
         SAR_INVALIDPARAMERR},
        {"DecryptNullLength", [&] { return ORV_Decrypt(h, d, 16, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"DecryptPartialBlock", [&] { return ORV_Decrypt(h, d, 17, o, &n); }, SAR_FAIL},
        {"DecryptEmptyWithPadding", [&] { return ORV_Decrypt(h, d, 0, o, &n); }, SAR_FAIL},
        {"DecryptCbcShortIv", [&] { return ORV_Decrypt(shortIv, d, 16, o, &n); }, SAR_FAIL},
        {"DecryptUpdateNull", [&] { return ORV_DecryptUpdate(nullptr, d, 16, o, &n); },
         SAR_INVALIDPARAMERR},
        {"DecryptUpdateNullLength", [&] { return ORV_DecryptUpdate(h, d, 16, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"DecryptFinalNull", [&] { return ORV_DecryptFinal(nullptr, o, &n); }, SAR_FAIL},
        {"DecryptFinalNullLength", [&] { return ORV_DecryptFinal(h, o, nullptr); },
         SAR_INVALIDPARAMERR},
        {"DecryptFinalClosed", [&] { return ORV_DecryptFinal(closed, o, &n); },
         SAR_INVALIDHANDLEERR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts with the full capacity, so a row fails for the reason in its name and
        // not because an earlier call changed n.
        n = 64;
        EXPECT_EQ(r.call(), r.status);
    }
    EXPECT_TRUE(Sent().empty());
    // Closing null or something that was never a handle answers SAR_OK, which is what lets the
    // fixtures close their lists without checking each entry.
    EXPECT_EQ(ORV_CloseHandle(nullptr), SAR_OK);
    EXPECT_EQ(ORV_CloseHandle(Bogus()), SAR_OK);
}

// ---- hostile cards ----

struct HostileCase {
    const char* name;
    // A plain function pointer, so the table's lambdas can't capture anything. They get the number
    // of bytes a correct card would return and build the wrong answer from it.
    Reply (*answer)(size_t asked);
};
// ShortAnswer, LongAnswer and NoData report success and are wrong only in length, so checking the
// status word alone would let them through.
const HostileCase kHostile[] = {
    {"Refused", [](size_t) { return Answer({}, 0x6A80); }},
    {"ShortAnswer", [](size_t n) { return Answer(Seq(n - 1)); }},
    {"LongAnswer", [](size_t n) { return Answer(Seq(n + 16)); }},
    {"NoData", [](size_t) { return Answer({}); }},
    {"Transport",
     [](size_t) {
         // Only result is set, so the failure lies in the exchange itself and not in a status word
         // from the card.
         Reply r;
         r.result = 0xFF01;
         return r;
     }},
};

class HostileCipherWire : public CipherWire, public testing::WithParamInterface<HostileCase> {};

// Every call fails with SAR_FAIL, writes nothing beyond what it reported, and keeps its record:
// a later call still works.
TEST_P(HostileCipherWire, EveryCallFailsCleanly) {
    const HostileCase& c = GetParam();
    HANDLE h = Key(SGD_SM4_ECB, {}, true);
    // Two whole blocks; the piece sizes below follow from these 32 bytes.
    Bytes data = Seq(32, 0x01);
    Bytes out(64, 0xEE);
    ULONG n = 0;
    struct Step {
        const char* name;
        // How many bytes a correct answer to the step's command has. Encrypt expects 32 + 16 pad =
        // 48, EncryptUpdate 32, and EncryptFinal just the pad block of 16. Decrypt expects 32,
        // while DecryptUpdate goes block by block and so expects 16.
        size_t piece;
        std::function<ULONG()> call;
    };
    const std::vector<Step> steps = {
        {"Encrypt", 48,
         [&] {
             n = 64;
             return ORV_Encrypt(h, data.data(), 32, out.data(), &n);
         }},
        {"EncryptUpdate", 32,
         [&] {
             n = 64;
             return ORV_EncryptUpdate(h, data.data(), 32, out.data(), &n);
         }},
        {"EncryptFinal", 16,
         [&] {
             n = 64;
             return ORV_EncryptFinal(h, out.data(), &n);
         }},
        {"Decrypt", 32,
         [&] {
             n = 64;
             // The first three steps encrypt and the last three decrypt, all on one handle. This
             // Init switches the direction, and the two steps after it depend on it.
             EXPECT_EQ(ORV_DecryptInit(h, Param({}, true)), SAR_OK);
             return ORV_Decrypt(h, data.data(), 32, out.data(), &n);
         }},
        {"DecryptUpdate", 16,
         [&] {
             n = 64;
             return ORV_DecryptUpdate(h, data.data(), 32, out.data(), &n);
         }},
        {"DecryptFinal", 16,
         [&] {
             n = 64;
             return ORV_DecryptFinal(h, out.data(), &n);
         }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Exactly one answer is queued per step, so a call must stop at its first bad answer; a
        // second command would find nothing queued. The prefix leaves P1 open, as the steps cover
        // both directions.
        Driver().ExpectPrefix(FromHex("80 F3"), c.answer(s.piece));
        EXPECT_EQ(s.call(), SAR_FAIL);
        EXPECT_EQ(Driver().Verify(), "");
    }
    // 48 bytes is the most any step may produce. LongAnswer returns 64 bytes to Encrypt, so
    // copying an answer by its own length would overwrite the filler from index 48 on.
    for (size_t i = 48; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileCipherWire, testing::ValuesIn(kHostile),
                         ParamName<HostileCase>);

// ---- digests ----

class DigestWire : public KeyWire {
  public:
    // As with the keys, the digest handles are closed before the base teardown.
    void TearDown() override {
        for (HANDLE h : hashes_)
            ORV_CloseHandle(h);
        KeyWire::TearDown();
    }
    // An empty id is passed as a null pointer with length 0, meaning no identity, and not as Ptr's
    // stand-by byte. An identity needs pub as well, since Init refuses one without a key. The
    // fixture owns the returned handle.
    HANDLE Hash(ULONG algId, ECCPUBLICKEYBLOB* pub = nullptr, const Bytes& id = {}) {
        HANDLE h = nullptr;
        EXPECT_EQ(ORV_DigestInit(dev_, algId, pub, id.empty() ? nullptr : Ptr(id), Len(id), &h),
                  SAR_OK);
        hashes_.push_back(h);
        return h;
    }
    // Owned handles, closed in TearDown.
    std::vector<HANDLE> hashes_;
};

// The 32 bytes of each 256-bit coordinate go to offset 32 of their field, right-aligned, and the
// bytes before them stay zero. xy must hold at least 64 bytes, X first and then Y.
ECCPUBLICKEYBLOB Pub(const Bytes& xy) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy_n(xy.begin(), 32, blob.XCoordinate + 32);
    std::copy_n(xy.begin() + 32, 32, blob.YCoordinate + 32);
    return blob;
}

TEST_F(DigestWire, Sm3OnTheCardSendsTheMessageIn240BytePieces) {
    struct Row {
        const char* name;
        size_t length;
        std::vector<size_t> pieces;
    };
    // 481 bytes are cut into 240 + 240 + 1. An empty message still gets one data command, with no
    // data in it, between the start and the end.
    for (const Row& r :
         {Row{"Empty", 0, {0}}, Row{"One", 240, {240}}, Row{"ThreePieces", 481, {240, 240, 1}}}) {
        SCOPED_TRACE(r.name);
        HANDLE h = Hash(SGD_SM3);
        const Bytes message = Seq(r.length, 0x07);
        // Command order on the card: P2 00 starts the digest, 01 adds a piece, 02 ends it and asks
        // for 32 (hex 20) bytes.
        Expect("80 48 00 00 00");
        size_t at = 0;
        for (size_t p : r.pieces) {
            Expect(Command("80 48 00 01", ByteView(message).subspan(at, p)));
            at += p;
        }
        Expect("80 48 00 02 20", Answer(Seq(32, 0xD0)));
        ULONG n = 0;
        // The query knows the length without the card. It must not use up the queued commands,
        // which belong to the call with a real area.
        ASSERT_EQ(ORV_Digest(h, Ptr(message), Len(message), nullptr, &n), SAR_OK);
        EXPECT_EQ(n, 32u);
        Bytes out(32);
        ASSERT_EQ(ORV_Digest(h, Ptr(message), Len(message), out.data(), &n), SAR_OK)
            << Driver().Verify();
        EXPECT_EQ(Hex(out), Hex(Seq(32, 0xD0)));
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// With an identity and a public key, SM3 hashes a value Z before the message. The card computes Z
// from the identity and the 64 bare coordinate bytes, without the blob's zero filling: 16 + 64 =
// 80, hex 50. Z then goes back to the card as the first piece, and the message follows in a
// command of its own instead of being joined to Z.
TEST_F(DigestWire, Sm3WithAnIdentityHasTheCardComputeZFirst) {
    const Bytes xy = Seq(64, 0x11);
    ECCPUBLICKEYBLOB pub = Pub(xy);
    const Bytes id = Text("1234567812345678");
    HANDLE h = Hash(SGD_SM3, &pub, id);
    const Bytes z = Seq(32, 0x55);
    Expect(Command("80 48 00 07", Join({id, xy})), Answer(z));  // Lc 50
    Expect("80 48 00 00 00");
    Expect(Command("80 48 00 01", z));
    Expect(Command("80 48 00 01", Text("abc")));
    Expect("80 48 00 02 20", Answer(Seq(32, 0xD0)));
    const Bytes message = Text("abc");
    Bytes out(32);
    ULONG n = Len(out);
    ASSERT_EQ(ORV_Digest(h, Ptr(message), 3, out.data(), &n), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(DigestWire, HostileAnswersAndBadArgumentsGiveTheirStatus) {
    HANDLE sm3 = Hash(SGD_SM3);
    const Bytes xy = Seq(64, 0x11);
    ECCPUBLICKEYBLOB pub = Pub(xy);
    HANDLE withId = Hash(SGD_SM3, &pub, Text("ID"));
    // Init accepts an algorithm it can't compute; the refusal comes only from Digest and
    // DigestUpdate, each with its own status.
    HANDLE other = Hash(4);
    Bytes data = Text("abc");
    Bytes out(32, 0xEE);
    ULONG n = 32;
    HANDLE made = nullptr;
    BYTE* d = data.data();
    // Failures during the exchange with the card all end in SAR_HASHERR, whichever command failed;
    // the rows with Nothing must be refused without any command.
    const std::vector<Failure> cases = {
        {"FinalShort",
         [](DirectoryWire& t) {
             t.Expect("80 48 00 00 00");
             t.Expect("80 48 00 01 03 61 62 63");
             // The status is fine but one byte of the 32 is missing, and that alone makes the
             // digest fail.
             t.Expect("80 48 00 02 20", Answer(Seq(31)));
         },
         [&](DirectoryWire&) { return ORV_Digest(sm3, d, 3, out.data(), &n); }, SAR_HASHERR,
         "ORV_Digest end err2"},
        {"UpdateRefused",
         [](DirectoryWire& t) {
             t.Expect("80 48 00 00 00");
             t.Expect("80 48 00 01 03 61 62 63", 0x6985);
         },
         [&](DirectoryWire&) { return ORV_Digest(sm3, d, 3, out.data(), &n); }, SAR_HASHERR,
         "ORV_Digest end err2"},
        {"IdentityRefused",
         [&](DirectoryWire& t) {
             // After this refusal nothing more is queued: without Z the digest must not even be
             // started.
             t.Expect(Command("80 48 00 07", Join({Text("ID"), xy})), Answer({}, 0x6A80));
         },
         [&](DirectoryWire&) { return ORV_Digest(withId, d, 3, out.data(), &n); }, SAR_HASHERR,
         "ORV_Digest end err2"},
        {"IdentityTooLong", Nothing,
         [&](DirectoryWire&) {
             // The length matches the buffer, so the refusal is about the size of the identity
             // itself.
             Bytes longId(33, 'a');
             return ORV_DigestInit(dev_, SGD_SM3, &pub, longId.data(), 33, &made);
         },
         SAR_INVALIDPARAMERR, "ORV_DigestInit end err01"},
        {"IdentityWithoutKey", Nothing,
         [&](DirectoryWire&) { return ORV_DigestInit(dev_, SGD_SM3, nullptr, d, 3, &made); },
         SAR_INVALIDPARAMERR, "ORV_DigestInit end err01"},
        {"InitNoDevice", Nothing,
         [&](DirectoryWire&) {
             // Device and output pointer are both null here, and the handle error wins; the next
             // row has a device and gets the parameter error.
             return ORV_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, nullptr);
         },
         SAR_INVALIDHANDLEERR, "ORV_DigestInit end err00"},
        {"InitNoOut", Nothing,
         [&](DirectoryWire&) {
             return ORV_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_DigestInit end err0"},
        {"DigestNullLength", Nothing,
         [&](DirectoryWire&) { return ORV_Digest(sm3, d, 3, out.data(), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_Digest end err0"},
        {"DigestAreaTooSmall", Nothing,
         [&](DirectoryWire&) {
             // One byte below the 32 that SM3 needs.
             ULONG small = 31;
             return ORV_Digest(sm3, d, 3, out.data(), &small);
         },
         SAR_BUFFER_TOO_SMALL, "ORV_Digest end err5"},
        {"DigestOtherAlgorithm", Nothing,
         [&](DirectoryWire&) { return ORV_Digest(other, d, 3, out.data(), &n); }, SAR_HASHOBJERR,
         "ORV_Digest end err4"},
        {"UpdateOtherAlgorithm", Nothing,
         [&](DirectoryWire&) { return ORV_DigestUpdate(other, d, 3); }, SAR_FAIL,
         "ORV_DigestUpdate end err4"},
        {"UpdateNull", Nothing, [&](DirectoryWire&) { return ORV_DigestUpdate(sm3, nullptr, 3); },
         SAR_INVALIDPARAMERR, "ORV_DigestUpdate end err0"},
        {"FinalNull", Nothing, [&](DirectoryWire&) { return ORV_DigestFinal(nullptr, d, &n); },
         SAR_HASHOBJERR, "ORV_DigestFinal end err0"},
        {"FinalNullLength", Nothing,
         [&](DirectoryWire&) { return ORV_DigestFinal(sm3, d, nullptr); }, SAR_INVALIDPARAMERR,
         "ORV_DigestFinal end err0"},
        {"FinalNotAHandle", Nothing,
         [&](DirectoryWire&) { return ORV_DigestFinal(Bogus(), out.data(), &n); },
         SAR_INVALIDHANDLEERR, "ORV_DigestFinal end err1"},
    };
    RunFailures(*this, cases);
    // No failing row may write to the area, not even FinalShort, where 31 bytes did arrive.
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE) << i;
}

TEST_F(DigestWire, HostSm3InPartsAndSha1) {
    // SM3 of "abc" (GB/T 32905-2016) in pieces of 1 and 2 bytes, after a query.
    HANDLE sm3 = Hash(SGD_SM3);
    ASSERT_EQ(ORV_DigestUpdate(sm3, Ptr(Text("a")), 1), SAR_OK);
    ASSERT_EQ(ORV_DigestUpdate(sm3, Ptr(Text("bc")), 2), SAR_OK);
    ULONG n = 0;
    ASSERT_EQ(ORV_DigestFinal(sm3, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 32u);
    Bytes out(32);
    ASSERT_EQ(ORV_DigestFinal(sm3, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(out),
              Hex(FromHex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0")));
    // The ended digest is not extended or ended again.
    EXPECT_EQ(ORV_DigestUpdate(sm3, Ptr(Text("a")), 1), SAR_FAIL);
    EXPECT_EQ(ORV_DigestFinal(sm3, out.data(), &n), SAR_HASHOBJERR);

    // SHA-1 of "abc" (FIPS 180) in pieces of 2, 0 and 1 bytes: a running digest on the host.
    HANDLE sha1 = Hash(SGD_SHA1);
    ASSERT_EQ(ORV_DigestFinal(sha1, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 20u);
    ASSERT_EQ(ORV_DigestUpdate(sha1, Ptr(Text("ab")), 2), SAR_OK);
    ASSERT_EQ(ORV_DigestUpdate(sha1, Ptr({}), 0), SAR_OK);
    ASSERT_EQ(ORV_DigestUpdate(sha1, Ptr(Text("c")), 1), SAR_OK);
    n = Len(out);
    ASSERT_EQ(ORV_DigestFinal(sha1, out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex(ByteView(out).first(n)),
              Hex(FromHex("A9993E364706816ABA3E25717850C26C9CD0D89D")));
    EXPECT_EQ(ORV_DigestUpdate(sha1, Ptr(Text("a")), 1), SAR_FAIL);
    EXPECT_EQ(ORV_DigestFinal(sha1, out.data(), &n), SAR_HASHOBJERR);
    EXPECT_TRUE(Sent().empty());
}

// The MAC calls themselves are in mac_wire_test.cpp; without a handle they refuse and touch
// nothing.
TEST_F(DigestWire, MacCallsWithoutAHandleRefuseAndTouchNothing) {
    HANDLE mac = Bogus();
    ULONG n = 77;
    BLOCKCIPHERPARAM p{};
    EXPECT_EQ(ORV_MacInit(nullptr, &p, &mac), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(mac, Bogus());
    EXPECT_EQ(ORV_Mac(nullptr, nullptr, 5, nullptr, &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_MacUpdate(nullptr, nullptr, 5), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_MacFinal(nullptr, nullptr, &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(n, 77u);
    EXPECT_TRUE(Sent().empty());
}

// ---- session-key imports ----

class ImportWire : public KeyWire {
  public:
    void TearDown() override {
        // Stays null when the import failed or was never reached.
        if (key_ != nullptr) ORV_CloseHandle(key_);
        KeyWire::TearDown();
    }
    // The imported key, owned by the fixture.
    HANDLE key_ = nullptr;
};

TEST_F(ImportWire, Sm2WrappedKeyGoesToTheCardAsC1C2C3) {
    HCONTAINER con = Container("CON", frame::kSm2);
    // The struct's size already counts one byte of Cipher, so 15 more make room for the 16-byte
    // wrapped key.
    std::vector<uint8_t> area(sizeof(ECCCIPHERBLOB) + 15, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    // Four different starting values, so parts sent in the wrong order would not match.
    const Bytes x = Seq(32, 0x01), y = Seq(32, 0x21), c2 = Seq(16, 0x41), c3 = Seq(32, 0x61);
    std::copy(x.begin(), x.end(), blob->XCoordinate + 32);
    std::copy(y.begin(), y.end(), blob->YCoordinate + 32);
    // In the blob the hash lies in front of the cipher, but the command wants it last: 32 + 32 +
    // 16 + 32 = 112 bytes, hex 70. Copying the blob straight through would send the parts in the
    // wrong order, and the zero filling of the coordinates too.
    std::copy(c3.begin(), c3.end(), blob->HASH);
    blob->CipherLen = 16;
    std::copy(c2.begin(), c2.end(), blob->Cipher);
    // The container's directory is selected first, then the key file, then the key is unwrapped;
    // at the end the card is moved back to the parent.
    ExpectSelectCon();
    ExpectKeyFile(0x000B);
    Expect(Command("80 3A 40 00", Join({x, y, c2, c3}), 0x10), Answer(kKey));  // Lc 70
    ExpectParent();
    ASSERT_EQ(ORV_ImportSessionKey(con, 0, area.data(), static_cast<ULONG>(area.size()), &key_),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    // The key is used as it came, in CBC with P2 80 (algorithm 0).
    ASSERT_EQ(ORV_EncryptInit(key_, Param(kIv, false)), SAR_OK);
    const Bytes plain = Seq(16);
    // The body starts with the key from the card's answer, which proves that the unwrapped key was
    // stored and not the wrapped bytes.
    Expect(Command("80 F1 00 80", Join({kKey, kIv, plain}), 0x10), Answer(Seq(16, 0x99)));
    Bytes out(16);
    ULONG n = 16;
    EXPECT_EQ(ORV_Encrypt(key_, Ptr(plain), 16, out.data(), &n), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(ImportWire, RsaWrappedKeyIsUnwrappedWithTheExchangeKey) {
    HCONTAINER con = Container("CON", frame::kRsa1024);
    const Bytes wrapped = Seq(128, 0x03);
    // The decrypted block has the PKCS #1 encryption layout: 00 02, filler without zeros, 00, then
    // the key. With 128 bytes and a 16-byte key the separator is at 128 - 17 = 111, so the filler
    // takes indexes 2 to 110, 109 bytes.
    Bytes block(128, 0x5A);
    block[0] = 0x00;
    block[1] = 0x02;
    block[128 - 17] = 0x00;
    std::copy(kKey.begin(), kKey.end(), block.end() - 16);
    ExpectSelectCon();
    ExpectKeyFile(0x001B);
    // Rev is applied both to the data sent and to the answer, so the library has to turn the byte
    // order twice: once before the command and once before it looks for 00 02.
    Expect(Command("80 F8 40 00", Rev(wrapped)), Answer(Rev(block)));
    ExpectParent();
    ASSERT_EQ(ORV_ImportSessionKey(con, SGD_SM4_ECB, const_cast<BYTE*>(wrapped.data()), 128, &key_),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_F(ImportWire, RefusalsLeaveNoKeyBehind) {
    HCONTAINER sm2 = Container("CON", frame::kSm2);
    // RSA with 2048 bits, so a wrapped key must be exactly 256 bytes long.
    HCONTAINER rsa = Container("CON", frame::kRsa2048);
    HCONTAINER noDevice = Container("CON", frame::kSm2, false);
    std::vector<uint8_t> area(421, 0);  // one byte more than any blob may have
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    HANDLE made = nullptr;
    // Counted after the containers are made, so that any difference at the end comes from key
    // records the failed imports left behind.
    const size_t live = frame::LiveCount();
    // Sets CipherLen in the shared blob for every call, so rows don't depend on each other. The
    // fields before Cipher take 64 + 64 + 32 + 4 = 164 bytes: a 16-byte cipher needs 180, 179 is
    // one short, and 100 ends before CipherLen itself. A cipher of 160 would make a body of 96 +
    // 160 = 256 bytes, one more than a one-byte length can state.
    auto withLen = [&](ULONG cipherLen, ULONG wrapLen) {
        blob->CipherLen = cipherLen;
        return ORV_ImportSessionKey(sm2, 0, area.data(), wrapLen, &made);
    };
    const Bytes wrapped(256, 0x03);
    const std::vector<Failure> cases = {
        {"NullContainer", Nothing,
         [&](DirectoryWire&) { return ORV_ImportSessionKey(nullptr, 0, area.data(), 180, &made); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"NullData", Nothing,
         [&](DirectoryWire&) { return ORV_ImportSessionKey(sm2, 0, nullptr, 180, &made); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"NullOut", Nothing,
         [&](DirectoryWire&) { return ORV_ImportSessionKey(sm2, 0, area.data(), 180, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"NoDevice", Nothing,
         [&](DirectoryWire&) { return ORV_ImportSessionKey(noDevice, 0, area.data(), 180, &made); },
         SAR_INVALIDHANDLEERR, "ORV_ImportSessionKey end err1"},
        {"CipherTooLongForOneCommand", Nothing, [&](DirectoryWire&) { return withLen(160, 420); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"BlobLongerThanItsArea", Nothing, [&](DirectoryWire&) { return withLen(16, 421); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"CipherBeyondTheBlob", Nothing, [&](DirectoryWire&) { return withLen(16, 179); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"BlobWithoutCipherLen", Nothing, [&](DirectoryWire&) { return withLen(16, 100); },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"RsaWrongLength", Nothing,
         [&](DirectoryWire&) {
             // 200 bytes are available but don't equal the 256 of the modulus, so nothing is sent.
             return ORV_ImportSessionKey(rsa, 0, const_cast<BYTE*>(wrapped.data()), 200, &made);
         },
         SAR_INVALIDPARAMERR, "ORV_ImportSessionKey end err0"},
        {"SelectionFails", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); },
         [&](DirectoryWire&) { return withLen(16, 180); }, SAR_FILEERR,
         "ORV_ImportSessionKey end err2"},
        {"Sm2UnwrapFails",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 00 0B");
             t.Driver().ExpectPrefix(FromHex("80 3A 40 00 70"), Answer({}, 0x6A80));
             // The parent is selected again after a failed unwrap as well; otherwise the card
             // would stay in the container's directory for the next call.
             t.ExpectParent();
         },
         [&](DirectoryWire&) { return withLen(16, 180); }, SAR_FAIL,
         "ORV_ImportSessionKey end err7"},
        {"Sm2KeyShorterThan16",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 00 0B");
             // With an 8-byte cipher the body is 96 + 8 = 104 bytes, hex 68. The card accepts it,
             // but 8 bytes are no 16-byte key, so the import fails after the unwrap.
             t.Driver().ExpectPrefix(FromHex("80 3A 40 00 68"), Answer(Seq(8)));
             t.ExpectParent();
         },
         [&](DirectoryWire&) { return withLen(8, 180); }, SAR_FAIL,
         "ORV_ImportSessionKey end err7"},
        {"RsaBadBlock",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 00 1B");
             // 256 bytes don't fit one short command, so the data goes out in two, with P2 00 and
             // then 01, and only the second is answered with data. What comes back is not a valid
             // padded block, which gives SAR_RSADECERR instead of the SAR_FAIL of the SM2 path.
             t.Driver().ExpectPrefix(FromHex("80 F8 40 00"), Answer({}));
             t.Driver().ExpectPrefix(FromHex("80 F8 40 01"), Answer(Seq(128)));
             t.ExpectParent();
         },
         [&](DirectoryWire&) {
             return ORV_ImportSessionKey(rsa, 0, const_cast<BYTE*>(wrapped.data()), 256, &made);
         },
         SAR_RSADECERR, "ORV_ImportSessionKey end err8"},
    };
    RunFailures(*this, cases);
    // A key record made before the failure must have been released again, or the count would have
    // grown.
    EXPECT_EQ(frame::LiveCount(), live);
}

}  // namespace
}  // namespace orv::test
