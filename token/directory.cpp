#include "token/directory.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/status_words.h"
#include "cardcmd/filesystem.h"
#include "token/support.h"

namespace orv::token {

namespace {

// Le 00 asks for 256 bytes: 64 entries, the most any directory is read for.
constexpr size_t kListingArea = 256;
constexpr size_t kEntrySize = 4;

// The name in a file or directory information record: `lengthAt` holds its length, the name
// starts at `nameAt`. Nothing when the record is too short or the length is above 64.
std::optional<ByteView> InfoName(ByteView info, size_t lengthAt, size_t nameAt) {
    if (info.size() <= lengthAt) return std::nullopt;
    const size_t length = info[lengthAt];
    if (length > kCardNameMax || nameAt + length > info.size()) return std::nullopt;
    return info.subspan(nameAt, length);
}

}  // namespace

bool SelectRecordDirectory(frame::DeviceHandle dev, const char (&name)[frame::kRecordNameSize]) {
    const size_t n = BoundedLength(name, frame::kRecordNameSize - 1);
    return cardcmd::SelectByName(dev, TextBytes(name, n)).ok();
}

Listing ListCurrentDirectory(frame::DeviceHandle dev, size_t maxEntries) {
    std::array<uint8_t, kListingArea> area{};
    const cardcmd::Response r = cardcmd::ListDirectory(dev, 0x00, 0x00, 0x00, area);
    Listing listing;
    if (!r.ok()) {
        listing.outcome =
            r.sw == sw::kNotFound ? Listing::Outcome::Empty : Listing::Outcome::Failed;
        return listing;
    }
    listing.outcome = Listing::Outcome::Listed;
    const size_t complete = std::min(r.length() / kEntrySize, maxEntries);
    for (size_t i = 0; i < complete; ++i) {
        const uint8_t* e = area.data() + i * kEntrySize;
        if (e[0] == kEntryEnd) break;
        listing.entries.push_back({e[0], static_cast<uint16_t>(e[1] << 8 | e[2])});
    }
    return listing;
}

uint8_t NextNumber(const std::vector<DirEntry>& entries, uint8_t kind) {
    int next = 1;
    for (const DirEntry& e : entries) {
        if (e.kind != kind) continue;
        const int number = static_cast<int8_t>(e.fid & 0xFF);
        if (number >= next) next = number + 1;
    }
    return static_cast<uint8_t>(next);
}

std::optional<Bytes> ListedName(frame::DeviceHandle dev, uint16_t fid, uint8_t le, size_t lengthAt,
                                size_t nameAt) {
    Bytes info(cardcmd::ExpectedLength(le), 0);
    const cardcmd::Response r =
        cardcmd::GetFileInfo(dev, cardcmd::kInfoByFid, 0x00, cardcmd::FidBytes(fid), le, info);
    if (!r.ok()) return std::nullopt;
    const auto name = InfoName(ByteView(info).first(r.length()), lengthAt, nameAt);
    if (!name) return std::nullopt;
    return Bytes(name->begin(), name->end());
}

bool NameList::Append(ByteView name) {
    if (name.size() > kCardNameMax || end_ + name.size() + 2 > area_.size()) return false;
    // Only the name's own bytes: the area is zero-filled, so the separator is already there.
    std::copy(name.begin(), name.end(), area_.begin() + static_cast<std::ptrdiff_t>(end_));
    end_ += name.size() + 1;
    return true;
}

bool NameList::CopyOut(CHAR* list, ULONG* size) const {
    if (end_ == 0) {
        *size = 0;
        return true;
    }
    // The size query's answer; also what a caller whose area is too small is told.
    const ULONG query = static_cast<ULONG>(end_ + 2);
    if (list == nullptr) {
        *size = query;
        return true;
    }
    // The card may answer the fill with more names than it gave the size query: the caller's
    // area, as a non-zero *size says it, is never overrun. A caller that leaves *size at 0
    // relies on the interface's old convention of an untested area and keeps it.
    if (*size != 0 && *size < end_ + 1) {
        *size = query;
        return false;
    }
    std::memcpy(list, area_.data(), end_ + 1);
    *size = static_cast<ULONG>(end_ + 1);
    return true;
}

}  // namespace orv::token
