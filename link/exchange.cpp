#include "link/exchange.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/secure.h"
#include "base/status_words.h"
#include "frame/trace.h"

namespace orv::link {

namespace {

bool IsTransportFailure(int32_t r) {
    return (r >> 8) == 0xFF;
}
bool IsMoreData(int32_t r) {
    return (r & 0xFF00) == sw::kBytesRemaining;
}

// Where one transmission lands: straight in the caller's area while a whole transmission fits
// in what it has left (the driver never writes more than it is offered), else in a scratch area
// of our own, wiped at the end, so that the driver never writes past the caller's area.
class Landing {
  public:
    Landing() = default;
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() {
        if (scratchUsed_) Wipe(scratch_.data(), scratch_.size());
    }

    uint8_t* Target(std::span<uint8_t> response, size_t total) {
        direct_ = response.size() - total >= kTransmitArea;
        if (direct_) return response.data() + total;
        // Zeroed before its first use: a driver that reports more than it wrote hands on
        // zeros, never what the stack held before.
        if (!scratchUsed_) scratch_.fill(0);
        scratchUsed_ = true;
        return scratch_.data();
    }

    // Takes the transmission's data: traced, and moved into the caller's area when they landed
    // in the scratch area. A driver that reports more than it was offered, or more than the area
    // has left, ends the exchange.
    bool Take(uint32_t length, std::span<uint8_t> response, size_t& total, ResponseTrace mode) {
        if (length > kTransmitArea || length > response.size() - total) return false;
        if (length > 0) {
            uint8_t* at = response.data() + total;
            if (!direct_) std::memcpy(at, scratch_.data(), length);
            const std::span<const uint8_t> data(at, length);
            if (mode == ResponseTrace::Secret)
                trace::SecretData(data);
            else if (mode == ResponseTrace::Plain)
                trace::Data(data);
        }
        total += length;
        return true;
    }

  private:
    std::array<uint8_t, kTransmitArea> scratch_;  // zeroed at its first use
    bool scratchUsed_ = false;
    bool direct_ = false;
};

// The transmissions of one exchange: the command, then GET RESPONSE for as long as the card
// answers 61 xx. The data land in `response`, `total` bytes of them. The last driver result, or
// nothing when the exchange broke off on our side (no driver, a command the driver cannot carry,
// more data than the area holds, a card that never stops announcing more).
std::optional<int32_t> Collect(DeviceHandle dev, std::span<const uint8_t> command,
                               std::span<uint8_t> response, size_t& total, ResponseTrace mode) {
    total = 0;
    const ReaderFunctions* driver = BoundDriver();
    if (driver == nullptr || command.empty() || command.size() > 0xFFFF) return std::nullopt;

    Landing landing;
    uint32_t length = kTransmitArea;
    int32_t r = driver->transmit(dev, command.data(), static_cast<uint16_t>(command.size()),
                                 landing.Target(response, total), &length);
    if (!landing.Take(length, response, total, mode)) return std::nullopt;

    int rounds = 0;
    while (IsMoreData(r)) {
        const uint8_t le = static_cast<uint8_t>(r & 0xFF);
        const size_t announced = le == 0 ? 256 : le;
        if (++rounds > kMaxGetResponseRounds || announced > response.size() - total)
            return std::nullopt;
        const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, le};
        // Each transmission is offered the whole transmission area: a driver reads the length
        // as the capacity it may fill, and the length the previous transmission left (often 0,
        // when the first answer was only 61 xx) would make it drop the data it was asked for.
        length = kTransmitArea;
        r = driver->transmit(dev, getResponse, sizeof(getResponse), landing.Target(response, total),
                             &length);
        if (!landing.Take(length, response, total, mode)) return std::nullopt;
    }
    return r;
}

ExchangeFunction g_variant = nullptr;

}  // namespace

void SetExchangeVariant(ExchangeFunction variant) {
    g_variant = variant;
}

int32_t QX_Application_Manager(DeviceHandle dev, std::span<const uint8_t> command,
                               std::span<uint8_t> response, uint16_t* sw, ResponseTrace mode) {
    if (g_variant != nullptr) return g_variant(dev, command, response, sw, mode);
    return BasicExchange(dev, command, response, sw, mode);
}

int32_t BasicExchange(DeviceHandle dev, std::span<const uint8_t> command,
                      std::span<uint8_t> response, uint16_t* sw, ResponseTrace mode) {
    size_t total = 0;
    const std::optional<int32_t> last = Collect(dev, command, response, total, mode);
    if (!last) return kTransportFailure;
    const int32_t r = *last;
    if (r == 0) {
        if (sw != nullptr) *sw = kSwSuccess;
        return static_cast<int32_t>(total);
    }
    if (IsTransportFailure(r)) return kTransportFailure;
    // Anything else is the card's status word, also values no card sends (-1 gives FF FF).
    if (sw != nullptr) *sw = static_cast<uint16_t>(r & 0xFFFF);
    return 0;
}

RawAnswer RawExchange(DeviceHandle dev, std::span<const uint8_t> command,
                      std::span<uint8_t> response) {
    RawAnswer answer;
    size_t total = 0;
    const std::optional<int32_t> last =
        Collect(dev, command, response, total, ResponseTrace::Secret);
    if (!last) return answer;
    if (IsTransportFailure(*last)) {
        answer.driverCode = static_cast<uint32_t>(*last & 0xFF);
        return answer;
    }
    answer.transported = true;
    answer.length = total;
    answer.sw = *last == 0 ? kSwSuccess : static_cast<uint16_t>(*last & 0xFFFF);
    return answer;
}

}  // namespace orv::link
