// The table of mechanisms.
#include "pkcs11/mechanisms.h"

namespace orv::p11 {

namespace {

constexpr Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_ORV_SM2_KEY_PAIR_GEN, {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}},
};

}  // namespace

std::span<const Mechanism> Mechanisms() {
    return kMechanisms;
}

const Mechanism* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const Mechanism& m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

}  // namespace orv::p11
