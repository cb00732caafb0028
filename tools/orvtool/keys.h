// Public and private keys, signatures and SM2 ciphertexts as orvtool hands them between the token
// and everyone else, with OpenSSL: the token's blobs on one side, SubjectPublicKeyInfo (PEM or
// DER), DER signatures and GM/T 0009 ciphertexts on the other. Also the digests the host computes
// before signing: a PKCS#1 DigestInfo for RSA, SM3 over the signer's Z and the message for SM2.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "base/secure.h"
#include "orv/skf.h"
#include "tools/orvtool/token_session.h"

namespace orv::tool {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- Public keys ----------------------------------------------------------------------------

// A public key as the token's blobs hold it: RSA (1024 or 2048 bits) or SM2.
struct PublicKey {
    bool sm2 = false;
    RSAPUBLICKEYBLOB rsa{};  // when !sm2
    ECCPUBLICKEYBLOB ecc{};  // when sm2

    ULONG bits() const { return sm2 ? 256 : rsa.BitLen; }
    // Bytes of an RSA modulus, signature or block (128 or 256).
    size_t rsaBytes() const { return rsa.BitLen / 8; }
    // "RSA 2048", "SM2".
    std::string name() const;
    // "rsa", "sm2", for --json.
    const char* algorithm() const { return sm2 ? "sm2" : "rsa"; }
    // The modulus as its rsaBytes() bytes, most significant first.
    ByteView modulus() const;
};

// SubjectPublicKeyInfo: RSA keys as rsaEncryption, SM2 keys as an EC key on the SM2 curve.
Bytes PublicKeyDer(const PublicKey& key);
std::string PublicKeyPem(const PublicKey& key);
// SHA-256 of the SubjectPublicKeyInfo, in lower-case hex.
std::string PublicKeyFingerprint(const PublicKey& key);
// The key as an OpenSSL key object.
PkeyPtr ToOpenSsl(const PublicKey& key);
// A key OpenSSL made or read; Failure unless it is RSA of 1024 or 2048 bits or SM2.
PublicKey FromOpenSsl(EVP_PKEY* key);
// A public key file: SubjectPublicKeyInfo in PEM or DER; Failure when it is none.
PublicKey ReadPublicKey(const Bytes& input);

// ---- Private keys ---------------------------------------------------------------------------

// A private key file as OpenSSL writes it: PEM (PKCS#8 or the RSA / EC forms) or DER of the
// same; Failure when it is none.
PkeyPtr ReadPrivateKey(const Bytes& input);

// ---- The token's keys -----------------------------------------------------------------------

// The container's signing or exchange public key, or nullopt when it holds none of that kind.
std::optional<PublicKey> ContainerPublicKey(Container& container, bool sign);
// "signing" or "exchange".
inline const char* KeyUse(bool sign) {
    return sign ? "signing" : "exchange";
}

// Where a command takes its key: a container (its signing key, or its exchange key with
// --exchange), or for the commands that need only a public key, a public key file.
struct KeyChoice {
    TokenOptions token;
    std::string container;
    std::string pubkey;
    bool exchange = false;
};
// --app, --container, --exchange (with `exchange`) and --device; with `file`, --pubkey in place
// of the container (and --app then optional); without, --app and --container are required.
void AddKeyChoice(CLI::App* cmd, KeyChoice& choice, bool file, bool exchange = true);
// Failure (exit status 2) when neither a container nor a public key file was named.
void RequireKeyChoice(const KeyChoice& choice);
// The public key of the file, or of the container; Failure when the container holds no key of
// that use.
PublicKey ChosenPublicKey(KeyChoice& choice, Device& device);

// ---- Digests before signing -----------------------------------------------------------------

// The default signer identity of SM2 signatures.
inline constexpr char kDefaultSm2Id[] = "1234567812345678";

// e = SM3(Z || message), Z the signer's identity digest of GM/T 0003.2 over the ID and key.
Bytes Sm2Digest(const ECCPUBLICKEYBLOB& key, const std::string& id, ByteView message);

// A hash that the host computes before an RSA PKCS#1 v1.5 signature.
struct RsaHash {
    const char* name;  // "sha256"
    const EVP_MD* (*md)();
    ByteView prefix;  // DER of the DigestInfo up to the digest
};
// The known RSA hashes, or nullptr for a name that is none of them.
const RsaHash* FindRsaHash(const std::string& name);
// DigestInfo of the message: the block that PKCS#1 v1.5 signs.
Bytes RsaDigestInfo(const RsaHash& hash, ByteView message);

// ---- SM2 signatures and ciphertexts ---------------------------------------------------------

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

// ---- RSA encryption blocks ------------------------------------------------------------------

// The data of a type 02 block, or nullopt when the block is not one.
std::optional<SecureBytes> Pkcs1EncryptionData(ByteView block);

// Random bytes from OpenSSL; Failure when it has none.
SecureBytes RandomBytes(size_t n);

}  // namespace orv::tool
