// The mechanisms the tokens offer, with their key sizes and flags: what C_GetMechanismList and
// C_GetMechanismInfo report, and what the Init calls accept.
#pragma once

#include <p11-kit/pkcs11.h>

#include <span>

#include "orv/orv-pkcs11.h"

namespace orv::p11 {

struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;  // key sizes (bits for RSA and SM2, bytes for SM4) and CKF_ flags
};

// Every mechanism of a token, in the order C_GetMechanismList lists them.
std::span<const Mechanism> Mechanisms();

// The entry of a mechanism, or null when the tokens do not offer it.
const Mechanism* FindMechanism(CK_MECHANISM_TYPE type);

}  // namespace orv::p11
