// Slots and tokens: one per reader and application, readers coming and going, the token
// information and its PIN flags, the mechanism list, and the errors of the slot functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkcs11/device_key.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

// Checks how the module presents the fake card's readers and applications as PKCS #11 slots and
// tokens. A test typically takes a listing, changes the fake directly (a reader, a serial number,
// a counter, an injected failure) and then calls the module again to see what it noticed and what
// it kept. The slot tests share a fixture with two readers, while PIN flags and mechanisms use
// fixtures built straight on ModuleTest. Text fields have a fixed width and no terminator, so the
// helpers here read them by length.
std::string Field(const CK_UTF8CHAR* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}
// "B1" padded with blanks has its last other character at index 1, so 2 characters are kept. For a
// field of blanks alone, npos + 1 wraps to 0 and the result is empty.
std::string Trimmed(const CK_UTF8CHAR* p, size_t n) {
    std::string s = Field(p, n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Two readers: the first card with two applications, the second with one.
class TwoReaders : public ModuleTest {
  protected:
    // The order fixes the slot indexes the tests use: 0 is APP1, 1 is APP2, 2 is ONLY on Reader B.
    // The 19-character serial number and the empty label are there for the shortening and fallback
    // checks.
    void Populate() override {
        FakeDevice& a = FakeCard::Get().AddDevice("Reader A", "Card A", "SERIAL-A-0123456789");
        a.apps.push_back(FakeApp{"APP1"});
        a.apps.push_back(FakeApp{"APP2"});
        FakeCard::Get().AddDevice("Reader B", "", "B1").apps.push_back(FakeApp{"ONLY"});
    }
    CK_TOKEN_INFO TokenInfo(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info;
        EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_OK);
        return info;
    }
};

TEST_F(TwoReaders, OneSlotPerReaderAndApplication) {
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(slots.size(), 3u);
    std::vector<std::string> seen;
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO slot;
        ASSERT_EQ(f_->C_GetSlotInfo(id, &slot), CKR_OK);
        EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
        EXPECT_EQ(slot.flags & CKF_REMOVABLE_DEVICE, CKF_REMOVABLE_DEVICE);
        CK_TOKEN_INFO token = TokenInfo(id);
        // One line of text per slot lets a single comparison cover content and order, and a
        // mismatch prints the complete rows.
        seen.push_back(Trimmed(slot.slotDescription, sizeof slot.slotDescription) + " | " +
                       Trimmed(token.label, sizeof token.label) + " | " +
                       Trimmed(token.model, sizeof token.model) + " | " +
                       Trimmed(token.serialNumber, sizeof token.serialNumber));
    }
    // The model names the application; a card without a label shows the application's name;
    // a long serial number keeps its last 16 characters.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Reader A (APP1) | Card A | APP1 | IAL-A-0123456789",
                        "Reader A (APP2) | Card A | APP2 | IAL-A-0123456789",
                        "Reader B (ONLY) | ONLY | ONLY | B1",
                    }));
    // The card is connected once for both of its applications.
    EXPECT_EQ(FakeCard::Get().calls["ConnectDev"], 2);
}

TEST_F(TwoReaders, SlotListTwoCallsAndShortBuffer) {
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // With a null buffer the call only reports the count.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 3u);
    CK_SLOT_ID ids[3] = {};
    // Room for 2 of 3 slots: the call must fail and still raise n to the 3 that are needed.
    n = 2;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    // n already holds 3 from the failed call, which is just the capacity of ids, so a caller can
    // retry without resetting it.
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2]);
}

TEST_F(TwoReaders, ReadersComeAndGoAndKeepTheirSlotNumbers) {
    const std::vector<CK_SLOT_ID> before = Slots();
    ASSERT_EQ(before.size(), 3u);
    CK_SESSION_HANDLE s = Open(true, 2);  // on Reader B
    // The login is made so that its loss can be checked once the reader is back.
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);

    FakeCard::Get().Device("Reader B")->present = false;
    // This is the first module call since the reader went away, and the checks below look at what
    // it left behind.
    EXPECT_EQ(Slots(CK_TRUE).size(), 2u);
    // The slot stays, without its token; its sessions are gone.
    const std::vector<CK_SLOT_ID> all = Slots(CK_FALSE);
    // Fatal, because before[2] is used as a valid slot number from here on.
    ASSERT_EQ(all, before);
    CK_SLOT_INFO info;
    ASSERT_EQ(f_->C_GetSlotInfo(before[2], &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO token;
    // The code is "token not present" rather than "slot invalid", since the slot number itself is
    // still known.
    EXPECT_EQ(f_->C_GetTokenInfo(before[2], &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO sinfo;
    EXPECT_EQ(f_->C_GetSessionInfo(s, &sinfo), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE s2 = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_OpenSession(before[2], CKF_SERIAL_SESSION, nullptr, nullptr, &s2),
              CKR_TOKEN_NOT_PRESENT);

    // Back again: the same slot number, a fresh connection, nobody logged in.
    FakeCard::Get().Device("Reader B")->present = true;
    // The comparison covers order as well, so Reader B's token must come back in its old place.
    EXPECT_EQ(Slots(), before);
    ASSERT_EQ(f_->C_OpenSession(before[2], CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
    ASSERT_EQ(f_->C_GetSessionInfo(s2, &sinfo), CKR_OK);
    EXPECT_EQ(sinfo.state, CKS_RO_PUBLIC_SESSION);
}

// Another card in the same reader between two listings: its application of the same name is
// another token, so the sessions and the login of the old one do not carry over.
TEST_F(TwoReaders, SwappedCardStartsAfresh) {
    // The module has to list the first card before the swap, or there would be no old token to
    // tell the new one from.
    const std::vector<CK_SLOT_ID> before = Slots();
    CK_SESSION_HANDLE s = Open(true, 2);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    FakeDevice* b = FakeCard::Get().Device("Reader B");
    // Three bytes, to include the terminating NUL. Reader, label and application name stay as they
    // were, so the serial number is what distinguishes the two cards.
    std::memcpy(b->info.SerialNumber, "B2", 3);
    b->apps[0].user.verified = false;  // the new card knows of no PIN
    EXPECT_EQ(Slots(), before);
    CK_SESSION_INFO info;
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f_->C_GetTokenInfo(before[2], &token), CKR_OK);
    EXPECT_EQ(Trimmed(token.serialNumber, sizeof token.serialNumber), "B2");
    // Two connections for the two original cards and one more for the new card; Reader A is not
    // connected again.
    EXPECT_EQ(FakeCard::Get().calls["ConnectDev"], 3);
}

// A listing that fails once is no reason to drop the tokens and their sessions.
TEST_F(TwoReaders, FailedListingsChangeNothing) {
    const std::vector<CK_SLOT_ID> before = Slots();
    CK_SESSION_HANDLE s = Open(true, 0);
    // The two names fail at different depths: listing the readers, and listing the applications on
    // a card.
    for (const char* failing : {"EnumDev", "EnumApplication"}) {
        FakeCard::Get().failures[failing] = SAR_FAIL;
        EXPECT_EQ(Slots(), before) << failing;
        // Cleared within the loop so that each pass has just one failing function.
        FakeCard::Get().failures.clear();
        CK_SESSION_INFO info;
        EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK) << failing;
    }
}

// A program that passes its array straight away, without asking for the length, still sees
// a new reader.
TEST_F(TwoReaders, CallsWithABufferSeeNewReaders) {
    // Larger than needed, so the first calls cannot fail for lack of room.
    CK_SLOT_ID ids[8];
    CK_ULONG n = 8;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    FakeCard::Get().AddDevice("Reader C").apps.push_back(FakeApp{"NEW"});
    n = 8;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    n = 3;  // a token came since the length was asked
    FakeCard::Get().AddDevice("Reader D").apps.push_back(FakeApp{"NEWER"});
    // The room is what n says, not the real size of the array: 3 is too little for the 5 tokens
    // now present.
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 5u);
}

// An object handle belongs to its token: another token's session does not reach it.
TEST_F(TwoReaders, ObjectHandlesStayWithTheirToken) {
    FakeCard::Get().devices[0].apps[0].files.push_back(FakeFile{"a.txt", Text("A")});
    FakeCard::Get().devices[1].apps[0].files.push_back(FakeFile{"b.txt", Text("B")});
    // Slot index 2 is the first application of the second device, because Reader A takes indexes 0
    // and 1.
    CK_SESSION_HANDLE a = Open(false, 0), b = Open(false, 2);
    const std::vector<CK_OBJECT_HANDLE> inA = Find(a), inB = Find(b);
    ASSERT_EQ(inA.size(), 1u);
    ASSERT_EQ(inB.size(), 1u);
    // If both tokens used the same number, the handle from A would quietly name B's own object in
    // B's session, and the refusals below could not happen.
    EXPECT_NE(inA[0], inB[0]);
    EXPECT_EQ(Attr(b, inB[0], CKA_VALUE), Text("B"));
    CK_ATTRIBUTE t = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(b, inA[0], &t, 1), CKR_OBJECT_HANDLE_INVALID);
    // The session is also read-only, yet the answer concerns the handle: the handle is judged
    // before the right to delete.
    EXPECT_EQ(f_->C_DestroyObject(b, inA[0]), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(TwoReaders, DeletedApplicationLeavesItsSlotEmpty) {
    const std::vector<CK_SLOT_ID> before = Slots();
    FakeCard::Get().devices[0].apps.pop_back();  // APP2
    EXPECT_EQ(Slots().size(), 2u);
    CK_SLOT_INFO info;
    // An application that disappears is treated like a reader that does: its slot number still
    // answers, and just the token flag is cleared.
    ASSERT_EQ(f_->C_GetSlotInfo(before[1], &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
}

TEST_F(TwoReaders, UnknownSlotsAreRefusedEverywhere) {
    // Lists first, so that 999 is refused as an unknown number and not because the module has yet
    // to look for slots.
    Slots();
    const CK_SLOT_ID bad = 999;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    CK_MECHANISM_INFO mech;
    CK_ULONG n = 0;
    CK_SESSION_HANDLE s;
    CK_UTF8CHAR label[32];
    EXPECT_EQ(f_->C_GetSlotInfo(bad, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetTokenInfo(bad, &token), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetMechanismList(bad, nullptr, &n), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetMechanismInfo(bad, CKM_RSA_PKCS_KEY_PAIR_GEN, &mech), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_OpenSession(bad, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_CloseAllSessions(bad), CKR_SLOT_ID_INVALID);
    // For a known slot this function answers "not supported", so the slot number is checked before
    // that.
    EXPECT_EQ(f_->C_InitToken(bad, nullptr, 0, label), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetSlotInfo(Slots()[0], nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GetTokenInfo(Slots()[0], nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TwoReaders, TokenInformationFromTheCard) {
    CK_TOKEN_INFO info = TokenInfo(Slots()[0]);
    EXPECT_EQ(Trimmed(info.manufacturerID, sizeof info.manufacturerID), "ORV Test Cards");
    // Masked, because the token may carry other flags as well, such as those for the PIN counters.
    EXPECT_EQ(info.flags &
                  (CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, 0u);
    EXPECT_EQ(info.ulMinPinLen, 1u);
    // The same limit the login tests probe with a PIN of 17 characters.
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulTotalPublicMemory, 65536u);
    EXPECT_EQ(info.ulFreePublicMemory, 40000u);
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 1);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 4);
    EXPECT_EQ(info.ulSessionCount, 0u);
    // Fields are blank-padded text, never NUL-terminated.
    EXPECT_EQ(Field(info.label, sizeof info.label).find('\0'), std::string::npos);
    EXPECT_EQ(Field(info.utcTime, sizeof info.utcTime), std::string(16, ' '));

    // The handles are not used again; the sessions just have to stay open. One read-only and one
    // read-write session give a total of 2 and a read-write count of 1.
    CK_SESSION_HANDLE ro = Open(false), rw = Open(true);
    (void)ro;
    (void)rw;
    info = TokenInfo(Slots()[0]);
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    // Free space is the card's current count.
    FakeCard::Get().devices[0].info.FreeSpace = 1234;
    EXPECT_EQ(TokenInfo(Slots()[0]).ulFreePublicMemory, 1234u);
}

// One counter is set to a given value while the other PIN keeps its full count; expected is the
// complete set of PIN flags, not just one that must be present.
struct PinFlagCase {
    const char* name;
    bool admin;
    ULONG left;  // of 5
    CK_FLAGS expected;
};
ORV_PRINT_PARAMS_BY_NAME

class PinFlags : public ModuleTest, public ::testing::WithParamInterface<PinFlagCase> {};

// The counter is changed in the fake without any login attempt, so the flags have to come from the
// card's count and not from failures the module has seen itself.
TEST_P(PinFlags, CountersShowInTheTokenFlags) {
    const PinFlagCase& c = GetParam();
    (c.admin ? App().admin : App().user).left = c.left;
    CK_TOKEN_INFO info;
    ASSERT_EQ(f_->C_GetTokenInfo(Slots()[0], &info), CKR_OK);
    // All six flags are in the mask, so a flag for the wrong PIN, or two levels at once, fails the
    // comparison.
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                              CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY |
                              CKF_SO_PIN_LOCKED;
    EXPECT_EQ(info.flags & pinFlags, c.expected);
}

// The levels exclude each other: 5 gives no flag, 4 and 3 give count low, 1 gives final try
// without count low, and 0 gives locked alone. "so_low" shows that a single lost try is enough for
// count low.
INSTANTIATE_TEST_SUITE_P(
    Token, PinFlags,
    ::testing::Values(PinFlagCase{"user_full", false, 5, 0},
                      PinFlagCase{"user_low", false, 3, CKF_USER_PIN_COUNT_LOW},
                      PinFlagCase{"user_last", false, 1, CKF_USER_PIN_FINAL_TRY},
                      PinFlagCase{"user_locked", false, 0, CKF_USER_PIN_LOCKED},
                      PinFlagCase{"so_low", true, 4, CKF_SO_PIN_COUNT_LOW},
                      PinFlagCase{"so_last", true, 1, CKF_SO_PIN_FINAL_TRY},
                      PinFlagCase{"so_locked", true, 0, CKF_SO_PIN_LOCKED}),
    [](const auto& param) { return std::string(param.param.name); });

class Mechanisms : public ModuleTest {};

TEST_F(Mechanisms, ListMatchesTheTableWithTwoCalls) {
    const CK_SLOT_ID slot = Slots()[0];
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetMechanismList(slot, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f_->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    // Qualified because the plain name is the fixture class here. Comparing with the module's own
    // table means a new mechanism needs no second list in this test.
    const auto table = p11::Mechanisms();
    ASSERT_EQ(n, table.size());
    // Ensures that the short buffer below still has room for at least one entry.
    ASSERT_GT(n, 1u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    // A separate variable, since the failing call overwrites it and n must keep the full count for
    // the call that succeeds.
    CK_ULONG small = n - 1;
    EXPECT_EQ(f_->C_GetMechanismList(slot, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    ASSERT_EQ(f_->C_GetMechanismList(slot, list.data(), &n), CKR_OK);
    for (size_t i = 0; i < table.size(); ++i) {
        // The list must follow the table's order, not just hold the same types.
        EXPECT_EQ(list[i], table[i].type);
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f_->C_GetMechanismInfo(slot, list[i], &info), CKR_OK);
        EXPECT_EQ(info.flags, table[i].info.flags);
        EXPECT_EQ(info.ulMinKeySize, table[i].info.ulMinKeySize);
        EXPECT_EQ(info.ulMaxKeySize, table[i].info.ulMaxKeySize);
    }
    // The key-pair generators the module's C_GenerateKeyPair serves.
    EXPECT_NE(std::find(list.begin(), list.end(), CKM_RSA_PKCS_KEY_PAIR_GEN), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), CKM_ORV_SM2_KEY_PAIR_GEN), list.end());
    CK_MECHANISM_INFO info;
    // A mechanism that PKCS #11 defines but this token does not offer is refused like an unknown
    // one.
    EXPECT_EQ(f_->C_GetMechanismInfo(slot, CKM_DSA, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f_->C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Mechanisms, NoBlockingWaitForEvents) {
    CK_SLOT_ID event = 0;
    EXPECT_EQ(f_->C_WaitForSlotEvent(0, &event, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// Without blocking, each token that came or went since the first listing is told once; the
// tokens there at the first listing are no event, whichever call listed them.
TEST_F(TwoReaders, SlotEventsWithoutBlocking) {
    CK_SLOT_ID event = 0;
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
    FakeCard::Get().Device("Reader B")->present = false;
    ASSERT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    EXPECT_EQ(event, slots[2]);
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
    FakeCard::Get().Device("Reader B")->present = true;
    ASSERT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    EXPECT_EQ(event, slots[2]);
}

// C_InitToken makes the application anew: its keys, certificates and files go, the SO PIN is
// its administrator PIN, the label the card's, and the user PIN is unset until C_InitPIN.
class InitToken : public ModuleTest {
  protected:
    void Populate() override {
        ModuleTest::Populate();
        App().containers.push_back(FakeContainer("old"));
        App().files.push_back(FakeFile{"old.txt", Text("old")});
    }
    void SetUp() override {
        ::setenv("ORV_DEVICE_KEY", "11111111111111111111111111111111", 1);
        ModuleTest::SetUp();
        slot_ = Slots()[0];
        std::memset(label_, ' ', sizeof label_);
        std::memcpy(label_, "fresh", 5);
    }
    void TearDown() override {
        ModuleTest::TearDown();
        ::unsetenv("ORV_DEVICE_KEY");
    }
    CK_RV Init(const std::string& pin) {
        std::string text = pin;
        return f_->C_InitToken(slot_, reinterpret_cast<CK_UTF8CHAR*>(text.data()), text.size(),
                               label_);
    }
    CK_SLOT_ID slot_ = 0;
    CK_UTF8CHAR label_[32];
};

TEST_F(InitToken, MakesTheApplicationAnew) {
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(Init(kSoPin), CKR_SESSION_EXISTS);
    ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(Init("wrong"), CKR_PIN_INCORRECT);
    EXPECT_EQ(f_->C_InitToken(slot_, nullptr, 0, label_), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Init(std::string(17, 'x')), CKR_PIN_LEN_RANGE);
    ASSERT_NE(App().Container("old"), nullptr);  // nothing erased by a refusal
    ASSERT_EQ(Init(kSoPin), CKR_OK);
    EXPECT_TRUE(App().containers.empty());
    ASSERT_EQ(App().files.size(), 1u);  // only the module's note of the unset user PIN
    EXPECT_EQ(App().files[0].name, "pkcs11-ids");
    EXPECT_EQ(App().admin.value, kSoPin);
    EXPECT_NE(App().user.value, kUserPin);
    CK_TOKEN_INFO info;
    ASSERT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "fresh");
    EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
    // The user PIN works once the SO has set it, also in the next process.
    s = Open();
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
    ASSERT_EQ(Login(s, CKU_SO, kSoPin), CKR_OK);
    std::string pin = "5678";
    ASSERT_EQ(f_->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    s = Open();
    EXPECT_EQ(Login(s, CKU_USER, pin), CKR_OK);
    ASSERT_EQ(f_->C_GetTokenInfo(Slots()[0], &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
}

// The device key as the settings file has it: [vcard] device_key, 16 bytes of hex.
TEST(DeviceKeySetting, ReadsTheVcardSectionOnly) {
    const std::string key = "00112233445566778899aabbccddeeff";
    struct Row {
        std::string text;
        bool found;
    };
    for (const Row& r : {Row{"[vcard]\ndevice_key = '" + key + "'\n", true},
                         Row{"[vcard]\n  device_key=\"" + key + "\"  \r\n", true},
                         Row{"[token]\ndevice_key = '" + key + "'\n[vcard]\nother = 1\n", false},
                         Row{"[vcard]\ndevice_key = '" + key.substr(2) + "'\n", false},
                         Row{"[vcard]\n# device_key = '" + key + "'\n", false}}) {
        const SecureBytes got = p11::HexSetting(r.text, "vcard", "device_key");
        EXPECT_EQ(got.size(), r.found ? 16u : 0u) << r.text;
        if (r.found) {
            EXPECT_EQ(got.data()[0], 0x00);
            EXPECT_EQ(got.data()[15], 0xff);
        }
    }
}

TEST_F(InitToken, NeedsTheDeviceKey) {
    for (const char* key : {"22222222222222222222222222222222", "short"}) {
        ::setenv("ORV_DEVICE_KEY", key, 1);
        EXPECT_NE(Init(kSoPin), CKR_OK) << key;
        EXPECT_NE(App().Container("old"), nullptr) << key;
        EXPECT_EQ(FakeCard::Get().calls["DeleteApplication"], 0) << key;
    }
}

}  // namespace
}  // namespace orv::test
