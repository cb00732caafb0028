// One C_Sign with CKM_SHA256_RSA_PKCS on an RSA-2048 key through orv-pkcs11.so, beside what it
// stands for done directly: the host's SHA-256 of the message, the DigestInfo, and
// ORV_RSASignData on the same container. The ratio that matters:
//   Rsa2048Sha256Sign_Pkcs11 against Rsa2048Sha256Sign_Direct   (at most 1.1)
// and an RSA-PSS signature (CKM_SHA256_RSA_PKCS_PSS, salt 32) against the PKCS#1 v1.5 one:
//   Rsa2048Sha256PssSign_Pkcs11 against Rsa2048Sha256Sign_Pkcs11 (at most 1.1)
// Each PKCS#11 signature is a C_SignInit and a C_Sign, as an application makes it. The card is
// made by `orvtool vcard init` in a fresh directory and lives as long as the run.
// Also C_GenerateKeyPair (SM2) and C_CreateObject (a data object, a certificate) with 1 and with
// 30 containers in the application: the module updates what a call changed instead of reading every
// object again, and the card finds a directory by name without reading every node, so each takes
// the same time (within 10 %) however many containers there are. The card's commits sync its
// store; on a busy disk their spread hides the rest, which TMPDIR=/dev/shm measures alone.
// $ORV_BENCH_PKCS11_MODULE names another build of the module to measure instead.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "orv/orv-pkcs11.h"
#include "orv/skf.h"
#include "tools/run_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tool makes the card with this key and MakeKey answers the card's challenge with it, so both
// must use the same string.
const char kDeviceKeyHex[] = "00112233445566778899AABBCCDDEEFF";
// Does double duty: MakeKey creates the application under this name and OpenModule picks the slot
// whose token model equals it.
const char kApp[] = "BENCH";
const char kContainer[] = "rsa";
const char kUserPin[] = "user#1";

// Lets string constants go to parameters typed as plain char pointers. The callee must only read
// through the result, since writing to a literal is undefined behaviour.
char* Str(const char* s) {
    return const_cast<char*>(s);
}

// Used wherever setup cannot go on, so no benchmark runs on a half-made card. A status of 0 is
// printed when the failing step has no code of its own.
[[noreturn]] void Fail(const std::string& what, unsigned long status = 0) {
    std::fprintf(stderr, "pkcs11_bench: %s failed (0x%08lX)\n", what.c_str(), status);
    std::exit(1);
}

void Check(ULONG status, const std::string& what) {
    if (status != SAR_OK) Fail(what, status);
}

void CheckRv(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK) Fail(what, rv);
}

// Takes the digits two at a time, so "00112233" gives the four bytes 00 11 22 33. An odd last
// digit is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A fixed pattern, so both benchmarks sign the same 1024 bytes. The cast wraps at 256: index 0
// gives 11, index 1 gives 48, and index 7 gives 270, stored as 14.
Bytes Message() {
    Bytes m(1024);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i * 37 + 11);
    return m;
}

// The card with one application holding one container with an RSA-2048 signing pair, open
// twice: through the token library directly (its PIN verified) and through the module (a
// logged-in session and the private key's handle).
class Token {
  public:
    // The first benchmark to call this pays for the whole setup and later calls return the same
    // card. Both benchmarks call it ahead of their timing loop, which keeps key generation out of
    // the figures.
    static Token& Get() {
        static Token token;
        return token;
    }

    HCONTAINER container() const { return con_; }
    HAPPLICATION app() const { return app_; }
    CK_FUNCTION_LIST* p11() const { return p11_; }
    CK_SESSION_HANDLE session() const { return session_; }
    CK_OBJECT_HANDLE key() const { return key_; }

  private:
    // The order matters: the card must exist before ORV_CONFIG names its configuration, the
    // variable is set before either library is called, and MakeKey runs before OpenModule, which
    // looks for the application and key made there.
    Token() {
        const orv::test::ToolRun run = orv::test::RunTool(
            {"vcard", "init", "--dir", dir_.path().string(), "--device-key", kDeviceKeyHex});
        if (run.code != 0) Fail("orvtool vcard init: " + run.err);
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
        MakeKey();
        OpenModule();
    }

    void MakeKey() {
        ULONG size = 0;
        Check(ORV_EnumDev(TRUE, nullptr, &size), "ORV_EnumDev");
        std::vector<char> names(size + 1);
        Check(ORV_EnumDev(TRUE, names.data(), &size), "ORV_EnumDev");
        Check(ORV_ConnectDev(names.data(), &dev_), "ORV_ConnectDev");
        // Device authentication: SM4-ECB under the device key of the challenge | 00 x 8.
        BYTE challenge[8] = {};
        Check(ORV_GenRandom(dev_, challenge, sizeof challenge), "ORV_GenRandom");
        uint8_t block[16] = {}, answer[32] = {};
        std::memcpy(block, challenge, 8);
        const Bytes key = Hex(kDeviceKeyHex);
        int n = 0;
        orv::openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_EncryptUpdate(ctx.get(), answer, &n, block, 16);
        Check(ORV_DevAuth(dev_, answer, 16), "ORV_DevAuth");
        Check(ORV_CreateApplication(dev_, Str(kApp), Str("admin#1"), 10, Str(kUserPin), 10,
                                    SECURE_ANYONE_ACCOUNT, &app_),
              "ORV_CreateApplication");
        ULONG retries = 0;
        Check(ORV_VerifyPIN(app_, USER_TYPE, Str(kUserPin), &retries), "ORV_VerifyPIN");
        Check(ORV_CreateContainer(app_, Str(kContainer), &con_), "ORV_CreateContainer");
        RSAPUBLICKEYBLOB pub{};
        Check(ORV_GenRSAKeyPair(con_, 2048, &pub), "ORV_GenRSAKeyPair");
    }

    void OpenModule() {
        const char* other = std::getenv("ORV_BENCH_PKCS11_MODULE");
        void* lib = ::dlopen(other != nullptr ? other : ORV_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) Fail(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
        if (get == nullptr) Fail("C_GetFunctionList not exported");
        CheckRv(get(&p11_), "C_GetFunctionList");
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CheckRv(p11_->C_Initialize(&args), "C_Initialize");
        CK_ULONG count = 0;
        CheckRv(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        CheckRv(p11_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        CK_SLOT_ID slot = 0;
        bool found = false;
        for (CK_ULONG i = 0; i < count && !found; ++i) {
            CK_TOKEN_INFO info{};
            if (p11_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string model(reinterpret_cast<const char*>(info.model), sizeof info.model);
            model.erase(model.find_last_not_of(' ') + 1);
            found = model == kApp;
            slot = slots[i];
        }
        if (!found) Fail("a slot for the application");
        CheckRv(p11_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_),
                "C_OpenSession");
        CheckRv(p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(Str(kUserPin)),
                              std::strlen(kUserPin)),
                "C_Login");
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        const std::string id = std::string(kContainer) + "#sign";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, Str(id.c_str()), id.size()}};
        CheckRv(p11_->C_FindObjectsInit(session_, tmpl, 2), "C_FindObjectsInit");
        CK_ULONG n = 0;
        CheckRv(p11_->C_FindObjects(session_, &key_, 1, &n), "C_FindObjects");
        CheckRv(p11_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
        if (n != 1) Fail("the private key's object");
        CheckRv(
            p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_),
            "C_OpenSession (read-write)");
    }

  public:
    CK_SESSION_HANDLE rw() const { return rw_; }

    // An SM2 signing pair in a new container named `label`; its private key's handle.
    CK_OBJECT_HANDLE NewPair(const std::string& label) {
        CK_MECHANISM mech = {CKM_ORV_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_LABEL, Str(label.c_str()), label.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_LABEL, Str(label.c_str()), label.size()},
                               {CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
        const CK_RV rv = p11_->C_GenerateKeyPair(rw_, &mech, pub, 2, priv, 3, &hPub, &hPriv);
        return rv == CKR_OK ? hPriv : CK_INVALID_HANDLE;
    }

    // Containers made by NewPair, or destroyed again, until the application holds `n` (with
    // "rsa").
    void FillTo(size_t n) {
        while (fill_.size() + 1 < n) {
            const CK_OBJECT_HANDLE key = NewPair("fill" + std::to_string(fill_.size()));
            if (key == CK_INVALID_HANDLE) Fail("C_GenerateKeyPair (filling)");
            fill_.push_back(key);
        }
        while (fill_.size() + 1 > n && !fill_.empty()) {
            CheckRv(p11_->C_DestroyObject(rw_, fill_.back()), "C_DestroyObject (emptying)");
            fill_.pop_back();
        }
    }

  private:
    orv::test::TempDir dir_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER con_ = nullptr;
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
    CK_SESSION_HANDLE rw_ = CK_INVALID_HANDLE;
    std::vector<CK_OBJECT_HANDLE> fill_;
};

// SHA-256 on the host, the DigestInfo, ORV_RSASignData: the work a C_Sign stands for.
void Rsa2048Sha256Sign_Direct(benchmark::State& state) {
    Token& token = Token::Get();
    const Bytes message = Message();
    static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // 19 prefix bytes and 32 digest bytes make 51. The prefix is copied once; each pass rewrites
    // only the digest behind it.
    BYTE info[sizeof kPrefix + 32];
    std::memcpy(info, kPrefix, sizeof kPrefix);
    BYTE sig[256];
    for (auto _ : state) {
        unsigned int dlen = 0;
        EVP_Digest(message.data(), message.size(), info + sizeof kPrefix, &dlen, EVP_sha256(),
                   nullptr);
        // The length is both input and output, so it is set back to the buffer's full size for
        // every call.
        ULONG len = sizeof sig;
        if (ORV_RSASignData(token.container(), info, sizeof info, sig, &len) != SAR_OK) {
            state.SkipWithError("ORV_RSASignData failed");
            break;
        }
        benchmark::DoNotOptimize(sig[255]);
    }
}

void Rsa2048Sha256Sign_Pkcs11(benchmark::State& state) {
    Token& token = Token::Get();
    CK_FUNCTION_LIST* p11 = token.p11();
    Bytes message = Message();
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    for (auto _ : state) {
        CK_ULONG len = sizeof sig;
        // C_Sign ends the operation that C_SignInit began, so each signature needs both calls. The
        // whole message is passed, since this mechanism does the hashing and the DigestInfo
        // itself.
        if (p11->C_SignInit(token.session(), &mech, token.key()) != CKR_OK ||
            p11->C_Sign(token.session(), message.data(), message.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("C_SignInit/C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig[255]);
    }
}

// The same signature with RSA-PSS: the token library lays out the block, the card signs it.
void Rsa2048Sha256PssSign_Pkcs11(benchmark::State& state) {
    Token& token = Token::Get();
    CK_FUNCTION_LIST* p11 = token.p11();
    Bytes message = Message();
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
    CK_BYTE sig[256];
    for (auto _ : state) {
        CK_ULONG len = sizeof sig;
        if (p11->C_SignInit(token.session(), &mech, token.key()) != CKR_OK ||
            p11->C_Sign(token.session(), message.data(), message.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("C_SignInit/C_Sign (PSS) failed");
            break;
        }
        benchmark::DoNotOptimize(sig[255]);
    }
}

// C_GenerateKeyPair with state.range(0) containers in the application; each new pair's
// container is destroyed again outside the timing, so the count stays.
void Sm2KeyPairGen_Pkcs11(benchmark::State& state) {
    Token& token = Token::Get();
    token.FillTo(static_cast<size_t>(state.range(0)));
    CK_FUNCTION_LIST* p11 = token.p11();
    for (auto _ : state) {
        const CK_OBJECT_HANDLE key = token.NewPair("bench");
        state.PauseTiming();
        if (key == CK_INVALID_HANDLE || p11->C_DestroyObject(token.rw(), key) != CKR_OK) {
            state.SkipWithError("C_GenerateKeyPair/C_DestroyObject failed");
            break;
        }
        state.ResumeTiming();
    }
}

// C_CreateObject of a 64-byte data object (a file) with state.range(0) containers.
void DataObjectCreate_Pkcs11(benchmark::State& state) {
    Token& token = Token::Get();
    token.FillTo(static_cast<size_t>(state.range(0)));
    CK_FUNCTION_LIST* p11 = token.p11();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    Bytes value(64, 0x5A);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, Str("bench-data"), 10},
                           {CKA_VALUE, value.data(), value.size()}};
    for (auto _ : state) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        const CK_RV rv = p11->C_CreateObject(token.rw(), tmpl, 4, &object);
        state.PauseTiming();
        if (rv != CKR_OK || p11->C_DestroyObject(token.rw(), object) != CKR_OK) {
            state.SkipWithError("C_CreateObject/C_DestroyObject failed");
            break;
        }
        state.ResumeTiming();
    }
}

// A self-signed P-256 certificate that certifies no key of the card, as DER.
Bytes Certificate() {
    orv::openssl::PkeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(kctx.get(), "P-256") != 1 ||
        EVP_PKEY_keygen(kctx.get(), &raw) != 1)
        Fail("the certificate's key");
    const orv::openssl::Pkey key(raw);
    orv::openssl::X509Cert x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), key.get());
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) Fail("X509_sign");
    const int n = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<size_t>(n > 0 ? n : 0));
    unsigned char* p = der.data();
    if (n <= 0 || i2d_X509(x.get(), &p) != n) Fail("i2d_X509");
    return der;
}

// C_CreateObject of a certificate with state.range(0) containers: it certifies no key there, so
// its label names the new container it goes to; destroying it removes that container again.
void CertificateCreate_Pkcs11(benchmark::State& state) {
    Token& token = Token::Get();
    token.FillTo(static_cast<size_t>(state.range(0)));
    CK_FUNCTION_LIST* p11 = token.p11();
    static const Bytes der = Certificate();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, Str("bench-cert"), 10},
                           {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
    for (auto _ : state) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        const CK_RV rv = p11->C_CreateObject(token.rw(), tmpl, 5, &object);
        state.PauseTiming();
        if (rv != CKR_OK || p11->C_DestroyObject(token.rw(), object) != CKR_OK) {
            state.SkipWithError("C_CreateObject/C_DestroyObject (certificate) failed");
            break;
        }
        state.ResumeTiming();
    }
}

// What key generation and the data object ask of the token library, done directly: the card's own
// share, which may grow with the entries of the application.
void Sm2KeyPairGen_Direct(benchmark::State& state) {
    Token& token = Token::Get();
    token.FillTo(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        HCONTAINER con = nullptr;
        ECCPUBLICKEYBLOB blob{};
        const bool ok = ORV_CreateContainer(token.app(), Str("direct"), &con) == SAR_OK &&
                        ORV_GenECCKeyPair(con, SGD_SM2_1, &blob) == SAR_OK;
        state.PauseTiming();
        if (con != nullptr) ORV_CloseContainer(con);
        if (!ok || ORV_DeleteContainer(token.app(), Str("direct")) != SAR_OK) {
            state.SkipWithError("ORV_CreateContainer/ORV_GenECCKeyPair failed");
            break;
        }
        state.ResumeTiming();
    }
}

void DataFileCreate_Direct(benchmark::State& state) {
    Token& token = Token::Get();
    token.FillTo(static_cast<size_t>(state.range(0)));
    Bytes value(64, 0x5A);
    for (auto _ : state) {
        FILEATTRIBUTE info{};
        const bool ok = ORV_CreateFile(token.app(), Str("direct"), 64, SECURE_ANYONE_ACCOUNT,
                                       SECURE_USER_ACCOUNT) == SAR_OK &&
                        ORV_GetFileInfo(token.app(), Str("direct"), &info) == SAR_OK &&
                        ORV_WriteFile(token.app(), Str("direct"), 0, value.data(), 64) == SAR_OK;
        state.PauseTiming();
        if (!ok || ORV_DeleteFile(token.app(), Str("direct")) != SAR_OK) {
            state.SkipWithError("ORV_CreateFile/ORV_WriteFile failed");
            break;
        }
        state.ResumeTiming();
    }
}

// Five runs of each: the spread shows how far one run may be trusted.
BENCHMARK(Rsa2048Sha256Sign_Direct)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Rsa2048Sha256Sign_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Rsa2048Sha256PssSign_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Sm2KeyPairGen_Direct)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Sm2KeyPairGen_Pkcs11)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(DataFileCreate_Direct)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(DataObjectCreate_Pkcs11)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(CertificateCreate_Pkcs11)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
