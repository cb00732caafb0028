// The card's own cryptography, all through OpenSSL's libcrypto. Keys and results that are secret
// travel in SecureBytes; every function checks its lengths and returns nullopt (or false) when
// they are wrong or OpenSSL fails.
#pragma once

#include <array>
#include <optional>

#include "base/secure.h"

namespace orv::vcard::crypto {

// Random bytes from OpenSSL's generator; aborts the command (6F 00) when it fails.
SecureBytes Random(size_t count);

// Single DES (8-byte key), computed as two-key triple DES with K1 = K2 so that OpenSSL's default
// provider serves it. ECB over whole 8-byte blocks.
std::optional<SecureBytes> DesEncrypt(ByteView key8, ByteView data);
// Two-key triple DES (K1 | K2), ECB.
std::optional<SecureBytes> TdesDecrypt(ByteView key16, ByteView data);
std::optional<SecureBytes> TdesEncrypt(ByteView key16, ByteView data);
// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with the initial value iv8 over data (whole
// blocks, padded by the caller): single-DES CBC under K1, then D(K2) and E(K1) on the last value.
std::optional<SecureBytes> RetailMac(ByteView key16, ByteView iv8, ByteView data);

// SM4 ECB over whole 16-byte blocks.
std::optional<SecureBytes> Sm4Encrypt(ByteView key16, ByteView data);
std::optional<SecureBytes> Sm4Decrypt(ByteView key16, ByteView data);
// SM4 CBC from the 16-byte IV over whole blocks.
std::optional<SecureBytes> Sm4CbcEncrypt(ByteView key16, ByteView iv16, ByteView data);
std::optional<SecureBytes> Sm4CbcDecrypt(ByteView key16, ByteView iv16, ByteView data);

// An SM4 context that the session keeps for the next cipher command under the same key: OpenSSL's
// set-up of a key costs as much as a short command's data. `tag` names the key as the command gave
// it (the selector and the key bytes); the context is wiped when another key comes and when the
// session ends. A copy starts empty.
class Sm4Session {
  public:
    Sm4Session() = default;
    ~Sm4Session();
    Sm4Session(const Sm4Session&) {}
    Sm4Session& operator=(const Sm4Session& other);
    Sm4Session(Sm4Session&& other) noexcept;
    Sm4Session& operator=(Sm4Session&& other) noexcept;

    // Whether the kept context serves `tag` in this mode and direction.
    bool Holds(ByteView tag, bool cbc, bool encrypt) const;
    // Sets the context up for `key16` (which `tag` names), wiping the one before.
    bool Start(ByteView tag, ByteView key16, bool cbc, bool encrypt);
    // ECB or CBC (from iv16) over whole blocks with the context that Start set up, into `out`
    // (the command's response, which the card answers with at once). A CBC command whose IV is
    // the last cipher block of the one before under this context (a long message cut into
    // commands) goes on from the chaining value the context already holds.
    bool Run(ByteView iv16, ByteView data, Bytes& out);
    void Clear();

  private:
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX
    SecureBytes tag_;
    bool cbc_ = false;
    bool encrypt_ = false;
    bool chained_ = false;                // chain_ is the context's chaining value
    std::array<uint8_t, 16> chain_ = {};  // the last cipher block of the last CBC run
};

SecureBytes Sha256(ByteView data);

// Constant-time comparison of equal-length byte strings (false when the lengths differ).
bool Equal(ByteView a, ByteView b);

}  // namespace orv::vcard::crypto
