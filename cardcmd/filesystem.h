// File-system and device-data commands of the token's card.
//
// Each builder takes the device handle first and answers with the command's Response (apdu.h).
// Names of one to five bytes go out zero-padded to six; FIDs go out high byte first; offsets travel
// in P1 (high byte) and P2 (low byte).
#pragma once

#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

// SelectFile P1 values.
inline constexpr uint8_t kSelectByFid = 0x00;
inline constexpr uint8_t kSelectChildEf = 0x02;
inline constexpr uint8_t kSelectParent = 0x03;
inline constexpr uint8_t kSelectByName = 0x04;

// 00 A4 P1 P2. P1 00 and 02: Lc 02 and the FID. P1 03: no data, fifth byte 00. P1 04: Lc and the
// name, padded to six. The response is discarded.
Response SelectFile(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data);
// 00 A4 00 00 02 FID.
Response SelectByFid(DeviceHandle dev, uint16_t fid);
// 00 A4 02 00 02 FID: an EF among the current directory's children.
Response SelectChildEf(DeviceHandle dev, uint16_t fid);
// 00 A4 03 00 00.
Response SelectParent(DeviceHandle dev);
// 00 A4 04 00 Lc name.
Response SelectByName(DeviceHandle dev, ByteView name);

// CLA B0 offset Le: Le is 01 to F0; the bytes read go to `dest`, which holds at least Le bytes.
Response ReadBinary(DeviceHandle dev, uint8_t cla, uint16_t offset, uint8_t le,
                    std::span<uint8_t> dest);
// CLA D6 offset Lc data: 1 to 240 bytes (the stored-object header is two). Response discarded.
Response UpdateBinary(DeviceHandle dev, uint8_t cla, uint16_t offset, ByteView data);

// CreateFile P2: the kind of object made.
inline constexpr uint8_t kCreateMasterFile = 0x00;
inline constexpr uint8_t kCreateDirectory = 0x01;
inline constexpr uint8_t kCreateContainer = 0x02;
inline constexpr uint8_t kCreateBinaryFile = 0x03;
inline constexpr uint8_t kCreateRsaPublicKeyFile = 0x10;
inline constexpr uint8_t kCreateRsaPrivateKeyFile = 0x11;
inline constexpr uint8_t kCreateSm2PublicKeyFile = 0x18;
inline constexpr uint8_t kCreateSm2PrivateKeyFile = 0x19;

// 80 E0 00 P2 Lc data, with the data laid out for the kind. Response discarded.
Response CreateFile(DeviceHandle dev, uint8_t p2, ByteView data);

// The data of CreateFile by kind.
// P2 00: 3F 00 30 00 00 08 00 00 00.
Bytes MasterFileData();
// P2 01: FID, 30 (made by formatting) or 00 (an application), 00, 08, 00 00, then the name.
Bytes DirectoryData(uint16_t fid, bool byFormatting, ByteView name);
// P2 02: FID, 00, 08, 00 00, then the name.
Bytes ContainerData(uint16_t fid, ByteView name);
// P2 03: FID, 00 00, size high byte first, eight zero bytes, then the name (may be empty).
Bytes BinaryFileData(uint16_t fid, uint16_t size, ByteView name);
// P2 10 and 18: FID, s, ten zero bytes (13 bytes). P2 11 and 19: FID, s, 01 00 00 01 00 00 00
// (10 bytes). s is 00 for a 1024-bit RSA key, 01 for a 2048-bit one and 01 for SM2.
Bytes KeyFileData(uint16_t fid, bool privateKey, uint8_t s);

// 80 E4 P1 00: P1 00 Lc 02 FID; P1 01 Lc and the name, padded to six. Response discarded.
inline constexpr uint8_t kDeleteByFid = 0x00;
inline constexpr uint8_t kDeleteByName = 0x01;
Response DeleteFile(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data);

// 80 A5 P1 P2 Le: the entries of the current directory; 6A 82 when it holds nothing.
Response ListDirectory(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le,
                       std::span<uint8_t> dest);

// 80 A6 P1 00 Lc data Le: P1 01 by FID, P1 03 by name (padded to six). The card's record goes to
// `dest`; it may be shorter than Le.
inline constexpr uint8_t kInfoByFid = 0x01;
inline constexpr uint8_t kInfoByName = 0x03;
Response GetFileInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data, uint8_t le,
                     std::span<uint8_t> dest);

// BF C8 00 00 0F: 15 bytes of card information into `dest`.
inline constexpr size_t kCardInfoLength = 15;
Response GetCardInfo(DeviceHandle dev, std::span<uint8_t> dest);

// 80 FB 00 01 06: the six raw serial-number bytes into `dest` (at least 6 bytes). The status
// word is not looked at. Returns kTransportFailure for a short destination or a failed
// transport, otherwise 0.
inline constexpr size_t kSerialNumberLength = 6;
int32_t GetCardSerial(DeviceHandle dev, std::span<uint8_t> dest);
// 80 FB 00 00 00: the probe the open sequence sends; its response is not used.
Response GetCardDataProbe(DeviceHandle dev);
// 80 FE 00 00 00: tells the card the session ends; nobody looks at the answer.
Response CloseNotify(DeviceHandle dev);

}  // namespace orv::cardcmd
