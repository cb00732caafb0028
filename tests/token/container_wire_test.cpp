// The container and certificate exports on the wire: numbering of new containers, the key type
// found from the key files, records and handles, the name list, the certificate as a stored
// object in 240-byte pieces, and what bad arguments and hostile cards get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/handles.h"
#include "frame/records.h"
#include "support/param_print.h"
#include "tests/token/directory_wire.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using ContainerWire = DirectoryWire;

// The exports take names as non-const pointers. The cast is only sound while they do not write
// through them, as string literals are read-only.
char* Text(const char* s) {
    return const_cast<char*>(s);
}

// 249 is the longest name a create command can carry: two identifier bytes, four fixed bytes and
// the name make 255, the most a one-byte length can state. Opening and deleting are tested against
// 256 instead.
const std::string kName249(249, 'C');
const std::string kName250(250, 'C');
const std::string kName255(255, 'C');
const std::string kName256(256, 'C');

// The create-container data of "CON" with a given identifier.
std::string CreateCon(const char* fid) {
    // The length 0C counts two identifier bytes, four fixed bytes and six for the name, as the
    // three letters of CON are filled up with zeros.
    return std::string("80 E0 00 02 0C ") + fid + " 00 08 00 00 43 4F 4E 00 00 00";
}

// A 72-byte directory information record with a name field.
Bytes DirInfo(std::string_view name, int nameLength = -1) {
    // The name field runs from byte 7 to byte 70 and the last byte, 71, holds its length. Passing
    // nameLength lets a record claim a length that differs from its text.
    Bytes info(72, 0);
    // Names above 64 bytes are cut here, so that the copy cannot run over the length byte or past
    // the record.
    std::memcpy(info.data() + 7, name.data(), std::min<size_t>(name.size(), 64));
    info[71] = static_cast<uint8_t>(nameLength < 0 ? name.size() : static_cast<size_t>(nameLength));
    return info;
}

// The piece commands of a stored object of n bytes, read (B0) or written (D6) from offset 2.
std::vector<std::pair<uint16_t, size_t>> Pieces(size_t n) {
    // Data starts at offset 2 because a two-byte length stands before it. For n = 241 this gives
    // 240 bytes at offset 2 and 1 byte at offset 242; for n = 0 it gives no pieces.
    std::vector<std::pair<uint16_t, size_t>> out;
    for (size_t done = 0; done < n; done += 240)
        out.push_back({static_cast<uint16_t>(2 + done), std::min<size_t>(240, n - done)});
    return out;
}

// The offset goes out high byte first and the length as a single byte, which pieces of at most 240
// fit. Header("D6", 242, 1) gives "00 D6 00 F2 01".
std::string Header(const char* ins, uint16_t offset, size_t length) {
    char text[32];
    std::snprintf(text, sizeof text, "00 %s %02X %02X %02X", ins, offset >> 8, offset & 0xFF,
                  static_cast<unsigned>(length));
    return text;
}

// ---- numbering and the new record ------------------------------------------------------------

struct NumberingCase {
    // The listing and its status word are what the card answers; fid is the identifier, as hex
    // text, that the create command must then carry.
    const char* name;
    Bytes listing;
    uint16_t sw;
    const char* fid;
};

class ContainerNumbering : public DirectoryWire,
                           public testing::WithParamInterface<NumberingCase> {};

// The entries run from AF01 to AF28. As only the first 32 are taken, the highest number seen is
// 0x20 and the next identifier is AF21, not AF29.
Bytes FortyContainers() {
    std::vector<std::pair<uint8_t, uint16_t>> entries;
    for (uint16_t n = 1; n <= 40; ++n)
        entries.push_back({2, static_cast<uint16_t>(0xAF00 + n)});
    return DirectoryWire::Entries(entries);
}

// The new number is one above the highest among the type 2 entries; type 3 entries are files and
// do not count. Gaps stay open, so 1 and 3 give 4. The low byte is compared as signed: 0x80 counts
// as -128, so next to it AF02 is the highest and AF03 follows. Status 6A82 on the listing means an
// empty application, not an error.
const NumberingCase kNumbering[] = {
    {"NothingListed", {}, 0x6A82, "AF 01"},
    {"OnlyFiles", DirectoryWire::Entries({{3, 0xEF01}, {3, 0xEF04}}), 0x9000, "AF 01"},
    {"OneAndThree", DirectoryWire::Entries({{2, 0xAF01}, {3, 0xEF07}, {2, 0xAF03}}), 0x9000,
     "AF 04"},
    {"NumbersFrom80AreNegative", DirectoryWire::Entries({{2, 0xAF80}, {2, 0xAF02}}), 0x9000,
     "AF 03"},
    {"ReadsAtMost32Entries", FortyContainers(), 0x9000, "AF 21"},
};

// The identifier is worked out from the listing before authentication, and the name is tried
// before the create command goes out.
TEST_P(ContainerNumbering, CreateSendsTheNextIdentifierAndIssuesARecord) {
    const NumberingCase& c = GetParam();
    ExpectSelectApp();
    ExpectListing(c.listing, c.sw);
    ExpectExternalAuth();
    // Creation goes ahead only because selecting the name fails; a successful selection would mean
    // that the container exists.
    ExpectSelectCon(0x6A82);
    Expect(CreateCon(c.fid));
    ExpectParent();
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(App(), Text("CON"), &h), SAR_OK);
    Keep(h);
    EXPECT_EQ(Driver().Verify(), "");
    const auto* record = frame::Resolve<frame::ContainerRecord>(h);
    ASSERT_NE(record, nullptr);
    // The record keeps the identifier as a number, so it is split high byte first to compare it
    // with the text sent on the wire.
    EXPECT_EQ(Hex(Bytes{static_cast<uint8_t>(record->fid >> 8),
                        static_cast<uint8_t>(record->fid & 0xFF)}),
              c.fid);
    // The identifier is two bytes in a wider field, and stray upper bits would point to a faulty
    // assembly or a sign extension.
    EXPECT_EQ(record->fid >> 16, 0u);
    EXPECT_STREQ(record->name, "CON");
    EXPECT_EQ(record->device, kWireHandle);
    // A new container has no key files yet, so the record says so without asking the card.
    EXPECT_EQ(record->keyType, frame::kNoKeyPair);
}

INSTANTIATE_TEST_SUITE_P(Listings, ContainerNumbering, testing::ValuesIn(kNumbering),
                         ParamName<NumberingCase>);

// The name goes out without zero filling here: F9 is its 249 bytes in the selection, and FF is the
// 255 bytes of create data, with no room left.
TEST_F(ContainerWire, CreateOfTheLongestCarriedName) {
    ExpectSelectApp();
    ExpectListing({}, 0x6A82);
    ExpectExternalAuth();
    const std::string hex = Hex(Bytes(kName249.begin(), kName249.end()));
    Expect("00 A4 04 00 F9 " + hex, 0x6A82);
    Expect("80 E0 00 02 FF AF 01 00 08 00 00 " + hex);
    ExpectParent();
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(App(), Text(kName249.c_str()), &h), SAR_OK);
    Keep(h);
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- refusals --------------------------------------------------------------------------------

TEST_F(ContainerWire, BadArgumentsSendNothing) {
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x77);
    ULONG size = 0;
    // The three type exports share one body: GetContainerType and GetContianerProperty also leave
    // under the name ORV_GetContianerType. A null handle gives SAR_INVALIDPARAMERR there, but
    // SAR_FAIL from open, enumeration and export.
    ULONG type = 0;
    // Only four bytes long, though one case announces 6501. The length check has to come before
    // any read of the buffer.
    BYTE cert[4] = {};
    const std::vector<Failure> cases = {
        {"CreateNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_CreateContainer(nullptr, Text("CON"), &h); },
         SAR_INVALIDPARAMERR, "ORV_CreateContainer end err0"},
        {"CreateNullOut", Nothing,
         [](DirectoryWire& t) { return ORV_CreateContainer(t.App(), Text("CON"), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_CreateContainer end err0"},
        {"CreateName250", Nothing,
         [&](DirectoryWire& t) { return ORV_CreateContainer(t.App(), Text(kName250.c_str()), &h); },
         SAR_INVALIDPARAMERR, "ORV_CreateContainer end err0"},
        {"CreateNoDevice", Nothing,
         [&](DirectoryWire& t) {
             // The application record itself is issued, but it has no device behind it, and that
             // counts as an invalid handle.
             return ORV_CreateContainer(t.App("APP", false), Text("CON"), &h);
         },
         SAR_INVALIDHANDLEERR, "ORV_CreateContainer end err1"},
        {"CreateContainerHandleAsApplication", Nothing,
         [&](DirectoryWire& t) { return ORV_CreateContainer(t.Container(), Text("CON"), &h); },
         SAR_INVALIDHANDLEERR, "ORV_CreateContainer end err1"},
        {"DeleteNullName", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteContainer(t.App(), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_DeleteContainer end err0"},
        {"DeleteName256", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteContainer(t.App(), Text(kName256.c_str())); },
         SAR_INVALIDPARAMERR, "ORV_DeleteContainer end err0"},
        {"DeleteNotIssued", Nothing,
         [](DirectoryWire& t) { return ORV_DeleteContainer(t.Bogus(), Text("CON")); },
         SAR_INVALIDHANDLEERR, "ORV_DeleteContainer end err1"},
        {"OpenNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_OpenContainer(nullptr, Text("CON"), &h); }, SAR_FAIL,
         "ORV_OpenContainer end err0"},
        {"OpenNullName", Nothing,
         [&](DirectoryWire& t) { return ORV_OpenContainer(t.App(), nullptr, &h); },
         SAR_INVALIDPARAMERR, "ORV_OpenContainer end err01"},
        {"OpenName256", Nothing,
         [&](DirectoryWire& t) { return ORV_OpenContainer(t.App(), Text(kName256.c_str()), &h); },
         SAR_INVALIDPARAMERR, "ORV_OpenContainer end err01"},
        {"OpenNotIssued", Nothing,
         [&](DirectoryWire& t) { return ORV_OpenContainer(t.Bogus(), Text("CON"), &h); },
         SAR_INVALIDHANDLEERR, "ORV_OpenContainer end err1"},
        {"EnumNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_EnumContainer(nullptr, nullptr, &size); }, SAR_FAIL,
         "ORV_EnumContainer end err0"},
        {"EnumNullSize", Nothing,
         [](DirectoryWire& t) { return ORV_EnumContainer(t.App(), nullptr, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_EnumContainer end err0"},
        {"EnumNoDevice", Nothing,
         [&](DirectoryWire& t) { return ORV_EnumContainer(t.App("APP", false), nullptr, &size); },
         SAR_INVALIDHANDLEERR, "ORV_EnumContainer end err1"},
        {"TypeNullOut", Nothing,
         [](DirectoryWire& t) { return ORV_GetContianerType(t.Container(), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_GetContianerType end err0"},
        {"TypeNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_GetContainerType(nullptr, &type); }, SAR_INVALIDPARAMERR,
         "ORV_GetContianerType end err0"},
        {"TypeApplicationHandle", Nothing,
         [&](DirectoryWire& t) { return ORV_GetContianerProperty(t.App(), &type); },
         SAR_INVALIDHANDLEERR, "ORV_GetContianerType end err1"},
        {"TypeNoDevice", Nothing,
         [&](DirectoryWire& t) {
             // The type could be answered from the record alone, yet a container without its
             // device is still refused.
             return ORV_GetContianerType(t.Container("CON", frame::kSm2, false), &type);
         },
         SAR_INVALIDHANDLEERR, "ORV_GetContianerType end err1"},
        {"ImportNullCert", Nothing,
         [](DirectoryWire& t) { return ORV_ImportCertificate(t.Container(), 0, nullptr, 0); },
         SAR_INVALIDPARAMERR, "ORV_ImportCertificate end err0"},
        {"ImportAboveTheExportArea", Nothing,
         [&](DirectoryWire& t) { return ORV_ImportCertificate(t.Container(), 0, cert, 6501); },
         SAR_INVALIDPARAMERR, "ORV_ImportCertificate end err0"},
        {"ImportNotIssued", Nothing,
         [&](DirectoryWire& t) { return ORV_ImportCertificate(t.Bogus(), 0, cert, 4); },
         SAR_INVALIDHANDLEERR, "ORV_ImportCertificate end err1"},
        {"ExportNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_ExportCertificate(nullptr, 0, cert, &size); }, SAR_FAIL,
         "ORV_ExportCertificate end err0"},
        {"ExportNullLength", Nothing,
         [&](DirectoryWire& t) { return ORV_ExportCertificate(t.Container(), 0, cert, nullptr); },
         SAR_FAIL, "ORV_ExportCertificate end err0"},
        {"ExportApplicationHandle", Nothing,
         [&](DirectoryWire& t) { return ORV_ExportCertificate(t.App(), 0, cert, &size); },
         SAR_INVALIDHANDLEERR, "ORV_ExportCertificate end err1"},
    };
    // The count is compared rather than expected to be zero, so commands from before the cases do
    // not matter.
    const size_t before = Driver().Commands().size();
    RunFailures(*this, cases);
    EXPECT_EQ(Driver().Commands().size(), before);
    // One check covers all the create and open cases, since they share h and none of them may
    // write it.
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x77));
}

// These cases pin down how far each call gets and how it tidies up. Failing to select the
// application, or to list it, ends the call at once; a failure from authentication on is followed
// by selecting the parent again.
TEST_F(ContainerWire, CardRefusalsAndTheirStatus) {
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x77);
    ULONG size = 0;
    auto create = [&](DirectoryWire& t) { return ORV_CreateContainer(t.App(), Text("CON"), &h); };
    auto open = [&](DirectoryWire& t) { return ORV_OpenContainer(t.App(), Text("CON"), &h); };
    auto del = [](DirectoryWire& t) { return ORV_DeleteContainer(t.App(), Text("CON")); };
    const std::vector<Failure> cases = {
        {"CreateNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); }, create,
         SAR_APPLICATION_NOT_EXISTS, "ORV_CreateContainer end err2"},
        {"CreateListingFails",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             // A listing status other than 6A82 must stop the create: without a listing, the next
             // free number is unknown.
             t.ExpectListing({}, 0x6F00);
         },
         create, SAR_FAIL, "ORV_CreateContainer end err3"},
        {"CreateAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6A82);
             // Authentication takes two steps with a status each. Here the first succeeds and the
             // second is refused, while the delete case below fails on the first.
             t.ExpectExternalAuth(0x9000, 0x6300);
             t.ExpectParent();
         },
         create, SAR_FAIL, "ORV_CreateContainer end err6"},
        {"CreateExists",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing(DirectoryWire::Entries({{2, 0xAF01}}));
             t.ExpectExternalAuth();
             // The selection succeeds, so the name is taken. No create command follows, although
             // the next identifier has been worked out already.
             t.ExpectSelectCon();
             t.ExpectParent();
         },
         create, SAR_APPLICATION_EXISTS, "ORV_CreateContainer end err6"},
        {"CreateRefusedWithoutPin",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6A82);
             t.ExpectExternalAuth();
             t.ExpectSelectCon(0x6A82);
             // 6982 is the card's answer when the security status is not satisfied. The caller
             // sees just SAR_FAIL, so it cannot tell a missing PIN from other refusals.
             t.Expect(CreateCon("AF 01"), 0x6982);
             t.ExpectParent();
         },
         create, SAR_FAIL, "ORV_CreateContainer end err6"},
        {"DeleteNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); }, del,
         SAR_APPLICATION_NOT_EXISTS, "ORV_DeleteContainer end err2"},
        {"DeleteAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectExternalAuth(0x6D00);
             t.ExpectParent();
         },
         del, SAR_FAIL, "ORV_DeleteContainer end err3"},
        {"DeleteRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectExternalAuth();
             // The container is deleted by name, with the same zero filling to six bytes as in
             // creation.
             t.Expect("80 E4 01 00 06 43 4F 4E 00 00 00", 0x6982);
             t.ExpectParent();
         },
         del, SAR_FAIL, "ORV_DeleteContainer end err3"},
        {"OpenNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); }, open,
         SAR_APPLICATION_NOT_EXISTS, "ORV_OpenContainer end err2"},
        {"OpenNoContainer",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             // Nothing was selected below the application, so no parent selection follows, unlike
             // after a successful open.
             t.ExpectSelectCon(0x6A82);
         },
         open, SAR_FILEERR, "ORV_OpenContainer end err3"},
        {"EnumNoApplication", [](DirectoryWire& t) { t.ExpectSelectApp(0x6A82); },
         [&](DirectoryWire& t) { return ORV_EnumContainer(t.App(), nullptr, &size); },
         SAR_APPLICATION_NOT_EXISTS, "ORV_EnumContainer end err2"},
        {"EnumListingFails",
         [](DirectoryWire& t) {
             t.ExpectSelectApp();
             t.ExpectListing({}, 0x6F00);
         },
         [&](DirectoryWire& t) { return ORV_EnumContainer(t.App(), nullptr, &size); }, SAR_FAIL,
         "ORV_EnumContainer end err3"},
    };
    RunFailures(*this, cases);
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x77));
}

// Deletion neither lists nor selects the container first; the card finds it by the name in the
// command.
TEST_F(ContainerWire, DeleteSendsTheNameAfterAuthentication) {
    ExpectSelectApp();
    ExpectExternalAuth();
    Expect("80 E4 01 00 06 43 4F 4E 00 00 00");
    ExpectParent();
    EXPECT_EQ(ORV_DeleteContainer(App(), Text("CON")), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- opening: the key type from the key files ------------------------------------------------

struct KeyTypeCase {
    // keyFiles scripts the part of the open exchange that looks for keys. keyType is the exact
    // value the record must hold, and reported is the coarser type that callers get.
    const char* name;
    std::function<void(DirectoryWire&)> keyFiles;
    uint32_t keyType;
    ULONG reported;
};

class ContainerKeyType : public DirectoryWire, public testing::WithParamInterface<KeyTypeCase> {};

// The two selections differ in the file identifier, 001A for RSA and 000A for SM2. The information
// command ends in 50, asking for 80 bytes, which is the default length of KeyInfo.
constexpr const char* kSelectRsa = "00 A4 02 00 02 00 1A";
constexpr const char* kRsaInfo = "80 A6 01 00 02 00 1A 50";
constexpr const char* kSelectSm2 = "00 A4 02 00 02 00 0A";

// Byte 3 tells the RSA size: 1 for 2048 bits, 0 for 1024. The length must be at least 3, because
// bytes 1 and 2 are written without a check.
Bytes KeyInfo(uint8_t sizeByte, size_t length = 80) {
    Bytes info(length, 0);
    info[1] = 0x1A;
    info[2] = 0x10;
    // A three-byte answer has no size byte, and writing one would run past the vector.
    if (length > 3) info[3] = sizeByte;
    return info;
}

// The RSA file is tried first, and the SM2 file only if that selection fails. Once the RSA file is
// there, an unreadable or short information record gives no key pair, without a look at SM2.
const KeyTypeCase kKeyTypes[] = {
    {"Rsa2048",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa);
         t.Expect(kRsaInfo, Answer(KeyInfo(0x01)));
     },
     frame::kRsa2048, CONTAINER_TYPE_RSA},
    {"Rsa1024",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa);
         t.Expect(kRsaInfo, Answer(KeyInfo(0x00)));
     },
     frame::kRsa1024, CONTAINER_TYPE_RSA},
    {"RsaInfoUnreadable",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa);
         t.Expect(kRsaInfo, 0x6A82);
     },
     frame::kNoKeyPair, CONTAINER_TYPE_EMPTY},
    {"RsaInfoTooShort",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa);
         t.Expect(kRsaInfo, Answer(KeyInfo(0x01, 3)));
     },
     frame::kNoKeyPair, CONTAINER_TYPE_EMPTY},
    {"Sm2Only",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa, 0x6A82);
         t.Expect(kSelectSm2);
     },
     frame::kSm2, CONTAINER_TYPE_SM2},
    {"NoKeyFiles",
     [](DirectoryWire& t) {
         t.Expect(kSelectRsa, 0x6A82);
         t.Expect(kSelectSm2, 0x6A82);
     },
     frame::kNoKeyPair, CONTAINER_TYPE_EMPTY},
};

TEST_P(ContainerKeyType, OpenFindsTheKeyTypeAndTheTypeExportsAgree) {
    const KeyTypeCase& c = GetParam();
    ExpectSelectApp();
    ExpectSelectCon();
    // The key search belongs between selecting the container and returning to the parent, because
    // the key files are looked up inside the selected container.
    c.keyFiles(*this);
    ExpectParent();
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_OpenContainer(App(), Text("CON"), &h), SAR_OK);
    Keep(h);
    EXPECT_EQ(Driver().Verify(), "");
    const auto* record = frame::Resolve<frame::ContainerRecord>(h);
    ASSERT_NE(record, nullptr);
    // Opening goes by name and does not learn the identifier, so the field stays 0; only a create
    // fills it in.
    EXPECT_EQ(record->fid, 0u);
    EXPECT_EQ(record->keyType, c.keyType);
    EXPECT_STREQ(record->name, "CON");
    const size_t sent = Driver().Commands().size();
    ULONG a = 99, b = 99, p = 99;
    EXPECT_EQ(ORV_GetContianerType(h, &a), SAR_OK);
    EXPECT_EQ(ORV_GetContainerType(h, &b), SAR_OK);
    EXPECT_EQ(ORV_GetContianerProperty(h, &p), SAR_OK);
    EXPECT_EQ(a, c.reported);
    EXPECT_EQ(b, c.reported);
    EXPECT_EQ(p, c.reported);
    EXPECT_EQ(Driver().Commands().size(), sent);  // the type is the record's, not the card's
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, ContainerKeyType, testing::ValuesIn(kKeyTypes),
                         ParamName<KeyTypeCase>);

// Handles are made straight from a record here, so values that no open produces can be tried. 1
// and 2 both report 1, while 3 and the unknown 7 report 2.
TEST_F(ContainerWire, TypeFromAnyRecordValue) {
    const std::pair<uint32_t, ULONG> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {7, 2}};
    for (auto [keyType, reported] : cases) {
        ULONG type = 99;
        EXPECT_EQ(ORV_GetContianerType(Container("CON", keyType), &type), SAR_OK);
        EXPECT_EQ(type, reported) << keyType;
    }
    EXPECT_TRUE(Sent().empty());
}

// ---- closing ---------------------------------------------------------------------------------

TEST_F(ContainerWire, CloseReleasesOnlyLiveContainers) {
    // The record is issued by the test itself and moved into the handle table, so the close below
    // is what releases it.
    auto record = std::make_unique<frame::ContainerRecord>();
    record->device = kWireHandle;
    HCONTAINER h = frame::Issue(std::move(record));
    HAPPLICATION app = App();
    EXPECT_EQ(ORV_CloseContainer(nullptr), SAR_OK);
    EXPECT_EQ(ORV_CloseContainer(Bogus()), SAR_OK);
    // Closing checks the kind of the record: an application handle is accepted with SAR_OK but
    // must not be released, as the next line confirms.
    EXPECT_EQ(ORV_CloseContainer(app), SAR_OK);
    EXPECT_NE(frame::Resolve<frame::ApplicationRecord>(app), nullptr);
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
    EXPECT_EQ(frame::Resolve<frame::ContainerRecord>(h), nullptr);
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);  // twice: nothing left to free
    ULONG type = 0;
    EXPECT_EQ(ORV_GetContianerType(h, &type), SAR_INVALIDHANDLEERR);
    EXPECT_TRUE(Sent().empty());
}

// ---- the name list ---------------------------------------------------------------------------

TEST_F(ContainerWire, EnumListsContainerNamesOnly) {
    // Both the size query and the filling call run the full exchange, so the commands are scripted
    // anew in each round.
    for (bool withList : {false, true}) {
        SCOPED_TRACE(withList);
        ExpectSelectApp();
        // The file EF01 gets no information command; only the type 2 entries are asked for their
        // names.
        ExpectListing(Entries({{2, 0xAF01}, {3, 0xEF01}, {2, 0xAF02}, {2, 0xAF03}}));
        Expect("80 A6 01 00 02 AF 01 48", Answer(DirInfo("A")));
        Expect("80 A6 01 00 02 AF 02 48", 0x6A82);  // unreadable: skipped
        Expect("80 A6 01 00 02 AF 03 48", Answer(DirInfo("BC")));
        char list[16];
        // The filler 0x7E is in none of the names, so the first byte left alone shows where
        // writing stopped.
        std::memset(list, 0x7E, sizeof list);
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumContainer(App(), withList ? list : nullptr, &size), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");  // the application stays current: no parent selection
        if (withList) {
            // A and BC take 2 + 3 bytes with their zeros, and the closing zero makes 6. Without a
            // list the answer is 7, one more than is written.
            EXPECT_EQ(size, 6u);
            EXPECT_EQ(Hex(Bytes(list, list + 7)), "41 00 42 43 00 00 7E");
        } else {
            EXPECT_EQ(size, 7u);
        }
    }
}

// With no containers not even the closing zero is written, so a caller has to go by size and not
// search the list for an end.
TEST_F(ContainerWire, EnumWithoutContainersGivesSizeZero) {
    ExpectSelectApp();
    ExpectListing({}, 0x6A82);
    char list[2] = {0x7E, 0x7E};
    ULONG size = 99;
    ASSERT_EQ(ORV_EnumContainer(App(), list, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(list[0], 0x7E);
    EXPECT_EQ(Driver().Verify(), "");
}

// Of the four records only the last yields a name. The others are dropped without failing the
// call, as one odd record should not hide the remaining containers.
TEST_F(ContainerWire, EnumTakesOnlyCredibleNames) {
    const std::string name64(64, 'L');
    ExpectSelectApp();
    ExpectListing(Entries({{2, 0xAF01}, {2, 0xAF02}, {2, 0xAF03}, {2, 0xAF04}}));
    // A claimed length of 200 exceeds the 64-byte field. The name is dropped rather than cut to
    // 64, although the text itself is complete.
    Expect("80 A6 01 00 02 AF 01 48", Answer(DirInfo(name64, 200)));
    Bytes tooShort = DirInfo("SHORT");
    tooShort.resize(71);  // no length byte
    Expect("80 A6 01 00 02 AF 02 48", Answer(tooShort));
    Bytes tooLong = DirInfo("LONG");
    // At 73 bytes the record is refused even though its first 72 are well formed: the size must
    // match exactly.
    tooLong.push_back(0);
    Expect("80 A6 01 00 02 AF 03 48", Answer(tooLong));
    // The length byte decides, not the text: XYZW with length 2 is listed as XY, which with two
    // zeros makes the 4 bytes expected.
    Expect("80 A6 01 00 02 AF 04 48", Answer(DirInfo("XYZW", 2)));
    std::vector<char> list(16, 0x7E);
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumContainer(App(), list.data(), &size), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Hex(Bytes(list.begin(), list.begin() + 5)), "58 59 00 00 7E");
}

// 32 containers with 64-byte names need 2081 bytes, twice the area a 1024-byte list would have.
TEST_F(ContainerWire, EnumHoldsThirtyTwoLongestNames) {
    // 32 is also the most entries taken from a listing, so this is the longest list that can
    // arise: 32 times 65 bytes and the closing zero.
    std::vector<std::pair<uint8_t, uint16_t>> entries;
    for (uint16_t n = 1; n <= 32; ++n)
        entries.push_back({2, static_cast<uint16_t>(0xAF00 + n)});
    ExpectSelectApp();
    ExpectListing(Entries(entries));
    std::string expected;
    for (int n = 1; n <= 32; ++n) {
        // Each name repeats a character of its own, from 'A' for 1 on, so swapped or overlapping
        // names would show.
        const std::string name(64, static_cast<char>('@' + n));
        char command[32];
        std::snprintf(command, sizeof command, "80 A6 01 00 02 AF %02X 48", n);
        Expect(command, Answer(DirInfo(name)));
        expected += name;
        expected.push_back('\0');
    }
    expected.push_back('\0');
    std::vector<char> list(expected.size() + 8, 0x7E);
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumContainer(App(), list.data(), &size), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    // This has to stop the test on failure, since size is used below as a length and an index into
    // the list.
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::string(list.data(), size), expected);
    EXPECT_EQ(list[size], 0x7E);
}

// ---- certificates ----------------------------------------------------------------------------

// The 84-byte information of a binary file of `size` bytes (size at bytes 5 and 6).
Bytes BinaryInfo(uint16_t size) {
    Bytes info(84, 0);
    info[0] = 3;
    info[5] = static_cast<uint8_t>(size >> 8);
    info[6] = static_cast<uint8_t>(size & 0xFF);
    return info;
}

struct CertCase {
    // The length is that of the certificate alone, without the two-byte header that the card
    // stores before it.
    const char* name;
    size_t length;
    BOOL sign;
    bool replaces;  // a file of that kind is there already
};

class Certificates : public DirectoryWire, public testing::WithParamInterface<CertCase> {};

// The lengths cover no piece, one short piece, one full piece and a spill of one byte. 1000 takes
// five pieces, the last of 40, and 6500, the limit, takes 28, the last of 20.
const CertCase kCerts[] = {
    {"Empty", 0, 0, false},      {"OneByte", 1, 0, false},    {"OnePiece", 240, 1, false},
    {"TwoPieces", 241, 0, true}, {"Thousand", 1000, 1, true}, {"ExportArea", 6500, 1, false},
};

// A stored object written with its length last: FF FF, the pieces of 240 from offset 2, then
// the length.
void ExpectLengthLast(DirectoryWire& t, ByteView content) {
    t.Expect("00 D6 00 00 02 FF FF");
    for (auto [offset, n] : Pieces(content.size()))
        t.Expect(Header("D6", offset, n) + " " + Hex(content.subspan(offset - 2, n)));
    char header[32];
    std::snprintf(header, sizeof header, "00 D6 00 00 02 %02X %02X",
                  static_cast<unsigned>(content.size() >> 8),
                  static_cast<unsigned>(content.size() & 0xFF));
    t.Expect(header);
}

// CreateFile of a certificate file (or its copy) for a certificate of `length` bytes.
std::string CreateCertFile(const char* fid, size_t length) {
    char sizes[16];
    std::snprintf(sizes, sizeof sizes, "%02X %02X", static_cast<unsigned>((length + 16) >> 8),
                  static_cast<unsigned>((length + 16) & 0xFF));
    return std::string("80 E0 00 03 0E ") + fid + " 00 00 " + sizes + " 00 00 00 00 00 00 00 00";
}

// The certificate goes whole into its copy (EF11 / EF12, a copy an earlier import left being
// made anew), then into a new certificate file of L + 16 bytes, old one deleted; then the copy
// is deleted. Both are written length last.
TEST_P(Certificates, ImportWritesACopyThenTheCertificateFile) {
    const CertCase& c = GetParam();
    const char* fid = c.sign ? "EF 02" : "EF 01";
    const char* copy = c.sign ? "EF 12" : "EF 11";
    const Bytes cert = Seq(c.length + 1, 0x40);  // one spare byte: never a null area
    const ByteView content = ByteView(cert).first(c.length);
    ExpectSelectCon();
    ExpectExternalAuth();
    // A copy left behind by an earlier import goes first (the cases that replace a file).
    Expect(std::string("00 A4 02 00 02 ") + copy, c.replaces ? 0x9000 : 0x6A82);
    if (c.replaces) Expect(std::string("80 E4 00 00 02 ") + copy);
    Expect(CreateCertFile(copy, c.length));
    ExpectLengthLast(*this, content);
    Expect(std::string("00 A4 02 00 02 ") + fid, c.replaces ? 0x9000 : 0x6A82);
    if (c.replaces) Expect(std::string("80 E4 00 00 02 ") + fid);
    Expect(CreateCertFile(fid, c.length));
    ExpectLengthLast(*this, content);
    Expect(std::string("80 E4 00 00 02 ") + copy);
    ExpectParent();
    EXPECT_EQ(ORV_ImportCertificate(Container(), c.sign, const_cast<BYTE*>(cert.data()),
                                    static_cast<ULONG>(c.length)),
              SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

TEST_P(Certificates, ExportReadsTheStoredObject) {
    const CertCase& c = GetParam();
    const char* fid = c.sign ? "EF 02" : "EF 01";
    const Bytes cert = Seq(c.length, 0x40);
    // The area the caller names in *pulCertLen: 0 (not said), exactly the certificate, one byte
    // too few (refused with the real length, nothing written), or no buffer at all (a query).
    struct Mode {
        const char* name;
        bool withBuffer;
        ULONG lengthIn;
        ULONG status;
    };
    const Mode modes[] = {
        {"Query", false, 0xDEAD, SAR_OK},
        {"AreaNotSaid", true, 0, SAR_OK},
        {"AreaExact", true, static_cast<ULONG>(c.length), SAR_OK},
        {"AreaOneShort", true, static_cast<ULONG>(c.length - 1), SAR_BUFFER_TOO_SMALL},
    };
    for (const Mode& m : modes) {
        // An area of 0 bytes means "not said": only from two bytes up is one byte too few.
        if (c.length < 2 && m.status == SAR_BUFFER_TOO_SMALL) continue;
        SCOPED_TRACE(m.name);
        ExpectSelectCon();
        Expect(std::string("00 A4 02 00 02 ") + fid);
        Expect("00 B0 00 00 02", Answer({static_cast<uint8_t>(c.length >> 8),
                                         static_cast<uint8_t>(c.length & 0xFF)}));
        for (auto [offset, n] : Pieces(c.length))
            Expect(Header("B0", offset, n),
                   Answer(Bytes(cert.begin() + (offset - 2), cert.begin() + (offset - 2 + n))));
        // A length of 0 is a certificate only in a file made for none (16 bytes).
        if (c.length == 0)
            Expect(std::string("80 A6 01 00 02 ") + fid + " 54", Answer(BinaryInfo(0x0010)));
        ExpectParent();
        Bytes out(c.length + 8, 0xCC);
        ULONG length = m.lengthIn;
        ASSERT_EQ(ORV_ExportCertificate(Container(), c.sign, m.withBuffer ? out.data() : nullptr,
                                        &length),
                  m.status);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_EQ(length, c.length);
        if (m.withBuffer && m.status == SAR_OK) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.length), cert);
            EXPECT_EQ(Bytes(out.begin() + c.length, out.end()), Bytes(8, 0xCC));
        } else {
            EXPECT_EQ(out, Bytes(c.length + 8, 0xCC));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Certificates, testing::ValuesIn(kCerts), ParamName<CertCase>);

// A card without room for the copy still gets the certificate, written length last.
TEST_F(ContainerWire, ImportWithoutRoomForTheCopy) {
    const Bytes cert = Seq(300, 0x10);
    ExpectSelectCon();
    ExpectExternalAuth();
    Expect("00 A4 02 00 02 EF 11", 0x6A82);
    Expect(CreateCertFile("EF 11", 300), 0x6A84);
    Expect("00 A4 02 00 02 EF 01");
    Expect("80 E4 00 00 02 EF 01");
    Expect(CreateCertFile("EF 01", 300));
    ExpectLengthLast(*this, cert);
    ExpectParent();
    EXPECT_EQ(ORV_ImportCertificate(Container(), FALSE, const_cast<BYTE*>(cert.data()), 300),
              SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
}

// An import cut off while it rewrote the certificate file (gone, or FF FF) left the new
// certificate whole in its copy: the export returns that.
TEST_F(ContainerWire, ExportTakesTheCopyOfACutOffImport) {
    const Bytes cert = Seq(250, 0x30);
    for (bool fileThere : {false, true}) {
        SCOPED_TRACE(fileThere ? "file of FF FF" : "no file");
        ExpectSelectCon();
        Expect("00 A4 02 00 02 EF 02", fileThere ? 0x9000 : 0x6A82);
        if (fileThere) Expect("00 B0 00 00 02", Answer({0xFF, 0xFF}));
        Expect("00 A4 02 00 02 EF 12");
        Expect("00 B0 00 00 02", Answer({0x00, 0xFA}));
        Expect("00 B0 00 02 F0", Answer(Bytes(cert.begin(), cert.begin() + 240)));
        Expect("00 B0 00 F2 0A", Answer(Bytes(cert.begin() + 240, cert.end())));
        ExpectParent();
        Bytes out(300, 0xCC);
        ULONG length = 0;
        ASSERT_EQ(ORV_ExportCertificate(Container(), TRUE, out.data(), &length), SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        ASSERT_EQ(length, cert.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 250), cert);
    }
}

TEST_F(ContainerWire, CertificateRefusals) {
    BYTE cert[300] = {};
    BYTE out[64] = {};
    ULONG length = 0;
    auto import = [&](DirectoryWire& t) {
        return ORV_ImportCertificate(t.Container(), 1, cert, 3);
    };
    auto exportCert = [&](DirectoryWire& t) {
        return ORV_ExportCertificate(t.Container(), 0, out, &length);
    };
    // Up to the certificate file: the 3-byte certificate written whole into the copy EF12.
    auto start = [](DirectoryWire& t) {
        t.ExpectSelectCon();
        t.ExpectExternalAuth();
        t.Expect("00 A4 02 00 02 EF 12", 0x6A82);
        t.Expect(CreateCertFile("EF 12", 3));
        ExpectLengthLast(t, Bytes(3, 0));
    };
    const std::vector<Failure> cases = {
        {"ImportNoContainer", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, import,
         SAR_FILEERR, "ORV_ImportCertificate end err2"},
        {"ImportAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.ExpectExternalAuth(0x9000, 0x6300);
             t.ExpectParent();
         },
         import, SAR_WRITEFILEERR, "ORV_ImportCertificate end err6"},
        {"ImportOldFileStays",
         [&](DirectoryWire& t) {
             start(t);
             t.Expect("00 A4 02 00 02 EF 02");
             t.Expect("80 E4 00 00 02 EF 02", 0x6982);
             t.ExpectParent();
         },
         import, SAR_WRITEFILEERR, "ORV_ImportCertificate end err6"},
        {"ImportCreateRefused",
         [&](DirectoryWire& t) {
             start(t);
             t.Expect("00 A4 02 00 02 EF 02", 0x6A82);
             t.Expect("80 E0 00 03 0E EF 02 00 00 00 13 00 00 00 00 00 00 00 00", 0x6A84);
             t.ExpectParent();
         },
         import, SAR_WRITEFILEERR, "ORV_ImportCertificate end err6"},
        {"ImportWriteRefused",
         [&](DirectoryWire& t) {
             start(t);
             t.Expect("00 A4 02 00 02 EF 02", 0x6A82);
             t.Expect("80 E0 00 03 0E EF 02 00 00 00 13 00 00 00 00 00 00 00 00");
             t.Expect("00 D6 00 00 02 FF FF");
             t.Expect("00 D6 00 02 03 00 00 00", 0x6982);
             t.ExpectParent();
         },
         import, SAR_WRITEFILEERR, "ORV_ImportCertificate end err7"},
        {"ExportNoContainer", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, exportCert,
         SAR_FILEERR, "ORV_ExportCertificate end err2"},
        {"ExportNoCertificate",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01", 0x6A82);
             t.Expect("00 A4 02 00 02 EF 11", 0x6A82);
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err8"},
        // No finished certificate (FF FF: never written, or cut off while written) and no copy.
        {"ExportIncompleteWithoutCopy",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01");
             t.Expect("00 B0 00 00 02", Answer({0xFF, 0xFF}));
             t.Expect("00 A4 02 00 02 EF 11", 0x6A82);
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err10"},
        // A file made for 1000 bytes that still reads as zeros, and a copy cut off too.
        {"ExportMadeNotWritten",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01");
             t.Expect("00 B0 00 00 02", Answer({0x00, 0x00}));
             t.Expect("80 A6 01 00 02 EF 01 54", Answer(BinaryInfo(0x03F8)));
             t.Expect("00 A4 02 00 02 EF 11");
             t.Expect("00 B0 00 00 02", Answer({0xFF, 0xFF}));
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err10"},
        {"ExportCopyUnreadable",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01", 0x6A82);
             t.Expect("00 A4 02 00 02 EF 11");
             t.Expect("00 B0 00 00 02", Answer({}, 0x6B00));
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err9"},
        // A header announcing more than the export's area: refused before any piece is read.
        {"ExportHeaderAboveTheArea",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01");
             t.Expect("00 B0 00 00 02", Answer({0x19, 0x65}));  // 6501
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err9"},
        {"ExportPieceOversized",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 A4 02 00 02 EF 01");
             t.Expect("00 B0 00 00 02", Answer({0x00, 0x05}));
             t.Expect("00 B0 00 02 05", Answer(Seq(6)));
             t.ExpectParent();
         },
         exportCert, SAR_READFILEERR, "ORV_ExportCertificate end err9"},
    };
    RunFailures(*this, cases);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0));
}

}  // namespace
}  // namespace orv::test
