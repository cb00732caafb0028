#include "tools/orvtool/public_key.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>

#include "tools/orvtool/blob_numbers.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
using namespace blob;

namespace {

openssl::Bignum BigParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Quiet(openssl::Bignum());
    return openssl::Bignum(bn);
}

bool IsSm2(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return Quiet(false);
    return std::strcmp(group, "SM2") == 0;
}

std::string CurveName(const EVP_PKEY* key) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return Quiet(std::string("an unnamed curve"));
    return std::string("the curve ") + group;
}

openssl::Pkey FromData(const char* type, OSSL_PARAM* params) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return Quiet(openssl::Pkey());
    return openssl::Pkey(key);
}

}  // namespace

std::string PublicKey::name() const {
    return sm2 ? "SM2" : "RSA " + std::to_string(rsa.BitLen);
}

ByteView PublicKey::modulus() const {
    const size_t k = std::min(rsaBytes(), kModulusMax);
    return ByteView(rsa.Modulus + (kModulusMax - k), k);
}

openssl::Pkey ToOpenSsl(const PublicKey& key) {
    if (key.sm2) {
        uint8_t point[1 + 2 * kField] = {kUncompressed};
        std::memcpy(point + 1, key.ecc.XCoordinate + kFieldAt, kField);
        std::memcpy(point + 1 + kField, key.ecc.YCoordinate + kFieldAt, kField);
        char group[] = "SM2";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
            OSSL_PARAM_construct_end()};
        openssl::Pkey made = FromData("SM2", params);
        if (!made) throw Failure("the SM2 public key is not a point of the SM2 curve");
        return made;
    }
    const ByteView n = key.modulus();
    openssl::Bignum modulus(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    openssl::Bignum exponent(BN_bin2bn(key.rsa.PublicExponent, kExponent, nullptr));
    openssl::ParamBld build(OSSL_PARAM_BLD_new());
    openssl::Params params;
    if (build && modulus && exponent &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1)
        params.reset(OSSL_PARAM_BLD_to_param(build.get()));
    openssl::Pkey made = params ? FromData("RSA", params.get()) : openssl::Pkey();
    if (!made || BN_is_zero(exponent.get()) || n.empty() || (n[0] & 0x80) == 0)
        throw Failure("the RSA public key is not a " + std::to_string(key.rsa.BitLen) + "-bit key");
    return made;
}

PublicKey FromOpenSsl(EVP_PKEY* key) {
    PublicKey out;
    if (EVP_PKEY_is_a(key, "RSA")) {
        const int bits = EVP_PKEY_get_bits(key);
        if (bits != 1024 && bits != 2048)
            throw Failure("the token takes RSA keys of 1024 or 2048 bits, not " +
                          std::to_string(bits));
        const size_t k = static_cast<size_t>(bits) / 8;
        openssl::Bignum n = BigParam(key, OSSL_PKEY_PARAM_RSA_N);
        openssl::Bignum e = BigParam(key, OSSL_PKEY_PARAM_RSA_E);
        out.rsa.AlgID = SGD_RSA;
        out.rsa.BitLen = static_cast<ULONG>(bits);
        if (!PutNumber(n.get(), out.rsa.Modulus + (kModulusMax - k), k))
            throw Failure("cannot read the RSA modulus");
        if (!PutNumber(e.get(), out.rsa.PublicExponent, kExponent))
            throw Failure("the token takes RSA public exponents of at most 4 bytes");
        return out;
    }
    if (IsSm2(key)) {
        openssl::Bignum x = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
        openssl::Bignum y = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        out.sm2 = true;
        out.ecc.BitLen = 256;
        if (!PutNumber(x.get(), out.ecc.XCoordinate + kFieldAt, kField) ||
            !PutNumber(y.get(), out.ecc.YCoordinate + kFieldAt, kField))
            throw Failure("cannot read the SM2 public key");
        return out;
    }
    if (EVP_PKEY_is_a(key, "EC"))
        throw Failure("the key is an EC key on " + CurveName(key) +
                      "; the token takes SM2 keys (and RSA 1024 or 2048)");
    const char* type = EVP_PKEY_get0_type_name(key);
    throw Failure(std::string("the key is of the type ") + (type != nullptr ? type : "unknown") +
                  "; the token takes RSA 1024 or 2048 and SM2 keys");
}

}  // namespace orv::tool
