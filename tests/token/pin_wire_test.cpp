// PIN exports on the wire: the cryptograms and the unblock MAC byte for byte (computed here with
// OpenSSL from the PIN and the card's challenge), the card's 63 Cx answers and the retry
// counters, the PIN information, and the checks made before anything is sent.
#include <memory>

#include "frame/handles.h"
#include "frame/records.h"
#include "pin_app_wire.h"
#include "support/param_print.h"

namespace orv::token::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kChallenge = FromHex("00112233445566778899AABBCCDDEEFF");
// Differs from kChallenge, for the test that needs two verifications with the same PIN to produce
// different cryptograms.
const Bytes kChallenge2 = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
// Verifying, changing, unblocking and reading PIN information each send this first, so their
// scripts begin with it; clearing the security state does not.
const char* const kSelectApp = "00 A4 04 00 06 41 50 50 00 00 00";  // "APP", padded to six

// The one-time key: SHA-256(pin) folded onto itself and mixed with the challenge.
Bytes OneTimeKey(const std::string& pin, ByteView challenge) {
    // The 32-byte digest is two halves of 16, XORed together to the size of an SM4 key. Under
    // kChallenge, key[0] is h[0] ^ h[16] ^ 0x00 and key[15] is h[15] ^ h[31] ^ 0xFF. As the
    // challenge goes into the key, the same PIN gives another key when the challenge changes.
    const Bytes h = Sha256(Text(pin));
    Bytes key(16);
    for (size_t i = 0; i < 16; ++i)
        key[i] = h[i] ^ h[i + 16] ^ challenge[i];
    return key;
}

// Pads the PIN with zeros to one SM4 block: "123456" becomes 31 to 36 and ten zero bytes, and a
// 16-byte PIN has no padding. The PIN must not be longer, because resize would cut it silently.
Bytes PinBlock(const std::string& pin) {
    Bytes block = Text(pin);
    block.resize(16, 0);
    return block;
}

// The PIN enters twice, in the key and as the encrypted block. The length byte 10 is the 16 bytes
// of that one block.
Bytes VerifyUserCommand(const std::string& pin, ByteView challenge) {
    return Cat({FromHex("00 20 00 01 10"), Sm4(OneTimeKey(pin, challenge), PinBlock(pin))});
}

// Two blocks under the old PIN's key, old PIN first, hence the length 0x20 = 32. The reference
// byte picks the PIN: 0x01 for the user's, 0x02 for the administrator's. Verifying the
// administrator PIN uses this command too, with the same PIN in both places.
Bytes ChangeCommand(uint8_t reference, const std::string& oldPin, const std::string& newPin,
                    ByteView challenge) {
    const Bytes ct = Sm4(OneTimeKey(oldPin, challenge), Cat({PinBlock(oldPin), PinBlock(newPin)}));
    return Cat({FromHex("80 5E 00"), Bytes{reference, 0x20}, ct});
}

// Encrypts the new user PIN ahead of the administrator PIN, the reverse of a change, where the
// proving PIN comes first. The length 0x24 = 36 counts 32 bytes of ciphertext and the 4-byte MAC,
// and the same one-time key serves both.
Bytes UnblockCommand(const std::string& adminPin, const std::string& newUserPin,
                     ByteView challenge) {
    const Bytes key = OneTimeKey(adminPin, challenge);
    const Bytes header = FromHex("84 5E 01 01 24");
    const Bytes ct = Sm4(key, Cat({PinBlock(newUserPin), PinBlock(adminPin)}));
    // The MAC covers the five header bytes as well, so the length in the header must already
    // include the MAC. 5 + 32 + 1 byte of 80 make 38, filled with zeros to 48, which is the three
    // blocks of the loop below.
    Bytes message = Cat({header, ct, FromHex("80")});
    message.resize(48, 0);
    // The chain starts from the challenge instead of zeros, which ties the MAC to this one
    // exchange.
    Bytes y(challenge.begin(), challenge.end());
    for (size_t b = 0; b < 3; ++b) {
        for (size_t i = 0; i < 16; ++i)
            y[i] ^= message[b * 16 + i];
        y = Sm4(key, y);
    }
    // Folds the last 16-byte block to four bytes by XORing its four words: mac[0] is y[0] ^ y[4] ^
    // y[8] ^ y[12].
    Bytes mac(4);
    for (size_t i = 0; i < 4; ++i)
        mac[i] = y[i] ^ y[i + 4] ^ y[i + 8] ^ y[i + 12];
    return Cat({header, ct, mac});
}

class PinWire : public WireFixture {
  protected:
    // Puts an application record straight into the handle table instead of opening one through an
    // export, so that the script holds nothing but the commands of the call under test.
    void SetUp() override {
        WireFixture::SetUp();
        auto record = std::make_unique<frame::ApplicationRecord>();
        // Four characters, so that the terminating zero is copied along with "APP".
        std::copy_n("APP", 4, record->name);
        // A record without a device is refused with SAR_INVALIDHANDLEERR before anything is sent.
        record->device = kDev;
        app_ = frame::Issue(std::move(record));
    }
    // The handle is closed while the device still counts as opened; the base class then ends that.
    void TearDown() override {
        ORV_CloseApplication(app_);
        WireFixture::TearDown();
    }

    // Asks for 0x10 = 16 random bytes. The answer given here must be the challenge from which the
    // test computes the next cryptogram, or the scripted command will not match.
    void ExpectChallenge(ByteView challenge = kChallenge) {
        Expect(FromHex("00 84 00 00 10"), challenge);
    }

    HAPPLICATION app_ = nullptr;
};

// --- the cryptograms --------------------------------------------------------------------------

struct VerifyCase {
    std::string name;
    ULONG type;
    std::string pin;
};

class VerifyOnTheWire : public PinWire, public ::testing::WithParamInterface<VerifyCase> {};

// The whole exchange is scripted before the call, since the card has to have its answers ready.
// The counter starts at 0xDEAD and must still read so after a success.
TEST_P(VerifyOnTheWire, SendsTheCryptogramOfItsPin) {
    const VerifyCase& c = GetParam();
    Expect(kSelectApp);
    ExpectChallenge();
    // The administrator PIN is proved by a change to itself; every other type is the user's.
    if (c.type == 0)
        Expect(ChangeCommand(0x02, c.pin, c.pin, kChallenge));
    else
        Expect(VerifyUserCommand(c.pin, kChallenge));
    ULONG retries = 0xDEAD;
    EXPECT_EQ(ORV_VerifyPIN(app_, c.type, Str(c.pin), &retries), SAR_OK);
    EXPECT_EQ(retries, 0xDEADu);
    ExpectWire();
}

// Covers both ends of the accepted length, 1 and 16 bytes, and a type other than 0 and 1, which
// has to go the user's way.
INSTANTIATE_TEST_SUITE_P(Types, VerifyOnTheWire,
                         ::testing::Values(VerifyCase{"User", 1, "123456"},
                                           VerifyCase{"AnyOtherTypeIsUser", 7, "123456"},
                                           VerifyCase{"UserFullBlock", 1, "0123456789ABCDEF"},
                                           VerifyCase{"UserOneByte", 1, "x"},
                                           VerifyCase{"Admin", 0, "admin#PIN"},
                                           VerifyCase{"AdminFullBlock", 0, "FEDCBA9876543210"}),
                         CaseName<VerifyCase>);

TEST_F(PinWire, TheBlockOfASixBytePinEndsInTenZeroBytes) {
    // Decrypting what the card gets shows the block itself.
    Expect(kSelectApp);
    ExpectChallenge();
    Expect(VerifyUserCommand("654321", kChallenge));
    ULONG retries = 0;
    ASSERT_EQ(ORV_VerifyPIN(app_, 1, Str("654321"), &retries), SAR_OK);
    ExpectWire();
    const Bytes sent = Card().Commands().back();
    // The first five bytes are the command header; the 16 after them are the cryptogram, decrypted
    // with the key recomputed from the PIN and the challenge.
    const Bytes block =
        Ecb(EVP_sm4_ecb(), OneTimeKey("654321", kChallenge), ByteView(sent).subspan(5), false);
    EXPECT_EQ(Hex(block), "36 35 34 33 32 31 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(PinWire, EveryVerificationHasItsOwnChallenge) {
    for (const Bytes& challenge : {kChallenge, kChallenge2}) {
        Expect(kSelectApp);
        ExpectChallenge(challenge);
        Expect(VerifyUserCommand("123456", challenge));
    }
    ULONG retries = 0;
    EXPECT_EQ(ORV_VerifyPIN(app_, 1, Str("123456"), &retries), SAR_OK);
    EXPECT_EQ(ORV_VerifyPIN(app_, 1, Str("123456"), &retries), SAR_OK);
    ExpectWire();
    const auto commands = Card().Commands();
    // A verification sends three commands: selection, challenge, cryptogram. Indices 2 and 5 are
    // therefore the two cryptograms, and with the PIN unchanged only the challenge can make them
    // differ.
    EXPECT_NE(commands[2], commands[5]);
}

TEST_F(PinWire, ChangeEncryptsOldAndNewUnderTheOldPin) {
    for (ULONG type : {0u, 1u}) {
        Expect(kSelectApp);
        ExpectChallenge();
        // The new PIN has no part in the key; it travels as the second block, under the key made
        // from the old one.
        Expect(ChangeCommand(type == 0 ? 0x02 : 0x01, "old-pin", "new-pin-1234", kChallenge));
        ULONG retries = 0;
        EXPECT_EQ(ORV_ChangePIN(app_, type, Str("old-pin"), Str("new-pin-1234"), &retries), SAR_OK);
    }
    ExpectWire();
}

TEST_F(PinWire, ChangeWithoutCounterSucceeds) {
    Expect(kSelectApp);
    ExpectChallenge();
    Expect(ChangeCommand(0x01, "111111", "222222", kChallenge));
    // Unlike verifying and unblocking, which refuse a null counter, a change accepts one.
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str("111111"), Str("222222"), nullptr), SAR_OK);
    // A refused change with no counter to write to is reported all the same.
    Expect(kSelectApp);
    ExpectChallenge();
    Expect(ChangeCommand(0x01, "111111", "222222", kChallenge), {}, 0x63C2);
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str("111111"), Str("222222"), nullptr), SAR_PIN_INCORRECT);
    ExpectWire();
}

TEST_F(PinWire, UnblockCarriesTheCbcMacChainedFromTheChallenge) {
    Expect(kSelectApp);
    ExpectChallenge();
    // The expected command is built in full here, so a wrong order of PINs, a wrong padding or a
    // wrong starting value in the library shows up as a mismatch.
    Expect(UnblockCommand("admin-pin", "new-user", kChallenge));
    ULONG retries = 0;
    EXPECT_EQ(ORV_UnblockPIN(app_, Str("admin-pin"), Str("new-user"), &retries), SAR_OK);
    ExpectWire();
}

// --- what the card answers --------------------------------------------------------------------

enum class Op { Verify, VerifyAdmin, Change, Unblock };

// One row gives the operation, the card's answer, and the status and counter the caller must get
// from it.
struct OutcomeCase {
    std::string name;
    Op op;
    uint16_t sw;  // the answer to the PIN command; 0: the challenge is refused instead
    ULONG status;
    ULONG retries;  // what the counter reads afterwards (it starts at 0xDEAD)
};

class PinOutcomes : public PinWire, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PinOutcomes, MapTheStatusWord) {
    const OutcomeCase& c = GetParam();
    Expect(kSelectApp);
    if (c.sw == 0) {
        // With the challenge refused there is no key to compute, so no PIN command is scripted and
        // sending one would fail the test.
        Expect("00 84 00 00 10", "", 0x6A86);
    } else {
        ExpectChallenge();
        // This switch scripts the command and the next one makes the call, so the PINs in both
        // must agree: "123456" is the proving PIN throughout and "654321" the new one.
        switch (c.op) {
            case Op::Verify:
                Expect(VerifyUserCommand("123456", kChallenge), {}, c.sw);
                break;
            case Op::VerifyAdmin:
                Expect(ChangeCommand(0x02, "123456", "123456", kChallenge), {}, c.sw);
                break;
            case Op::Change:
                Expect(ChangeCommand(0x01, "123456", "654321", kChallenge), {}, c.sw);
                break;
            case Op::Unblock:
                Expect(UnblockCommand("123456", "654321", kChallenge), {}, c.sw);
                break;
        }
    }
    // The mark shows whether the counter was written at all; in these failures it must be
    // replaced, by 0 where the card gave no number.
    ULONG retries = 0xDEAD;
    ULONG status = 0;
    switch (c.op) {
        case Op::Verify:
            status = ORV_VerifyPIN(app_, 1, Str("123456"), &retries);
            break;
        case Op::VerifyAdmin:
            status = ORV_VerifyPIN(app_, 0, Str("123456"), &retries);
            break;
        case Op::Change:
            status = ORV_ChangePIN(app_, 1, Str("123456"), Str("654321"), &retries);
            break;
        case Op::Unblock:
            status = ORV_UnblockPIN(app_, Str("123456"), Str("654321"), &retries);
            break;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(retries, c.retries);
    ExpectWire();
}

// The low digit of 63Cx is the number of tries left: 63C3 gives 3 and 63CF gives 15. Other status
// words and a refused challenge read as 0. With 0 left a change returns SAR_PIN_LOCKED, while
// verifying and unblocking stay with SAR_PIN_INCORRECT; 63C1 on a change still leaves one try and
// so is SAR_PIN_INCORRECT.
INSTANTIATE_TEST_SUITE_P(
    StatusWords, PinOutcomes,
    ::testing::Values(
        OutcomeCase{"VerifyThreeLeft", Op::Verify, 0x63C3, SAR_PIN_INCORRECT, 3},
        OutcomeCase{"VerifyFifteenLeft", Op::Verify, 0x63CF, SAR_PIN_INCORRECT, 15},
        OutcomeCase{"VerifyNoneLeft", Op::Verify, 0x63C0, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"VerifyBlocked", Op::Verify, 0x6983, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"Verify9303", Op::Verify, 0x9303, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"VerifyOtherWord", Op::Verify, 0x6A88, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"VerifyNoChallenge", Op::Verify, 0, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"VerifyAdminTwoLeft", Op::VerifyAdmin, 0x63C2, SAR_PIN_INCORRECT, 2},
        OutcomeCase{"VerifyAdminBlocked", Op::VerifyAdmin, 0x6983, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"ChangeOneLeft", Op::Change, 0x63C1, SAR_PIN_INCORRECT, 1},
        OutcomeCase{"ChangeNoneLeft", Op::Change, 0x63C0, SAR_PIN_LOCKED, 0},
        OutcomeCase{"ChangeBlocked", Op::Change, 0x6983, SAR_PIN_LOCKED, 0},
        OutcomeCase{"ChangeOtherWord", Op::Change, 0x6A88, SAR_PIN_LOCKED, 0},
        OutcomeCase{"ChangeNoChallenge", Op::Change, 0, SAR_PIN_LOCKED, 0},
        OutcomeCase{"UnblockFourLeft", Op::Unblock, 0x63C4, SAR_PIN_INCORRECT, 4},
        OutcomeCase{"Unblock9303", Op::Unblock, 0x9303, SAR_PIN_INCORRECT, 0},
        OutcomeCase{"UnblockOtherWord", Op::Unblock, 0x6982, SAR_PIN_INCORRECT, 0}),
    CaseName<OutcomeCase>);

TEST_F(PinWire, ShortChallengeIsAFailureWithoutCounter) {
    Expect(kSelectApp);
    // The card reports success but returns 8 bytes of the 16 asked for. That has to end like a
    // refused challenge, with no PIN command sent and the counter at 0.
    Expect(FromHex("00 84 00 00 10"), ByteView(kChallenge).first(8));
    ULONG retries = 0xDEAD;
    EXPECT_EQ(ORV_VerifyPIN(app_, 1, Str("123456"), &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 0u);
    ExpectWire();
}

// --- PIN information and security state -------------------------------------------------------

TEST_F(PinWire, PinInfoReadsLimitAndTriesLeft) {
    for (ULONG type : {0u, 1u, 5u}) {
        Expect(kSelectApp);
        // The third header byte after the class and instruction names the PIN, 02 for the
        // administrator's and 01 for any other type. The answer holds the tries left first and the
        // limit second, the reverse of the export's output order: 0A is 10 left, 0F a limit of 15.
        Expect(type == 0 ? "80 30 1F 02 02" : "80 30 1F 01 02", "0A 0F");
        ULONG max = 0;
        ULONG left = 0;
        BOOL isDefault = 0;
        EXPECT_EQ(ORV_GetPINInfo(app_, type, &max, &left, &isDefault), SAR_OK);
        EXPECT_EQ(max, 15u);
        EXPECT_EQ(left, 10u);
        // Both bytes of the answer are taken up by the counts, yet the default flag reads 1.
        EXPECT_EQ(isDefault, 1);
    }
    ExpectWire();
}

TEST_F(PinWire, PinInfoRefusedOrCutShortFails) {
    Expect(kSelectApp);
    Expect("80 30 1F 01 02", "", 0x6A88);
    Expect(kSelectApp);
    // One byte where two were asked for: a successful status word alone is not enough.
    Expect("80 30 1F 02 02", "0A");
    ULONG max = 7;
    ULONG left = 7;
    BOOL isDefault = 7;
    EXPECT_EQ(ORV_GetPINInfo(app_, 1, &max, &left, &isDefault), SAR_FAIL);
    EXPECT_EQ(ORV_GetPINInfo(app_, 0, &max, &left, &isDefault), SAR_FAIL);
    // The outputs keep their starting values on failure: 7 + 7 = 14, and the tries left are not
    // filled in from the single byte that did arrive.
    EXPECT_EQ(max + left, 14u);
    EXPECT_EQ(isDefault, 7);
    ExpectWire();
}

TEST_F(PinWire, ClearSecureStateSelectsNothing) {
    // The clearing command is the whole exchange, with no selection before it, so it works on the
    // card's state whichever application is selected.
    Expect("80 31 00 01 00");
    EXPECT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    Expect("80 31 00 01 00", "", 0x6D00);
    EXPECT_EQ(ORV_ClearSecureState(app_), SAR_FAIL);
    ExpectWire();
}

TEST_F(PinWire, ApplicationThatCannotBeSelected) {
    // One refused selection for each of the four exports called below; they stop there, and a
    // further command would find no step in the script.
    Expect(kSelectApp, "", 0x6A82);
    Expect(kSelectApp, "", 0x6A82);
    Expect(kSelectApp, "", 0x6A82);
    Expect(kSelectApp, "", 0x6A82);
    ULONG retries = 0xDEAD;
    ULONG max = 0;
    ULONG left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(ORV_VerifyPIN(app_, 1, Str("123456"), &retries), SAR_FILEERR);
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str("123456"), Str("1"), &retries), SAR_FILEERR);
    EXPECT_EQ(ORV_UnblockPIN(app_, Str("123456"), Str("1"), &retries), SAR_FILEERR);
    EXPECT_EQ(ORV_GetPINInfo(app_, 1, &max, &left, &isDefault), SAR_FILEERR);
    // A failed selection leaves the counter alone, whereas a failed challenge sets it to 0: no PIN
    // was involved yet.
    EXPECT_EQ(retries, 0xDEADu);
    ExpectWire();
}

// --- checks before anything is sent -----------------------------------------------------------

TEST_F(PinWire, BadArgumentsSendNothing) {
    ULONG r = 0;
    ULONG m = 0;
    BOOL d = 0;
    // One byte over the limit, and below it a PIN exactly at the limit, so that in the mixed cases
    // only the other argument can be the reason for the refusal.
    const std::string longPin(17, '1');
    const std::string fullPin(16, '1');
    auto container = std::make_unique<frame::ContainerRecord>();
    container->device = kDev;
    // A valid handle of the wrong kind, which must be refused just like a closed one.
    void* wrongKind = frame::Issue(std::move(container));
    auto noDevice = std::make_unique<frame::ApplicationRecord>();
    // The record's device is left unset, so the handle is known but leads to no card.
    void* deviceless = frame::Issue(std::move(noDevice));
    // Closed last, so that no record of this test takes its place.
    auto closed = std::make_unique<frame::ApplicationRecord>();
    closed->device = kDev;
    void* stale = frame::Issue(std::move(closed));
    ORV_CloseApplication(stale);

    struct Case {
        const char* what;
        ULONG got;
        ULONG want;
    };
    // The calls run while this array is being initialised, in the order written; the loop below
    // only compares results. The row with both a missing device and a long PIN fixes the order of
    // checks: the PIN's length is judged first, giving SAR_INVALIDPARAMERR.
    const Case cases[] = {
        {"verify null app", ORV_VerifyPIN(nullptr, 1, Str("1"), &r), SAR_INVALIDPARAMERR},
        {"verify null pin", ORV_VerifyPIN(app_, 1, nullptr, &r), SAR_INVALIDPARAMERR},
        {"verify null counter", ORV_VerifyPIN(app_, 1, Str("1"), nullptr), SAR_INVALIDPARAMERR},
        {"verify empty pin", ORV_VerifyPIN(app_, 1, Str(""), &r), SAR_INVALIDPARAMERR},
        {"verify 17-byte pin", ORV_VerifyPIN(app_, 1, Str(longPin), &r), SAR_INVALIDPARAMERR},
        {"verify closed app", ORV_VerifyPIN(stale, 1, Str("1"), &r), SAR_INVALIDHANDLEERR},
        {"verify container", ORV_VerifyPIN(wrongKind, 1, Str("1"), &r), SAR_INVALIDHANDLEERR},
        {"verify no device", ORV_VerifyPIN(deviceless, 1, Str("1"), &r), SAR_INVALIDHANDLEERR},
        {"verify no device, long pin", ORV_VerifyPIN(deviceless, 1, Str(longPin), &r),
         SAR_INVALIDPARAMERR},
        {"change null old", ORV_ChangePIN(app_, 1, nullptr, Str("1"), &r), SAR_INVALIDPARAMERR},
        {"change null new", ORV_ChangePIN(app_, 1, Str("1"), nullptr, &r), SAR_INVALIDPARAMERR},
        {"change long new", ORV_ChangePIN(app_, 1, Str(fullPin), Str(longPin), &r),
         SAR_INVALIDPARAMERR},
        {"change empty old", ORV_ChangePIN(app_, 0, Str(""), Str(fullPin), &r),
         SAR_INVALIDPARAMERR},
        {"change closed app", ORV_ChangePIN(stale, 1, Str("1"), Str("2"), &r),
         SAR_INVALIDHANDLEERR},
        {"unblock null admin", ORV_UnblockPIN(app_, nullptr, Str("1"), &r), SAR_INVALIDPARAMERR},
        {"unblock null user", ORV_UnblockPIN(app_, Str("1"), nullptr, &r), SAR_INVALIDPARAMERR},
        {"unblock null counter", ORV_UnblockPIN(app_, Str("1"), Str("1"), nullptr),
         SAR_INVALIDPARAMERR},
        {"unblock long admin", ORV_UnblockPIN(app_, Str(longPin), Str("1"), &r),
         SAR_INVALIDPARAMERR},
        {"unblock empty user", ORV_UnblockPIN(app_, Str("1"), Str(""), &r), SAR_INVALIDPARAMERR},
        {"unblock container", ORV_UnblockPIN(wrongKind, Str("1"), Str("1"), &r),
         SAR_INVALIDHANDLEERR},
        {"info null app", ORV_GetPINInfo(nullptr, 1, &m, &m, &d), SAR_INVALIDPARAMERR},
        {"info null max", ORV_GetPINInfo(app_, 1, nullptr, &m, &d), SAR_INVALIDPARAMERR},
        {"info null left", ORV_GetPINInfo(app_, 1, &m, nullptr, &d), SAR_INVALIDPARAMERR},
        {"info null default", ORV_GetPINInfo(app_, 1, &m, &m, nullptr), SAR_INVALIDPARAMERR},
        {"info no device", ORV_GetPINInfo(deviceless, 1, &m, &m, &d), SAR_INVALIDHANDLEERR},
        {"clear null app", ORV_ClearSecureState(nullptr), SAR_INVALIDPARAMERR},
        {"clear closed app", ORV_ClearSecureState(stale), SAR_INVALIDHANDLEERR},
        {"clear container", ORV_ClearSecureState(wrongKind), SAR_INVALIDHANDLEERR},
        {"clear no device", ORV_ClearSecureState(deviceless), SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(r, 0u);
    // The container handle is released directly under its own kind, as it is no application; the
    // stale one was closed above and needs nothing more.
    frame::Release(wrongKind, {frame::HandleKind::Container});
    ORV_CloseApplication(deviceless);
}

TEST_F(PinWire, TracesLeavePinsOut) {
    // Has to exist before the first call, so that the begin lines are recorded too.
    TraceCapture capture;
    Expect(kSelectApp);
    ExpectChallenge();
    // The refusal makes the change end with an error line, while the unblocking that follows gives
    // a successful one.
    Expect(ChangeCommand(0x02, "Secret#Old", "Secret#New", kChallenge), {}, 0x63C1);
    Expect(kSelectApp);
    ExpectChallenge();
    Expect(UnblockCommand("Secret#Adm", "Secret#Usr", kChallenge));
    ULONG retries = 0;
    EXPECT_EQ(ORV_ChangePIN(app_, 0, Str("Secret#Old"), Str("Secret#New"), &retries),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(ORV_UnblockPIN(app_, Str("Secret#Adm"), Str("Secret#Usr"), &retries), SAR_OK);
    // Seventeen bytes, so it is refused before the card and needs no script; its arguments are
    // traced all the same and must be masked there as well.
    EXPECT_EQ(ORV_VerifyPIN(app_, 1, Str("Secret#17-bytes!!"), &retries), SAR_INVALIDPARAMERR);
    const std::string text = capture.Stop();
    ExpectWire();
    EXPECT_NE(text.find("ORV_ChangePIN begin, hApplication="), std::string::npos);
    EXPECT_NE(text.find("ulPINType=0, szOldPin=***, szNewPin=***"), std::string::npos);
    EXPECT_NE(text.find("ORV_ChangePIN end err7"), std::string::npos);
    EXPECT_NE(text.find("szAdminPIN=***, szNewUserPIN=***"), std::string::npos);
    EXPECT_NE(text.find("ORV_UnblockPIN end ok"), std::string::npos);
    EXPECT_NE(text.find("szPIN=***"), std::string::npos);
    // This is the refused third call: err0 marks a failure, since a success ends with "ok".
    EXPECT_NE(text.find("ORV_VerifyPIN end err0"), std::string::npos);
    // The five PINs share this prefix, so one search covers them all.
    EXPECT_EQ(text.find("Secret#"), std::string::npos);
    // Nor do the cryptograms reach the trace as bytes.
    const Bytes unblock = Card().Commands().back();
    // Skips the five header bytes and looks for the first eight of the ciphertext, in the spaced
    // form that Hex writes.
    EXPECT_EQ(text.find(Hex(ByteView(unblock).subspan(5, 8))), std::string::npos);
}

}  // namespace
}  // namespace orv::token::test
