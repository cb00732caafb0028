// The card's key engines seen from the host: a container with its key files, the commands as
// the library sends them (RSA numbers reversed, 2048-bit blocks in two halves), and OpenSSL on
// the test's side to check every result independently: raw RSA, SM2 ciphertexts in OpenSSL's
// DER form (built here by hand), Z and the SM2 key exchange computed here from the standard's
// formulas.
#pragma once

#include <optional>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {

// RSA on the test's side. Numbers most-significant byte first; CRT parts k / 2 bytes.
struct RsaKey {
    std::shared_ptr<EVP_PKEY> key;
    Bytes n, e, p, q, dp, dq, qinv;
};
RsaKey NewRsaKey(unsigned bits);
// The raw public operation block^e mod n (the block k bytes, below n).
Bytes RsaPublicRaw(ByteView n, ByteView e, ByteView block);
Bytes RsaPrivateRaw(const RsaKey& key, ByteView block);
// A k-byte block below n (top byte cleared), random otherwise.
Bytes RandomBlock(size_t k);

// SM2 on the test's side.
Bytes Sm2PrivateOf(const Sm2Key& key);  // d, 32 bytes
Sm2Key Sm2KeyOf(ByteView d);
// OpenSSL's form SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 } of the
// card's C1 | C2 | C3, and back.
Bytes Sm2RawToDer(ByteView raw);
Bytes Sm2DerToRaw(ByteView der);
Bytes Sm2EncryptDer(ByteView public_xy, ByteView plain);
std::optional<Bytes> Sm2DecryptDer(const Sm2Key& key, ByteView der);
// Z = SM3(ENTL | ID | a | b | xG | yG | xA | yA), from the curve's published constants.
Bytes Sm2Z(ByteView id, ByteView public_xy);
// Whether r | s is the signature of the message under the signer's ID, as OpenSSL computes it
// (EVP_DigestVerify with the distinguishing ID: it adds Z itself).
bool Sm2VerifyMessage(ByteView public_xy, ByteView id, ByteView message, ByteView signature);
// The agreed key of GM/T 0003.3 as one side computes it: own static and temporary private keys,
// the peer's static and temporary public keys; `initiator` says whether this side is A.
Bytes Sm2Agree(bool initiator, const Sm2Key& own_static, const Sm2Key& own_temp, ByteView own_id,
               ByteView peer_static_xy, ByteView peer_temp_xy, ByteView peer_id, size_t klen);

// Key files made as the library makes them.
inline constexpr uint8_t kRsaFiles[] = {0x1A, 0x1B, 0x1C, 0x1D};
inline constexpr uint8_t kSm2Files[] = {0x0A, 0x0B, 0x0C, 0x0D};

class EngineTest : public CardTest {
  public:
    // Application APP (user PIN verified, host authenticated) with container `name`, selected.
    void OpenContainer(std::string_view name = "c");
    // The four RSA key files (size byte s: 00 for 1024 bits, 01 for 2048) or SM2 key files in
    // the current container.
    void CreateRsaFiles(bool big);
    void CreateSm2Files();
    uint16_t SelectKeyFile(uint8_t fid_low);

    // 80 D2 with the value reversed, as the library writes components.
    uint16_t WriteRsa(uint8_t p1, uint8_t component, ByteView value);
    // 80 D8, the response reversed back.
    Response ReadRsa(uint8_t p1, uint8_t component, uint8_t le);
    // Writes a whole public or private part as the library does (e, n in halves for 2048 bits;
    // p, q, qInv, dP, dQ).
    void WriteRsaPublic(uint8_t p1, const RsaKey& key);
    void WriteRsaPrivate(uint8_t p1, const RsaKey& key);
    // 80 F8 / 80 F6 on a block (most-significant byte first): one command for 128 bytes, two
    // for 256 (low half with P2 00, high half with P2 01); the result reversed back.
    Response RsaBlock(uint8_t ins, uint8_t p1, ByteView block);

    // SM2 commands with their data.
    Response Sm2(uint8_t ins, uint8_t p1, uint8_t p2, ByteView data, std::optional<uint8_t> le);
    // The EccKeyAgreement data: 01, L1, L2, role, 10, the identifiers, the peer's temporary and
    // static keys, the own temporary X and d.
    static Bytes AgreementData(uint8_t role, ByteView own_id, ByteView peer_id, ByteView peer_temp,
                               ByteView peer_static, ByteView own_temp_x, ByteView own_temp_d,
                               uint8_t klen = 0x10);
    Response KeyAgreement(ByteView data, uint8_t p1 = 0x0C, uint8_t p2 = 0x0D);
};

}  // namespace orv::vcard::test
