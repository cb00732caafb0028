// The PINs of an application on a virtual token: verification of both PINs, the retry counters
// running down to a blocked PIN, unblocking, changing, and the card's security state.
#include <string>

#include "token/virtual_token.h"

namespace orv::test {
namespace {

// The exports take their PINs and names as char*, so literals need the cast; a callee must not
// write through the pointer, since writing to a literal is undefined.
char* Str(const char* s) {
    return const_cast<char*>(s);
}

constexpr const char* kAdminPin = "Admin#PIN-0001";
constexpr const char* kUserPin = "user-1234";
// The two limits differ so that a counter read for the wrong PIN shows up: a fresh administrator
// PIN reads "4/4", a fresh user PIN "3/3".
constexpr ULONG kAdminRetries = 4;
constexpr ULONG kUserRetries = 3;

class PinE2e : public VirtualToken {
  protected:
    // A fatal failure in the base SetUp only returns from that function, so it is checked before
    // dev_ is used. Authentication has to come first: without it the card refuses to create an
    // application.
    void SetUp() override {
        VirtualToken::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Authenticate(), SAR_OK);
        ASSERT_EQ(ORV_CreateApplication(dev_, Str("PINS"), Str(kAdminPin), kAdminRetries,
                                        Str(kUserPin), kUserRetries, 0, &app_),
                  SAR_OK);
    }
    // The application is closed before the base class takes the token down. The result goes
    // unchecked because SetUp may have stopped before app_ was set.
    void TearDown() override {
        ORV_CloseApplication(app_);
        VirtualToken::TearDown();
    }

    // Tries left and the limit of a PIN, as "left/limit".
    std::string Info(ULONG type) {
        ULONG limit = 0;
        ULONG left = 0;
        BOOL isDefault = 0;
        // A failed read gives a text that matches no expected pair, so the caller's comparison
        // fails and shows why.
        if (ORV_GetPINInfo(app_, type, &limit, &left, &isDefault) != SAR_OK) return "failed";
        // The flag is expected to be 1 even after a PIN was replaced, as when the life-cycle test
        // reads the user PIN after unblocking.
        EXPECT_EQ(isDefault, 1);
        return std::to_string(left) + "/" + std::to_string(limit);
    }
    // Marks the counter with 0xDEAD before the call; finding the mark afterwards shows that the
    // export wrote nothing.
    ULONG Verify(ULONG type, const char* pin, ULONG* retries) {
        *retries = 0xDEAD;
        return ORV_VerifyPIN(app_, type, Str(pin), retries);
    }

    HAPPLICATION app_ = nullptr;
};

TEST_F(PinE2e, BothPinsVerifyWithTheirFullCounters) {
    EXPECT_EQ(Info(1), "3/3");
    EXPECT_EQ(Info(0), "4/4");
    ULONG retries = 0;
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_OK);
    EXPECT_EQ(Verify(7, kUserPin, &retries), SAR_OK);  // every type but 0 is the user's
    EXPECT_EQ(Verify(0, kAdminPin, &retries), SAR_OK);
    // A successful verification leaves the counter alone, so the mark is still there.
    EXPECT_EQ(retries, 0xDEADu);
    // Each PIN is only its own.
    EXPECT_EQ(Verify(0, kUserPin, &retries), SAR_PIN_INCORRECT);
    // One wrong try out of four leaves 3; the user's counter, with its limit of three, then goes
    // to 2 on its own.
    EXPECT_EQ(retries, 3u);
    EXPECT_EQ(Verify(1, kAdminPin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 2u);
}

TEST_F(PinE2e, UserPinLifeCycleToBlockingAndUnblocking) {
    ULONG retries = 0;
    EXPECT_EQ(Verify(1, "wrong", &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(Info(1), "2/3");
    // A right PIN restores the counter.
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_OK);
    EXPECT_EQ(Info(1), "3/3");
    // Starts from the restored counter of 3, so three wrong tries read 2, 1 and 0.
    for (ULONG left : {2u, 1u, 0u}) {
        EXPECT_EQ(Verify(1, "wrong", &retries), SAR_PIN_INCORRECT);
        EXPECT_EQ(retries, left);
    }
    // Blocked: even the right PIN is refused, and a change says so.
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_PIN_INCORRECT);
    // Verification reports a blocked PIN with the same status as a wrong one; only the zero tells
    // them apart, whereas a change returns SAR_PIN_LOCKED.
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str(kUserPin), Str("other"), &retries), SAR_PIN_LOCKED);
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(Info(1), "0/3");

    // Unblocking needs the administrator PIN; a wrong one costs an administrator try.
    EXPECT_EQ(ORV_UnblockPIN(app_, Str("not-admin"), Str("fresh-user"), &retries),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 3u);
    // The right administrator PIN refills both counters: the user's from 0 to 3 and its own from 3
    // to 4.
    EXPECT_EQ(ORV_UnblockPIN(app_, Str(kAdminPin), Str("fresh-user"), &retries), SAR_OK);
    EXPECT_EQ(Info(1), "3/3");
    EXPECT_EQ(Info(0), "4/4");
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(1, "fresh-user", &retries), SAR_OK);
}

TEST_F(PinE2e, AdministratorPinBlocksAndThenNothingUnblocks) {
    ULONG retries = 0;
    for (ULONG left : {3u, 2u, 1u, 0u}) {
        EXPECT_EQ(Verify(0, "wrong", &retries), SAR_PIN_INCORRECT);
        EXPECT_EQ(retries, left);
    }
    EXPECT_EQ(Verify(0, kAdminPin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 0u);
    // Unblocking has to prove the administrator PIN to the card, so with that counter at 0 even
    // the right PIN gets nowhere.
    EXPECT_EQ(ORV_UnblockPIN(app_, Str(kAdminPin), Str("fresh-user"), &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 0u);
    // The user PIN is untouched.
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_OK);
}

TEST_F(PinE2e, ChangingEitherPin) {
    ULONG retries = 0;
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str("wrong"), Str("new-user"), &retries), SAR_PIN_INCORRECT);
    // A wrong old PIN in a change costs a try just as a verification does: 3 becomes 2.
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(ORV_ChangePIN(app_, 1, Str(kUserPin), Str("new-user"), nullptr), SAR_OK);
    // Sixteen bytes is the longest PIN accepted, filling the block with no padding.
    EXPECT_EQ(ORV_ChangePIN(app_, 0, Str(kAdminPin), Str("0123456789ABCDEF"), &retries), SAR_OK);
    EXPECT_EQ(Verify(1, kUserPin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(1, "new-user", &retries), SAR_OK);
    EXPECT_EQ(Verify(0, kAdminPin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(0, "0123456789ABCDEF", &retries), SAR_OK);
}

TEST_F(PinE2e, PinsLongerThanABlockAreRefusedBeforeTheCard) {
    ULONG retries = 0;
    // Seventeen bytes, one more than the block holds; the empty PIN is refused at the other end of
    // the range.
    EXPECT_EQ(Verify(1, "0123456789ABCDEFG", &retries), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Verify(1, "", &retries), SAR_INVALIDPARAMERR);
    // Nothing was tried on the card.
    EXPECT_EQ(Info(1), "3/3");
}

TEST_F(PinE2e, ApplicationsKeepTheirOwnPins) {
    HAPPLICATION other = nullptr;
    ASSERT_EQ(
        ORV_CreateApplication(dev_, Str("OTHER"), Str("admin-2"), 6, Str("user-2"), 6, 0, &other),
        SAR_OK);
    ULONG retries = 0;
    EXPECT_EQ(ORV_VerifyPIN(other, 1, Str(kUserPin), &retries), SAR_PIN_INCORRECT);
    // The limit of 6 sets this counter apart from the first application's: 6 - 1 = 5, while the
    // user PIN of app_ stays at "3/3".
    EXPECT_EQ(retries, 5u);
    EXPECT_EQ(ORV_VerifyPIN(other, 1, Str("user-2"), &retries), SAR_OK);
    EXPECT_EQ(Info(1), "3/3");
    EXPECT_EQ(ORV_CloseApplication(other), SAR_OK);
}

TEST_F(PinE2e, ClearingTheSecurityStateDropsDeviceAuthentication) {
    ULONG retries = 0;
    ASSERT_EQ(Verify(1, kUserPin, &retries), SAR_OK);
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    HAPPLICATION h = nullptr;
    // Clearing also drops the device authentication made in SetUp, so creation fails until
    // Authenticate runs again, although app_ is still open.
    EXPECT_EQ(ORV_CreateApplication(dev_, Str("LATER"), Str("a"), 3, Str("u"), 3, 0, &h), SAR_FAIL);
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(ORV_CreateApplication(dev_, Str("LATER"), Str("a"), 3, Str("u"), 3, 0, &h), SAR_OK);
    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
}

TEST_F(PinE2e, TheCardWantsTheUserPinForNewFiles) {
    EXPECT_EQ(ORV_CreateFile(app_, Str("F1"), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FILEERR);
    ULONG retries = 0;
    ASSERT_EQ(Verify(1, kUserPin, &retries), SAR_OK);
    EXPECT_EQ(ORV_CreateFile(app_, Str("F1"), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_OK);
    // The administrator PIN does not stand in for the user's.
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);
    // The state was cleared just before; otherwise the user PIN verified earlier would still count
    // and the next creation would succeed.
    ASSERT_EQ(Verify(0, kAdminPin, &retries), SAR_OK);
    // A new name, so that the refusal cannot come from F1 existing already.
    EXPECT_EQ(ORV_CreateFile(app_, Str("F2"), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FILEERR);
}

}  // namespace
}  // namespace orv::test
