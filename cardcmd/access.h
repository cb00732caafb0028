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
Response GetChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest);
// The same for bytes that become a session key: the answer reaches no trace.
Response GetSecretChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest);

// 00 82 00 P2 08 cryptogram. P2 is the key number (00 in every use).
Response ExternalAuthenticate(DeviceHandle dev, uint8_t p2, std::span<const uint8_t, 8> cryptogram);

// PIN references.
inline constexpr uint8_t kUserPin = 0x01;
inline constexpr uint8_t kAdminPin = 0x02;

// 00 20 00 P2 10 and the 16-byte PIN cryptogram.
Response VerifyPin(DeviceHandle dev, uint8_t p2, ByteView data);
// 80 5E 00 P2 20 and the 32-byte cryptogram of old and new PIN.
Response ChangePin(DeviceHandle dev, uint8_t p2, ByteView data);
// CLA(84) 5E 01 01 24: the 32-byte cryptogram of new user and administrator PIN, a 4-byte MAC.
Response UnblockPin(DeviceHandle dev, uint8_t cla, ByteView data);
// 84 4C P1 P2 Lc: P1 the PIN reference, P2 its retry limit; the encrypted PIN block and a MAC.
Response InstallPin(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data);
// 80 30 P1(1F) P2 Le(02): retries left, retry limit.
Response GetPinInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest);
// 80 31 P1(00) P2(01) 00.
Response ResetSecurityState(DeviceHandle dev, uint8_t p1, uint8_t p2);

// CLA(80) D4 P1(01) P2(00) 13 and the key record: 00 00 00, then the 16-byte key.
Response WriteKey(DeviceHandle dev, uint8_t cla, uint8_t p1, uint8_t p2, ByteView data);
// The 19-byte key record of WriteKey: three zero bytes, the key (at most 16 bytes), zero fill.
SecureBytes WriteKeyRecord(ByteView key);

// 80 4A 00 00 D6: the first 150 bytes of the reader security module's certificate, then its
// 64 bytes of authentication data; zero bytes stand where either is shorter. Authentication
// data longer than 64 bytes are refused with kBadArgument.
inline constexpr size_t kReaderCertificateLength = 150;
inline constexpr size_t kReaderAuthDataLength = 64;
Response ReaderAuthenticate(DeviceHandle dev, ByteView certificate, ByteView authData);

}  // namespace orv::cardcmd
