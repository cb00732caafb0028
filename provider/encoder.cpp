// The public half of a token key as a SubjectPublicKeyInfo, DER or PEM: what certificates and
// requests carry, and what openssl pkey -pubout writes. (The default provider's encoders would
// need the key exported whole, which a token key refuses.)
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "provider/provider.h"

namespace orv::prov {
namespace {

void* NewCtx(void* provctx) {
    return provctx;
}
void FreeCtx(void*) {}

int DoesSelection(void*, int selection) {
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? 1 : 0;
}

template <bool kPem>
int Encode(void* vctx, OSSL_CORE_BIO* out, const void* obj, const OSSL_PARAM[], int selection,
           OSSL_PASSPHRASE_CALLBACK*, void*) {
    auto* prov = static_cast<ProvCtx*>(vctx);
    const auto* key = static_cast<const Key*>(obj);
    if (prov == nullptr || prov->bioWrite == nullptr || key == nullptr || key->spki.empty() ||
        (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0)
        return 0;
    Bytes text;
    if (kPem) {
        openssl::Bio mem(BIO_new(BIO_s_mem()));
        if (mem == nullptr || PEM_write_bio(mem.get(), "PUBLIC KEY", "", key->spki.data(),
                                            static_cast<long>(key->spki.size())) <= 0)
            return 0;
        char* data = nullptr;
        const long len = BIO_get_mem_data(mem.get(), &data);
        text.assign(data, data + len);
    } else {
        text = key->spki;
    }
    size_t written = 0;
    return prov->bioWrite(out, text.data(), text.size(), &written) == 1 && written == text.size()
               ? 1
               : 0;
}

#define FN(id, f) \
    { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kSpkiDerEncoder[] = {FN(OSSL_FUNC_ENCODER_NEWCTX, NewCtx),
                                         FN(OSSL_FUNC_ENCODER_FREECTX, FreeCtx),
                                         FN(OSSL_FUNC_ENCODER_DOES_SELECTION, DoesSelection),
                                         FN(OSSL_FUNC_ENCODER_ENCODE, Encode<false>),
                                         {0, nullptr}};
const OSSL_DISPATCH kSpkiPemEncoder[] = {FN(OSSL_FUNC_ENCODER_NEWCTX, NewCtx),
                                         FN(OSSL_FUNC_ENCODER_FREECTX, FreeCtx),
                                         FN(OSSL_FUNC_ENCODER_DOES_SELECTION, DoesSelection),
                                         FN(OSSL_FUNC_ENCODER_ENCODE, Encode<true>),
                                         {0, nullptr}};

}  // namespace orv::prov
