// Host-side cryptography of the module's operations: what the card does not do or need not do.
// Digests (SHA-1, SHA-2, SM3) for the hash-and-sign mechanisms, the DigestInfo that a PKCS#1
// v1.5 signature carries, the SM2 signer identity value Z, signature checks with public keys,
// and the conversions between the token interface's SM2 blobs and the PKCS#11 byte forms.
// Everything here runs on OpenSSL and needs no token.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/openssl.h"
#include "base/secure.h"
#include "orv/skf.h"

namespace orv::p11 {

using ByteSpan = ByteView;

enum class HashAlg { kSha1, kSha256, kSm3, kSha224, kSha384, kSha512 };

// Output size of the digest in bytes.
size_t HashSize(HashAlg alg);

// The DER DigestInfo header that goes before a digest of `alg` in a PKCS#1 v1.5 signature
// block (RFC 8017 section 9.2, note 1). SM3 has none here: SM3 digests are not signed with RSA.
ByteSpan DigestInfoPrefix(HashAlg alg);

// DigestInfoPrefix(alg) followed by the digest.
Bytes DigestInfo(HashAlg alg, ByteSpan digest);

// A running digest. Final may be asked for the length first: it then leaves the state alone.
class HostDigest {
  public:
    HostDigest() = default;

    // False when OpenSSL cannot start the digest (no SM3 in its build, no memory).
    bool Init(HashAlg alg);
    bool Update(ByteSpan data);
    // The digest into `out` (HashSize bytes); the running state is then spent.
    bool Final(uint8_t* out);
    HashAlg alg() const { return alg_; }
    size_t size() const { return HashSize(alg_); }

  private:
    openssl::MdCtx ctx_;
    HashAlg alg_ = HashAlg::kSha256;
};

// The whole digest of `data` in one call; empty on an OpenSSL failure.
Bytes Hash(HashAlg alg, ByteSpan data);

// The longest signer identity an SM2 identity value can carry: its bit length fills 16 bits.
inline constexpr size_t kSm2MaxIdLen = 8191;

// Z = SM3(ENTL | ID | a | b | xG | yG | xA | yA) for an SM2 signer with identity `id` and public
// key (x, y), 32 bytes each. Empty when the identity is too long or OpenSSL fails.
Bytes Sm2SignerZ(ByteSpan id, ByteSpan x, ByteSpan y);

// The SM2 public key's coordinates, 32 bytes each.
struct Sm2Point {
    uint8_t x[32] = {};
    uint8_t y[32] = {};
};

// The coordinates from a token blob (right-aligned in its 64-byte fields), and back.
Sm2Point Sm2PointFromBlob(const ECCPUBLICKEYBLOB& blob);
ECCPUBLICKEYBLOB Sm2PointToBlob(const Sm2Point& point);

// The PKCS#11 form of an SM2 signature, r | s (64 bytes), from the token's blob, and back.
Bytes Sm2SignatureFromBlob(const ECCSIGNATUREBLOB& blob);
std::optional<ECCSIGNATUREBLOB> Sm2SignatureToBlob(ByteSpan rs);

// An SM2 ciphertext blob of the token interface, sized for its C2: the fixed part of
// ECCCIPHERBLOB followed by CipherLen bytes.
class Sm2CipherBlob {
  public:
    explicit Sm2CipherBlob(size_t cipherLen);
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes_.data()); }
    const ECCCIPHERBLOB* get() const {
        return reinterpret_cast<const ECCCIPHERBLOB*>(bytes_.data());
    }
    // C2's length as the blob states it, bounded by the room the blob has.
    size_t cipherLen() const;

  private:
    Bytes bytes_;
};

// The DER SM2Cipher of GM/T 0009 (x, y, hash, ciphertext), as OpenSSL's SM2 encryption writes
// it, from the token's blob; and the blob from the DER, empty when the DER is malformed,
// carries numbers above 256 bits, a hash that is not 32 bytes or trailing bytes.
Bytes Sm2CipherToDer(const Sm2CipherBlob& blob);
std::optional<Sm2CipherBlob> Sm2CipherFromDer(ByteSpan der);

// The longest DER SM2Cipher for a plaintext of `plainLen` bytes.
size_t Sm2CipherDerMaxLen(size_t plainLen);

// PKCS#1 v1.5 (block type 01) check of `signature` over `data` with the public key (n, e),
// both big-endian. `data` is what was formatted and signed: a DigestInfo for the
// hash-and-sign mechanisms.
bool RsaVerifyPkcs1(ByteSpan n, ByteSpan e, ByteSpan data, ByteSpan signature);

// RSA-PSS check (RFC 8017 section 8.1.2) of `signature` over `digest` with the public key (n, e):
// the hash `alg` for the message and for MGF1, a salt of exactly `saltLen` bytes.
bool RsaVerifyPss(ByteSpan n, ByteSpan e, HashAlg alg, size_t saltLen, ByteSpan digest,
                  ByteSpan signature);

// SM2 check of the signature r | s (64 bytes) over the 32-byte value e.
bool Sm2VerifyDigest(const Sm2Point& key, ByteSpan e, ByteSpan rs);

}  // namespace orv::p11
