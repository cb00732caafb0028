// The APDU exchange: every card command goes through QX_Application_Manager, which hands it to
// the driver, fetches what the card announces with 61 xx through GET RESPONSE, and folds the
// transport outcome, the amount of response data and the status word into one result.
//
// Link target: orv_exchange (the reader table and this exchange; it does not depend on the
// command builders, so cardcmd can build on it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/status_words.h"
#include "link/reader_table.h"

namespace orv::link {

inline constexpr uint16_t kSwSuccess = sw::kOk;
// The length the driver is offered for one transmission; also the area size of builders that do
// not pass the response on.
inline constexpr size_t kTransmitArea = 260;
// GET RESPONSE rounds after which a card that keeps answering 61 xx is given up on.
inline constexpr int kMaxGetResponseRounds = 256;

// How the raw response bytes are traced: plainly, or (for keys, plaintext, authentication data)
// by their count only; or not at all, for a variant that traces them itself.
enum class ResponseTrace { Plain, Secret, None };

// Sends `command` on the connection and collects all response data into `response`, whose size
// is its capacity.
//
//   n >= 0, *sw = 0x9000   success, n response bytes at the start of `response` (n may be 0)
//   0, *sw = card's word   the card refused the command; `response` is not to be used
//   -300, *sw untouched    transport failure; also no driver bound, a command longer than
//                          65535 bytes, a response or announcement (61 xx) above the remaining
//                          capacity, or more than kMaxGetResponseRounds GET RESPONSE rounds
//
// `sw` may be null. Nothing is ever written past `response`.
int32_t QX_Application_Manager(DeviceHandle dev, std::span<const uint8_t> command,
                               std::span<uint8_t> response, uint16_t* sw,
                               ResponseTrace trace = ResponseTrace::Plain);

// The exchange every builder goes through. A library built on these layers may put a variant
// of its own in front of the basic exchange (more traces, say); null restores the basic one.
// The setting is process-wide within the library that links this copy of the layer.
using ExchangeFunction = int32_t (*)(DeviceHandle dev, std::span<const uint8_t> command,
                                     std::span<uint8_t> response, uint16_t* sw,
                                     ResponseTrace trace);
void SetExchangeVariant(ExchangeFunction variant);
// The exchange as described above, whatever variant is set.
int32_t BasicExchange(DeviceHandle dev, std::span<const uint8_t> command,
                      std::span<uint8_t> response, uint16_t* sw, ResponseTrace trace);

// The exchange as a raw command from an application needs it: the same transmissions, 61 xx
// served with GET RESPONSE, but the card's data and final status word are kept whatever that
// word is (a warning such as 62 xx may come with data), and a transport failure keeps the
// driver's code. The data are traced by their count only: a raw answer may carry anything.
struct RawAnswer {
    bool transported = false;  // false: transport failure or the exchange broke off (-300 above)
    size_t length = 0;         // response data at the start of the area, status word excluded
    uint16_t sw = 0;           // the final status word, 0x9000 for success
    uint32_t driverCode = 0;   // on a transport failure, the driver's ORV_READER_E_* code (or 0)
};
RawAnswer RawExchange(DeviceHandle dev, std::span<const uint8_t> command,
                      std::span<uint8_t> response);

inline int32_t QX_Application_Manager(DeviceHandle dev, std::span<const uint8_t> command,
                                      std::span<uint8_t> response, uint16_t& sw,
                                      ResponseTrace trace = ResponseTrace::Plain) {
    return QX_Application_Manager(dev, command, response, &sw, trace);
}

}  // namespace orv::link
