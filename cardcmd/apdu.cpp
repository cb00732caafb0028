#include "cardcmd/apdu.h"

#include <algorithm>

#include "link/exchange.h"

namespace orv::cardcmd {

Bytes PadName(ByteView name) {
    Bytes out(name.begin(), name.end());
    // The bytes 41 42 43 become 41 42 43 00 00 00; the empty test keeps an empty name from turning
    // into six zeros.
    if (!out.empty() && out.size() < 6) out.resize(6, 0);
    return out;
}

namespace {

// The header in an area already sized for the whole command, so that nothing moves later.
SecureBytes HeaderBytes(Header h, size_t total) {
    SecureBytes bytes;
    bytes.reserve(total);
    bytes.append(std::array<uint8_t, 4>{h.cla, h.ins, h.p1, h.p2});
    return bytes;
}

}  // namespace

CommandApdu CommandApdu::NoData(Header h) {
    CommandApdu c;
    c.bytes_ = HeaderBytes(h, 5);
    c.bytes_.append(std::array<uint8_t, 1>{0x00});
    return c;
}

CommandApdu CommandApdu::Expect(Header h, uint8_t le) {
    CommandApdu c;
    c.bytes_ = HeaderBytes(h, 5);
    c.bytes_.append(std::array<uint8_t, 1>{le});
    return c;
}

CommandApdu CommandApdu::WithData(Header h, ByteView data) {
    CommandApdu c;
    if (data.size() > 255) return c;
    c.bytes_ = HeaderBytes(h, 5 + data.size() + 1);  // room for a Le
    c.bytes_.append(std::array<uint8_t, 1>{static_cast<uint8_t>(data.size())});
    c.bytes_.append(data);
    return c;
}

CommandApdu CommandApdu::WithDataExpect(Header h, ByteView data, uint8_t le) {
    CommandApdu c = WithData(h, data);
    // Without this test an oversized command would gain a lone Le byte and pass as valid.
    if (c.valid()) c.bytes_.append(std::array<uint8_t, 1>{le});
    return c;
}

CommandApdu CommandApdu::ExtendedWithData(Header h, ByteView data) {
    CommandApdu c;
    if (data.size() > 0xFFFF) return c;
    c.bytes_ = HeaderBytes(h, 7 + data.size());
    c.bytes_.append(std::array<uint8_t, 3>{0x00, static_cast<uint8_t>(data.size() >> 8),
                                           static_cast<uint8_t>(data.size() & 0xFF)});
    c.bytes_.append(data);
    return c;
}

Response Send(DeviceHandle dev, const CommandApdu& command) {
    // Whatever the card answers goes into an area of our own and no further.
    SecureBytes discarded(kResponseArea);
    return SendReceive(dev, command, discarded.span());
}

Response SendReceive(DeviceHandle dev, const CommandApdu& command, std::span<uint8_t> dest,
                     size_t limit) {
    if (!command.valid()) return Response::Failed(kBadArgument);
    // The area is wiped, since responses carry key components and plaintext.
    SecureBytes area(std::max(kResponseArea, std::min(limit, dest.size())));
    return SendBytes(dev, command.bytes(), command.is_secret(), area.span(), dest, limit);
}

Response SendBytes(DeviceHandle dev, ByteView command, bool secret, std::span<uint8_t> area,
                   std::span<uint8_t> dest, size_t limit) {
    limit = std::min(limit, dest.size());
    if (command.empty() || area.size() < std::max(kResponseArea, limit))
        return Response::Failed(kBadArgument);
    // The exchange fills an area of our own: what the card sends is checked against the
    // length asked for before any of it reaches the caller's area.
    uint16_t word = 0;
    const int32_t result = link::QX_Application_Manager(
        dev, command, area, &word,
        secret ? link::ResponseTrace::Secret : link::ResponseTrace::Plain);
    if (result < 0) return Response::Failed(result);
    const Response response{result, word};
    if (static_cast<size_t>(result) > limit && response.ok()) {
        return Response::Failed(kTransportFailure);
    }
    std::copy_n(area.data(), response.length(), dest.data());
    return response;
}

Response SendExpect(DeviceHandle dev, const CommandApdu& command, uint8_t le,
                    std::span<uint8_t> dest) {
    if (dest.size() < ExpectedLength(le)) return Response::Failed(kBadArgument);
    return SendReceive(dev, command, dest, ExpectedLength(le));
}

}  // namespace orv::cardcmd
