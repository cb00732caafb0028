// ORV_ExportPublicKey on the wire: the key file by key type and flag, the whole blob written with
// zeros where no value lies, the length query after the container's selection, and what bad
// arguments and hostile cards get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/token/key_wire.h"

namespace orv::test {
namespace {

// Scripts the card's side of an exchange, calls ORV_ExportPublicKey and compares status, length
// and output bytes with values worked out here. Expectations must be queued before the call, in
// the order select container, select key file, read, return to the parent; Driver().Verify() then
// returns an empty string if the traffic matched. Successful exports run as one parameterised case
// per key type and flag, while failures are rows of a table sharing one output area, whose
// untouched 0xEE bytes are checked at the end.
ORV_PRINT_PARAMS_BY_NAME

using PublicKeyWire = KeyWire;

// X is the first 32 bytes and Y the last 32, as the SM2 branch below splits them.
const Bytes kXY = Seq(64, 0x40);
const Bytes kExponent = FromHex("00 01 00 01");

// keyFile is the low byte of the file expected to be selected. The flag counts as set for any
// non-zero value, so 7 must lead to 0x0C just as 1 does.
struct ExportCase {
    const char* name;
    uint32_t keyType;
    BOOL signFlag;
    uint16_t keyFile;
};
const ExportCase kExports[] = {
    {"Sm2Exchange", frame::kSm2, 0, 0x0A},
    {"Sm2Signing", frame::kSm2, 1, 0x0C},
    {"Sm2AnyNonZeroFlag", frame::kSm2, 7, 0x0C},
    {"Rsa1024Exchange", frame::kRsa1024, 0, 0x1A},
    {"Rsa1024Signing", frame::kRsa1024, 1, 0x1C},
    {"Rsa2048Signing", frame::kRsa2048, 1, 0x1C},
    {"NoKeyPairReadAs2048", frame::kNoKeyPair, 0, 0x1A},
};

class PublicKeyExport : public KeyWire, public testing::WithParamInterface<ExportCase> {};

TEST_P(PublicKeyExport, ReadsTheKeyFileAndWritesEveryByteOfTheBlob) {
    const ExportCase& c = GetParam();
    const bool sm2 = c.keyType == frame::kSm2;
    // Only kRsa1024 gives 128; kNoKeyPair falls through to 256, so the export must request a
    // 2048-bit modulus when the key type is unknown. SM2 also gets 256 but its branch never uses
    // it.
    const size_t k = c.keyType == frame::kRsa1024 ? 128 : 256;
    const Bytes n = Seq(k, 0x80);
    ExpectSelectCon();
    ExpectKeyFile(c.keyFile);
    if (sm2) {
        Expect("80 34 20 00 40", Answer(kXY));
    } else {
        // The last byte is the requested length: 0x80 is 128, and 00 stands for 256, which does
        // not fit in one byte. The card answers least-significant byte first, hence Rev, while the
        // blob holds the number the other way round.
        Expect(k == 128 ? "80 D8 20 02 80" : "80 D8 20 02 00", Answer(Rev(n)));
        Expect("80 D8 20 01 04", Answer(Rev(kExponent)));
    }
    ExpectParent();

    // Larger than the biggest blob (268) and filled with a non-zero pattern, so a byte the library
    // skips differs from the expected zero and a write past the end shows up.
    Bytes out(300, 0xEE);
    ULONG length = 0;
    ASSERT_EQ(ORV_ExportPublicKey(Container("CON", c.keyType), c.signFlag, out.data(), &length),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    if (sm2) {
        ASSERT_EQ(length, 132u);
        ECCPUBLICKEYBLOB expected{};
        expected.BitLen = 256;
        // Coordinate fields are 64 bytes wide and the value is right-aligned, so bytes 0 to 31
        // must come out as zero.
        std::memcpy(expected.XCoordinate + 32, kXY.data(), 32);
        std::memcpy(expected.YCoordinate + 32, kXY.data() + 32, 32);
        EXPECT_EQ(Hex(ByteView(out).first(132)),
                  Hex(ByteView(reinterpret_cast<const uint8_t*>(&expected), sizeof expected)));
    } else {
        ASSERT_EQ(length, 268u);
        RSAPUBLICKEYBLOB expected{};
        expected.AlgID = SGD_RSA;
        expected.BitLen = static_cast<ULONG>(8 * k);
        // Right-aligned in 256 bytes: a 1024-bit modulus starts at offset 128 after zeros, a
        // 2048-bit one at offset 0.
        std::memcpy(expected.Modulus + 256 - k, n.data(), k);
        std::memcpy(expected.PublicExponent, kExponent.data(), 4);
        EXPECT_EQ(Hex(ByteView(out).first(268)),
                  Hex(ByteView(reinterpret_cast<const uint8_t*>(&expected), sizeof expected)));
    }
    // Nothing beyond the blob.
    EXPECT_EQ(out[length], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyExport, testing::ValuesIn(kExports), ParamName<ExportCase>);

TEST_F(PublicKeyWire, LengthQueryReportsTheBlobSizeAfterSelectingTheContainer) {
    for (auto [keyType, size] : std::vector<std::pair<uint32_t, ULONG>>{
             {frame::kSm2, 132}, {frame::kRsa1024, 268}, {frame::kNoKeyPair, 268}}) {
        SCOPED_TRACE(keyType);
        ExpectSelectCon();
        // No key file is selected or read in between, so the size follows from the key type alone.
        // kNoKeyPair therefore reports 268 even though a real export may still fail.
        ExpectParent();
        ULONG length = 0;
        EXPECT_EQ(ORV_ExportPublicKey(Container("CON", keyType), 1, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, size);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

TEST_F(PublicKeyWire, RefusalsAndHostileCards) {
    Bytes out(300, 0xEE);
    ULONG length = 0;
    auto exportKey = [&](uint32_t keyType) {
        // keyType is captured by value because the parameter is gone once exportKey returns; out
        // and length outlive the table.
        return [&, keyType](DirectoryWire& t) {
            length = 0;
            return ORV_ExportPublicKey(t.Container("CON", keyType), 1, out.data(), &length);
        };
    };
    // An unchecked downcast, valid only while the wire handed to these lambdas is a KeyWire, as
    // this fixture is.
    auto k = [](DirectoryWire& t) -> KeyWire& { return static_cast<KeyWire&>(t); };
    auto selected = [k](uint16_t fid) {
        return [k, fid](DirectoryWire& t) {
            t.ExpectSelectCon();
            k(t).ExpectKeyFile(fid);
        };
    };
    const std::vector<Failure> cases = {
        {"NullHandleIsFail", Nothing,
         [&](DirectoryWire&) { return ORV_ExportPublicKey(nullptr, 1, out.data(), &length); },
         SAR_FAIL, "ORV_ExportPublicKey end err0"},
        {"NullLengthIsFail", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExportPublicKey(t.Container("CON", frame::kSm2), 1, out.data(), nullptr);
         },
         SAR_FAIL, "ORV_ExportPublicKey end err0"},
        {"NoDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExportPublicKey(t.Container("CON", frame::kSm2, false), 1, out.data(),
                                        &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_ExportPublicKey end err1"},
        {"ContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); },
         exportKey(frame::kSm2), SAR_FILEERR, "ORV_ExportPublicKey end err2"},
        {"AreaTooSmall",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.ExpectParent();
         },
         [&](DirectoryWire& t) {
             // One byte less than the 132 needed. The call must report the required size and leave
             // the container again without touching a key file.
             length = 131;
             const ULONG status =
                 ORV_ExportPublicKey(t.Container("CON", frame::kSm2), 1, out.data(), &length);
             EXPECT_EQ(length, 132u);
             return status;
         },
         SAR_BUFFER_TOO_SMALL, "ORV_ExportPublicKey end err30"},
        {"Sm2KeyFileMissing",
         [k](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x0C, 0x6A82);
             t.ExpectParent();
         },
         exportKey(frame::kSm2), SAR_FAIL, "ORV_ExportPublicKey end err3"},
        {"Sm2Short",
         [selected](DirectoryWire& t) {
             selected(0x0C)(t);
             // 63 here and 65 in the next case bracket the only accepted length, 64.
             t.Expect("80 34 20 00 40", Answer(Seq(63)));
             t.ExpectParent();
         },
         exportKey(frame::kSm2), SAR_FAIL, "ORV_ExportPublicKey end err3"},
        {"Sm2Long",
         [selected](DirectoryWire& t) {
             selected(0x0C)(t);
             t.Expect("80 34 20 00 40", Answer(Seq(65)));
             t.ExpectParent();
         },
         exportKey(frame::kSm2), SAR_FAIL, "ORV_ExportPublicKey end err3"},
        {"NoKeyPairWithoutKeyFiles",
         [k](DirectoryWire& t) {
             t.ExpectSelectCon();
             // With no key pair recorded the RSA path is taken, so the signing file is 0x1C and
             // the failure is logged as err4, not the err3 of SM2.
             k(t).ExpectKeyFile(0x1C, 0x6A82);
             t.ExpectParent();
         },
         exportKey(frame::kNoKeyPair), SAR_FAIL, "ORV_ExportPublicKey end err4"},
        {"RsaModulusShort",
         [selected](DirectoryWire& t) {
             selected(0x1C)(t);
             t.Expect("80 D8 20 02 80", Answer(Seq(127)));
             t.ExpectParent();
         },
         exportKey(frame::kRsa1024), SAR_FAIL, "ORV_ExportPublicKey end err4"},
        {"RsaExponentLong",
         [selected](DirectoryWire& t) {
             selected(0x1C)(t);
             t.Expect("80 D8 20 02 80", Answer(Seq(128)));
             // The modulus was good, yet the caller's area must stay untouched, so nothing may be
             // copied out before the exponent has been accepted too.
             t.Expect("80 D8 20 01 04", Answer(Seq(5)));
             t.ExpectParent();
         },
         exportKey(frame::kRsa1024), SAR_FAIL, "ORV_ExportPublicKey end err4"},
        {"RsaExponentRefused",
         [selected](DirectoryWire& t) {
             selected(0x1C)(t);
             t.Expect("80 D8 20 02 00", Answer(Seq(256)));
             t.Expect("80 D8 20 01 04", Answer({}, 0x6A82));
             t.ExpectParent();
         },
         exportKey(frame::kRsa2048), SAR_FAIL, "ORV_ExportPublicKey end err4"},
    };
    RunFailures(*this, cases);
    // No failure wrote anything to the caller's area.
    EXPECT_EQ(Hex(out), Hex(Bytes(300, 0xEE)));
}

}  // namespace
}  // namespace orv::test
