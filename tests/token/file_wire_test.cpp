// The file exports on the wire: numbering of new files, name padding, the 240-byte pieces of
// reads and writes, file information, the name list, and what bad arguments and hostile cards
// get.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/param_print.h"
#include "tests/token/directory_wire.h"

namespace orv::test {
namespace {

// Checks the exact bytes the file exports send and how they treat the answers. A test queues the
// expected commands with their scripted replies, in order, through the Expect helpers of
// DirectoryWire, then makes the call and asks Driver().Verify() whether the script was met.
// Because of that order, a command that is added, dropped or moved in an export breaks the tests
// that script it. Tables of cases drive the numbering of new files, the information records, the
// transfers and the failures, where the exit trace also tells which step gave up.
ORV_PRINT_PARAMS_BY_NAME

char* Text(const char* s) {
    // The exports take names as plain char*, so the const is cast away for literals and
    // std::string contents. These must not be written to, which holds as long as the exports only
    // read the name.
    return const_cast<char*>(s);
}

// The lengths sit on the limits: 31 characters still fit the information field with their NUL, 32
// is the first length that is cut there, 64 is the longest name accepted, and 65 is the first one
// refused.
const std::string kName31(31, 'N');
const std::string kName32(32, 'N');
const std::string kName64(64, 'N');
const std::string kName65(65, 'N');

// Select of the file "ABCD", padded to six, and its information record by name.
constexpr const char* kSelectAbcd = "00 A4 04 00 06 41 42 43 44 00 00";
// The last byte, 54, asks for 84 bytes, the full length of the record that FileInfo builds.
constexpr const char* kInfoAbcd = "80 A6 03 00 06 41 42 43 44 00 00 54";

// An 84-byte file information record: size on the card, rights, and a name field.
Bytes FileInfo(uint16_t stored, uint8_t readRights, uint8_t writeRights, std::string_view name,
               int nameLength = -1) {
    // The size is stored high byte first at offsets 5 and 6, the rights at 7 and 8, the name's
    // length at 19 and the name from 20 on. The name area of 64 bytes ends exactly at the record's
    // end, 20 + 64 = 84, which is why the copy below is limited to 64.
    Bytes info(84, 0);
    info[0] = 0x03;
    info[5] = static_cast<uint8_t>(stored >> 8);
    info[6] = static_cast<uint8_t>(stored & 0xFF);
    info[7] = readRights;
    info[8] = writeRights;
    // A nameLength of 0 or more replaces the true length, so a test can build a record that lies
    // about its name, such as 65 for a name of 64 bytes.
    info[19] = static_cast<uint8_t>(nameLength < 0 ? name.size() : static_cast<size_t>(nameLength));
    std::memcpy(info.data() + 20, name.data(), std::min<size_t>(name.size(), 64));
    return info;
}

using FileWire = DirectoryWire;

// A file of `size` data bytes (its size on the card is 64 more).
Reply InfoOfSize(uint32_t size) {
    // The sum must fit 16 bits: the largest file of 65471 bytes gives 65535, and anything above
    // would wrap.
    return Answer(FileInfo(static_cast<uint16_t>(size + 64), 0, 0, "ABCD"));
}

// ---- numbering -------------------------------------------------------------------------------

struct NumberingCase {
    // listing and sw are the card's answer to the listing command; fid is the identifier expected
    // in the create command that follows, written as hex text.
    const char* name;
    Bytes listing;
    uint16_t sw;
    const char* fid;
};

class FileNumbering : public DirectoryWire, public testing::WithParamInterface<NumberingCase> {};

// Identifiers EF 01 to EF 28, more entries than the export takes into account, so that its limit
// shows in the number it chooses.
Bytes FortyFiles() {
    std::vector<std::pair<uint8_t, uint16_t>> entries;
    for (uint16_t n = 1; n <= 40; ++n)
        entries.push_back({3, static_cast<uint16_t>(0xEF00 + n)});
    return DirectoryWire::Entries(entries);
}

// Takes a by value and extends that copy. It joins two listings so that entries follow an end
// entry, or adds a few bytes that do not make up a whole entry.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The new number is one above the highest file number seen, and gaps are not filled: files 1, 2
// and 5 give 6, whatever the container 7 says. The number is compared as a signed byte, so 80
// counts as -128 and file 3 stays the highest, giving 4. From forty files the first 32 count,
// giving 33, which is 21 in hex. Entries passes an end entry along unless its second argument is
// false.
const NumberingCase kNumbering[] = {
    {"NothingListed", {}, 0x6A82, "EF 01"},
    {"OnlyContainers", DirectoryWire::Entries({{2, 0xAF01}, {2, 0xAF02}}), 0x9000, "EF 01"},
    {"GapsBelowTheHighest",
     DirectoryWire::Entries({{3, 0xEF01}, {3, 0xEF02}, {2, 0xAF07}, {3, 0xEF05}}), 0x9000, "EF 06"},
    {"HighestFirst", DirectoryWire::Entries({{3, 0xEF05}, {3, 0xEF01}}), 0x9000, "EF 06"},
    {"NumbersFrom80AreNegative", DirectoryWire::Entries({{3, 0xEF80}, {3, 0xEF03}}), 0x9000,
     "EF 04"},
    {"Number7FIsTheLastThatCounts", DirectoryWire::Entries({{3, 0xEF7F}}), 0x9000, "EF 80"},
    {"StopsAtTheEndEntry",
     Concat(DirectoryWire::Entries({{3, 0xEF01}}), DirectoryWire::Entries({{3, 0xEF09}})), 0x9000,
     "EF 02"},
    {"ReadsAtMost32Entries", FortyFiles(), 0x9000, "EF 21"},
    {"NoEndEntry", DirectoryWire::Entries({{3, 0xEF01}, {3, 0xEF02}}, false), 0x9000, "EF 03"},
    {"PartialEntryIgnored", Concat(DirectoryWire::Entries({{3, 0xEF01}}, false), {3, 0xEF, 0x09}),
     0x9000, "EF 02"},
};

TEST_P(FileNumbering, CreateSendsTheNextIdentifierAndSizePlus64) {
    const NumberingCase& c = GetParam();
    // The order is fixed: the application is selected first, the listing then yields the free
    // number, and the authentication comes right before the create command that needs it.
    ExpectSelectApp();
    ExpectListing(c.listing, c.sw);
    ExpectExternalAuth();
    // 100 bytes become 164 (00 A4) on the card; the four-character name travels as six bytes.
    Expect(std::string("80 E0 00 03 14 ") + c.fid +
           " 00 00 00 A4 00 00 00 00 00 00 00 00 41 42 43 44 00 00");
    // The last two arguments, 0xFF and 0x11, do not appear in the expected command. Its length
    // byte 14 is 20: 14 bytes ahead of the name and the six bytes of the padded name.
    EXPECT_EQ(ORV_CreateFile(App(), Text("ABCD"), 100, 0xFF, 0x11), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Listings, FileNumbering, testing::ValuesIn(kNumbering),
                         ParamName<NumberingCase>);

// The card keeps names of up to 64 bytes, also those longer than the information record's field.
TEST_F(FileWire, LongNamesReachTheCardInEveryExport) {
    for (const std::string& name : {kName31, kName32, kName64}) {
        SCOPED_TRACE(name.size());
        const std::string hexName = Hex(Bytes(name.begin(), name.end()));
        char lc[4];
        // Two hex digits and the NUL fit the four bytes: 31 becomes "1F" and 64 becomes "40".
        // These names are longer than six bytes, so they are sent without padding and this is also
        // the length of the command's data.
        std::snprintf(lc, sizeof lc, "%02zX", name.size());
        char createLc[4];
        // The name follows 14 other bytes, so 64 characters give 78, or "4E".
        std::snprintf(createLc, sizeof createLc, "%02zX", name.size() + 14);
        ExpectSelectApp();
        ExpectListing({}, 0x6A82);
        ExpectExternalAuth();
        Expect(std::string("80 E0 00 03 ") + createLc +
               " EF 01 00 00 FF FF 00 00 00 00 00 00 00 00 " + hexName);
        // The largest size allowed: 65471 + 64 is 65535, which fills the size field with FF FF.
        EXPECT_EQ(ORV_CreateFile(App(), Text(name.c_str()), 0xFFFF - 64, 0, 0), SAR_OK);

        const std::string info = std::string("80 A6 03 00 ") + lc + " " + hexName + " 54";
        const std::string select = std::string("00 A4 04 00 ") + lc + " " + hexName;
        BYTE data[4] = {1, 2, 3, 4};
        ExpectSelectApp();
        // The information comes before the select because the transfer needs the file's size to
        // check its range. The record's own name is "ABCD" here and does not matter, since the
        // file is addressed by the caller's name.
        Expect(info, InfoOfSize(4));
        Expect(select);
        Expect("00 D6 00 00 04 01 02 03 04");
        EXPECT_EQ(ORV_WriteFile(App(), Text(name.c_str()), 0, data, 4), SAR_OK);

        BYTE out[4] = {};
        ULONG len = 0;
        ExpectSelectApp();
        Expect(info, InfoOfSize(4));
        Expect(select);
        Expect("00 B0 00 00 04", Answer({1, 2, 3, 4}));
        EXPECT_EQ(ORV_ReadFile(App(), Text(name.c_str()), 0, 4, out, &len), SAR_OK);
        EXPECT_EQ(len, 4u);

        ExpectSelectApp();
        // Deleting authenticates like creating, but it reads neither a listing nor the file's
        // information, since the name is enough.
        ExpectExternalAuth();
        Expect(std::string("80 E4 01 00 ") + lc + " " + hexName);
        EXPECT_EQ(ORV_DeleteFile(App(), Text(name.c_str())), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// ---- failures with their exit traces ---------------------------------------------------------

TEST_F(FileWire, BadArgumentsSendNothing) {
    BYTE buf[16] = {};
    ULONG len = 0;
    FILEATTRIBUTE info{};
    // Each entry holds a name, the preparation of the card, the call, its status and the exit
    // trace that must appear. Creating, deleting, listing, information and reading check their
    // arguments first (err0) and the handle after that (err1), so a null handle is a parameter
    // error. Writing looks at the handle first, so a null handle is a handle error with err0 and
    // bad arguments follow as err1. Two cases are wrong in both respects, a null name and no
    // device, and fix this order for creating and writing.
    const std::vector<Failure> cases = {
        {"CreateNullHandle", Nothing,
         [](DirectoryWire&) { return ORV_CreateFile(nullptr, Text("A"), 1, 0, 0); },
         SAR_INVALIDPARAMERR, "ORV_CreateFile end err0"},
        {"CreateNullName", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.App(), nullptr, 1, 0, 0); },
         SAR_INVALIDPARAMERR, "ORV_CreateFile end err0"},
        {"CreateName65", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.App(), Text(kName65.c_str()), 1, 0, 0); },
         SAR_INVALIDPARAMERR, "ORV_CreateFile end err0"},
        {"CreateSizeAbove65471", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.App(), Text("A"), 0xFFFF - 63, 0, 0); },
         SAR_INVALIDPARAMERR, "ORV_CreateFile end err0"},
        {"CreateNullNameBeforeNoDevice", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.App("APP", false), nullptr, 1, 0, 0); },
         SAR_INVALIDPARAMERR, "ORV_CreateFile end err0"},
        {"CreateNoDevice", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.App("APP", false), Text("A"), 1, 0, 0); },
         SAR_INVALIDHANDLEERR, "ORV_CreateFile end err1"},
        {"CreateNotIssued", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.Bogus(), Text("A"), 1, 0, 0); },
         SAR_INVALIDHANDLEERR, "ORV_CreateFile end err1"},
        {"CreateContainerHandle", Nothing,
         [](DirectoryWire& t) { return ORV_CreateFile(t.Container(), Text("A"), 1, 0, 0); },
         SAR_INVALIDHANDLEERR, "ORV_CreateFile end err1"},
        {"DeleteNullName", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteFile(t.App(), nullptr); }, SAR_INVALIDPARAMERR,
         "ORV_DeleteFile end err0"},
        {"DeleteName65", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteFile(t.App(), Text(kName65.c_str())); },
         SAR_INVALIDPARAMERR, "ORV_DeleteFile end err0"},
        {"DeleteNotIssued", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteFile(t.Bogus(), Text("A")); },
         SAR_INVALIDHANDLEERR, "ORV_DeleteFile end err1"},
        {"EnumNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_EnumFiles(nullptr, nullptr, &len); }, SAR_INVALIDPARAMERR,
         "ORV_EnumFiles end err0"},
        {"EnumNullSize", Nothing,
         [](DirectoryWire& t) { return ORV_EnumFiles(t.App(), nullptr, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_EnumFiles end err0"},
        {"EnumNoDevice", Nothing,
         [&](DirectoryWire& t) { return ORV_EnumFiles(t.App("APP", false), nullptr, &len); },
         SAR_INVALIDHANDLEERR, "ORV_EnumFiles end err1"},
        {"InfoNullRecord", Nothing,
         [](DirectoryWire& t) { return ORV_GetFileInfo(t.App(), Text("A"), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_GetFileInfo end err0"},
        {"InfoName65", Nothing,
         [&](DirectoryWire& t) { return ORV_GetFileInfo(t.App(), Text(kName65.c_str()), &info); },
         SAR_INVALIDPARAMERR, "ORV_GetFileInfo end err0"},
        {"InfoNotIssued", Nothing,
         [&](DirectoryWire& t) { return ORV_GetFileInfo(t.Bogus(), Text("A"), &info); },
         SAR_INVALIDHANDLEERR, "ORV_GetFileInfo end err1"},
        {"ReadNullBuffer", Nothing,
         [&](DirectoryWire& t) { return ORV_ReadFile(t.App(), Text("A"), 0, 1, nullptr, &len); },
         SAR_INVALIDPARAMERR, "ORV_ReadFile end err0"},
        {"ReadNullLength", Nothing,
         [&](DirectoryWire& t) { return ORV_ReadFile(t.App(), Text("A"), 0, 1, buf, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_ReadFile end err0"},
        {"ReadPastOffsetFFFF", Nothing,
         [&](DirectoryWire& t) { return ORV_ReadFile(t.App(), Text("A"), 0xFFF0, 17, buf, &len); },
         SAR_INVALIDPARAMERR, "ORV_ReadFile end err0"},
        {"ReadNotIssued", Nothing,
         [&](DirectoryWire& t) { return ORV_ReadFile(t.Bogus(), Text("A"), 0, 1, buf, &len); },
         SAR_INVALIDHANDLEERR, "ORV_ReadFile end err1"},
        {"WriteNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_WriteFile(nullptr, Text("A"), 0, buf, 1); },
         SAR_INVALIDHANDLEERR, "ORV_WriteFile end err0"},
        {"WriteNoDeviceBeforeNullName", Nothing,
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App("APP", false), nullptr, 0, buf, 1); },
         SAR_INVALIDHANDLEERR, "ORV_WriteFile end err0"},
        {"WriteNotIssued", Nothing,
         [&](DirectoryWire& t) { return ORV_WriteFile(t.Bogus(), Text("A"), 0, buf, 1); },
         SAR_INVALIDHANDLEERR, "ORV_WriteFile end err0"},
        {"WriteNullData", Nothing,
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text("A"), 0, nullptr, 1); },
         SAR_INVALIDPARAMERR, "ORV_WriteFile end err1"},
        {"WriteName65", Nothing,
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text(kName65.c_str()), 0, buf, 1); },
         SAR_INVALIDPARAMERR, "ORV_WriteFile end err1"},
        {"WritePastOffsetFFFF", Nothing,
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text("A"), 0xFFFF, buf, 2); },
         SAR_INVALIDPARAMERR, "ORV_WriteFile end err1"},
    };
    // Counting the commands before and after the whole run proves that no case reached the card.
    const size_t before = Driver().Commands().size();
    RunFailures(*this, cases);
    EXPECT_EQ(Driver().Commands().size(), before);
}

TEST_F(FileWire, CardRefusalsAndTheirStatus) {
    BYTE buf[8] = {};
    ULONG len = 0;
    FILEATTRIBUTE info{};
    // Shared by the cases that differ just in how the card answers, so the same call is seen
    // failing at one step after the other.
    auto create = [](DirectoryWire& t) { return ORV_CreateFile(t.App(), Text("A"), 1, 0, 0); };
    auto del = [](DirectoryWire& t) { return ORV_DeleteFile(t.App(), Text("A")); };
    const std::vector<Failure> cases = {
        {"CreateNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); }, create,
         SAR_APPLICATION_NOT_EXISTS, "ORV_CreateFile end err2"},
        {"CreateListingFails",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             // 6A 82 counts as an empty directory, as the numbering cases show; another error such
             // as 6D 00 ends the creation, since without a listing no free number can be chosen.
             t.ExpectListing({}, 0x6D00);
         },
         create, SAR_FAIL, "ORV_CreateFile end err3"},
        // 65 entries where Le 00 asks for 256 bytes at most.
        {"CreateListingLongerThanAsked",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing(Bytes(260, 0x03));
         },
         create, SAR_FAIL, "ORV_CreateFile end err3"},
        {"CreateNoChallenge",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6A82);
             // The first status answers the request for a challenge and the second, in the next
             // case, the authentication itself. Both end in the same status and trace as a refused
             // create command.
             t.ExpectExternalAuth(0x6D00);
         },
         create, SAR_FILEERR, "ORV_CreateFile end err5"},
        {"CreateAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6A82);
             t.ExpectExternalAuth(0x9000, 0x6300);
         },
         create, SAR_FILEERR, "ORV_CreateFile end err5"},
        {"CreateRefusedWithoutPin",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6A82);
             t.ExpectExternalAuth();
             // A one-byte file is 65 bytes on the card, hence 00 41, and the name "A" is filled
             // with five zeros. The security status 69 82 is not passed on as such; the caller
             // sees SAR_FILEERR.
             t.Expect("80 E0 00 03 14 EF 01 00 00 00 41 00 00 00 00 00 00 00 00 41 00 00 00 00 00",
                      0x6982);
         },
         create, SAR_FILEERR, "ORV_CreateFile end err5"},
        {"DeleteNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); }, del,
         SAR_APPLICATION_NOT_EXISTS, "ORV_DeleteFile end err2"},
        {"DeleteAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             // Deleting keeps its two failures apart in the trace: err4 for the authentication and
             // err3 for the delete command, with the same status for the caller.
             t.ExpectExternalAuth(0x9000, 0x6300);
         },
         del, SAR_FILEERR, "ORV_DeleteFile end err4"},
        {"DeleteRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectExternalAuth();
             t.Expect("80 E4 01 00 06 41 00 00 00 00 00", 0x6A82);
         },
         del, SAR_FILEERR, "ORV_DeleteFile end err3"},
        {"EnumListingFailsLeavesTheApplication",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6E00);
             // The return to the parent directory is expected even though the listing failed, so a
             // failed call does not leave the application as the current directory.
             t.ExpectParent();
         },
         [&](DirectoryWire& t) { return ORV_EnumFiles(t.App(), nullptr, &len); }, SAR_FILEERR,
         "ORV_EnumFiles end err3"},
        {"EnumListingLongerThanAsked",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing(Bytes(260, 0x03));
             t.ExpectParent();
         },
         [&](DirectoryWire& t) { return ORV_EnumFiles(t.App(), nullptr, &len); }, SAR_FILEERR,
         "ORV_EnumFiles end err3"},
        {"InfoNotReadable",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", 0x6A82);
         },
         [&](DirectoryWire& t) { return ORV_GetFileInfo(t.App(), Text("A"), &info); }, SAR_FILEERR,
         "ORV_GetFileInfo end err3"},
        {"InfoTooShortForTheRights",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             // Eight bytes reach offsets 0 to 7, which covers the size and the read rights but not
             // the write rights at offset 8. A record needs nine bytes before it is taken.
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", Answer(Bytes(8, 0x11)));
         },
         [&](DirectoryWire& t) { return ORV_GetFileInfo(t.App(), Text("A"), &info); }, SAR_FILEERR,
         "ORV_GetFileInfo end err3"},
        {"ReadNoFile",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", 0x6A82);
         },
         [&](DirectoryWire& t) { return ORV_ReadFile(t.App(), Text("A"), 0, 8, buf, &len); },
         SAR_FILEERR, "ORV_ReadFile end err3"},
        {"ReadNotSelectable",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", InfoOfSize(8));
             // The information can be read but the file cannot be selected. The caller gets the
             // same status and trace as for a file that does not exist.
             t.Expect("00 A4 04 00 06 41 00 00 00 00 00", 0x6A82);
         },
         [&](DirectoryWire& t) { return ORV_ReadFile(t.App(), Text("A"), 0, 8, buf, &len); },
         SAR_FILEERR, "ORV_ReadFile end err3"},
        {"WriteNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); },
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text("A"), 0, buf, 8); },
         SAR_APPLICATION_NOT_EXISTS, "ORV_WriteFile end err2"},
        {"WriteNoFile",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", 0x6A82);
         },
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text("A"), 0, buf, 8); },
         SAR_FILEERR, "ORV_WriteFile end err3"},
        {"WriteRefusedWithoutPin",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.Expect("80 A6 03 00 06 41 00 00 00 00 00 54", InfoOfSize(8));
             t.Expect("00 A4 04 00 06 41 00 00 00 00 00");
             // The refusal comes at the first data command, after the information and the select
             // have passed, and gives err6 and SAR_WRITEFILEERR; failures ahead of the data give
             // SAR_FILEERR.
             t.Expect("00 D6 00 00 08 00 00 00 00 00 00 00 00", 0x6982);
         },
         [&](DirectoryWire& t) { return ORV_WriteFile(t.App(), Text("A"), 0, buf, 8); },
         SAR_WRITEFILEERR, "ORV_WriteFile end err6"},
    };
    RunFailures(*this, cases);
}

TEST_F(FileWire, DeleteSendsTheNameAfterAuthentication) {
    ExpectSelectApp();
    ExpectExternalAuth();
    Expect("80 E4 01 00 06 41 42 43 44 00 00");
    EXPECT_EQ(ORV_DeleteFile(App(), Text("ABCD")), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- file information ------------------------------------------------------------------------

struct InfoCase {
    // stored is the size as the card keeps it, and size is what the caller must get after the 64
    // reserved bytes are taken off.
    const char* name;
    uint16_t stored;
    uint8_t readRights, writeRights;
    ULONG size;
};

class FileInfoParsing : public DirectoryWire, public testing::WithParamInterface<InfoCase> {};

// 00 A4 is 164 and leaves 100. In 00 C0 the low byte is above 7F: read as unsigned it is 192 and
// leaves 128, while a signed byte would spoil the sum. The rights of FF test the same for the
// single bytes.
const InfoCase kInfoCases[] = {
    {"Size100", 0x00A4, 0x01, 0x02, 100},
    {"BytesAreUnsigned", 0x00C0, 0xFF, 0xFF, 128},
    {"Largest", 0xFFFF, 0x10, 0x00, 0xFFFF - 64},
    {"OnlyTheReserve", 0x0040, 0, 0, 0},
    {"LessThanTheReserve", 0x0010, 0, 0, 0xFFFFFFD0},
};

TEST_P(FileInfoParsing, ReportsSizeWithoutTheReserveAndRights) {
    const InfoCase& c = GetParam();
    ExpectSelectApp();
    // The record carries a name that differs from the requested one, so the test can tell which of
    // the two ends up in the result.
    Expect("80 A6 03 00 06 41 42 43 44 00 00 54",
           Answer(FileInfo(c.stored, c.readRights, c.writeRights, "other name")));
    FILEATTRIBUTE info;
    // A filling that is not zero shows which bytes the call writes; with zeros, clearing the rest
    // of the name field would go unseen.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(ORV_GetFileInfo(App(), Text("ABCD"), &info), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_STREQ(info.FileName, "ABCD");  // the caller's name, not the card's
    // Only the name and its NUL are written into the field.
    EXPECT_TRUE(std::all_of(info.FileName + 5, info.FileName + sizeof info.FileName,
                            [](char b) { return b == '\xCC'; }));
    EXPECT_EQ(info.FileSize, c.size);
    EXPECT_EQ(info.ReadRights, c.readRights);
    EXPECT_EQ(info.WriteRights, c.writeRights);
}

INSTANTIATE_TEST_SUITE_P(Records, FileInfoParsing, testing::ValuesIn(kInfoCases),
                         ParamName<InfoCase>);

// The record's field holds 31 characters and the NUL: a longer name is cut there, never written
// past the field.
TEST_F(FileWire, InfoOfLongNamesFillsTheFieldAtMost) {
    for (const std::string& name : {kName31, kName32, kName64}) {
        SCOPED_TRACE(name.size());
        char lc[4];
        std::snprintf(lc, sizeof lc, "%02zX", name.size());
        ExpectSelectApp();
        Expect(
            std::string("80 A6 03 00 ") + lc + " " + Hex(Bytes(name.begin(), name.end())) + " 54",
            Answer(FileInfo(0x0041, 0, 0, "")));
        // The guard stands behind the record, so a name copied beyond the structure would change
        // its 0x7E bytes.
        struct {
            FILEATTRIBUTE info;
            char guard[8];
        } out;
        std::memset(&out, 0x7E, sizeof out);
        ASSERT_EQ(ORV_GetFileInfo(App(), Text(name.c_str()), &out.info), SAR_OK);
        // The three lengths give the same 31 characters: the shortest fits as it is, the other two
        // are cut. The stored size 00 41 is 65 and leaves one byte.
        EXPECT_EQ(std::string(out.info.FileName), kName31);
        EXPECT_EQ(out.info.FileSize, 1u);
        EXPECT_EQ(std::string(out.guard, sizeof out.guard), std::string(8, 0x7E));
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// ---- the name list ---------------------------------------------------------------------------

TEST_F(FileWire, EnumListsFileNamesOnly) {
    // The call with a null list, which just asks for the size, sends the same commands as the one
    // that fills the list, since the names must be read to know their lengths.
    for (bool withList : {false, true}) {
        SCOPED_TRACE(withList);
        ExpectSelectApp();
        // The container AF 01 gets no information command. The files are asked for by identifier
        // in the listing's order, which is also the order of the names.
        ExpectListing(Entries({{3, 0xEF01}, {2, 0xAF01}, {3, 0xEF02}, {3, 0xEF03}}));
        Expect("80 A6 01 00 02 EF 01 54", Answer(FileInfo(0x50, 0, 0, "A")));
        Expect("80 A6 01 00 02 EF 02 54", Answer(FileInfo(0x50, 0, 0, "BC")));
        Expect("80 A6 01 00 02 EF 03 54", 0x6A82);  // unreadable: skipped
        ExpectParent();
        char list[16];
        std::memset(list, 0x7E, sizeof list);
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumFiles(App(), withList ? list : nullptr, &size), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        if (withList) {
            // "A" and "BC" with their NULs take 2 + 3 bytes and the closing NUL makes 6. The
            // seventh byte keeps its filling.
            EXPECT_EQ(size, 6u);
            EXPECT_EQ(Hex(Bytes(list, list + 7)), "41 00 42 43 00 00 7E");
        } else {
            // The size query answers one byte more than the list later uses, so a caller must take
            // the size from the filling call as the true length.
            EXPECT_EQ(size, 7u);
        }
    }
}

TEST_F(FileWire, EnumWithoutFilesGivesSizeZero) {
    struct Case {
        const char* name;
        Bytes listing;
        uint16_t sw;
    };
    for (const Case& c : {Case{"NothingListed", {}, 0x6A82},
                          Case{"OnlyContainers", Entries({{2, 0xAF01}}), 0x9000}}) {
        SCOPED_TRACE(c.name);
        ExpectSelectApp();
        // No entries and a status of 6A 82 mean the same as a directory with containers alone:
        // success, with the parent directory selected afterwards as usual.
        ExpectListing(c.listing, c.sw);
        ExpectParent();
        char list[4] = {0x7E, 0x7E, 0x7E, 0x7E};
        ULONG size = 99;
        ASSERT_EQ(ORV_EnumFiles(App(), list, &size), SAR_OK);
        // The size starts at 99, so the zero must come from the call. An empty list is not even
        // given its closing NUL, and the caller's area stays as it was.
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(list[0], 0x7E);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// Hostile information records: a name length above 64, a record too short for its name, a
// name field with bytes beyond the length, a record longer than asked for.
TEST_F(FileWire, EnumTakesOnlyCredibleNames) {
    const std::string name64(64, 'L');
    ExpectSelectApp();
    ExpectListing(Entries({{3, 0xEF01}, {3, 0xEF02}, {3, 0xEF03}, {3, 0xEF04}, {3, 0xEF05}}));
    // The length byte claims 65 although the area holds 64 bytes, so the file is left out of the
    // list while the call goes on with the next one.
    Expect("80 A6 01 00 02 EF 01 54", Answer(FileInfo(0x50, 0, 0, name64, 65)));
    Bytes tooShort = FileInfo(0x50, 0, 0, "SHORT");
    // The name would need 20 + 5 = 25 bytes, but the record ends after 22.
    tooShort.resize(22);
    Expect("80 A6 01 00 02 EF 02 54", Answer(tooShort));
    // The length byte decides how much of the name counts, so the field's "XYZW" is listed as
    // "XY".
    Expect("80 A6 01 00 02 EF 03 54", Answer(FileInfo(0x50, 0, 0, "XYZW", 2)));
    Bytes tooLong = FileInfo(0x50, 0, 0, "LONG");
    // The name itself would be valid; the 85th byte alone makes the record unacceptable.
    tooLong.push_back(0x00);
    Expect("80 A6 01 00 02 EF 04 54", Answer(tooLong));
    Expect("80 A6 01 00 02 EF 05 54", Answer(FileInfo(0x50, 0, 0, name64)));
    ExpectParent();
    std::vector<char> list(256, 0x7E);
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumFiles(App(), list.data(), &size), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    // Two names remain: "XY" with its NUL takes 3 bytes, the 64-byte name takes 65, and the
    // closing NUL is the 69th. The byte after it must be untouched.
    ASSERT_EQ(size, 3u + 65u + 1u);
    EXPECT_EQ(std::string(list.data()), "XY");
    EXPECT_EQ(std::string(list.data() + 3), name64);
    EXPECT_EQ(list[3 + 65], 0);
    EXPECT_EQ(list[3 + 65 + 1], 0x7E);
}

// 32 files with 64-byte names need 2081 bytes; the 33rd entry is not read.
TEST_F(FileWire, EnumHoldsThirtyTwoLongestNames) {
    std::vector<std::pair<uint8_t, uint16_t>> entries;
    // One entry more than the limit. No information command is scripted for the last one, EF 21,
    // so asking for it would not match the script.
    for (uint16_t n = 1; n <= 33; ++n)
        entries.push_back({3, static_cast<uint16_t>(0xEF00 + n)});
    ExpectSelectApp();
    ExpectListing(Entries(entries));
    std::string expected;
    for (int n = 1; n <= 32; ++n) {
        // Each file gets a name made of its own character, from 'A' for 1 to '`' for 32, at the
        // full 64 bytes.
        const std::string name(64, static_cast<char>('@' + n));
        char command[32];
        std::snprintf(command, sizeof command, "80 A6 01 00 02 EF %02X 54", n);
        Expect(command, Answer(FileInfo(0x50, 0, 0, name)));
        expected += name;
        expected.push_back('\0');
    }
    expected.push_back('\0');
    ExpectParent();
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumFiles(App(), nullptr, &size), SAR_OK);
    // 32 names of 65 bytes and the closing NUL make 2081; the size query adds one, as in the short
    // list above, and gives 2082.
    EXPECT_EQ(size, 32u * 65u + 2u);
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- reading and writing in pieces -----------------------------------------------------------

struct TransferCase {
    // pieces lists the data commands expected for the transfer, in order; an empty list means that
    // none is sent.
    const char* name;
    ULONG offset;
    ULONG size;
    std::vector<std::pair<const char*, uint8_t>> pieces;  // P1 P2, length
};

// P1 and P2 hold the piece's offset in the file, high byte first, and move on by 240 (F0): from 01
// 23 to 02 13. The last piece takes the rest, so 1000 bytes end with 40 (28). The last case ends
// at FEBF + 100 hex = FFBF, which is 65471, the size of the largest file.
const TransferCase kTransfers[] = {
    {"Nothing", 0, 0, {}},
    {"OneByte", 0, 1, {{"00 00", 0x01}}},
    {"239", 0, 239, {{"00 00", 0xEF}}},
    {"240", 0, 240, {{"00 00", 0xF0}}},
    {"241", 0, 241, {{"00 00", 0xF0}, {"00 F0", 0x01}}},
    {"480", 0, 480, {{"00 00", 0xF0}, {"00 F0", 0xF0}}},
    {"481", 0, 481, {{"00 00", 0xF0}, {"00 F0", 0xF0}, {"01 E0", 0x01}}},
    {"1000",
     0,
     1000,
     {{"00 00", 0xF0}, {"00 F0", 0xF0}, {"01 E0", 0xF0}, {"02 D0", 0xF0}, {"03 C0", 0x28}}},
    {"241AtOffset0123", 0x0123, 241, {{"01 23", 0xF0}, {"02 13", 0x01}}},
    {"EndsAtTheLargestFilesEnd", 0xFEBF, 256, {{"FE BF", 0xF0}, {"FF AF", 0x10}}},
};

class FileTransfer : public DirectoryWire, public testing::WithParamInterface<TransferCase> {};

TEST_P(FileTransfer, ReadTakesPiecesOf240IntoPlace) {
    const TransferCase& c = GetParam();
    ExpectSelectApp();
    // The file is made just large enough, so each case also ends exactly at the file's end. For
    // the case without data the information and the select are still expected.
    Expect(kInfoAbcd, InfoOfSize(c.offset + c.size));
    Expect(kSelectAbcd);
    Bytes expected;
    for (auto [p1p2, le] : c.pieces) {
        char command[32];
        std::snprintf(command, sizeof command, "00 B0 %s %02X", p1p2, le);
        // The starting value follows the bytes already expected, cut to eight bits, so 240 gives
        // F0 and 480 gives E0. Pieces stored in the wrong place would then not compare equal.
        const Bytes piece = Seq(le, static_cast<uint8_t>(expected.size()));
        Expect(command, Answer(piece));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    // Sixteen spare bytes behind the requested size reveal a piece that writes too far.
    Bytes out(c.size + 16, 0xCC);
    ULONG len = 0xDEAD;
    ASSERT_EQ(ORV_ReadFile(App(), Text("ABCD"), c.offset, c.size, out.data(), &len), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(len, c.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.size), expected);
    EXPECT_EQ(Bytes(out.begin() + c.size, out.end()), Bytes(16, 0xCC));
}

TEST_P(FileTransfer, WriteSendsPiecesOf240) {
    const TransferCase& c = GetParam();
    const Bytes data = Seq(c.size + 1, 0x30);  // never empty: a null area is refused
    ExpectSelectApp();
    Expect(kInfoAbcd, InfoOfSize(c.offset + c.size));
    Expect(kSelectAbcd);
    size_t done = 0;
    for (auto [p1p2, lc] : c.pieces) {
        char header[32];
        std::snprintf(header, sizeof header, "00 D6 %s %02X ", p1p2, lc);
        // Each command carries the part of the data that starts where the previous one ended, so a
        // piece that is repeated or skipped does not match.
        Expect(header + Hex(ByteView(data).subspan(done, lc)));
        done += lc;
    }
    ASSERT_EQ(ORV_WriteFile(App(), Text("ABCD"), c.offset, const_cast<BYTE*>(data.data()), c.size),
              SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileTransfer, testing::ValuesIn(kTransfers),
                         ParamName<TransferCase>);

// A read that fails part-way reports the bytes that arrived; an answer longer than the piece
// never reaches the caller's area; a short answer is a failure, not a hole in the data.
TEST_F(FileWire, ReadStopsAtTheFirstBadPiece) {
    struct Case {
        const char* name;
        Reply second;
        ULONG count;
    };
    // The first piece of 240 bytes always arrives and the second goes wrong: refused, one byte
    // short with 239, or one byte over with 241. The reported length is 240 in each case, so
    // nothing of the second piece is counted.
    const std::vector<Case> cases = {
        {"Refused", Answer({}, 0x6B00), 240},
        {"Short", Answer(Seq(0xEF)), 240},
        {"Oversized", Answer(Seq(0xF1)), 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSelectApp();
        Expect(kInfoAbcd, InfoOfSize(480));
        Expect(kSelectAbcd);
        Expect("00 B0 00 00 F0", Answer(Seq(0xF0)));
        Expect("00 B0 00 F0 F0", c.second);
        Bytes out(480 + 16, 0xCC);
        ULONG len = 0;
        // The trace is collected around this one call, so the err6 found in it belongs to the
        // failing piece.
        StartTrace();
        EXPECT_EQ(ORV_ReadFile(App(), Text("ABCD"), 0, 480, out.data(), &len), SAR_READFILEERR);
        EXPECT_NE(StopTrace().find("ORV_ReadFile end err6"), std::string::npos);
        EXPECT_EQ(len, c.count);
        EXPECT_EQ(Bytes(out.begin() + 480, out.end()), Bytes(16, 0xCC));
        EXPECT_EQ(Driver().Verify(), "");
    }
}

TEST_F(FileWire, WriteStopsAtTheFirstRefusedPiece) {
    const Bytes data = Seq(481);
    ExpectSelectApp();
    Expect(kInfoAbcd, InfoOfSize(481));
    Expect(kSelectAbcd);
    Expect("00 D6 00 00 F0 " + Hex(ByteView(data).first(240)));
    // 481 bytes would need a third command for the last byte. None is scripted, so going on after
    // the refusal would not match.
    Expect("00 D6 00 F0 F0 " + Hex(ByteView(data).subspan(240, 240)), 0x6B00);
    EXPECT_EQ(ORV_WriteFile(App(), Text("ABCD"), 0, const_cast<BYTE*>(data.data()), 481),
              SAR_WRITEFILEERR);
    EXPECT_EQ(Driver().Verify(), "");
}

// The card keeps 64 bytes behind every file's data; a read or write that would reach them, or
// lie beyond them, is refused once the file's size is known, before any data moves.
TEST_F(FileWire, TransfersStayInsideTheFile) {
    struct Case {
        const char* name;
        bool write;
        ULONG offset, size;
        uint32_t fileSize;
        ULONG status;
    };
    // The limit is offset plus size against the file's size: 50 + 50 and 99 + 1 reach 100 and
    // pass, 50 + 51 and 100 + 1 do not. A read of nothing at offset 100 still passes, since 100 +
    // 0 is not beyond the end.
    const Case cases[] = {
        {"WriteEndsAtTheEnd", true, 50, 50, 100, SAR_OK},
        {"WriteOneByteOver", true, 50, 51, 100, SAR_INVALIDPARAMERR},
        {"WriteAtTheEnd", true, 100, 1, 100, SAR_INVALIDPARAMERR},
        {"ReadEndsAtTheEnd", false, 99, 1, 100, SAR_OK},
        {"ReadOneByteOver", false, 0, 101, 100, SAR_INVALIDPARAMERR},
        {"ReadNothingAtTheEnd", false, 100, 0, 100, SAR_OK},
        {"ReadFromAnEmptyFile", false, 0, 1, 0, SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSelectApp();
        Expect(kInfoAbcd, InfoOfSize(c.fileSize));
        const Bytes data = Seq(c.size + 1);
        char header[32];
        // An accepted transfer goes on with the select and, if it has data, one command, as the
        // sizes here stay below 240. For a refused one the script ends after the information, so
        // even a select would not match.
        if (c.status == SAR_OK) {
            Expect(kSelectAbcd);
            std::snprintf(header, sizeof header, "00 %s %02X %02X %02X", c.write ? "D6" : "B0",
                          static_cast<unsigned>(c.offset >> 8),
                          static_cast<unsigned>(c.offset & 0xFF), static_cast<unsigned>(c.size));
            if (c.size > 0 && c.write)
                Expect(std::string(header) + " " + Hex(ByteView(data).first(c.size)));
            else if (c.size > 0)
                Expect(header, Answer(Seq(c.size)));
        }
        Bytes out(c.size + 1, 0xCC);
        ULONG len = 0xDEAD;
        StartTrace();
        const ULONG r = c.write
                            ? ORV_WriteFile(App(), Text("ABCD"), c.offset,
                                            const_cast<BYTE*>(data.data()), c.size)
                            : ORV_ReadFile(App(), Text("ABCD"), c.offset, c.size, out.data(), &len);
        const std::string trace = StopTrace();
        EXPECT_EQ(r, c.status);
        if (c.status != SAR_OK) {
            // err4 marks the range check, which sits between the reading of the information (err3)
            // and the data commands (err6).
            EXPECT_NE(trace.find(c.write ? "ORV_WriteFile end err4" : "ORV_ReadFile end err4"),
                      std::string::npos);
            // This check matters for the reads; a write does not use the area at all.
            EXPECT_EQ(out[0], 0xCC);
        }
        EXPECT_EQ(Driver().Verify(), "");
    }
}

}  // namespace
}  // namespace orv::test
