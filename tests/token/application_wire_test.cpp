// Application exports on the wire: numbering of new directories, name padding, the PIN
// installation of a new application byte for byte (triple DES and the retail MAC computed here
// with OpenSSL), the name list and its size query, hostile listings and records, and the checks
// made before anything is sent.
#include <memory>

#include "frame/handles.h"
#include "frame/records.h"
#include "pin_app_wire.h"
#include "support/param_print.h"

namespace orv::token::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const std::string kKeyHex = "0123456789ABCDEFFEDCBA9876543210";
// The same hex text also goes into the token's configuration in SetUp, so the commands computed
// here and those the exports send start from one key.
const Bytes kInstallKey = FromHex(kKeyHex);
// The two challenges differ so that a MAC computed over the wrong one, or a challenge used twice,
// gives other bytes than expected.
const Bytes kChallenge1 = FromHex("A1 A2 A3 A4 A5 A6 A7 A8");
const Bytes kChallenge2 = FromHex("B1 B2 B3 B4 B5 B6 B7 B8");
// Kept as hex text for the calls that give the answer as text too; where the answer is built as
// Bytes, the tests pass FromHex(kList).
const char* const kList = "80 A5 00 00 00";
// Follows once a select by name or a directory creation has moved the card, on success and on
// failure alike. A refused select in ORV_OpenApplication is not followed by it.
const char* const kParent = "00 A4 03 00 00";

// Names under six bytes are filled with zeros to six, longer ones stay as they are: "AB" becomes
// 41 42 00 00 00 00, "ABCDEFG" keeps its seven bytes. The size check matters, since a bare resize
// would cut the longer names.
Bytes Padded(const std::string& name) {
    Bytes out = Text(name);
    if (out.size() < 6) out.resize(6, 0);
    return out;
}

// Lc counts the padded name, so "AB" gives 00 A4 04 00 06 41 42 00 00 00 00. Being one byte, it
// holds names of up to 255 bytes.
Bytes SelectByName(const std::string& name) {
    const Bytes n = Padded(name);
    return Cat({FromHex("00 A4 04 00"), Bytes{static_cast<uint8_t>(n.size())}, n});
}

// The 7 in Lc is DF and the number, then the five fixed bytes before the name. "APP" pads to six
// and gives 7 + 6 = 0D. A name of 248 bytes gives FF, the most one byte can say, which is why
// CreateChecksSendNothing expects 249 to be refused.
Bytes CreateDirectory(uint8_t number, const std::string& name) {
    const Bytes n = Padded(name);
    return Cat({FromHex("80 E0 00 01"), Bytes{static_cast<uint8_t>(7 + n.size()), 0xDF, number},
                FromHex("00 00 08 00 00"), n});
}

// 84 4C ref retries Lc, the PIN block under two-key triple DES, the first four MAC bytes.
Bytes InstallCommand(uint8_t reference, uint8_t retries, const std::string& pin,
                     ByteView challenge) {
    // The leading length and the 80 mark count toward the block: a six-byte PIN makes 1 + 6 + 1 =
    // 8 bytes, a seven-byte one 9.
    Bytes block = Cat({Bytes{static_cast<uint8_t>(pin.size())}, Text(pin), Bytes{0x80}});
    // Rounds up to whole DES blocks and adds nothing to a full one: 8 stays 8, 9 becomes 16.
    block.resize((block.size() + 7) / 8 * 8, 0);
    const Bytes enc = TripleDes(kInstallKey, block);
    // Lc already counts the four MAC bytes that are still to come, because the header itself goes
    // under the MAC: 8 + 4 = 0C for one block, 16 + 4 = 14 for two.
    const Bytes header = {0x84, 0x4C, reference, retries, static_cast<uint8_t>(enc.size() + 4)};
    // Padding for the MAC alone; it is not sent. With one encrypted block the message is 5 + 8 + 1
    // = 14 bytes, filled with zeros to 16.
    Bytes message = Cat({header, enc, Bytes{0x80}});
    message.resize((message.size() + 7) / 8 * 8, 0);
    // The challenge is an input of the MAC, so an install command fits just the challenge drawn
    // right before it, and each of the two PINs needs its own.
    const Bytes mac = RetailMac(kInstallKey, challenge, message);
    return Cat({header, enc, ByteView(mac).first(4)});
}

// One four-byte entry of the listing. Kind 1 is what the exports count and list as an application;
// the tests mix in kinds 2 to 4 to see them passed over, and end a listing with four zero bytes.
Bytes Entry(uint8_t kind, uint8_t number) {
    return {kind, 0xDF, number, 0x00};
}

// A directory's information record: the name at 7..70, its length at 71.
Bytes DirectoryInfo(const std::string& name, size_t announced) {
    // 72 bytes is the 48 (hex) that InfoCommand asks for as Le.
    Bytes info(72, 0);
    // The field holds 64 bytes, so callers keep the name within that. A longer length is claimed
    // through `announced`, without a name of that size.
    std::copy(name.begin(), name.end(), info.begin() + 7);
    info[71] = static_cast<uint8_t>(announced);
    return info;
}
// The honest record: the length byte matches the name, zero bytes inside it included.
Bytes DirectoryInfo(const std::string& name) {
    return DirectoryInfo(name, name.size());
}

// The two data bytes are the directory's identifier, DF and its number, taken from the listing
// entry; the final 48 is Le, 72 bytes.
Bytes InfoCommand(uint8_t number) {
    return Bytes{0x80, 0xA6, 0x01, 0x00, 0x02, 0xDF, number, 0x48};
}

// Gives the wire tests a configured installation key. A test first queues commands and answers
// with Expect in the order they must come, then calls the export, then lets ExpectWire compare.
class AppWire : public WireFixture {
  protected:
    void SetUp() override {
        WireFixture::SetUp();
        // Setting the text replaces the former settings as a whole, which
        // MissingInstallKeyFailsBeforeAnyCommand uses to take the key away again.
        ASSERT_TRUE(config::SetFromText("[token]\npin_install_key = \"" + kKeyHex + "\"\n"));
    }
    void TearDown() override {
        // Handles go before the base fixture is torn down. Closing an application sends no
        // command, so this does not touch the card's script.
        for (HAPPLICATION h : opened_)
            ORV_CloseApplication(h);
        // Without the reset the installation key would still be set when the next test starts.
        config::Reset();
        WireFixture::TearDown();
    }
    // Keeps a handle to close at the end of the test.
    HAPPLICATION Keep(HAPPLICATION h) {
        opened_.push_back(h);
        return h;
    }

    std::vector<HAPPLICATION> opened_;
};

// --- creating ---------------------------------------------------------------------------------

struct CreateCase {
    std::string name;
    std::string app;
    std::string adminPin;
    uint8_t adminRetries;
    std::string userPin;
    uint8_t userRetries;
    // The expected Lc bytes are written out, not computed, so that a length error shared by
    // InstallCommand and the export still shows.
    uint8_t adminLc;
    uint8_t userLc;
};

class CreateOnTheWire : public AppWire, public ::testing::WithParamInterface<CreateCase> {};

// The order on the wire is fixed: list, probe the name, create, then a challenge and an install
// for each PIN, and back to the parent. The probe comes before the creation so that an existing
// name is found while nothing has been made.
TEST_P(CreateOnTheWire, MakesTheDirectoryAndInstallsBothPins) {
    const CreateCase& c = GetParam();
    // Status 6A82 on the listing means that there are no applications yet, so the new directory
    // gets number 1.
    Expect(kList, "", 0x6A82);
    // Here a refused select is the good case: the name is free.
    Expect(SelectByName(c.app), {}, 0x6A82);
    Expect(CreateDirectory(0x01, c.app));
    Expect(FromHex("00 84 00 00 08"), kChallenge1);
    // Reference 01 is the user PIN and goes first, although the export takes the administrator's
    // PIN first; reference 02 is the administrator's. Swapped PINs or retry counts would change
    // these bytes.
    Expect(InstallCommand(0x01, c.userRetries, c.userPin, kChallenge1));
    Expect(FromHex("00 84 00 00 08"), kChallenge2);
    Expect(InstallCommand(0x02, c.adminRetries, c.adminPin, kChallenge2));
    Expect(kParent);

    HAPPLICATION h = nullptr;
    // The odd value 0x12345678 appears in none of the expected commands; the creation bytes are
    // the same as in the tests that pass 0.
    ASSERT_EQ(ORV_CreateApplication(Dev(), Str(c.app), Str(c.adminPin), c.adminRetries,
                                    Str(c.userPin), c.userRetries, 0x12345678, &h),
              SAR_OK);
    Keep(h);
    ExpectWire();
    // Counted from zero, command 4 is the user PIN's install and command 6 the administrator's;
    // byte 4 of each is its Lc.
    const auto commands = Card().Commands();
    EXPECT_EQ(commands[4][4], c.userLc);
    EXPECT_EQ(commands[6][4], c.adminLc);
    const auto* record = frame::Resolve<frame::ApplicationRecord>(h);
    ASSERT_NE(record, nullptr);
    // DF and the number 1 that the empty listing led to. An application that was opened by name
    // has 0 here instead.
    EXPECT_EQ(record->fid, 0xDF01u);
    EXPECT_EQ(std::string(record->name), c.app);
    EXPECT_EQ(record->device, kDev);
}

// The names lie below, at and above the six-byte padding limit. In the last case the PINs are the
// shortest and the longest, 1 and 16 bytes: 1 + 16 + 1 = 18 fills up to 24, and 24 + 4 gives Lc
// 1C. Its retry count of 255 is the most the one-byte field can carry.
INSTANTIATE_TEST_SUITE_P(
    NamesAndPins, CreateOnTheWire,
    ::testing::Values(
        // A six-byte PIN fills one block (Lc 0C), a seven-byte one needs two (Lc 14).
        CreateCase{"TwoByteNamePadded", "AB", "1234567", 15, "123456", 6, 0x14, 0x0C},
        CreateCase{"SixByteName", "ABCDEF", "123456", 10, "1234567", 3, 0x0C, 0x14},
        CreateCase{"SevenByteName", "ABCDEFG", "a", 1, "0123456789ABCDEF", 255, 0x0C, 0x1C}),
    CaseName<CreateCase>);

TEST_F(AppWire, TheInstallMacRunsOverThreeBlocksForASixBytePin) {
    // Challenge, header, the 8-byte block, 80 00 00: 24 bytes, the first eight the IV.
    const Bytes command = InstallCommand(0x01, 6, "123456", kChallenge1);
    // Header, one encrypted block and the shortened MAC: 17 bytes.
    EXPECT_EQ(command.size(), 5u + 8u + 4u);
    Expect(kList, "", 0x6A82);
    Expect(SelectByName("APP"), {}, 0x6A82);
    Expect(CreateDirectory(0x01, "APP"));
    Expect(FromHex("00 84 00 00 08"), kChallenge1);
    Expect(command);
    Expect(FromHex("00 84 00 00 08"), kChallenge2);
    Expect(InstallCommand(0x02, 6, "123456", kChallenge2));
    Expect(kParent);
    HAPPLICATION h = nullptr;
    ASSERT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("123456"), 6, Str("123456"), 6, 0, &h),
              SAR_OK);
    Keep(h);
    ExpectWire();
    // The card decrypts the block back to length, PIN, 80.
    const Bytes sent = Card().Commands()[4];
    // Skips the five header bytes and leaves the MAC out. Decrypting what was really sent checks
    // the layout without relying on InstallCommand's own padding.
    const Bytes block = Ecb(EVP_des_ede_ecb(), kInstallKey, ByteView(sent).subspan(5, 8), false);
    EXPECT_EQ(Hex(block), "06 31 32 33 34 35 36 80");
}

struct NumberCase {
    std::string name;
    // The raw answer to the list command; `sw` is its status and `next` the number byte the
    // creation must then carry.
    Bytes listing;
    uint16_t sw;
    uint8_t next;
};

class Numbering : public AppWire, public ::testing::WithParamInterface<NumberCase> {};

// The listing is the sole source of the number, so each case needs just one creation command to
// show the result. The card refuses that command, which spares the PIN steps and must leave the
// handle null.
TEST_P(Numbering, TakesOneAboveTheHighestApplication) {
    const NumberCase& c = GetParam();
    Expect(FromHex(kList), c.listing, c.sw);
    Expect(SelectByName("NEW"), {}, 0x6A82);
    Expect(CreateDirectory(c.next, "NEW"), {}, 0x6A89);  // stop here: the FID is what counts
    Expect(kParent);
    HAPPLICATION h = nullptr;
    EXPECT_EQ(ORV_CreateApplication(Dev(), Str("NEW"), Str("1"), 3, Str("2"), 3, 0, &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
    ExpectWire();
}

// Gaps are not filled: 1 and 3 lead to 4, not 2. Numbers of other kinds do not count, so
// application 2 leads to 3 although a kind 4 entry has 30. As signed bytes 85 is -123 and FF is
// -1, both below the starting 0, which gives 1. A tail of three bytes is no entry, so its 09 is
// not seen and 2 leads to 3.
INSTANTIATE_TEST_SUITE_P(
    Listings, Numbering,
    ::testing::Values(
        NumberCase{"NothingListed", {}, 0x6A82, 0x01},
        NumberCase{"OneAndThreeGiveFour", Cat({Entry(1, 1), Entry(1, 3), Bytes(4, 0)}), 0x9000, 4},
        NumberCase{"OnlyApplicationsCount",
                   Cat({Entry(2, 9), Entry(3, 7), Entry(4, 0x30), Entry(1, 2), Bytes(4, 0)}),
                   0x9000, 3},
        NumberCase{"NoApplicationListed", Cat({Entry(4, 1), Entry(4, 2), Bytes(4, 0)}), 0x9000, 1},
        // The number byte is signed: 80 and up are below every positive number.
        NumberCase{"SignedNumberByte", Cat({Entry(1, 0x85), Entry(1, 0xFF), Bytes(4, 0)}), 0x9000,
                   1},
        NumberCase{"HighestPositive", Cat({Entry(1, 0x7F), Entry(1, 0x80)}), 0x9000, 0x80},
        NumberCase{"StopsAtTheEndEntry", Cat({Entry(1, 1), Bytes(4, 0), Entry(1, 9)}), 0x9000, 2},
        NumberCase{"PartialEntryIgnored", Cat({Entry(1, 2), FromHex("01 DF 09")}), 0x9000, 3}),
    CaseName<NumberCase>);

// Unlike 6A82, a status such as 6D00 does not mean an empty card. Going on would give a number
// that may be taken, so the call ends there, with nothing selected and no return to the parent.
TEST_F(AppWire, ListingRefusedFailsBeforeAnythingIsMade) {
    Expect(kList, "", 0x6D00);
    HAPPLICATION h = nullptr;
    EXPECT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("1"), 3, Str("2"), 3, 0, &h), SAR_FAIL);
    ExpectWire();
}

// The successful select is what reveals the existing name. It has also moved the card into that
// application, hence the return to the parent before the error is reported.
TEST_F(AppWire, ExistingNameIsNotMadeAgain) {
    Expect(kList, "", 0x6A82);
    Expect(SelectByName("APP"));
    Expect(kParent);
    HAPPLICATION h = nullptr;
    EXPECT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("1"), 3, Str("2"), 3, 0, &h),
              SAR_APPLICATION_EXISTS);
    EXPECT_EQ(h, nullptr);
    ExpectWire();
}

TEST_F(AppWire, FailedPinInstallationLeavesNoHandle) {
    // Refused at the user PIN's challenge, its install, and the administrator's install.
    const size_t live = frame::LiveCount();
    // Each round queues its commands up to the refused one and then the parent: round 0 stops at
    // the first challenge, round 1 at the user's install, round 2 at the administrator's.
    for (int failAt = 0; failAt < 3; ++failAt) {
        Expect(kList, "", 0x6A82);
        Expect(SelectByName("APP"), {}, 0x6A82);
        Expect(CreateDirectory(0x01, "APP"));
        Expect(FromHex("00 84 00 00 08"), failAt == 0 ? Bytes{} : kChallenge1,
               failAt == 0 ? 0x6982 : 0x9000);
        if (failAt > 0) {
            Expect(InstallCommand(0x01, 3, "user", kChallenge1), {}, failAt == 1 ? 0x6982 : 0x9000);
        }
        // The administrator's steps are reached in round 2 alone, after the user's install has
        // succeeded.
        if (failAt > 1) {
            Expect(FromHex("00 84 00 00 08"), kChallenge2);
            Expect(InstallCommand(0x02, 5, "admin", kChallenge2), {}, 0x6988);
        }
        // The return to the parent is the next command after the refusal; no delete command is
        // expected for the directory made before.
        Expect(kParent);
        HAPPLICATION h = nullptr;
        EXPECT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("admin"), 5, Str("user"), 3, 0, &h),
                  SAR_FAIL)
            << failAt;
        EXPECT_EQ(h, nullptr);
    }
    ExpectWire();
    // A null handle alone would not show a record that was issued and then forgotten; the count of
    // live ones does.
    EXPECT_EQ(frame::LiveCount(), live);
}

TEST_F(AppWire, MissingInstallKeyFailsBeforeAnyCommand) {
    // A valid configuration without the installation key: the call must notice that before it
    // lists or creates anything, or a directory without PINs would be left on the card.
    ASSERT_TRUE(config::SetFromText("[token]\nexternal_auth_key = \"0011223344556677\"\n"));
    TraceCapture capture;
    HAPPLICATION h = nullptr;
    EXPECT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("1"), 3, Str("2"), 3, 0, &h), SAR_FAIL);
    const std::string text = capture.Stop();
    EXPECT_EQ(Sent(), 0u);
    EXPECT_NE(text.find("missing setting [token] pin_install_key"), std::string::npos) << text;
    EXPECT_NE(text.find("ORV_CreateApplication end err7"), std::string::npos);
}

TEST_F(AppWire, CreateTracesLeavePinsOut) {
    // Capturing starts before the call, so that its begin line, where the arguments are printed,
    // is included.
    TraceCapture capture;
    Expect(kList, "", 0x6A82);
    Expect(SelectByName("APP"), {}, 0x6A82);
    Expect(CreateDirectory(0x01, "APP"));
    Expect(FromHex("00 84 00 00 08"), kChallenge1);
    Expect(InstallCommand(0x01, 3, "UserSecret", kChallenge1));
    Expect(FromHex("00 84 00 00 08"), kChallenge2);
    Expect(InstallCommand(0x02, 5, "AdminSecret", kChallenge2));
    Expect(kParent);
    HAPPLICATION h = nullptr;
    ASSERT_EQ(ORV_CreateApplication(Dev(), Str("APP"), Str("AdminSecret"), 5, Str("UserSecret"), 3,
                                    0, &h),
              SAR_OK);
    Keep(h);
    const std::string text = capture.Stop();
    EXPECT_NE(text.find("ORV_CreateApplication begin, hDev=101, szAppName=APP, szAdminPin=***, "
                        "dwAdminPinRetryCount=5, szUserPin=***, dwUserPinRetryCount=3"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ORV_CreateApplication end ok, phApplication="), std::string::npos);
    // Both PINs contain this word, so one search covers them.
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    // The encrypted PIN must stay out as well. "UserSecret" makes 1 + 10 + 1 = 12 bytes, filled to
    // 16, and the search takes the first eight of them as encrypted, right after the header.
    const Bytes install = Card().Commands()[4];
    EXPECT_EQ(text.find(Hex(ByteView(install).subspan(5, 8))), std::string::npos);
}

TEST_F(AppWire, CreateChecksSendNothing) {
    HAPPLICATION h = nullptr;
    // With the seven bytes before the name, 248 gives an Lc of 255 and passes, while 249 would
    // need 256.
    const std::string name248(248, 'n');
    const std::string name249(249, 'n');
    const std::string pin17(17, '7');
    struct Case {
        const char* what;
        ULONG got;
        ULONG want;
    };
    // The calls run while this array is filled, in the order written; the loop below just
    // compares. The combined cases fix the order of the checks: the name comes first, then the
    // handle pointer, and the device last, as the 248-byte name without a device shows.
    const Case cases[] = {
        {"null name", ORV_CreateApplication(Dev(), nullptr, Str("1"), 3, Str("2"), 3, 0, &h),
         SAR_APPLICATION_NAME_INVALID},
        {"null name, no device",
         ORV_CreateApplication(nullptr, nullptr, nullptr, 3, nullptr, 3, 0, nullptr),
         SAR_APPLICATION_NAME_INVALID},
        {"empty name", ORV_CreateApplication(Dev(), Str(""), Str("1"), 3, Str("2"), 3, 0, &h),
         SAR_APPLICATION_NAME_INVALID},
        {"null handle out",
         ORV_CreateApplication(Dev(), Str("A"), Str("1"), 3, Str("2"), 3, 0, nullptr),
         SAR_INVALIDPARAMERR},
        {"null handle out, no device",
         ORV_CreateApplication(nullptr, Str("A"), Str("1"), 3, Str("2"), 3, 0, nullptr),
         SAR_INVALIDPARAMERR},
        {"null admin pin", ORV_CreateApplication(Dev(), Str("A"), nullptr, 3, Str("2"), 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"null user pin", ORV_CreateApplication(Dev(), Str("A"), Str("1"), 3, nullptr, 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"empty admin pin", ORV_CreateApplication(Dev(), Str("A"), Str(""), 3, Str("2"), 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"17-byte user pin",
         ORV_CreateApplication(Dev(), Str("A"), Str("1"), 3, Str(pin17), 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"name too long for CreateFile",
         ORV_CreateApplication(Dev(), Str(name249), Str("1"), 3, Str("2"), 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"retry count beyond a byte",
         ORV_CreateApplication(Dev(), Str("A"), Str("1"), 256, Str("2"), 3, 0, &h),
         SAR_INVALIDPARAMERR},
        {"no device", ORV_CreateApplication(nullptr, Str(name248), Str("1"), 3, Str("2"), 3, 0, &h),
         SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(Sent(), 0u);
    // The cases share `h`, so this shows that not one of the refused calls wrote to it.
    EXPECT_EQ(h, nullptr);
}

// --- listing ----------------------------------------------------------------------------------

TEST_F(AppWire, EnumListsNamesWithoutSelecting) {
    // Two rounds, since the size query and the copy each read the listing and the records afresh.
    for (int round = 0; round < 2; ++round) {
        Expect(FromHex(kList), Cat({Entry(1, 1), Entry(1, 2), Bytes(4, 0)}));
        Expect(InfoCommand(1), DirectoryInfo("A"));
        Expect(InfoCommand(2), DirectoryInfo("BC"));
    }
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_OK);
    // "A" and "BC" with their zero bytes take 2 + 3 = 5; the query adds two, the copy just one
    // closing zero.
    EXPECT_EQ(size, 7u);  // the size query asks for one byte more than the copy takes
    std::vector<char> list(size, '\xEE');
    ASSERT_EQ(ORV_EnumApplication(Dev(), list.data(), &size), SAR_OK);
    EXPECT_EQ(size, 6u);
    // The filler EE in the seventh byte shows that the copy stopped after six.
    EXPECT_EQ(Hex(Bytes(list.begin(), list.end())), "41 00 42 43 00 00 EE");
    ExpectWire();
}

// An absent listing and one without applications give the same result: size 0 and not even a
// closing zero. The size starts at 99 so that the 0 must have been written.
TEST_F(AppWire, EnumOfNothingWritesNothing) {
    Expect(kList, "", 0x6A82);
    Expect(FromHex(kList), Cat({Entry(4, 1), Entry(3, 2), Bytes(4, 0)}));
    for (int i = 0; i < 2; ++i) {
        ULONG size = 99;
        char list[4] = {'x', 'x', 'x', 'x'};
        ASSERT_EQ(ORV_EnumApplication(Dev(), list, &size), SAR_OK);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(list[0], 'x');
    }
    ExpectWire();
}

TEST_F(AppWire, EnumSkipsWhatItCannotRead) {
    // Entry 2,1 is no application and 1,9 stands behind the end entry, so neither is followed by
    // an information command. A record that cannot be used drops its own name and the listing goes
    // on.
    Expect(FromHex(kList), Cat({Entry(2, 1), Entry(1, 2), Entry(1, 3), Entry(1, 4), Entry(1, 5),
                                Entry(1, 6), Entry(1, 7), Bytes(4, 0), Entry(1, 9)}));
    Expect(InfoCommand(2), {}, 0x6A82);                                // refused
    Expect(InfoCommand(3), DirectoryInfo("LONG", 65));                 // longer than a card name
    Expect(InfoCommand(4), ByteView(DirectoryInfo("CUT")).first(71));  // no length byte
    Expect(InfoCommand(5), DirectoryInfo(std::string(64, 'M')));       // the longest there is
    Expect(InfoCommand(6), DirectoryInfo("OK"));
    Expect(InfoCommand(7), Cat({DirectoryInfo("MORE"), Bytes(1, 0)}));  // more than Le 48 asked
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_OK);
    // What remains is the 64-byte name and "OK", each with its zero byte, plus the two extra of a
    // size query: 70.
    EXPECT_EQ(size, 64u + 1 + 2 + 1 + 2);
    ExpectWire();
}

TEST_F(AppWire, EnumTakesEachNameByItsLengthByte) {
    // The length byte alone says how much of the name field is the name: an empty name still
    // takes its zero byte, and a zero byte inside a name is copied with it.
    for (int round = 0; round < 2; ++round) {
        Expect(FromHex(kList), Cat({Entry(1, 1), Entry(1, 2), Entry(1, 3), Bytes(4, 0)}));
        Expect(InfoCommand(1), DirectoryInfo("", 0));
        // The explicit length 3 is needed; a string built from the bare literal would end at the
        // inner zero.
        Expect(InfoCommand(2), DirectoryInfo(std::string("A\0B", 3)));
        Expect(InfoCommand(3), DirectoryInfo("CD"));
    }
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_OK);
    // The empty name takes 1, the three-byte one 4 and "CD" 3, with 2 more for the query: 10. The
    // copy returns 9.
    EXPECT_EQ(size, 1u + 4 + 3 + 2);
    std::vector<char> list(size, '\xEE');
    ASSERT_EQ(ORV_EnumApplication(Dev(), list.data(), &size), SAR_OK);
    EXPECT_EQ(size, 1u + 4 + 3 + 1);
    EXPECT_EQ(Hex(Bytes(list.begin(), list.end())), "00 41 00 42 00 43 44 00 00 EE");
    ExpectWire();
}

TEST_F(AppWire, EnumHoldsEveryNameOfAFullListing) {
    // 64 applications with 64-byte names: far beyond 256 bytes, all of them handed out.
    Bytes listing;
    // 64 entries of four bytes make 256, with no end entry: the listing may also end where its
    // bytes end.
    for (uint8_t n = 1; n <= 64; ++n)
        listing = Cat({listing, Entry(1, n)});
    std::string expected;
    for (int round = 0; round < 2; ++round) {
        Expect(FromHex(kList), listing);
        for (uint8_t n = 1; n <= 64; ++n) {
            // Neighbouring names use different characters, so a name that is dropped or out of
            // place changes the text.
            std::string name(64, static_cast<char>('0' + n % 40));
            Expect(InfoCommand(n), DirectoryInfo(name));
            if (round == 0) expected += name + std::string(1, '\0');
        }
    }
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_OK);
    // 64 names of 64 bytes and a zero each are 4160, and the query adds 2. The copy then reports
    // 4161.
    EXPECT_EQ(size, 64u * 65 + 2);
    std::vector<char> list(size - 1);  // exactly what the copy takes
    ASSERT_EQ(ORV_EnumApplication(Dev(), list.data(), &size), SAR_OK);
    EXPECT_EQ(size, 64u * 65 + 1);
    expected.push_back('\0');
    EXPECT_EQ(std::string(list.begin(), list.end()), expected);
    ExpectWire();
}

TEST_F(AppWire, EnumRefusesAnOversizedListing) {
    // The full listing of 256 bytes is accepted in the test before; 300 bytes are refused although
    // the status is good, and no information command follows.
    Expect(FromHex(kList), Bytes(300, 0x01));
    ULONG size = 0;
    EXPECT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_FAIL);
    Expect(kList, "", 0x6D00);
    EXPECT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_FAIL);
    ExpectWire();
}

TEST_F(AppWire, EnumChecksSendNothing) {
    ULONG size = 0;
    // The size pointer is checked before the device, so a call that lacks both reports the
    // parameter.
    EXPECT_EQ(ORV_EnumApplication(Dev(), nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_EnumApplication(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_EnumApplication(nullptr, nullptr, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Sent(), 0u);
}

// --- deleting, opening, closing ---------------------------------------------------------------

TEST_F(AppWire, DeleteByPaddedName) {
    // Spelled out, not built by Padded: five letters get one zero, seven go unchanged. Deleting
    // names the application in the command itself, so there is no select before and no parent
    // after.
    Expect("80 E4 01 00 06 41 42 43 44 45 00");
    Expect("80 E4 01 00 07 41 42 43 44 45 46 47", "", 0x6982);
    EXPECT_EQ(ORV_DeleteApplication(Dev(), Str("ABCDE")), SAR_OK);
    EXPECT_EQ(ORV_DeleteApplication(Dev(), Str("ABCDEFG")), SAR_FAIL);
    ExpectWire();
    const std::string name256(256, 'n');
    // The name is checked before the device. Null and empty names have their own error, while one
    // too long for a single length byte counts as a bad parameter.
    EXPECT_EQ(ORV_DeleteApplication(Dev(), nullptr), SAR_APPLICATION_NAME_INVALID);
    EXPECT_EQ(ORV_DeleteApplication(nullptr, nullptr), SAR_APPLICATION_NAME_INVALID);
    EXPECT_EQ(ORV_DeleteApplication(Dev(), Str("")), SAR_APPLICATION_NAME_INVALID);
    EXPECT_EQ(ORV_DeleteApplication(Dev(), Str(name256)), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_DeleteApplication(nullptr, Str("A")), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Sent(), 2u);
}

TEST_F(AppWire, OpenMakesARecordAndReturnsToTheParent) {
    Expect("00 A4 04 00 06 41 42 00 00 00 00");
    Expect(kParent);
    Expect("00 A4 04 00 06 41 42 00 00 00 00");
    Expect(kParent, "", 0x6A82);  // not looked at
    HAPPLICATION first = nullptr;
    HAPPLICATION second = nullptr;
    // Opening twice gives two records with handles of their own, each to be closed separately.
    ASSERT_EQ(ORV_OpenApplication(Dev(), Str("AB"), &first), SAR_OK);
    ASSERT_EQ(ORV_OpenApplication(Dev(), Str("AB"), &second), SAR_OK);
    Keep(first);
    Keep(second);
    EXPECT_NE(first, second);
    const auto* record = frame::Resolve<frame::ApplicationRecord>(first);
    ASSERT_NE(record, nullptr);
    // Opening goes by name and reads no listing, so the record has no directory number.
    EXPECT_EQ(record->fid, 0u);
    EXPECT_EQ(std::string(record->name), "AB");
    EXPECT_EQ(record->device, kDev);
    ExpectWire();
}

TEST_F(AppWire, OpenOfAMissingApplication) {
    Expect(SelectByName("NONE"), {}, 0x6A82);
    // Starts as a recognizable value so that a failed open that cleared or set the handle would
    // show.
    HAPPLICATION h = reinterpret_cast<HAPPLICATION>(0x1234);
    EXPECT_EQ(ORV_OpenApplication(Dev(), Str("NONE"), &h), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(h, reinterpret_cast<HAPPLICATION>(0x1234));
    ExpectWire();
}

TEST_F(AppWire, OpenChecksSendNothing) {
    HAPPLICATION h = nullptr;
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    // Unlike creating and deleting, opening checks the device first, so with everything null the
    // handle error wins. An empty name is a plain parameter error here.
    EXPECT_EQ(ORV_OpenApplication(nullptr, nullptr, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_OpenApplication(Dev(), nullptr, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_OpenApplication(Dev(), Str("A"), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_OpenApplication(Dev(), Str(""), &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_OpenApplication(Dev(), Str(name256), &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Sent(), 0u);
    // The longest name a record holds is sent whole.
    Expect(SelectByName(name255), {}, 0x6A82);
    // 255 bytes make an Lc of FF. The error now comes from the card's refusal, which shows that
    // the name passed the length check.
    EXPECT_EQ(ORV_OpenApplication(Dev(), Str(name255), &h), SAR_APPLICATION_NOT_EXISTS);
    ExpectWire();
}

TEST_F(AppWire, CloseReleasesOnlyLiveApplications) {
    Expect(SelectByName("APP"));
    Expect(kParent);
    HAPPLICATION h = nullptr;
    ASSERT_EQ(ORV_OpenApplication(Dev(), Str("APP"), &h), SAR_OK);
    auto container = std::make_unique<frame::ContainerRecord>();
    // Issued directly, without the card, to have a live handle of another kind that
    // ORV_CloseApplication must leave alone.
    void* containerHandle = frame::Issue(std::move(container));
    const size_t live = frame::LiveCount();

    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
    EXPECT_EQ(frame::LiveCount(), live - 1);
    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);  // closed already: nothing happens
    EXPECT_EQ(ORV_CloseApplication(nullptr), SAR_OK);
    EXPECT_EQ(ORV_CloseApplication(containerHandle), SAR_OK);
    EXPECT_NE(frame::Resolve<frame::ContainerRecord>(containerHandle), nullptr);
    EXPECT_EQ(frame::LiveCount(), live - 1);
    // Both commands come from the open; closing sent nothing.
    EXPECT_EQ(Sent(), 2u);
    // The fixture closes just the handles given to Keep, so the container record is released here.
    frame::Release(containerHandle, {frame::HandleKind::Container});
}

}  // namespace
}  // namespace orv::token::test

namespace orv::token::test {
namespace {

// A card that lists more applications for the fill than for the size query: the caller's
// area, as its *pulSize says it, is not overrun.
TEST_F(AppWire, ListThatGrewSinceTheSizeQueryDoesNotOverrunTheArea) {
    // The first listing answers the size query, the second one, with an application more, answers
    // the copy.
    Expect(FromHex(kList), Cat({Entry(1, 1), Bytes(4, 0)}));
    Expect(InfoCommand(1), DirectoryInfo("A"));
    Expect(FromHex(kList), Cat({Entry(1, 1), Entry(1, 2), Bytes(4, 0)}));
    Expect(InfoCommand(1), DirectoryInfo("A"));
    Expect(InfoCommand(2), DirectoryInfo("BCDEFG"));
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(Dev(), nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 2u + 2);
    std::vector<char> list(size, '\xEE');
    // The names now need 2 + 7 bytes and a closing zero, 10 in all, but the caller's size says 4.
    EXPECT_EQ(ORV_EnumApplication(Dev(), list.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u + 7 + 2);  // what a size query would now say
    // The size is compared before anything is copied out, so not even the first name, which would
    // fit, is written.
    EXPECT_EQ(Hex(Bytes(list.begin(), list.end())), "EE EE EE EE");
    ExpectWire();
}

}  // namespace
}  // namespace orv::token::test
