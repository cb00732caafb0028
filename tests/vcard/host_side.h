// What the libraries compute on the host side, written here straight on OpenSSL (DES through
// the legacy provider, SM4, SHA-256, SM2, SM3) so that the card's checks are tested against an
// independent computation: external authentication, PIN cryptograms and MACs, the PIN-install
// block, and the reader security module's certificate and signature.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/secure.h"

namespace orv::vcard::test {

Bytes Hex(std::string_view text);
std::string ToHex(ByteView bytes);
Bytes Cat(std::initializer_list<ByteView> parts);

// Single DES ECB (legacy provider), two-key triple DES ECB, SM4 ECB, SHA-256, SM3.
Bytes DesEcb(ByteView key8, ByteView data);
Bytes TdesEcb(ByteView key16, ByteView data);
Bytes Sm4Ecb(ByteView key16, ByteView data);
Bytes Sha256(ByteView data);
Bytes Sm3(ByteView data);

// The library's cryptograms.
Bytes HostCryptogram(ByteView host_key, ByteView challenge8);      // single DES
Bytes DeviceCryptogram(ByteView device_key, ByteView challenge8);  // SM4, folded
// PIN commands: one-time key = H[i] ^ H[i+16] ^ R[i] with H = SHA-256(pin).
Bytes PinKey(std::string_view pin, ByteView challenge16);
Bytes PinBlock(std::string_view pin);  // 16 bytes: the text, then zero bytes
Bytes VerifyData(std::string_view pin, ByteView challenge16);
Bytes ChangeData(std::string_view old_pin, std::string_view new_pin, ByteView challenge16);
Bytes UnblockData(std::string_view admin_pin, std::string_view new_user_pin,
                  ByteView challenge16);  // 32 cryptogram bytes and the 4-byte MAC
// InstallPin: the whole command 84 4C ref limit Lc | encrypted block | MAC.
Bytes InstallPinCommand(ByteView pin_install_key, uint8_t ref, uint8_t limit, std::string_view pin,
                        ByteView challenge8);

// An SM2 key held by the test.
struct Sm2Key {
    std::shared_ptr<EVP_PKEY> key;
    Bytes public_xy;
};
Sm2Key NewSm2Key();
Bytes Sm2SignDigest(const Sm2Key& key, ByteView digest32);  // r | s
bool Sm2Verify(ByteView public_xy, ByteView digest32, ByteView signature);
// An OpenSSL SM2 public key from X | Y.
std::shared_ptr<EVP_PKEY> Sm2Public(ByteView xy);
// The 150-byte module certificate as the format prescribes it, signed by ca.
Bytes Certificate(const Sm2Key& ca, ByteView module_id, ByteView module_public_xy);

}  // namespace orv::vcard::test
