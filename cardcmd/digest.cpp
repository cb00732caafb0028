/*
 * Drives the card's digest: HashInit starts it, HashUpdate feeds it piece by piece and HashFinal
 * fetches the result, while HashIdentity computes its value in a single command.
 */
#include "cardcmd/digest.h"

namespace orv::cardcmd {

int32_t HashIdentity(DeviceHandle dev, ByteView id, std::span<const uint8_t, 64> publicKey,
                     std::span<uint8_t> dest, uint16_t* sw) {
    if (id.empty() || id.size() > kHashIdMax) return kBadArgument;
    Bytes data(id.begin(), id.end());
    data.insert(data.end(), publicKey.begin(), publicKey.end());
    // No Le: the card announces Z with 61 xx, which the exchange serves.
    return SendReceive(dev, CommandApdu::WithData({0x80, 0x48, 0x00, 0x07}, data), dest, sw);
}

int32_t HashInit(DeviceHandle dev, uint16_t* sw) {
    return Send(dev, CommandApdu::NoData({0x80, 0x48, 0x00, 0x00}), sw);
}

int32_t HashUpdate(DeviceHandle dev, ByteView data, uint16_t* sw) {
    // Longer input is refused, not split: 500 bytes take three calls, of 240, 240 and 20.
    if (data.size() > kHashUpdateMax) return kBadArgument;
    return Send(dev, CommandApdu::WithData({0x80, 0x48, 0x00, 0x01}, data), sw);
}

int32_t HashFinal(DeviceHandle dev, std::span<uint8_t> dest, uint16_t* sw) {
    // The constant serves both as Le and as the least size dest may have.
    return SendExpect(dev, CommandApdu::Expect({0x80, 0x48, 0x00, 0x02}, kSm3Length), kSm3Length,
                      dest, sw);
}

}  // namespace orv::cardcmd
