// Access-control commands: challenges, external and reader authentication, PINs, card keys.
//
// Every command here that carries a cryptogram or a key is marked secret: it is traced only by
// its length and its bytes are wiped once it has been sent.
#pragma once

#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

// 00 84 00 00 Le (08 or 10): that many random bytes into `dest`.
int32_t GetChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest, uint16_t* sw);
// The same for bytes that become a session key: the answer reaches no trace.
int32_t GetSecretChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest, uint16_t* sw);

// 00 82 00 P2 08 cryptogram. P2 is the key number (00 in every use).
int32_t ExternalAuthenticate(DeviceHandle dev, uint8_t p2, std::span<const uint8_t, 8> cryptogram,
                             uint16_t* sw);

// PIN references.
inline constexpr uint8_t kUserPin = 0x01;
inline constexpr uint8_t kAdminPin = 0x02;

// 00 20 00 P2 10 and the 16-byte PIN cryptogram.
int32_t VerifyPin(DeviceHandle dev, uint8_t p2, ByteView data, uint16_t* sw);
// 80 5E 00 P2 20 and the 32-byte cryptogram of old and new PIN.
int32_t ChangePin(DeviceHandle dev, uint8_t p2, ByteView data, uint16_t* sw);
// CLA(84) 5E 01 01 24: the 32-byte cryptogram of new user and administrator PIN, a 4-byte MAC.
int32_t UnblockPin(DeviceHandle dev, uint8_t cla, ByteView data, uint16_t* sw);
// 84 4C P1 P2 Lc: P1 the PIN reference, P2 its retry limit; the encrypted PIN block and a MAC.
int32_t InstallPin(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data, uint16_t* sw);
// 80 30 P1(1F) P2 Le(02): retries left, retry limit.
int32_t GetPinInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest,
                   uint16_t* sw);
// 80 31 P1(00) P2(01) 00.
int32_t ResetSecurityState(DeviceHandle dev, uint8_t p1, uint8_t p2, uint16_t* sw);

// CLA(80) D4 P1(01) P2(00) 13 and the key record: 00 00 00, then the 16-byte key.
int32_t WriteKey(DeviceHandle dev, uint8_t cla, uint8_t p1, uint8_t p2, ByteView data,
                 uint16_t* sw);
// The 19-byte key record of WriteKey: three zero bytes, the key (at most 16 bytes), zero fill.
SecureBytes WriteKeyRecord(ByteView key);

// 80 4A 00 00 D6: the first 150 bytes of the reader security module's certificate, then its
// 64 bytes of authentication data; zero bytes stand where either is shorter. Authentication
// data longer than 64 bytes are refused with kBadArgument.
inline constexpr size_t kReaderCertificateLength = 150;
inline constexpr size_t kReaderAuthDataLength = 64;
int32_t ReaderAuthenticate(DeviceHandle dev, ByteView certificate, ByteView authData, uint16_t* sw);

}  // namespace orv::cardcmd
