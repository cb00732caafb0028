// Stored objects: a two-byte length, then the content in pieces of at most 240 bytes.
#include "cardcmd/stored_object.h"

#include <gtest/gtest.h>

#include "wire.h"

namespace orv::cardcmd::test {
namespace {

// These tests fix the exact commands by which WriteStoredObject and ReadStoredObject move a byte
// string to and from a card. Each test queues the expected commands with their answers, calls one
// function, then checks its result and, through ExpectWire, that the queue was used up in order
// with nothing extra sent. Offset 0 holds the length, high byte first, so content starts at offset
// 2 and a second piece at 2 + 240 = 0xF2. The table-driven suites cover piece boundaries and read
// failures, and the single tests cover the remaining edges.
struct Piece {
    uint16_t offset;
    size_t length;
};

// P1 P2: the offset, high byte first.
Bytes OffsetBytes(uint16_t offset) {
    const auto bytes = FidBytes(offset);
    return Bytes(bytes.begin(), bytes.end());
}

// The length byte counts only the data, so data must stay within 255 bytes or the cast drops the
// high part. The header uses 2 and a full piece 240, which both fit.
Bytes UpdateCommand(uint16_t offset, ByteView data) {
    return Cat(
        {FromHex("00D6"), OffsetBytes(offset), Bytes{static_cast<uint8_t>(data.size())}, data});
}

// The last byte is the number of bytes asked for, not a count of bytes sent. A length of 256 would
// be cast to 0, so callers keep to one piece at most.
Bytes ReadCommand(uint16_t offset, size_t length) {
    return Cat({FromHex("00B0"), OffsetBytes(offset), Bytes{static_cast<uint8_t>(length)}});
}

struct PieceCase {
    std::string name;
    size_t length;
    std::vector<Piece> pieces;  // after the header, in order
};

// GoogleTest prints a parameter through this operator, so a failure names the case instead of
// dumping the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const PieceCase& c) {
    return os << c.name;
}

// The lengths sit on and just past each multiple of 240. For 481 bytes the third piece starts at 2
// + 480 = 482 = 0x01E2 and holds the one byte left over. An empty object has a header and no
// pieces.
const std::vector<PieceCase> kPieceCases = {
    {"Empty", 0, {}},
    {"OneByte", 1, {{0x0002, 1}}},
    {"OnePiece", 240, {{0x0002, 240}}},
    {"OnePastOnePiece", 241, {{0x0002, 240}, {0x00F2, 1}}},
    {"TwoPieces", 480, {{0x0002, 240}, {0x00F2, 240}}},
    {"OnePastTwoPieces", 481, {{0x0002, 240}, {0x00F2, 240}, {0x01E2, 1}}},
    {"FiveHundred", 500, {{0x0002, 240}, {0x00F2, 240}, {0x01E2, 20}}},
};

class StoredObjectPieces : public WireTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(StoredObjectPieces, WriteSendsHeaderThenPiecesAtTheirOffsets) {
    const PieceCase& c = GetParam();
    // The counting bytes make each slice recognisable: the first piece starts with 0x21 and the
    // second, 240 bytes on, with 0x11, so exchanged or shifted pieces do not match the script.
    const Bytes content = Seq(c.length, 0x21);
    std::vector<Exchange> wire{{UpdateCommand(0, Bytes{static_cast<uint8_t>(c.length >> 8),
                                                       static_cast<uint8_t>(c.length & 0xFF)}),
                                {}}};
    size_t at = 0;
    for (const Piece& p : c.pieces) {
        wire.push_back({UpdateCommand(p.offset, ByteView(content).subspan(at, p.length)), {}});
        at += p.length;
    }
    // Guards the table itself: if the listed pieces did not add up to the content, the script
    // would describe an incomplete write.
    ASSERT_EQ(at, c.length);
    Script(wire);
    EXPECT_EQ(WriteStoredObject(kDev, content), 0);
    ExpectWire();
}

// The header says FF FF (no finished object) until the last piece is there; the real length
// goes last.
TEST_P(StoredObjectPieces, WriteLengthLastMarksThenPiecesThenLength) {
    const PieceCase& c = GetParam();
    const Bytes content = Seq(c.length, 0x21);
    std::vector<Exchange> wire{{UpdateCommand(0, FromHex("FFFF")), {}}};
    size_t at = 0;
    for (const Piece& p : c.pieces) {
        wire.push_back({UpdateCommand(p.offset, ByteView(content).subspan(at, p.length)), {}});
        at += p.length;
    }
    wire.push_back({UpdateCommand(0, Bytes{static_cast<uint8_t>(c.length >> 8),
                                           static_cast<uint8_t>(c.length & 0xFF)}),
                    {}});
    Script(wire);
    EXPECT_EQ(WriteStoredObjectLengthLast(kDev, content), 0);
    ExpectWire();
}

TEST_P(StoredObjectPieces, ReadTakesHeaderThenPiecesIntoPlace) {
    const PieceCase& c = GetParam();
    const Bytes content = Seq(c.length, 0x21);
    std::vector<Exchange> wire{{ReadCommand(0, 2), Bytes{static_cast<uint8_t>(c.length >> 8),
                                                         static_cast<uint8_t>(c.length & 0xFF)}}};
    size_t at = 0;
    for (const Piece& p : c.pieces) {
        wire.push_back({ReadCommand(p.offset, p.length),
                        Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                              content.begin() + static_cast<std::ptrdiff_t>(at + p.length))});
        at += p.length;
    }
    Script(wire);
    // The area is three bytes larger than the content and filled with 0xEE, so a write past the
    // announced length is visible even though the capacity would allow it.
    Bytes dest(c.length + 3, 0xEE);
    // Starts at a value that no case expects, so a read that leaves the length unset is noticed.
    size_t length = 9999;
    EXPECT_EQ(ReadStoredObject(kDev, dest, &length), 0);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Hex(ByteView(dest).first(c.length)), Hex(content));
    EXPECT_EQ(Hex(ByteView(dest).subspan(c.length)), "EE EE EE") << "nothing past the content";
    ExpectWire();
}

INSTANTIATE_TEST_SUITE_P(Boundaries, StoredObjectPieces, ::testing::ValuesIn(kPieceCases),
                         CaseName<PieceCase>);

struct ReadFailure {
    std::string name;
    std::vector<Exchange> wire;
    size_t capacity;
    int32_t result = kFailed;
};

std::ostream& operator<<(std::ostream& os, const ReadFailure& c) {
    return os << c.name;
}

class StoredObjectReadFailure : public WireTest,
                                public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(StoredObjectReadFailure, FailsWithoutWritingPastTheArea) {
    const ReadFailure& c = GetParam();
    Script(c.wire);
    Bytes area(c.capacity + 8, 0xEE);
    size_t length = 9999;
    EXPECT_EQ(ReadStoredObject(kDev, std::span<uint8_t>(area).first(c.capacity), &length),
              c.result);
    for (size_t i = c.capacity; i < area.size(); ++i)
        ASSERT_EQ(area[i], 0xEE) << i;
    ExpectWire();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredObjectReadFailure,
    ::testing::Values(
        // Never written, or a write under way or cut off: told apart from a failure.
        ReadFailure{"NoFinishedObject", {{ReadCommand(0, 2), FromHex("FFFF")}}, 64, kIncomplete},
        ReadFailure{"HeaderRefused", {{ReadCommand(0, 2), {}, 0x6B00}}, 64},
        ReadFailure{"HeaderOneByte", {{ReadCommand(0, 2), FromHex("00")}}, 64},
        // The header announces more than the caller's area holds: no piece is read.
        ReadFailure{"AnnouncesMoreThanTheArea", {{ReadCommand(0, 2), FromHex("0041")}}, 64},
        ReadFailure{"AnnouncesMaximum", {{ReadCommand(0, 2), FromHex("FFFE")}}, 300},
        ReadFailure{"PieceShort",
                    {{ReadCommand(0, 2), FromHex("0010")}, {ReadCommand(2, 16), Seq(15)}},
                    64},
        ReadFailure{
            "PieceLong", {{ReadCommand(0, 2), FromHex("0010")}, {ReadCommand(2, 16), Seq(17)}}, 16},
        ReadFailure{"SecondPieceRefused",
                    {{ReadCommand(0, 2), FromHex("0100")},
                     {ReadCommand(2, 240), Seq(240)},
                     {ReadCommand(242, 16), {}, 0x6B00}},
                    256}),
    CaseName<ReadFailure>);

TEST_F(WireTest, ReadOfAnEmptyObjectIsOneCommand) {
    Script({{ReadCommand(0, 2), FromHex("0000")}});
    Bytes dest(4, 0xEE);
    size_t length = 9999;
    EXPECT_EQ(ReadStoredObject(kDev, dest, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Hex(dest), "EE EE EE EE");
    ExpectWire();
}

// The capacity check has to accept equality: five announced bytes fit an area of five.
TEST_F(WireTest, ReadIntoAnAreaOfExactlyTheContent) {
    Script({{ReadCommand(0, 2), FromHex("0005")}, {ReadCommand(2, 5), Seq(5, 1)}});
    Bytes dest(5);
    size_t length = 0;
    EXPECT_EQ(ReadStoredObject(kDev, dest, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Hex(dest), Hex(Seq(5, 1)));
    ExpectWire();
}

// 0x01F4 is 500, which takes three pieces. The second is refused, so the last 20 bytes at 0x01E2
// must not be sent; they are not in the script, and ExpectWire would report them.
TEST_F(WireTest, WriteStopsAtTheFirstFailedPiece) {
    const Bytes content = Seq(500);
    Script({{UpdateCommand(0, FromHex("01F4")), {}},
            {UpdateCommand(2, ByteView(content).first(240)), {}},
            {UpdateCommand(0xF2, ByteView(content).subspan(240, 240)), {}, 0x6A84}});
    EXPECT_EQ(WriteStoredObject(kDev, content), kFailed);
    ExpectWire();
}

// Whatever command fails, the header still says FF FF: no length lands over a part of the
// content.
TEST_F(WireTest, WriteLengthLastStopsWithTheMarkInPlace) {
    const Bytes content = Seq(500);
    const std::vector<Exchange> all = {
        {UpdateCommand(0, FromHex("FFFF")), {}},
        {UpdateCommand(2, ByteView(content).first(240)), {}},
        {UpdateCommand(0xF2, ByteView(content).subspan(240, 240)), {}},
        {UpdateCommand(0x1E2, ByteView(content).subspan(480)), {}},
        {UpdateCommand(0, FromHex("01F4")), {}},
    };
    for (size_t failing = 0; failing < all.size(); ++failing) {
        SCOPED_TRACE(failing);
        std::vector<Exchange> wire(all.begin(),
                                   all.begin() + static_cast<std::ptrdiff_t>(failing + 1));
        wire.back().sw = 0x6A84;
        Script(wire);
        EXPECT_EQ(WriteStoredObjectLengthLast(kDev, content), kFailed);
        ExpectWire();
    }
}

TEST_F(WireTest, WriteFailsWhenTheHeaderIsRefused) {
    Script({{UpdateCommand(0, FromHex("0003")), {}, 0x6982}});
    EXPECT_EQ(WriteStoredObject(kDev, Seq(3)), kFailed);
    ExpectWire();
}

TEST_F(WireTest, WriteFailsOnTransportFailure) {
    // Queued directly instead of through Script, because an Exchange carries a card status word
    // while 0xFF02 is a driver result for a failed transmission.
    Card().Expect(UpdateCommand(0, FromHex("0003")), Answer({}, 0xFF02));
    EXPECT_EQ(WriteStoredObject(kDev, Seq(3)), kFailed);
    ExpectWire();
}

// 65535 bytes would write the FF FF that marks a file never written.
TEST_F(WireTest, WriteRefusesTheNeverWrittenLength) {
    EXPECT_EQ(WriteStoredObject(kDev, Bytes(0xFFFF)), kFailed);
    EXPECT_EQ(WriteStoredObjectLengthLast(kDev, Bytes(0xFFFF)), kFailed);
    EXPECT_EQ(Sent(), 0u);
}

}  // namespace
}  // namespace orv::cardcmd::test
