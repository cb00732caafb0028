// Serves one virtual card to pcscd through vsmartcard's virtual reader driver (vpcd), so that
// every PC/SC program can talk to it as to a card in a real reader.
//
// vpcd listens on TCP (127.0.0.1:35963 for its first slot by default) and the card connects to
// it. Both ways, a frame is a two-byte big-endian length and that many bytes. A one-byte frame
// from the reader is a control: 00 power off, 01 power on, 02 reset (none of them answered), 04
// send the ATR (answered with the ATR). Longer frames are command APDUs, each answered with one
// frame holding the response data and the status word. vpcd asks for the ATR every time pcscd
// polls the slot, so that request is the card's "still there".
//
// The server is a thin loop around the card's own PowerOn, Reset, PowerOff and Transmit: power
// off and reset end the session as the card's own power cycle does, and the store stays the
// card's only state. A frame that no reader sends (empty, two or three bytes, an unknown control,
// a short-form APDU longer than one can be) closes the connection; the card is not touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/secure.h"
#include "vcard/card.h"

namespace orv::vcard::vpcd {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 35963;

// The longest short-form APDU: header, Lc, 255 data bytes, Le.
inline constexpr size_t kMaxShortApdu = 4 + 1 + 255 + 1;

// What one frame from the reader asks for.
enum class Request {
    kPowerOff,
    kPowerOn,
    kReset,
    kAtr,
    kCommand,
    kMalformed,  // no reader sends it: the connection is closed
};
Request Classify(ByteView frame);

// Why the service of one connection ended.
enum class End {
    kPeerClosed,  // the reader closed the connection (pcscd stopped, or vpcd ejected the card)
    kMalformed,   // the reader sent a frame that none sends
    kIoError,     // reading or writing the socket failed, or a frame stopped half-way
    kStopped,     // the stop descriptor became readable
    kCardGone,    // the card's store was removed or failed: there is nothing left to serve
};
const char* Describe(End end);

// One line for a person about a connection event (connected, closed and why, unreachable);
// never a command's data.
using Log = std::function<void(const std::string& line)>;

// Serves `card` on the connected stream socket `fd` until one of the ends above; `stop_fd`
// (-1 for none) is watched between frames, so a command under way is always finished. The card
// is powered off at the end, as a card taken out of its reader is. Closes neither descriptor.
End ServeConnection(int fd, VirtualCard& card, int stop_fd, const Log& log = {});

struct ServeOptions {
    std::string host = kDefaultHost;
    uint16_t port = kDefaultPort;
    // Waits between attempts to reach vpcd: the first one, doubled after each failure up to the
    // last one, and back to the first once a connection was served.
    std::chrono::milliseconds first_wait{250};
    std::chrono::milliseconds max_wait{4000};
    int stop_fd = -1;  // readable: stop (between frames, or while waiting)
    Log log;
};

enum class Outcome {
    kStopped,     // stop_fd became readable
    kCardGone,    // the card's store went away
    kBadAddress,  // the host name does not resolve
};

// Connects to vpcd, serves the card, and when the connection goes (pcscd restarting, vpcd not
// yet there) tries again after the bounded back-off, until stopped.
Outcome Serve(VirtualCard& card, const ServeOptions& options);

}  // namespace orv::vcard::vpcd
