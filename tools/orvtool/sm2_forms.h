// SM2 signatures and ciphertexts in the forms outside the token: DER as OpenSSL writes them
// (GM/T 0009 for ciphertexts) or raw, and the token's ciphertext blob.
#pragma once

#include <cstdint>
#include <vector>

#include "base/secure.h"
#include "orv/skf.h"

namespace orv::tool {

// DER SEQUENCE { r, s }, as OpenSSL writes SM2 signatures.
Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB& signature);
// r || s, 32 bytes each.
Bytes Sm2SignatureRaw(const ECCSIGNATUREBLOB& signature);
// A signature in either form; Failure when it is neither.
ECCSIGNATUREBLOB ReadSm2Signature(ByteView input);

// The parts of an SM2 ciphertext: C1 = (x, y), C3 = hash, C2 = cipher.
struct Sm2Ciphertext {
    uint8_t x[32] = {};
    uint8_t y[32] = {};
    uint8_t hash[32] = {};
    Bytes cipher;
};
enum class Sm2Form { Der, C1C3C2, C1C2C3 };
// GM/T 0009 DER (SEQUENCE { x, y, hash, cipher }), or C1 (04 || x || y) with C3 and C2 in the
// chosen order.
Bytes WriteSm2Ciphertext(const Sm2Ciphertext& c, Sm2Form form);
// Failure when the bytes are not a ciphertext of that form.
Sm2Ciphertext ReadSm2Ciphertext(ByteView input, Sm2Form form);

// The token's ciphertext blob of at most `maxCipher` bytes of C2, in an area of its own size.
class CipherBlob {
  public:
    explicit CipherBlob(size_t maxCipher);
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(area_.data()); }
    const ECCCIPHERBLOB* get() const {
        return reinterpret_cast<const ECCCIPHERBLOB*>(area_.data());
    }
    size_t capacity() const { return capacity_; }
    // The blob's parts; Failure when CipherLen exceeds the area.
    Sm2Ciphertext Parts() const;
    // Fills the blob; Failure when C2 does not fit.
    void Fill(const Sm2Ciphertext& c);

  private:
    std::vector<uint64_t> area_;  // aligned for the blob's 32-bit field
    size_t capacity_;
};

}  // namespace orv::tool
