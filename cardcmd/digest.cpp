#include "cardcmd/digest.h"

namespace orv::cardcmd {

Response HashIdentity(DeviceHandle dev, ByteView id, std::span<const uint8_t, 64> publicKey,
                      std::span<uint8_t> dest) {
    if (id.empty() || id.size() > kHashIdMax) return Response::Failed(kBadArgument);
    Bytes data(id.begin(), id.end());
    data.insert(data.end(), publicKey.begin(), publicKey.end());
    // No Le: the card announces Z with 61 xx, which the exchange serves.
    return SendReceive(dev, CommandApdu::WithData({0x80, 0x48, 0x00, 0x07}, data), dest);
}

Response HashInit(DeviceHandle dev) {
    return Send(dev, CommandApdu::NoData({0x80, 0x48, 0x00, 0x00}));
}

Response HashUpdate(DeviceHandle dev, ByteView data) {
    if (data.size() > kHashUpdateMax) return Response::Failed(kBadArgument);
    return Send(dev, CommandApdu::WithData({0x80, 0x48, 0x00, 0x01}, data));
}

Response HashFinal(DeviceHandle dev, std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({0x80, 0x48, 0x00, 0x02}, kSm3Length), kSm3Length,
                      dest);
}

}  // namespace orv::cardcmd
