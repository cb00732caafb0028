// What the card's asymmetric and digest engines keep between commands: the components of a key
// as the card holds them (in a key file or in the session's temporary key), OpenSSL keys built
// from those components once per session, and the session's SM3 state. Every secret lives in
// SecureBytes or in OpenSSL's own key objects, which clear themselves when freed.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/openssl.h"
#include "base/secure.h"
#include "vcard/credentials.h"

namespace orv::vcard {

// Component numbers. RSA: as the component commands name them; a 2048-bit modulus is kept as
// the two halves it is written in (02 low-order, 08 high-order), a 1024-bit one whole in 02.
namespace part {
inline constexpr uint8_t kRsaE = 0x01;
inline constexpr uint8_t kRsaN = 0x02;
inline constexpr uint8_t kRsaP = 0x03;
inline constexpr uint8_t kRsaQ = 0x04;
inline constexpr uint8_t kRsaQinv = 0x05;  // q^-1 mod p
inline constexpr uint8_t kRsaDp = 0x06;    // d mod (p - 1)
inline constexpr uint8_t kRsaDq = 0x07;    // d mod (q - 1)
inline constexpr uint8_t kRsaNHigh = 0x08;
// SM2: as P2 of the SM2 key commands names them.
inline constexpr uint8_t kSm2Public = 0x00;   // X | Y
inline constexpr uint8_t kSm2Private = 0x01;  // d
}  // namespace part

// The components of one key, each most-significant byte first.
class KeyParts {
  public:
    const SecureBytes* Get(uint8_t number) const;
    void Set(uint8_t number, ByteView value);
    void Erase(uint8_t number);
    void Clear() { parts_.clear(); }
    bool Empty() const { return parts_.empty(); }
    // The stored form: for each component in number order, its number, its length (two bytes,
    // high byte first) and its value. An empty key is stored as nothing.
    SecureBytes Encode() const;
    // Of the given components only: what a parsed key depends on.
    SecureBytes Encode(std::initializer_list<uint8_t> numbers) const;
    // nullopt when the bytes are not such a form (a damaged store).
    static std::optional<KeyParts> Decode(ByteView stored);

  private:
    std::map<uint8_t, SecureBytes> parts_;
};

// An OpenSSL key, never changed once built; copies of a session share it.
using Pkey = std::shared_ptr<EVP_PKEY>;

// RSA public key (n, e); null when the numbers form none.
Pkey MakeRsaPublic(ByteView n, ByteView e);
// RSA private key from its CRT parts alone, as the card keeps it: n = pq, and the public
// exponent is recovered from dP and dQ (e dP = 1 mod p - 1, e dQ = 1 mod q - 1), which OpenSSL
// needs to blind the operation and to check its result. Null when the parts form no key.
Pkey MakeRsaPrivate(ByteView p, ByteView q, ByteView dp, ByteView dq, ByteView qinv);
// SM2 keys on the recommended curve; null when X | Y is not a curve point, or d not in
// [1, n - 2]. The private key takes the point of its pair when the caller has it (`xy`, else
// empty), which spares working it out: OpenSSL wants one, and neither its signature nor its
// decryption uses it.
Pkey MakeSm2Public(ByteView xy);
Pkey MakeSm2Private(ByteView d, ByteView xy = {});

// Whether the public components (e; n, or for 2048 bits its low half 02 and high half 08) and
// the private CRT components (p, q, qInv, dP, dQ) are one RSA key: n = pq, e dP = 1 mod p - 1,
// e dQ = 1 mod q - 1 and q qInv = 1 mod p. False also when a component is missing.
bool RsaHalvesMatch(const KeyParts& pub, const KeyParts& priv);
// Whether X | Y is the public key of d.
bool Sm2HalvesMatch(const KeyParts& pub, const KeyParts& priv);

// Z of GM/T 0003.2: SM3(ENTL | ID | a | b | xG | yG | xA | yA); nullopt when the ID is longer
// than 8191 bytes (ENTL counts bits in 16) or X | Y is not 64 bytes.
std::optional<Bytes> Sm2Identity(ByteView id, ByteView public_xy);
// The key derivation function of GM/T 0003: SM3(z | counter) for counters 1, 2, ... (32 bits,
// high byte first), cut to length bytes.
SecureBytes Sm3Kdf(ByteView z, size_t length);

// Parsed keys of this session. An entry serves only while the components it was built from are
// unchanged, so a key file that another session rewrote is parsed again; otherwise each key is
// parsed once per session rather than on every command.
class KeyCache {
  public:
    enum class Use : uint8_t { kRsaPublic, kRsaPrivate, kSm2Public, kSm2Private };
    // slot: a key file's node id, or one of the temporary slots below.
    Pkey Find(int64_t slot, Use use, ByteView source) const;
    void Put(int64_t slot, Use use, SecureBytes source, Pkey key);
    void Forget(int64_t slot);

    static constexpr int64_t kTempRsa = -1;
    static constexpr int64_t kTempSm2 = -2;

  private:
    struct Entry {
        int64_t slot;
        Use use;
        SecureBytes source;
        Pkey key;
    };
    static constexpr size_t kEntries = 8;  // a session uses a handful of keys
    std::vector<Entry> entries_;           // most recent last
};

// One SM3 computation that HashInit starts and HashFinal ends. Copies are independent.
class Sm3State {
  public:
    Sm3State() = default;
    Sm3State(const Sm3State& other);
    Sm3State& operator=(const Sm3State& other);
    Sm3State(Sm3State&&) noexcept = default;
    Sm3State& operator=(Sm3State&&) noexcept = default;
    ~Sm3State() = default;

    bool Active() const { return ctx_ != nullptr; }
    bool Start();
    bool Update(ByteView data);
    // The digest; the state is over afterwards, also when OpenSSL fails (nullopt).
    std::optional<Bytes> Finish();

  private:
    openssl::MdCtx ctx_;
};

// The first half of a 2048-bit RSA block, until the command that carries the second half.
struct PendingRsaHalf {
    uint8_t ins = 0;
    int64_t slot = 0;
    SecureBytes low;  // the block's low-order 128 bytes, most-significant byte first
};

// A container's key pair that the host writes half by half, its public key file first and then
// its private key file, in several commands: what the writes gave so far, held with the session
// until the private half is whole, then stored with the public half in one command (one
// transaction). Until then the store keeps the pair it had, so a session that ends part-way
// (a killed program, a reset) leaves the old pair, never a new public key beside an old private
// one.
struct PendingPair {
    int64_t public_file = 0;  // node ids of the two key files; 0: that half was not written
    int64_t private_file = 0;
    KeyParts public_parts;   // the public key file's components as this session's writes leave them
    KeyParts private_parts;  // the private components written so far
};

// SM2 key generation on a context that OpenSSL sets up once per session: fetching the algorithm
// and naming the curve for every pair cost about a twentieth of the generation. A copy starts
// without a context. nullopt only when OpenSSL fails.
class Sm2Generator {
  public:
    Sm2Generator() = default;
    Sm2Generator(const Sm2Generator&) {}
    Sm2Generator& operator=(const Sm2Generator& other);
    Sm2Generator(Sm2Generator&&) noexcept = default;
    Sm2Generator& operator=(Sm2Generator&&) noexcept = default;
    ~Sm2Generator() = default;

    std::optional<Sm2KeyPair> Generate();

  private:
    openssl::PkeyCtx ctx_;
};

// The engines' part of a session: all of it volatile.
struct EngineState {
    KeyParts temp_rsa;  // the temporary RSA key: public (01, 02, 08) and private (03 to 07) parts
    KeyParts temp_sm2;  // the temporary SM2 key: public (00) and private (01) parts
    Sm3State hash;
    std::optional<PendingRsaHalf> rsa_half;
    std::optional<PendingPair> pair;
    KeyCache keys;
    Sm2Generator sm2_generator;
};

}  // namespace orv::vcard
