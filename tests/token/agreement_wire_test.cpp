// SM2 key agreement on the wire: the temporary pair of the side that starts kept in its
// agreement handle, the agreement command's layout and lengths (extended length, L1 and L2, the
// role byte, the peer's keys from the value halves of the blobs, the own temporary X and private
// key), the container selected around it, the session-key records both sides get, and what bad
// arguments and hostile cards get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/token/key_wire.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kTempXY = Seq(64, 0x40);
// The 32 bytes the scripted card hands out as the temporary private key. The trace is later
// searched for them, so they must stay distinct from the other test data.
const Bytes kTempPriv = FromHex(
    "C4 1D 9A 73 0E B2 58 F6 21 8C 47 D3 6A 05 E9 B0 3F 72 CD 18 A4 5B 96 E1 0C 83 2E F7 49 B6 D0 "
    "6D");
// The peer's two keys start from different values, so a command that swaps static and temporary
// key fails the byte comparison.
const Bytes kPeerStatic = Seq(64, 0x90);
const Bytes kPeerTemp = Seq(64, 0xD0);
// Eighteen bytes, two more than an SM4 key holds: the first 16 are expected in the session-key
// record and the rest is dropped.
const Bytes kAgreed = FromHex("5C 03 E8 71 AA 4F 12 9D 60 B7 2B C5 8E 34 F9 06 11 22");

// Needs at least 64 bytes, X followed by Y. The 0xEE filler stands out, so a test can tell whether
// a call wrote to the leading half of a coordinate.
ECCPUBLICKEYBLOB Blob(ByteView xy) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);  // only bytes 32 to 63 of each field count
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy.data(), 32);
    std::memcpy(blob.YCoordinate + 32, xy.data() + 32, 32);
    return blob;
}

// Scripts the card's side of an agreement. The helpers queue expected commands with their answers,
// so they have to run before the export under test and in the order in which that export sends its
// commands.
class AgreementWire : public KeyWire {
  public:
    // Session keys and agreements go before the base fixture is taken down. The list can hold
    // container handles as well, so the kinds meant here are named.
    void TearDown() override {
        for (void* h : handles_)
            frame::Release(h, {frame::HandleKind::SessionKey, frame::HandleKind::Agreement});
        KeyWire::TearDown();
    }
    // One command makes the pair and two read it back: P2 00 with 0x40 for the 64 public bytes, P2
    // 01 with 0x20 for the 32 private ones. The parameters let a test answer with a half of the
    // wrong length.
    void ExpectTempPair(const Bytes& pub = kTempXY, const Bytes& priv = kTempPriv) {
        Expect("80 32 C0 80 00");
        Expect("80 34 00 00 40", Answer(pub));
        Expect("80 34 00 01 20", Answer(priv));
    }
    // 80 42 0C 0D 00 Lc(2) data, the data laid out byte by byte.
    void ExpectAgreement(uint8_t role, ByteView ownId, ByteView peerId, Reply answer) {
        // Both lengths are big-endian and precede the identifiers. The caller's own identifier
        // comes first in either role, while among the peer's keys the temporary one precedes the
        // static one. Of the own temporary public key only X is sent, followed by the private key.
        const Bytes data = Join(
            {FromHex("01"),
             Bytes{static_cast<uint8_t>(ownId.size() >> 8), static_cast<uint8_t>(ownId.size())},
             Bytes{static_cast<uint8_t>(peerId.size() >> 8), static_cast<uint8_t>(peerId.size())},
             Bytes{role, 0x10}, ownId, peerId, kPeerTemp, kPeerStatic, ByteView(kTempXY).first(32),
             kTempPriv});
        // The fixed part is 7 bytes of header fields, 64 + 64 for the peer's keys and 32 + 32 for
        // the own X and private key, which makes 199.
        EXPECT_EQ(data.size(), 199 + ownId.size() + peerId.size());
        // The length always takes two bytes, even when one would do: 199 bytes of data give 00 C7,
        // and 327 give 01 47.
        const Bytes command =
            Join({FromHex("80 42 0C 0D 00"),
                  Bytes{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())},
                  data});
        Driver().Expect(command, std::move(answer));
    }
    // The first step of the side that starts, as a card answers it.
    HANDLE Start(ByteView id, ULONG algId = SGD_SM4_CBC) {
        // Only the pair commands are queued, with no container selection: the first step is
        // expected to work without one. The blob starts with other bytes than the card's answer.
        ExpectTempPair();
        ECCPUBLICKEYBLOB temp = Blob(Seq(64, 0x01));
        HANDLE agreement = nullptr;
        EXPECT_EQ(ORV_GenerateAgreementDataWithECC(Container("CON", frame::kSm2), algId, &temp,
                                                   const_cast<BYTE*>(id.data()),
                                                   static_cast<ULONG>(id.size()), &agreement),
                  SAR_OK);
        return Keep(agreement);
    }
};

// Looks behind the handle at the record itself. The ASSERT leaves only this helper when the handle
// does not resolve, so the calling test carries on after the recorded failure.
void CheckKey(HANDLE handle, ULONG algId) {
    const auto* record = frame::Resolve<frame::SessionKeyRecord>(handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->algId, algId);
    EXPECT_EQ(Hex(ByteView(record->key, 16)), Hex(ByteView(kAgreed).first(16)));
    EXPECT_EQ(record->keyLen, 16u);
    EXPECT_EQ(record->device, kWireHandle);
    // One sum stands for four checks: a new key has no padding, IV, pending bytes or finished
    // mark, and any of them being set makes the sum differ from zero.
    EXPECT_EQ(record->paddingType + record->ivLen + record->pendingLen + record->finished, 0u);
}

// Walks through both steps of the starting side. The pair from the first step must reappear in the
// command of the second, although the caller passes only the agreement handle.
TEST_F(AgreementWire, StartingSideKeepsItsPairAndAgreesAsInitiatorIn238Bytes) {
    const Bytes ownId = Seq(16, 0x31);
    const Bytes peerId = Seq(16, 0x61);
    ExpectTempPair();
    ECCPUBLICKEYBLOB temp = Blob(Seq(64, 0x01));
    HANDLE agreement = nullptr;
    // Tracing covers both calls, because the private key passes through the first as an answer and
    // through the second as command data.
    StartTrace();
    ASSERT_EQ(ORV_GenerateAgreementDataWithECC(Container("CON", frame::kSm2), SGD_SM4_CBC, &temp,
                                               const_cast<BYTE*>(ownId.data()), 16, &agreement),
              SAR_OK)
        << Driver().Verify();
    Keep(agreement);
    // The temporary public key in the value halves of the blob; the leading halves untouched.
    EXPECT_EQ(Hex(ByteView(temp.XCoordinate + 32, 32)), Hex(ByteView(kTempXY).first(32)));
    EXPECT_EQ(Hex(ByteView(temp.YCoordinate + 32, 32)), Hex(ByteView(kTempXY).subspan(32)));
    EXPECT_EQ(temp.BitLen, 256u);
    EXPECT_EQ(Hex(ByteView(temp.XCoordinate, 32)), Hex(Bytes(32, 0xEE)));

    // The second step names the container again; the command is 238 bytes long.
    ExpectSelectCon();
    // Role byte 00 marks the side that started. The identifier given in the first step has to come
    // back out of the agreement handle, as the second call takes only the peer's.
    ExpectAgreement(0x00, ownId, peerId, Answer(kAgreed));
    ExpectParent();
    ECCPUBLICKEYBLOB peerStatic = Blob(kPeerStatic);
    ECCPUBLICKEYBLOB peerTemp = Blob(kPeerTemp);
    HANDLE key = nullptr;
    ASSERT_EQ(ORV_GenerateKeyWithECC(agreement, &peerStatic, &peerTemp,
                                     const_cast<BYTE*>(peerId.data()), 16, &key),
              SAR_OK)
        << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    Keep(key);
    const std::vector<Bytes> all = ScriptedDriver::Instance().Commands();
    // The last command is the return to the parent, so the agreement is the one before it. Its
    // size is 7 bytes of command header and length, 199 fixed bytes and two identifiers of 16:
    // 238.
    EXPECT_EQ(all[all.size() - 2].size(), 238u);
    CheckKey(key, SGD_SM4_CBC);
    EXPECT_EQ(traced.find(Hex(kTempPriv)), std::string::npos) << traced;
    // Searching for the first 8 bytes instead of all of them also catches a trace that prints only
    // the beginning of the agreed key.
    EXPECT_EQ(traced.find(Hex(ByteView(kAgreed).first(8))), std::string::npos) << traced;

    // The handle serves again, with the same pair.
    ExpectSelectCon();
    // No new pair is queued before this command, so a second call that asked the card for one
    // would not match the script.
    ExpectAgreement(0x00, ownId, peerId, Answer(kAgreed));
    ExpectParent();
    HANDLE second = nullptr;
    ASSERT_EQ(ORV_GenerateKeyWithECC(agreement, &peerStatic, &peerTemp,
                                     const_cast<BYTE*>(peerId.data()), 16, &second),
              SAR_OK)
        << Driver().Verify();
    Keep(second);
    // Each call makes its own session-key record, even when agreement, peer keys and agreed bytes
    // are the same.
    EXPECT_NE(second, key);
}

struct LayoutCase {
    const char* name;
    size_t ownLength;
    size_t peerLength;
};
// Unequal lengths reveal L1 and L2 being swapped. The totals lie around the one-byte limit: no
// identifiers give 199 bytes of data, 16 and 40 give 255, 1 and 64 give 264, and 64 and 64 give
// 327.
const LayoutCase kLayouts[] = {
    {"Sixteen18", 16, 18},   {"NoIdentifiers", 0, 0},      {"OneAndSixtyFour", 1, 64},
    {"BothLongest", 64, 64}, {"DefaultIdAndLong", 16, 40},
};

// Joins the scripted card with the length cases, so every case starts from a fresh fixture.
class AgreementLayout : public AgreementWire, public testing::WithParamInterface<LayoutCase> {};

// The answering side does everything in one call: select the container, make the pair, agree with
// role byte 01, return to the parent. Here the selection comes before the pair, unlike the first
// step of the starting side.
TEST_P(AgreementLayout, AnsweringSideSendsBothLengthsAndItsOwnTemporaryPair) {
    const LayoutCase& c = GetParam();
    const Bytes ownId = Seq(c.ownLength, 0x31);
    const Bytes sponsorId = Seq(c.peerLength, 0x61);
    ExpectSelectCon();
    ExpectTempPair();
    ExpectAgreement(0x01, ownId, sponsorId, Answer(kAgreed));
    ExpectParent();
    ECCPUBLICKEYBLOB sponsorStatic = Blob(kPeerStatic);
    ECCPUBLICKEYBLOB sponsorTemp = Blob(kPeerTemp);
    ECCPUBLICKEYBLOB own = Blob(Seq(64, 0x01));
    // An empty vector may return a null data pointer, and null identifiers are refused as bad
    // arguments. One spare byte gives a valid address while the length passed on stays 0.
    Bytes ownArea = ownId.empty() ? Bytes(1) : ownId;
    Bytes sponsorArea = sponsorId.empty() ? Bytes(1) : sponsorId;
    HANDLE key = nullptr;
    ASSERT_EQ(ORV_GenerateAgreementDataAndKeyWithECC(
                  Container("CON", frame::kSm2), SGD_SM4_ECB, &sponsorStatic, &sponsorTemp, &own,
                  ownArea.data(), static_cast<ULONG>(c.ownLength), sponsorArea.data(),
                  static_cast<ULONG>(c.peerLength), &key),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    Keep(key);
    EXPECT_EQ(Hex(ByteView(own.XCoordinate + 32, 32)), Hex(ByteView(kTempXY).first(32)));
    EXPECT_EQ(Hex(ByteView(own.YCoordinate + 32, 32)), Hex(ByteView(kTempXY).subspan(32)));
    CheckKey(key, SGD_SM4_ECB);
}

INSTANTIATE_TEST_SUITE_P(Identifiers, AgreementLayout, testing::ValuesIn(kLayouts),
                         ParamName<LayoutCase>);

// Each refused call has to fail before a command goes out, leave the output handle alone and
// create no record. Cases differ from a valid call in one argument, so the status can be traced to
// that argument.
TEST_F(AgreementWire, BadArgumentsSendNothingAndMakeNoHandle) {
    // Sixty-five bytes of real storage back the longest length tried, so a call that wrongly
    // accepted it would still read valid memory.
    Bytes id(65, 0x31);
    ECCPUBLICKEYBLOB a = Blob(kPeerStatic);
    ECCPUBLICKEYBLOB b = Blob(kPeerTemp);
    ECCPUBLICKEYBLOB out = Blob(Seq(64));
    HANDLE handle = nullptr;
    auto con = [](DirectoryWire& t) { return t.Container("CON", frame::kSm2); };
    auto start = [&](HCONTAINER c, ECCPUBLICKEYBLOB* blob, BYTE* pid, ULONG len, HANDLE* h) {
        return ORV_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, blob, pid, len, h);
    };
    // A record of the first step that the test made itself (the card is not asked for it).
    auto agreement = [](DirectoryWire& t) {
        // The downcast holds because RunFailures below is started with this very fixture.
        auto& w = static_cast<AgreementWire&>(t);
        // A real first step supplies the handle for the KeyNull cases. Its commands are queued and
        // verified right here, so that the script is used up before the call that must send
        // nothing.
        w.ExpectTempPair();
        ECCPUBLICKEYBLOB temp{};
        HANDLE h = nullptr;
        Bytes ownId(16, 0x31);
        EXPECT_EQ(ORV_GenerateAgreementDataWithECC(t.Container("CON", frame::kSm2), SGD_SM4_ECB,
                                                   &temp, ownId.data(), 16, &h),
                  SAR_OK);
        EXPECT_EQ(t.Driver().Verify(), "");
        return t.Keep(h);
    };
    auto key = [&](HANDLE h, ECCPUBLICKEYBLOB* s, ECCPUBLICKEYBLOB* tmp, BYTE* pid, ULONG len,
                   HANDLE* k) { return ORV_GenerateKeyWithECC(h, s, tmp, pid, len, k); };
    auto answer = [&](HCONTAINER c, ECCPUBLICKEYBLOB* s, ECCPUBLICKEYBLOB* tmp, ECCPUBLICKEYBLOB* o,
                      BYTE* pid, ULONG len, BYTE* sid, ULONG slen, HANDLE* k) {
        return ORV_GenerateAgreementDataAndKeyWithECC(c, SGD_SM4_ECB, s, tmp, o, pid, len, sid,
                                                      slen, k);
    };
    // The number in the expected text tells the exits apart: err0 goes with refused arguments,
    // err1 with handles that are stale, of another kind or without a device.
    constexpr const char* kStart = "ORV_GenerateAgreementDataWithECC end err0";
    constexpr const char* kKey = "ORV_GenerateKeyWithECC end err0";
    constexpr const char* kAnswer = "ORV_GenerateAgreementDataAndKeyWithECC end err0";
    BYTE* p = id.data();
    const std::vector<Failure> cases = {
        {"StartNullContainer", Nothing,
         [&](DirectoryWire&) { return start(nullptr, &out, p, 16, &handle); }, SAR_INVALIDPARAMERR,
         kStart},
        {"StartNullBlob", Nothing,
         [&](DirectoryWire& t) { return start(con(t), nullptr, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kStart},
        {"StartNullId", Nothing,
         [&](DirectoryWire& t) { return start(con(t), &out, nullptr, 16, &handle); },
         SAR_INVALIDPARAMERR, kStart},
        {"StartNullHandlePlace", Nothing,
         [&](DirectoryWire& t) { return start(con(t), &out, p, 16, nullptr); }, SAR_INVALIDPARAMERR,
         kStart},
        {"StartIdAboveItsArea", Nothing,
         [&](DirectoryWire& t) { return start(con(t), &out, p, 33, &handle); }, SAR_INVALIDPARAMERR,
         kStart},
        {"StartStaleContainer", Nothing,
         [&](DirectoryWire&) { return start(Bogus(), &out, p, 16, &handle); }, SAR_INVALIDHANDLEERR,
         "ORV_GenerateAgreementDataWithECC end err1"},
        {"StartNoDevice", Nothing,
         [&](DirectoryWire& t) {
             // All other arguments are valid here, so only the container's missing device can
             // cause the refusal.
             return start(t.Container("CON", frame::kSm2, false), &out, p, 16, &handle);
         },
         SAR_INVALIDHANDLEERR, "ORV_GenerateAgreementDataWithECC end err1"},
        {"KeyNullAgreement", Nothing,
         [&](DirectoryWire&) { return key(nullptr, &a, &b, p, 16, &handle); }, SAR_INVALIDPARAMERR,
         kKey},
        {"KeyNullStatic", Nothing,
         [&](DirectoryWire& t) { return key(agreement(t), nullptr, &b, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kKey},
        {"KeyNullTemporary", Nothing,
         [&](DirectoryWire& t) { return key(agreement(t), &a, nullptr, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kKey},
        {"KeyNullId", Nothing,
         [&](DirectoryWire& t) { return key(agreement(t), &a, &b, nullptr, 16, &handle); },
         SAR_INVALIDPARAMERR, kKey},
        {"KeyNullHandlePlace", Nothing,
         [&](DirectoryWire& t) { return key(agreement(t), &a, &b, p, 16, nullptr); },
         SAR_INVALIDPARAMERR, kKey},
        {"KeyIdAboveItsArea", Nothing,
         [&](DirectoryWire& t) { return key(agreement(t), &a, &b, p, 65, &handle); },
         SAR_INVALIDPARAMERR, kKey},
        {"KeyContainerHandle", Nothing,
         [&](DirectoryWire& t) { return key(con(t), &a, &b, p, 16, &handle); },
         SAR_INVALIDHANDLEERR, "ORV_GenerateKeyWithECC end err1"},
        {"AnswerNullContainer", Nothing,
         [&](DirectoryWire&) { return answer(nullptr, &a, &b, &out, p, 16, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullSponsorStatic", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), nullptr, &b, &out, p, 16, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullSponsorTemporary", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), &a, nullptr, &out, p, 16, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullOutput", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), &a, &b, nullptr, p, 16, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullOwnId", Nothing,
         [&](DirectoryWire& t) {
             return answer(con(t), &a, &b, &out, nullptr, 16, p, 16, &handle);
         },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullSponsorId", Nothing,
         [&](DirectoryWire& t) {
             return answer(con(t), &a, &b, &out, p, 16, nullptr, 16, &handle);
         },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNullHandlePlace", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), &a, &b, &out, p, 16, p, 16, nullptr); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerOwnIdAboveItsArea", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), &a, &b, &out, p, 65, p, 16, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerSponsorIdAboveItsArea", Nothing,
         [&](DirectoryWire& t) { return answer(con(t), &a, &b, &out, p, 16, p, 65, &handle); },
         SAR_INVALIDPARAMERR, kAnswer},
        {"AnswerNoDevice", Nothing,
         [&](DirectoryWire& t) {
             return answer(t.Container("CON", frame::kSm2, false), &a, &b, &out, p, 16, p, 16,
                           &handle);
         },
         SAR_INVALIDHANDLEERR, "ORV_GenerateAgreementDataAndKeyWithECC end err1"},
    };
    // Taken before any case runs, while the handle list is still empty. The cases add containers
    // and agreements of their own and list them, so the growth must equal the list's size; one
    // more would be a record left by a refused call.
    const size_t live = frame::LiveCount();
    RunFailures(*this, cases);
    EXPECT_EQ(frame::LiveCount() - live, handles_.size()) << "a refused call made a handle";
    // The helper that makes agreements writes to a local handle, so this shared one can only
    // change through a call that was meant to fail.
    EXPECT_EQ(handle, nullptr);
}

// Lets the card fail at each stage in turn. The err number rises with the stage: for the answering
// side err2 is the selection, err3 the pair and err4 the agreement itself.
TEST_F(AgreementWire, CardFailuresTurnIntoEachExportsStatus) {
    const Bytes ownId = Seq(16, 0x31);
    Bytes id = ownId;
    ECCPUBLICKEYBLOB a = Blob(kPeerStatic);
    ECCPUBLICKEYBLOB b = Blob(kPeerTemp);
    ECCPUBLICKEYBLOB out = Blob(Seq(64));
    HANDLE handle = nullptr;
    auto start = [&](DirectoryWire& t) {
        return ORV_GenerateAgreementDataWithECC(t.Container("CON", frame::kSm2), SGD_SM4_ECB, &out,
                                                id.data(), 16, &handle);
    };
    // One agreement serves all the Key cases. It is made before the live count is taken, so
    // neither it nor its container counts as growth.
    HANDLE agreement = Start(ownId);
    const size_t kept = handles_.size();  // its container and the agreement
    auto key = [&](DirectoryWire&) {
        return ORV_GenerateKeyWithECC(agreement, &a, &b, id.data(), 16, &handle);
    };
    auto answer = [&](DirectoryWire& t) {
        return ORV_GenerateAgreementDataAndKeyWithECC(t.Container("CON", frame::kSm2), SGD_SM4_ECB,
                                                      &a, &b, &out, id.data(), 16, id.data(), 16,
                                                      &handle);
    };
    auto w = [](DirectoryWire& t) -> AgreementWire& { return static_cast<AgreementWire&>(t); };
    const std::vector<Failure> cases = {
        {"StartPairRefused", [](DirectoryWire& t) { t.Expect("80 32 C0 80 00", 0x6A86); }, start,
         SAR_FAIL, "ORV_GenerateAgreementDataWithECC end err2"},
        {"StartShortPrivateHalf", [w](DirectoryWire& t) { w(t).ExpectTempPair(kTempXY, Seq(31)); },
         start, SAR_FAIL, "ORV_GenerateAgreementDataWithECC end err2"},
        {"KeyContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, key,
         SAR_FILEERR, "ORV_GenerateKeyWithECC end err2"},
        {"KeyAgreementRefused",
         [&](DirectoryWire& t) {
             // Once the container has been selected, a failure must still return to the parent.
             // When the selection itself fails, as in KeyContainerMissing, no such command is
             // expected.
             t.ExpectSelectCon();
             w(t).ExpectAgreement(0x00, ownId, ownId, Answer({}, 0x6982));
             t.ExpectParent();
         },
         key, SAR_FAIL, "ORV_GenerateKeyWithECC end err3"},
        {"KeyAgreedKeyTooShort",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             // The card reports success here, but 15 bytes are one short of an SM4 key, so the
             // call has to check the length itself.
             w(t).ExpectAgreement(0x00, ownId, ownId, Answer(Seq(15)));
             t.ExpectParent();
         },
         key, SAR_FAIL, "ORV_GenerateKeyWithECC end err3"},
        {"AnswerContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, answer,
         SAR_FILEERR, "ORV_GenerateAgreementDataAndKeyWithECC end err2"},
        {"AnswerPairRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             // After a refused generation neither half is read; the next command is already the
             // return to the parent.
             t.Expect("80 32 C0 80 00", 0x6A86);
             t.ExpectParent();
         },
         answer, SAR_FAIL, "ORV_GenerateAgreementDataAndKeyWithECC end err3"},
        {"AnswerAgreementRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             w(t).ExpectTempPair();
             // The pair was made successfully by now, yet the refusal still must not yield a key
             // handle.
             w(t).ExpectAgreement(0x01, ownId, ownId, Answer({}, 0x6A80));
             t.ExpectParent();
         },
         answer, SAR_FAIL, "ORV_GenerateAgreementDataAndKeyWithECC end err4"},
    };
    const size_t live = frame::LiveCount();
    RunFailures(*this, cases);
    // Handles listed before the count are subtracted, which leaves the containers made by the
    // cases. A half-finished agreement or key record would make the left side larger.
    EXPECT_EQ(frame::LiveCount() - live, handles_.size() - kept);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace orv::test
