// RSA with keys the caller supplies, as the session-key wraps and the raw RSA exports use it: the
// PKCS#1 v1.5 type 02 block, the public-key operation through the card's temporary public key
// and the private-key operation through its temporary private key.
#pragma once

#include <cstddef>
#include <optional>

#include "base/secure.h"
#include "frame/handles.h"
#include "orv/skf.h"
#include "token/rsa_key.h"

namespace orv::token {

// PKCS#1 v1.5 type 02: 00 02, k - L - 3 filler bytes, 00, the data. The filler comes from
// OpenSSL's secure random source with every zero drawn again, so that no two wraps share it and
// none can be foretold. Nothing when L is above k - 11 or no random bytes could be had.
std::optional<SecureBytes> Pkcs1Type2Pad(ByteView data, size_t k);

// The whole key of a private blob: the right-hand k bytes of Modulus and PrivateExponent, the
// right-hand k / 2 of each CRT part (whole fields for 2048 bits). False, with nothing kept, when
// BitLen is neither 1024 nor 2048.
bool RsaPrivateFromBlob(const RSAPRIVATEKEYBLOB& blob, RsaKey& key);

// The public key into the temporary key, then 80 F6 on the input as it is when it is k bytes
// long, else on its type 02 block. The k-byte result, or nothing (also for an input between
// k - 10 and k - 1 bytes, after the key was written).
std::optional<SecureBytes> RsaPublicTransform(frame::DeviceHandle dev, const RsaKey& key,
                                              ByteView input);

// The CRT parts into the temporary private key (p, q, qInv, dP, dQ with 80 D2 80), then 80 F8 on
// the k-byte input and the data of the type 02 block it gives. Nothing when a command fails, the
// input is not k bytes (after the key was written) or the block is no type 02 block.
std::optional<SecureBytes> RsaPrivateTransform(frame::DeviceHandle dev, const RsaKey& key,
                                               ByteView input);

}  // namespace orv::token
