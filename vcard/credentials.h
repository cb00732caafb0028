// Reader-admission credentials: the reader CA, the reader security module's key and certificate,
// and the module's answer to a card challenge, exactly as the virtual card checks them
// (vcard/card.h describes the formats). Personalisation and the driver use these; both keep
// private keys in SecureBytes.
#pragma once

#include <cstdint>
#include <optional>

#include "base/secure.h"

namespace orv::vcard {

inline constexpr size_t kCertificateSize = 150;
inline constexpr size_t kModuleIdSize = 16;
inline constexpr size_t kSm2PublicKeySize = 64;   // X | Y
inline constexpr size_t kSm2PrivateKeySize = 32;  // d
inline constexpr size_t kSm2SignatureSize = 64;   // r | s

struct Sm2KeyPair {
    SecureBytes private_key;  // 32 bytes
    Bytes public_key;         // 64 bytes
};

// A fresh key pair on the SM2 recommended curve; nullopt only when OpenSSL fails.
std::optional<Sm2KeyPair> GenerateSm2KeyPair();
// Whether d (32 bytes, most-significant first) lies in [1, n - 2], n the SM2 order: a valid
// private key. Compares without a multiplication and in time independent of d.
bool Sm2PrivateKeyInRange(ByteView d);
// The public key X | Y of a private key d; nullopt when d is not a valid key.
std::optional<Bytes> Sm2PublicKeyOf(ByteView private_key);

// Whether X | Y is a point of the curve (and not the point at infinity).
bool Sm2PublicKeyValid(ByteView public_key);

// SM2 signature r | s of the 32-byte digest e as given (no Z, no user id). `public_key`, X | Y
// of the private key when the caller has it, spares working it out; when it is not the private
// key's, the signature made is still the private key's own.
std::optional<Bytes> Sm2SignDigest(ByteView private_key, ByteView digest, ByteView public_key = {});
bool Sm2VerifyDigest(ByteView public_key, ByteView digest, ByteView signature);

// SM3 of data.
Bytes Sm3(ByteView data);

// The 150-byte module certificate, signed by the CA over SM3 of its first 85 bytes.
std::optional<Bytes> MakeModuleCertificate(ByteView ca_private_key, ByteView module_id,
                                           ByteView module_public_key);
// The module's public key X | Y in its certificate; empty when the certificate is not 150 bytes.
ByteView CertificateKey(ByteView certificate);
// What the reader's security module answers to a challenge: 64 bytes r | s, the SM2 signature of
// e = SM3(challenge). `module_public_key` as for Sm2SignDigest (from the module's certificate).
std::optional<Bytes> SignChallenge(ByteView module_private_key, ByteView challenge,
                                   ByteView module_public_key = {});

// The checks the card makes on the 214 bytes of 80 4A.
enum class AdmissionCheck {
    kAccepted,
    kMalformed,    // wrong magic, version or closing byte, or wrong lengths
    kBadCa,        // the CA signature does not verify under the card's CA key
    kBadResponse,  // the module's signature of the challenge does not verify
};
// `certificate_known`: the certificate was found genuine under this CA key before (its
// AdmissionMark matches), so its CA signature is not verified again; the rest still is.
AdmissionCheck CheckAdmission(ByteView ca_public_key, ByteView certificate, ByteView signature,
                              ByteView challenge, bool certificate_known = false);
// What the card keeps of the last certificate it found genuine: SM3 of the CA key and the
// whole certificate, so that another CA key or any other byte of the certificate differs.
Bytes AdmissionMark(ByteView ca_public_key, ByteView certificate);

}  // namespace orv::vcard
