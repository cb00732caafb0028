// Sessions, login and PINs: session states, the user and SO PINs as the card checks them, the
// PIN counters, PIN changes and unblocking, and the card's random numbers.
#include <gtest/gtest.h>

#include <string>

#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

// Drives the module through its C_ function table and checks both ends of each exchange: the
// return values and session states a caller sees, and the PIN records and call counts the fake
// card keeps. Single scenarios use the state helper here, while the login outcomes run as a table
// of cases on a second fixture. Calls within a test build on each other, because a login and a
// lost PIN try both carry over to the next call.
class Sessions : public ModuleTest {
  protected:
    // ASSERT_* needs a function returning void, so a failed call is only recorded here and the
    // test goes on; the returned state means nothing in that case.
    CK_STATE State(CK_SESSION_HANDLE s) {
        CK_SESSION_INFO info;
        EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
        return info.state;
    }
};

TEST_F(Sessions, OpenAndCloseWithTheirChecks) {
    const CK_SLOT_ID slot = Slots()[0];
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    // PKCS #11 requires CKF_SERIAL_SESSION in each open, so CKF_RW_SESSION alone is refused.
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_GetSessionInfo(s, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_CloseSession(s), CKR_OK);
    // A closed handle is dead at once: neither a second close nor an information call may still
    // accept it.
    EXPECT_EQ(f_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, StatesFollowTheTokensLogin) {
    // Both sessions exist before the login, so its effect on a session that did not make it can be
    // seen.
    CK_SESSION_HANDLE ro = Open(false), rw = Open(true);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(Login(ro, CKU_USER, kUserPin), CKR_OK);
    // The login is the token's: every session of it sees it.
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    // The same user again and the other user get different codes. Neither refusal ends the first
    // login, or the logout below would fail.
    EXPECT_EQ(Login(rw, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The login came through the read-only session; the logout through the other one ends it for
    // both.
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_FALSE(App().user.verified) << "logout leaves the card's PIN verified";
    EXPECT_EQ(f_->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Sessions, SoNeedsReadWriteSessionsOnly) {
    CK_SESSION_HANDLE ro = Open(false), rw = Open(true);
    // PKCS #11 has no read-only SO state, so one open read-only session blocks the SO login even
    // when it is made through a read-write session.
    EXPECT_EQ(Login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    EXPECT_TRUE(App().admin.verified);
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // The same rule from the other side: while the SO is logged in, no read-only session may be
    // opened.
    EXPECT_EQ(f_->C_OpenSession(Slots()[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
}

TEST_F(Sessions, ClosingTheLastSessionLogsOut) {
    CK_SESSION_HANDLE a = Open(), b = Open();
    ASSERT_EQ(Login(a, CKU_USER, kUserPin), CKR_OK);
    // This session made the login, yet the login outlives it; what ends it is the last session
    // closing.
    ASSERT_EQ(f_->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(f_->C_CloseSession(b), CKR_OK);
    EXPECT_FALSE(App().user.verified);
    CK_SESSION_HANDLE c = Open();
    EXPECT_EQ(State(c), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(Login(c, CKU_USER, kUserPin), CKR_OK);
    // Closing everything in one call must log out on the card just as closing one by one does.
    ASSERT_EQ(f_->C_CloseAllSessions(Slots()[0]), CKR_OK);
    EXPECT_FALSE(App().user.verified);
    CK_SESSION_INFO info;
    EXPECT_EQ(f_->C_GetSessionInfo(c, &info), CKR_SESSION_HANDLE_INVALID);
}

// One login attempt: the tries left on the card before it, the call, and what the caller and the
// card must show afterwards.
struct LoginCase {
    const char* name;
    CK_USER_TYPE user;
    std::string pin;
    ULONG leftBefore;
    CK_RV expected;
    bool reachesCard;  // whether the card was asked at all
    // Equal to leftBefore when the card is not asked. A wrong PIN takes one try, 5 to 4, and a
    // right one restores them, 3 to 5.
    ULONG leftAfter;
};
ORV_PRINT_PARAMS_BY_NAME

class Logins : public ModuleTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(Logins, CardAnswersMapToReturnValues) {
    const LoginCase& c = GetParam();
    // A reference into the fake, so the preset reaches the card and the later check reads the
    // card's own change. User types other than CKU_SO watch the user PIN.
    FakePin& pin = c.user == CKU_SO ? App().admin : App().user;
    pin.left = c.leftBefore;
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(Login(s, c.user, c.pin), c.expected);
    // An exact count: a hidden second attempt inside the module would cost the holder another try.
    EXPECT_EQ(FakeCard::Get().calls["VerifyPIN"], c.reachesCard ? 1 : 0);
    EXPECT_EQ(pin.left, c.leftAfter);
    CK_SESSION_INFO info;
    ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    const bool in = info.state != CKS_RW_PUBLIC_SESSION;
    EXPECT_EQ(in, c.expected == CKR_OK);
}

// In "user_wrong_last_try" the card goes from 1 to 0, and that same attempt must already say
// locked, not merely incorrect. In "user_blocked" even the right PIN fails. "too_long" is one
// character over the maximum of 16.
INSTANTIATE_TEST_SUITE_P(
    Session, Logins,
    ::testing::Values(
        LoginCase{"user_right", CKU_USER, "1234", 3, CKR_OK, true, 5},
        LoginCase{"so_right", CKU_SO, "admin#1", 5, CKR_OK, true, 5},
        LoginCase{"user_wrong", CKU_USER, "4321", 5, CKR_PIN_INCORRECT, true, 4},
        LoginCase{"user_wrong_last_try", CKU_USER, "4321", 1, CKR_PIN_LOCKED, true, 0},
        LoginCase{"user_blocked", CKU_USER, "1234", 0, CKR_PIN_LOCKED, true, 0},
        LoginCase{"so_wrong", CKU_SO, "1234", 5, CKR_PIN_INCORRECT, true, 4},
        LoginCase{"empty", CKU_USER, "", 5, CKR_PIN_LEN_RANGE, false, 5},
        LoginCase{"too_long", CKU_USER, std::string(17, '1'), 5, CKR_PIN_LEN_RANGE, false, 5},
        // "1234\0x" would reach the card as "1234" and pass.
        LoginCase{"nul_inside", CKU_USER, std::string("1234\0x", 6), 5, CKR_PIN_INCORRECT, false,
                  5},
        LoginCase{"context_specific", CKU_CONTEXT_SPECIFIC, "1234", 5,
                  CKR_OPERATION_NOT_INITIALIZED, false, 5},
        LoginCase{"unknown_user", 7, "1234", 5, CKR_USER_TYPE_INVALID, false, 5}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Sessions, LoginRefusesANullPin) {
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    // A null pointer is refused whatever the length says, and without asking the card, so no try
    // is lost.
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(FakeCard::Get().calls["VerifyPIN"], 0);
}

TEST_F(Sessions, WrongPinsShowInTheTokenFlags) {
    CK_SESSION_HANDLE s = Open();
    CK_TOKEN_INFO info;
    // Starting from 5, three wrong PINs leave 2 (count low), the fourth leaves 1 (final try) and
    // the fifth leaves 0 (locked).
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Login(s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(f_->C_GetTokenInfo(Slots()[0], &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Login(s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(f_->C_GetTokenInfo(Slots()[0], &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_FINAL_TRY);
    ASSERT_EQ(Login(s, CKU_USER, "0000"), CKR_PIN_LOCKED);
    ASSERT_EQ(f_->C_GetTokenInfo(Slots()[0], &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

// The strings are copies because C_SetPIN takes non-const pointers. Passing size() keeps embedded
// NULs, and an empty string arrives as length 0 rather than as a null pointer.
CK_RV SetPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::string oldPin, std::string newPin) {
    return f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                       reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size());
}
CK_RV InitPin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::string pin) {
    return f->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
}

TEST_F(Sessions, SetPinChangesTheLoggedInUsersPin) {
    CK_SESSION_HANDLE ro = Open(false);
    EXPECT_EQ(SetPin(f_, ro, kUserPin, "5678"), CKR_SESSION_READ_ONLY);
    // An open read-only session would also block the SO login further down.
    ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
    CK_SESSION_HANDLE s = Open();
    // Without a login: the user's PIN, given the old one.
    EXPECT_EQ(SetPin(f_, s, "9999", "5678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(App().user.left, 4u);
    EXPECT_EQ(SetPin(f_, s, kUserPin, ""), CKR_PIN_LEN_RANGE);
    // The literal is in two pieces because "\078" would take the 7 into the octal escape. Joined,
    // it is 5 bytes: 5, 6, NUL, 7, 8.
    EXPECT_EQ(SetPin(f_, s, kUserPin,
                     std::string("56\0"
                                 "78",
                                 5)),
              CKR_PIN_INVALID);
    ASSERT_EQ(SetPin(f_, s, kUserPin, "5678"), CKR_OK);
    EXPECT_EQ(App().user.value, "5678");
    EXPECT_EQ(f_->C_SetPIN(s, nullptr, 4, nullptr, 4), CKR_ARGUMENTS_BAD);
    // As the SO: the administrator PIN.
    ASSERT_EQ(Login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(SetPin(f_, s, kSoPin, "admin#2"), CKR_OK);
    EXPECT_EQ(App().admin.value, "admin#2");
    EXPECT_EQ(App().user.value, "5678");
}

TEST_F(Sessions, InitPinUnblocksTheUserWithTheSoLogin) {
    // Starts from a blocked PIN, so the reset of the counter below can be told from a mere change
    // of value.
    App().user.left = 0;
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(InitPin(f_, s, "2468"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(InitPin(f_, s, ""), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f_->C_InitPIN(s, nullptr, 4), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(InitPin(f_, s, "2468"), CKR_OK);
    EXPECT_EQ(App().user.value, "2468");
    EXPECT_EQ(App().user.left, App().user.max);
    // Without this logout the user's login would be refused because the SO is still logged in.
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_USER, "2468"), CKR_OK);
    EXPECT_EQ(InitPin(f_, s, "1357"), CKR_USER_NOT_LOGGED_IN);  // the user cannot
}

TEST_F(Sessions, OperationStateCannotBeSaved) {
    CK_SESSION_HANDLE s = Open();
    CK_ULONG len = 0;
    CK_BYTE state[8] = {};
    EXPECT_EQ(f_->C_GetOperationState(s, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    // Arguments are checked first: a null length pointer gets its own code although the function
    // is not supported anyway.
    EXPECT_EQ(f_->C_GetOperationState(s, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_SetOperationState(s, state, sizeof state, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Sessions, RandomBytesComeFromTheCard) {
    CK_SESSION_HANDLE s = Open(false);
    CK_BYTE out[20] = {};
    ASSERT_EQ(f_->C_GenerateRandom(s, out, sizeof out), CKR_OK);
    // Byte i being i over the whole buffer shows that nothing is skipped, repeated or reordered.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(out[i], i);  // the fake's counter
    EXPECT_EQ(f_->C_GenerateRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateRandom(s, out, 0), CKR_OK);
    // Failures are injected under the card function's name; the card's own error must reach the
    // caller as a device error.
    FakeCard::Get().failures["GenRandom"] = SAR_GENRANDERR;
    EXPECT_EQ(f_->C_GenerateRandom(s, out, 4), CKR_DEVICE_ERROR);
    CK_BYTE seed[4] = {};
    EXPECT_EQ(f_->C_SeedRandom(s, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_SeedRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace orv::test
