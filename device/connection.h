// Opening and closing a device: before a handle exists the card's token application is
// selected and the reader's security module authenticates itself to the card.
#pragma once

#include <cstdint>
#include <span>

#include "link/reader_table.h"

namespace orv::device {

using frame::DeviceHandle;

// The card refused the reader's authentication.
inline constexpr int32_t kReaderAuthRefused = -126;

// Why an open failed (for tests and traces); the open itself only says "no handle".
enum class OpenFailure : int32_t {
    None = 0,
    NotListed = 1,  // the name is not in the ReaderList, or no driver is bound
    PowerOn = 2,    // the card did not power up
    Connect = 3,    // the driver refused the connection
    SelectApplication = 4,
    GetCardData = 5,
    GetChallenge = 6,
    ExportCert = 7,
    ComputeAuthData = 8,
    ReaderAuth = 9,  // ReaderAuthenticate refused (-126)
};

// Opens the named device: power-on, connect, select A0 00 00 00 30 01, GetCardData, challenge,
// reader authentication. The connection handle, or 0 when the device cannot be opened (then
// `failure`, when given, says which step failed). A failure after the connect leaves the
// connection and the powered card as they are.
DeviceHandle QX_OpenByPath(const char* name, OpenFailure* failure = nullptr);

// What a library's open routine selects and how it reports its steps. The token library opens
// its token application; the management library its management application, with a larger
// certificate area and a trace for each step of the reader authentication.
struct OpenProfile {
    std::span<const uint8_t> application;
    uint32_t certArea;
    bool stepTraces;
};
const OpenProfile& TokenOpenProfile();
// The token library's profile for logical device n (1 to 4: A0 00 00 00 30 n+1); null for
// another number.
const OpenProfile* LogicalDeviceOpenProfile(uint32_t n);
DeviceHandle QX_OpenByPath(const char* name, const OpenProfile& profile,
                           OpenFailure* failure = nullptr);

// Closes a connection: GetCardData, the driver's disconnect, CloseNotify, each outcome ignored;
// nothing is sent when no driver is loaded. Always 0.
int32_t QX_Close(DeviceHandle handle);

}  // namespace orv::device
