// What the key-pair exports of a container share: the container selected by name for the span of
// one export (its parent selected again on every way out), the selection of one of its key files,
// and the creation of the four key files of a kind on first use.
#pragma once

#include <array>
#include <cstdint>

#include "frame/records.h"

namespace orv::token {

// Selects the container's directory by its record's name; once that succeeded, the parent is
// selected again when the scope ends, whatever the export returns. The parent's answer is not
// looked at: where it leaves the card is all that matters.
class SelectedContainer {
  public:
    SelectedContainer(frame::DeviceHandle dev, const frame::ContainerRecord& record);
    ~SelectedContainer();
    SelectedContainer(const SelectedContainer&) = delete;
    SelectedContainer& operator=(const SelectedContainer&) = delete;
    bool ok() const { return selected_; }

  private:
    frame::DeviceHandle dev_;
    bool selected_;
};

// 00 A4 02 00 02 FID: a key file among the current directory's children. True on 90 00.
bool SelectKeyFile(frame::DeviceHandle dev, uint16_t fid);

// The four key files of one kind, public and private of the exchange pair, then of the signing
// pair, in the order they are looked for and created.
struct KeyFileSet {
    std::array<uint16_t, 4> fids;
    uint8_t publicKind;   // CreateFile P2 of the public key files
    uint8_t privateKind;  // and of the private ones
    uint8_t size;         // the creation data's size byte
};

// Authenticates the host (external authentication with DES), then creates every file of the set
// that cannot be selected; files already there are left as they are, whatever size they were
// made for. 0, or -1 at the first step that fails.
int32_t EnsureKeyFiles(frame::DeviceHandle dev, const KeyFileSet& files);

}  // namespace orv::token
