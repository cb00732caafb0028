// Steps inside an application's directory that its files and containers share: selecting the
// directory by the record's name, reading the card's listing, numbering new children, and the
// name lists the enumerations hand out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/secure.h"
#include "frame/records.h"
#include "orv/skf.h"

namespace orv::token {

// 00 A4 04 00 with the record's name (an application's or a container's). True on 90 00.
bool SelectRecordDirectory(frame::DeviceHandle dev, const char (&name)[frame::kRecordNameSize]);

// Kinds in a directory listing.
inline constexpr uint8_t kEntryEnd = 0;
inline constexpr uint8_t kEntryApplication = 1;
inline constexpr uint8_t kEntryContainer = 2;
inline constexpr uint8_t kEntryFile = 3;

struct DirEntry {
    uint8_t kind = kEntryEnd;
    uint16_t fid = 0;
};

struct Listing {
    enum class Outcome { Listed, Empty, Failed } outcome = Outcome::Failed;
    std::vector<DirEntry> entries;  // up to the first entry of kind 0, at most the maximum asked
};

// 80 A5 00 00 00 on the current directory. 6A 82 means the directory holds nothing. A partial
// entry at the end of the answer is not used.
Listing ListCurrentDirectory(frame::DeviceHandle dev, size_t maxEntries);

// The number of the next child of a kind: one above the highest number (the low byte of the FID,
// read signed, so that 80 and up do not count) among the entries of that kind, or 1.
uint8_t NextNumber(const std::vector<DirEntry>& entries, uint8_t kind);

// Names as the card keeps them are at most 64 bytes.
inline constexpr size_t kCardNameMax = 64;

// The name of a listed child from its information record (80 A6 01 00 with its FID, Le `le`),
// the bytes its length byte at `lengthAt` counts from `nameAt`. Nothing when the card refuses,
// answers more than `le` bytes, or the record is too short for its name or announces more than 64
// bytes: the enumerations skip such entries.
std::optional<Bytes> ListedName(frame::DeviceHandle dev, uint16_t fid, uint8_t le, size_t lengthAt,
                                size_t nameAt);

// The list the enumerations hand out: names one after another, each followed by a zero byte.
// It has room for every entry a listing can hold, so no name is ever dropped for want of room.
class NameList {
  public:
    explicit NameList(size_t maxNames) : area_(maxNames * (kCardNameMax + 1) + 2, 0) {}
    // Appends a name (at most 64 bytes) and its zero byte; false when it has no room.
    bool Append(ByteView name);
    // The interface's convention: no names, size 0 and nothing written; a list, the names and
    // one closing zero byte, size that many bytes; no list, size one more than that. False,
    // with nothing written and *size set as the size query sets it, when the caller's area
    // (a non-zero *size) cannot take the list.
    bool CopyOut(CHAR* list, ULONG* size) const;
    size_t End() const { return end_; }

  private:
    Bytes area_;
    size_t end_ = 0;
};

}  // namespace orv::token
