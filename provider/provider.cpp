// orv-provider.so: the OpenSSL 3 provider over the token. Its entry point, the algorithms it
// offers per operation kind, and its parameters.
#include "provider/provider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <cstdarg>
#include <cstdio>

namespace orv::prov {
namespace {

#define ORV_PROPS "provider=orv"

const OSSL_ALGORITHM kKeymgmts[] = {{kSm2Names, ORV_PROPS, kSm2Keymgmt, "SM2 key pairs on a token"},
                                    {kRsaNames, ORV_PROPS, kRsaKeymgmt, "RSA key pairs on a token"},
                                    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kStores[] = {
    {"orv", ORV_PROPS, kStoreLoader, "keys and certificates on a token, by orv: URI"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kSignatures[] = {
    {kSm2Names, ORV_PROPS, kSm2Signature, "SM2 signatures on a token"},
    {kRsaNames, ORV_PROPS, kRsaSignature, "RSA PKCS#1 v1.5 and PSS signatures on a token"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kAsymCiphers[] = {
    {kSm2Names, ORV_PROPS, kSm2AsymCipher, "SM2 decryption on a token"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kEncoders[] = {
    {kSm2Names, ORV_PROPS ",output=der,structure=SubjectPublicKeyInfo", kSpkiDerEncoder, nullptr},
    {kRsaNames, ORV_PROPS ",output=der,structure=SubjectPublicKeyInfo", kSpkiDerEncoder, nullptr},
    {kSm2Names, ORV_PROPS ",output=pem,structure=SubjectPublicKeyInfo", kSpkiPemEncoder, nullptr},
    {kRsaNames, ORV_PROPS ",output=pem,structure=SubjectPublicKeyInfo", kSpkiPemEncoder, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* QueryOperation(void*, int id, int* noCache) {
    *noCache = 0;
    switch (id) {
        case OSSL_OP_KEYMGMT:
            return kKeymgmts;
        case OSSL_OP_STORE:
            return kStores;
        case OSSL_OP_SIGNATURE:
            return kSignatures;
        case OSSL_OP_ASYM_CIPHER:
            return kAsymCiphers;
        case OSSL_OP_ENCODER:
            return kEncoders;
        default:
            return nullptr;
    }
}

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0), OSSL_PARAM_END};

const OSSL_PARAM* GettableParams(void*) {
    return kGettable;
}

int GetParams(void*, OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "orv token provider")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ORV_PROVIDER_VERSION)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ORV_PROVIDER_VERSION)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

void Teardown(void* provctx) {
    delete static_cast<ProvCtx*>(provctx);
}

const OSSL_DISPATCH kProviderDispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(GettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(GetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(QueryOperation)},
    {0, nullptr}};

}  // namespace

void RaiseError(const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ERR_raise_data(ERR_LIB_PROV, ERR_R_OPERATION_FAIL, "orv: %s", text);
}

}  // namespace orv::prov

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
    void** provctx) {
    try {
        auto* ctx = new orv::prov::ProvCtx();
        ctx->handle = handle;
        for (; in != nullptr && in->function_id != 0; ++in)
            if (in->function_id == OSSL_FUNC_BIO_WRITE_EX)
                ctx->bioWrite = OSSL_FUNC_BIO_write_ex(in);
        *provctx = ctx;
        *out = orv::prov::kProviderDispatch;
        return 1;
    } catch (...) {
        return 0;
    }
}
