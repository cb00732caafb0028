// A virtual token for the module's operation tests: a card that orvtool made in a fresh
// directory, one application "P11" with RSA 1024 and 2048 signing pairs and SM2 signing and
// exchange pairs made through the token library, and orv-pkcs11.so loaded as an application
// loads it. The public keys the card handed out at generation become OpenSSL keys, so that
// every signature and ciphertext of the module is checked by a party that is not the module.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/openssl.h"
#include "orv/orv-pkcs11.h"
#include "orv/skf.h"
#include "tools/run_tool.h"

namespace orv::test {

using Bytes = std::vector<uint8_t>;

inline const char kAppName[] = "P11";
inline const char kUserPin[] = "user#1";
inline const char kAdminPin[] = "admin#1";
inline const char kDeviceKeyHex[] = "00112233445566778899AABBCCDDEEFF";

inline Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 3));
    return out;
}

inline char* Str(const char* s) {
    return const_cast<char*>(s);
}

// The public halves of the card's key pairs, as OpenSSL keys.
struct CardKeys {
    EVP_PKEY* rsa1024 = nullptr;
    EVP_PKEY* rsa2048 = nullptr;
    EVP_PKEY* sm2Sign = nullptr;
    EVP_PKEY* sm2Exchange = nullptr;
};

// A public key of `type` from the parameters in `bld`, which it frees; null when OpenSSL refuses.
inline EVP_PKEY* PublicKeyFrom(const char* type, OSSL_PARAM_BLD* bld) {
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld));
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    OSSL_PARAM_BLD_free(bld);
    return key;
}

inline EVP_PKEY* RsaKeyOf(const RSAPUBLICKEYBLOB& blob) {
    const size_t k = blob.BitLen / 8;
    openssl::Bignum n(
        BN_bin2bn(blob.Modulus + sizeof blob.Modulus - k, static_cast<int>(k), nullptr));
    openssl::Bignum e(BN_bin2bn(blob.PublicExponent, 4, nullptr));
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    EVP_PKEY* key = PublicKeyFrom("RSA", bld);
    return key;
}

inline EVP_PKEY* Sm2KeyOf(const ECCPUBLICKEYBLOB& blob) {
    uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    return PublicKeyFrom("SM2", bld);
}

// Makes the card and its keys through the token library, then lets the card go again: from
// then on only the module holds it. Fails the test (and returns false) on any step.
inline bool MakeCard(const TempDir& dir, CardKeys& keys) {
    const ToolRun run =
        RunTool({"vcard", "init", "--dir", dir.path().string(), "--device-key", kDeviceKeyHex});
    EXPECT_EQ(run.code, 0) << run.err;
    if (run.code != 0) return false;
    // Before the library's first use: it reads the settings once per process.
    ::setenv("ORV_CONFIG", (dir.path() / "orv.conf").c_str(), 1);

    ULONG size = 0;
    EXPECT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> names(size + 1);
    EXPECT_EQ(ORV_EnumDev(TRUE, names.data(), &size), SAR_OK);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(ORV_ConnectDev(names.data(), &dev), SAR_OK);
    if (dev == nullptr) return false;

    // Device authentication: SM4-ECB under the device key of the challenge and eight zeros.
    BYTE challenge[8] = {};
    EXPECT_EQ(ORV_GenRandom(dev, challenge, sizeof challenge), SAR_OK);
    uint8_t block[16] = {}, answer[32] = {};
    std::memcpy(block, challenge, 8);
    const Bytes devKey = Hex(kDeviceKeyHex);
    int len = 0;
    openssl::CipherCtx c(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(c.get(), EVP_sm4_ecb(), nullptr, devKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EVP_EncryptUpdate(c.get(), answer, &len, block, 16);
    EXPECT_EQ(ORV_DevAuth(dev, answer, 16), SAR_OK);

    HAPPLICATION app = nullptr;
    EXPECT_EQ(ORV_CreateApplication(dev, Str(kAppName), Str(kAdminPin), 10, Str(kUserPin), 10,
                                    SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
    ULONG retries = 0;
    EXPECT_EQ(ORV_VerifyPIN(app, USER_TYPE, Str(kUserPin), &retries), SAR_OK);

    auto container = [&](const char* name) {
        HCONTAINER h = nullptr;
        EXPECT_EQ(ORV_CreateContainer(app, Str(name), &h), SAR_OK) << name;
        return h;
    };
    bool ok = !::testing::Test::HasFailure();
    for (auto [name, bits, slot] : {std::tuple{"rsa1024", 1024u, &keys.rsa1024},
                                    std::tuple{"rsa2048", 2048u, &keys.rsa2048}}) {
        HCONTAINER h = container(name);
        RSAPUBLICKEYBLOB pub{};
        EXPECT_EQ(ORV_GenRSAKeyPair(h, bits, &pub), SAR_OK) << name;
        *slot = RsaKeyOf(pub);
        ORV_CloseContainer(h);
    }
    HCONTAINER h = container("sm2");
    ECCPUBLICKEYBLOB sign{}, exchange{};
    EXPECT_EQ(ORV_GenECCKeyPair(h, SGD_SM2_1, &sign), SAR_OK);
    EXPECT_EQ(ORV_GenECCKeyPair(h, SGD_SM2_3, &exchange), SAR_OK);
    keys.sm2Sign = Sm2KeyOf(sign);
    keys.sm2Exchange = Sm2KeyOf(exchange);
    ORV_CloseContainer(h);
    ORV_ClearSecureState(app);
    ORV_CloseApplication(app);
    ORV_DisConnectDev(dev);
    ok = ok && !::testing::Test::HasFailure() && keys.rsa1024 && keys.rsa2048 && keys.sm2Sign &&
         keys.sm2Exchange;
    return ok;
}

// orv-pkcs11.so, loaded by its path as an application loads a module.
inline CK_FUNCTION_LIST* LoadModule() {
    void* lib = ::dlopen(ORV_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    if (lib == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    EXPECT_NE(get, nullptr);
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) return nullptr;
    return list;
}

// The slot of the application named `app`: its token's model field carries the name.
inline CK_SLOT_ID FindSlot(CK_FUNCTION_LIST* p11, const std::string& app) {
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string model(reinterpret_cast<const char*>(info.model), sizeof info.model);
        model.erase(model.find_last_not_of(' ') + 1);
        if (model == app) return slots[i];
    }
    ADD_FAILURE() << "no slot for the application " << app;
    return static_cast<CK_SLOT_ID>(-1);
}

// One card and one initialised module for a whole test program (making RSA keys is the slow
// part): the card made, the module loaded and initialised, the application's slot found; `ready`
// only when every step succeeded. Register it with ::testing::AddGlobalTestEnvironment.
class CardEnvironment : public ::testing::Environment {
  public:
    // How C_Initialize is called: without arguments, or allowed the system's locks.
    enum InitArgs { kNoArgs, kOsLocking };
    explicit CardEnvironment(InitArgs init) : init_(init) {}

    void SetUp() override {
        dir = std::make_unique<TempDir>();
        ready = MakeCard(*dir, keys);
        if (ready) p11 = LoadModule();
        ready = ready && p11 != nullptr;
        if (!ready) return;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ready = p11->C_Initialize(init_ == kOsLocking ? &args : nullptr) == CKR_OK;
        if (ready) slot = FindSlot(p11, kAppName);
        ready = ready && slot != static_cast<CK_SLOT_ID>(-1);
    }
    void TearDown() override {
        if (p11 != nullptr) p11->C_Finalize(nullptr);
        for (EVP_PKEY* k : {keys.rsa1024, keys.rsa2048, keys.sm2Sign, keys.sm2Exchange})
            EVP_PKEY_free(k);
        keys = {};
        dir.reset();
    }

    std::unique_ptr<TempDir> dir;
    CardKeys keys;
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SLOT_ID slot = 0;
    bool ready = false;

  private:
    InitArgs init_;
};

}  // namespace orv::test
