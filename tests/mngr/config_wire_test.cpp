// Card information and the configuration file EF02, on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "mngr_test_support.h"

namespace orv::test::mngr {
namespace {

using orv::mngr::GetInfo;
using orv::mngr::ReadConfigInfo;
using orv::mngr::WriteConfigInfo;

// Since 7 is odd, the values repeat only after 256 bytes, so neighbouring 128-byte pieces differ
// and a swapped or repeated piece shows up. Byte 0 is 3, while byte 128 is 899 mod 256, which is
// 131.
Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Builds an update command with the offset high byte first, so offset 130 gives 00 D6 00 82. The
// length takes one byte, which limits data to 255 bytes.
Bytes Update(uint16_t offset, const Bytes& data) {
    Bytes cmd = {0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                 static_cast<uint8_t>(data.size())};
    cmd.insert(cmd.end(), data.begin(), data.end());
    return cmd;
}
// The last byte is the number of bytes asked for; no data follow it.
Bytes Read(uint16_t offset, uint8_t le) {
    return {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), le};
}

class ConfigFile : public MngrWire {
  protected:
    // Both the read and the write start by selecting the application and then the file EF 02
    // inside it, so this goes first in a script.
    void ExpectSelect() {
        Step("00 A4 04 00 06 A0 00 00 00 30 00");
        Step("00 A4 02 00 02 EF 02");
    }
};

struct SizeCase {
    const char* name;
    size_t length;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}
class ConfigSizes : public ConfigFile, public ::testing::WithParamInterface<SizeCase> {};

// Written as FF FF first, then the data in 128-byte pieces, then the length; read back as the
// length, then 128-byte pieces.
TEST_P(ConfigSizes, WritesAndReadsInPiecesOf128) {
    const size_t n = GetParam().length;
    const Bytes data = Pattern(n);
    ExpectSelect();
    Step(Update(0, FromHex("FF FF")));
    // Data start at offset 2, behind the two length bytes. For 300 bytes the pieces are 128, 128
    // and 44 long at offsets 2, 130 and 258; for 0 bytes the loop adds no step.
    for (size_t done = 0; done < n; done += 128) {
        const size_t piece = std::min<size_t>(128, n - done);
        Step(Update(static_cast<uint16_t>(2 + done), Slice(data, done, piece)));
    }
    // The length goes high byte first, 300 as 01 2C. Because it comes last, a write that breaks
    // off leaves FF FF in place, which a read refuses.
    Step(Update(0, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}));
    ASSERT_EQ(WriteConfigInfo(kHandle, data.data(), static_cast<ULONG>(n)), ORV_ICC_OK);
    // The write script must be used up before the read script is added, or a leftover step would
    // confuse the second half.
    ASSERT_EQ(driver_->Verify(), "");

    ExpectSelect();
    Step(Read(0, 2), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    for (size_t done = 0; done < n; done += 128) {
        const size_t piece = std::min<size_t>(128, n - done);
        Step(Read(static_cast<uint16_t>(2 + done), static_cast<uint8_t>(piece)),
             Slice(data, done, piece));
    }
    // One byte more than the data, filled with EE, shows whether the read goes past the announced
    // length.
    Bytes back(n + 1, 0xEE);
    ULONG length = 0xDEAD;
    ASSERT_EQ(ReadConfigInfo(kHandle, back.data(), &length), ORV_ICC_OK);
    EXPECT_EQ(length, n);
    EXPECT_EQ(Hex(Slice(back, 0, n)), Hex(data));
    EXPECT_EQ(back[n], 0xEE);
    EXPECT_EQ(driver_->Verify(), "");
}

// The lengths sit around the piece size and at the upper limit: 2046 data bytes and the 2 length
// bytes make 2048. The last case ends with a piece of 126 bytes after 15 full ones.
INSTANTIATE_TEST_SUITE_P(Lengths, ConfigSizes,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one", 1},
                                           SizeCase{"one_piece", 128},
                                           SizeCase{"piece_and_one", 129},
                                           SizeCase{"three_hundred", 300},
                                           SizeCase{"whole_file", 2046}),
                         CaseName());

TEST_F(ConfigFile, WriteThatFailsPartWayLeavesTheObjectUnreadable) {
    const Bytes data = Pattern(300);
    ExpectSelect();
    Step(Update(0, FromHex("FF FF")));
    Step(Update(2, Slice(data, 0, 128)));
    // The second of three pieces is refused, at offset 130, and the script ends there, so neither
    // the third piece nor the length may be sent.
    Step(Update(130, Slice(data, 128, 128)), {}, 0x6581);
    EXPECT_EQ(WriteConfigInfo(kHandle, data.data(), 300), ORV_ICC_FAIL);
    // No length was written after the FF FF.
    EXPECT_EQ(driver_->Verify(), "");
}

TEST_F(ConfigFile, WriteRefusesWhatTheFileCannotHoldAndNullData) {
    // One byte above the 2046 that the largest size case writes.
    Bytes data(2047, 1);
    EXPECT_EQ(WriteConfigInfo(kHandle, data.data(), 2047), ORV_ICC_FAIL);
    EXPECT_EQ(WriteConfigInfo(kHandle, nullptr, 5), ORV_ICC_FAIL);
    // Both refusals come before even the select commands.
    EXPECT_TRUE(driver_->Calls().empty());
}

TEST_F(ConfigFile, WriteFailsWhenTheFileIsMissing) {
    Step("00 A4 04 00 06 A0 00 00 00 30 00");
    // The application is there but the file is not, so the write has to stop without sending an
    // update.
    Step("00 A4 02 00 02 EF 02", "", 0x6A82);
    const Bytes data = Pattern(4);
    EXPECT_EQ(WriteConfigInfo(kHandle, data.data(), 4), ORV_ICC_FAIL);
    EXPECT_EQ(driver_->Verify(), "");
}

struct HostileRead {
    const char* name;
    const char* header;
    uint16_t sw;
};
void PrintTo(const HostileRead& c, std::ostream* os) {
    *os << c.name;
}
class ConfigHostile : public ConfigFile, public ::testing::WithParamInterface<HostileRead> {};

// A header that announces nothing readable, more than the file holds, or comes short: refused,
// with nothing written to the caller's area or length.
TEST_P(ConfigHostile, ReadRefusesWithoutWriting) {
    ExpectSelect();
    Step(Read(0, 2), FromHex(GetParam().header), GetParam().sw);
    Bytes back(16, 0xEE);
    // A value no successful read here would give, so that any store to the length is noticed.
    ULONG length = 0xDEAD;
    EXPECT_EQ(ReadConfigInfo(kHandle, back.data(), &length), ORV_ICC_FAIL);
    EXPECT_EQ(length, 0xDEADu);
    EXPECT_EQ(back, Bytes(16, 0xEE));
    EXPECT_EQ(driver_->Verify(), "");
}

// 07 FF is 2047, one more than the file can hold, and FF FE is 65534. FF FF is the mark that a
// write puts down first. The short header has one byte in place of two, and the last row fails by
// its status alone.
INSTANTIATE_TEST_SUITE_P(Headers, ConfigHostile,
                         ::testing::Values(HostileRead{"never_written", "FF FF", 0x9000},
                                           HostileRead{"above_the_file", "07 FF", 0x9000},
                                           HostileRead{"largest_length", "FF FE", 0x9000},
                                           HostileRead{"short_header", "00", 0x9000},
                                           HostileRead{"refused", "", 0x6982}),
                         CaseName());

TEST_F(ConfigFile, ReadOfAShortPieceFails) {
    ExpectSelect();
    Step(Read(0, 2), FromHex("00 04"));
    Step(Read(2, 4), FromHex("01 02"));
    Bytes back(4);
    ULONG length = 4;
    EXPECT_EQ(ReadConfigInfo(kHandle, back.data(), &length), ORV_ICC_FAIL);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(driver_->Verify(), "");  // the piece was asked for
    EXPECT_EQ(ReadConfigInfo(kHandle, back.data(), nullptr), ORV_ICC_FAIL);
}

TEST_F(ConfigFile, ANullAreaAsksForTheLengthAndReadsNoData) {
    for (const char* header : {"01 2C", "00 00"}) {
        ExpectSelect();
        Step(Read(0, 2), FromHex(header));
        ULONG length = 0xDEAD;
        EXPECT_EQ(ReadConfigInfo(kHandle, nullptr, &length), ORV_ICC_OK) << header;
        const Bytes h = FromHex(header);
        EXPECT_EQ(length, static_cast<ULONG>(h[0] << 8 | h[1]));
        EXPECT_EQ(driver_->Verify(), "") << header;  // nothing past the length was read
    }
}

struct RoomCase {
    const char* name;
    ULONG room;
};
void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}
class ConfigRoom : public ConfigFile, public ::testing::WithParamInterface<RoomCase> {};

// 300 bytes stored and an area that *pulLen says is smaller, 0 included: refused with the length
// the data need, no data read and not a byte of the area or past it written.
TEST_P(ConfigRoom, TooSmallAnAreaGetsTheLengthAndNothingWritten) {
    const ULONG room = GetParam().room;
    ExpectSelect();
    Step(Read(0, 2), FromHex("01 2C"));
    Bytes area(room + 16, 0xEE);
    ULONG length = room;
    EXPECT_EQ(ReadConfigInfo(kHandle, area.data(), &length), ORV_ICC_FAIL);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(area, Bytes(room + 16, 0xEE));
    EXPECT_EQ(driver_->Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Rooms, ConfigRoom,
                         ::testing::Values(RoomCase{"zero", 0}, RoomCase{"one_hundred", 100},
                                           RoomCase{"two_hundred", 200},
                                           RoomCase{"one_short", 299}),
                         CaseName());

TEST_F(ConfigFile, GetInfoFillsTheRecord) {
    // The expected serial number holds each three-byte half as seven digits: 00 00 01 gives
    // 0000001 and 00 00 02 gives 0000002.
    Step(FromHex("80 FB 00 01 06"), FromHex("00 00 01 00 00 02"));
    // Bytes 3 and 4 of this answer, A3 B4, end up in CardInfoBytes, and bytes 5 and 6 form
    // CardInfoValue high byte first, C5D6.
    Step(FromHex("BF C8 00 00 0F"), FromHex("00 01 02 A3 B4 C5 D6 07 08 09 0A 0B 0C 0D 0E"));
    CardManagementInfo info;
    // Filling the record with x makes untouched bytes visible. VARN and its terminator take
    // indexes 0 to 4, so index 5 must still hold x.
    std::memset(&info, 'x', sizeof(info));
    ASSERT_EQ(GetInfo(kHandle, &info), ORV_ICC_OK);
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_STREQ(info.Manufacturer, "VARN");
    EXPECT_EQ(info.Manufacturer[5], 'x');
    EXPECT_STREQ(info.Issuer, "VARN");
    EXPECT_STREQ(info.SerialNumber, "00000010000002");
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.CardInfoBytes[0], 0xA3);
    EXPECT_EQ(info.CardInfoBytes[1], 0xB4);
    EXPECT_EQ(info.CardInfoValue, 0xC5D6u);
    EXPECT_EQ(info.Fixed1, 0u);
    EXPECT_EQ(info.Fixed2, 0u);
    EXPECT_EQ(info.Fixed3, 0xFFFFFFFFu);
    EXPECT_EQ(info.Fixed4, 0xFFFFFFFFu);
}

// The manufacturer is filled in before the serial number is asked for, so a failed call can leave
// the record partly written.
TEST_F(ConfigFile, GetInfoRefusedSerialLeavesTheSerialAlone) {
    Step(FromHex("80 FB 00 01 06"), {}, 0x6D00);
    CardManagementInfo info;
    std::memset(&info, 'x', sizeof(info));
    EXPECT_EQ(GetInfo(kHandle, &info), ORV_ICC_FAIL);
    EXPECT_STREQ(info.Manufacturer, "VARN");
    EXPECT_EQ(info.SerialNumber[0], 'x');
    EXPECT_EQ(GetInfo(kHandle, nullptr), ORV_ICC_FAIL);
}

}  // namespace
}  // namespace orv::test::mngr
