#include "cardcmd/filesystem.h"

#include <algorithm>
#include <array>

namespace orv::cardcmd {

namespace {

// Appends a name, padded to six, to a data field under construction.
void AppendName(Bytes& data, ByteView name) {
    const Bytes padded = PadName(name);
    data.insert(data.end(), padded.begin(), padded.end());
}

uint8_t High(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}
uint8_t Low(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

Response SelectFile(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data) {
    const Header h{0x00, 0xA4, p1, p2};
    if (p1 == kSelectParent) return Send(dev, CommandApdu::NoData(h));
    if (p1 == kSelectByName) return Send(dev, CommandApdu::WithData(h, PadName(data)));
    return Send(dev, CommandApdu::WithData(h, data));
}

Response SelectByFid(DeviceHandle dev, uint16_t fid) {
    return SelectFile(dev, kSelectByFid, 0x00, FidBytes(fid));
}

Response SelectChildEf(DeviceHandle dev, uint16_t fid) {
    return SelectFile(dev, kSelectChildEf, 0x00, FidBytes(fid));
}

Response SelectParent(DeviceHandle dev) {
    return SelectFile(dev, kSelectParent, 0x00, {});
}

Response SelectByName(DeviceHandle dev, ByteView name) {
    return SelectFile(dev, kSelectByName, 0x00, name);
}

Response ReadBinary(DeviceHandle dev, uint8_t cla, uint16_t offset, uint8_t le,
                    std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({cla, 0xB0, High(offset), Low(offset)}, le), le,
                      dest);
}

Response UpdateBinary(DeviceHandle dev, uint8_t cla, uint16_t offset, ByteView data) {
    return Send(dev, CommandApdu::WithData({cla, 0xD6, High(offset), Low(offset)}, data));
}

Response CreateFile(DeviceHandle dev, uint8_t p2, ByteView data) {
    return Send(dev, CommandApdu::WithData({0x80, 0xE0, 0x00, p2}, data));
}

Bytes MasterFileData() {
    return {0x3F, 0x00, 0x30, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
}

Bytes DirectoryData(uint16_t fid, bool byFormatting, ByteView name) {
    // Seven fixed bytes come before the name, so a four-byte name, padded to six, makes a field of
    // 13 bytes; an empty name adds nothing.
    Bytes data{High(fid), Low(fid), static_cast<uint8_t>(byFormatting ? 0x30 : 0x00), 0x00, 0x08,
               0x00,      0x00};
    AppendName(data, name);
    return data;
}

Bytes ContainerData(uint16_t fid, ByteView name) {
    Bytes data{High(fid), Low(fid), 0x00, 0x08, 0x00, 0x00};
    AppendName(data, name);
    return data;
}

Bytes BinaryFileData(uint16_t fid, uint16_t size, ByteView name) {
    // Starting from zeros leaves only the identifier and size to fill in. A size of 0x0200 puts 02
    // at index 4 and 00 at index 5, and the name starts at index 14.
    Bytes data(14, 0);
    data[0] = High(fid);
    data[1] = Low(fid);
    data[4] = High(size);
    data[5] = Low(size);
    AppendName(data, name);
    return data;
}

Bytes KeyFileData(uint16_t fid, bool privateKey, uint8_t s) {
    if (privateKey) return {High(fid), Low(fid), s, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    Bytes data(13, 0);
    data[0] = High(fid);
    data[1] = Low(fid);
    data[2] = s;
    return data;
}

Response DeleteFile(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data) {
    const Header h{0x80, 0xE4, p1, p2};
    if (p1 == kDeleteByName) return Send(dev, CommandApdu::WithData(h, PadName(data)));
    return Send(dev, CommandApdu::WithData(h, data));
}

Response ListDirectory(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le,
                       std::span<uint8_t> dest) {
    // The listing may arrive in several 61 xx rounds: only the destination bounds it.
    return SendReceive(dev, CommandApdu::Expect({0x80, 0xA5, p1, p2}, le), dest);
}

Response GetFileInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data, uint8_t le,
                     std::span<uint8_t> dest) {
    const Header h{0x80, 0xA6, p1, p2};
    const Bytes field = p1 == kInfoByName ? PadName(data) : Bytes(data.begin(), data.end());
    return SendReceive(dev, CommandApdu::WithDataExpect(h, field, le), dest);
}

Response GetCardInfo(DeviceHandle dev, std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({0xBF, 0xC8, 0x00, 0x00}, kCardInfoLength),
                      kCardInfoLength, dest);
}

int32_t GetCardSerial(DeviceHandle dev, std::span<uint8_t> dest) {
    if (dest.size() < kSerialNumberLength) return kTransportFailure;
    const Response response =
        SendReceive(dev, CommandApdu::Expect({0x80, 0xFB, 0x00, 0x01}, kSerialNumberLength), dest,
                    kSerialNumberLength);
    return response.result < 0 ? response.result : 0;
}

Response GetCardDataProbe(DeviceHandle dev) {
    return Send(dev, CommandApdu::NoData({0x80, 0xFB, 0x00, 0x00}));
}

Response CloseNotify(DeviceHandle dev) {
    return Send(dev, CommandApdu::NoData({0x80, 0xFE, 0x00, 0x00}));
}

}  // namespace orv::cardcmd
