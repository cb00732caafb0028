// An ENGINE set as OpenSSL's default for RSA and EC keys while it lives, as the pkcs11 engine is
// in a program that signs through it (the openssl command, curl --engine) with a token whose
// card may be this one, in the same process. Its key methods are copies of OpenSSL's own: what
// it changes is that OpenSSL 3.0 hands it the contexts made from those key types' short names,
// and such contexts cannot make keys from parameters.
#pragma once

#include <openssl/evp.h>
#include <openssl/opensslconf.h>

#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

namespace orv::vcard::test {

#ifndef OPENSSL_NO_ENGINE
// ENGINEs are deprecated in OpenSSL 3.0, and still what these programs use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class ClaimingEngine {
  public:
    ClaimingEngine() {
        for (int i = 0; i < kTypes; ++i) {
            const EVP_PKEY_METHOD* own = EVP_PKEY_meth_find(kIds[i]);
            methods()[i] = EVP_PKEY_meth_new(kIds[i], 0);
            if (own == nullptr || methods()[i] == nullptr) return;
            EVP_PKEY_meth_copy(methods()[i], own);
        }
        engine_ = ENGINE_new();
        ok_ = engine_ != nullptr && ENGINE_set_id(engine_, "orv-test-claims") == 1 &&
              ENGINE_set_name(engine_, "claims RSA and EC keys") == 1 &&
              ENGINE_set_pkey_meths(engine_, &Methods) == 1 &&
              ENGINE_set_default(engine_, ENGINE_METHOD_ALL) == 1;
    }
    ~ClaimingEngine() {
        // Freeing the engine frees the methods it hands out; without one they are ours.
        if (engine_ != nullptr) {
            ENGINE_unregister_pkey_meths(engine_);
            ENGINE_free(engine_);
        } else {
            for (int i = 0; i < kTypes; ++i)
                EVP_PKEY_meth_free(methods()[i]);
        }
        for (int i = 0; i < kTypes; ++i)
            methods()[i] = nullptr;
    }
    ClaimingEngine(const ClaimingEngine&) = delete;
    ClaimingEngine& operator=(const ClaimingEngine&) = delete;

    // Whether it is the default now.
    bool ok() const { return ok_; }

  private:
    static constexpr int kTypes = 2;
    static constexpr int kIds[kTypes] = {EVP_PKEY_RSA, EVP_PKEY_EC};
    static EVP_PKEY_METHOD** methods() {
        static EVP_PKEY_METHOD* m[kTypes] = {};
        return m;
    }
    static int Methods(ENGINE*, EVP_PKEY_METHOD** method, const int** ids, int id) {
        if (method == nullptr) {
            *ids = kIds;
            return kTypes;
        }
        *method = nullptr;
        for (int i = 0; i < kTypes; ++i)
            if (kIds[i] == id) *method = methods()[i];
        return *method != nullptr ? 1 : 0;
    }

    ENGINE* engine_ = nullptr;
    bool ok_ = false;
};

#pragma GCC diagnostic pop
#else
class ClaimingEngine {
  public:
    bool ok() const { return false; }
};
#endif

}  // namespace orv::vcard::test
