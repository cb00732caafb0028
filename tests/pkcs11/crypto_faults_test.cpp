// The operations over a token library that misbehaves: failures, short or long answers, lengths
// that disagree with what was asked. The module in process over the faked edge, with the
// cryptographic exports the fake card does not model played by this file. Every such answer
// must end in a clear status, never in bytes the caller did not get or a crash; and the module
// must hand the token what it should (the DigestInfo, the key use) and release every handle.
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace orv::test {
namespace {

// Plays a token library that fails or gives wrong lengths, and checks what the PKCS#11 module
// makes of it. The Script in g_script sets the status and the length error; the played exports
// read it, record what they were given and count open SM4 handles, and CryptoEdge puts them over
// the fake card's exports. CryptoFaults starts the module on that edge and logs in; tests then set
// the script where they need a fault and run an operation. The row tests also check that the
// session is free for a new operation. TearDown fails when an SM4 handle is still open.
ORV_PRINT_PARAMS_BY_NAME

constexpr auto CaseName = [](const auto& i) { return std::string(i.param.name); };

// What the played exports answer, and what they were handed.
struct Script {
    ULONG status = SAR_OK;
    long lengthDelta = 0;  // added to the length the export reports
    Bytes lastInput;
    DWORD lastKeySpec = 0;
    // Separate from status, so that loading an SM4 key can fail while the other exports still
    // work.
    ULONG setKeyStatus = SAR_OK;
    // Goes up in SetSymmKey and down in CloseHandle; anything but 0 after TearDown is a leaked
    // handle.
    int symKeysOpen = 0;
    int symKeysMade = 0;
};
// Global because the exports are plain function pointers with no context argument; SetUp puts it
// back to its defaults before each test.
Script g_script;

void Count(const char* name) {
    ++FakeCard::Get().calls[name];
}

ULONG Reported(size_t n) {
    // The sum is made in signed arithmetic so that a negative delta works: 256 with -1 gives 255,
    // and with -256 gives 0. A delta below -n would wrap round to a huge length.
    return static_cast<ULONG>(static_cast<long>(n) + g_script.lengthDelta);
}

ULONG DEVAPI RSASignData(HCONTAINER con, BYTE* data, ULONG len, BYTE* sig, ULONG* sigLen) {
    Count("RSASignData");
    if (con == nullptr || data == nullptr || sigLen == nullptr) return SAR_INVALIDPARAMERR;
    g_script.lastInput.assign(data, data + len);
    if (g_script.status != SAR_OK) return g_script.status;
    const ULONG n = std::min<ULONG>(Reported(256), 256);
    if (sig != nullptr) std::memset(sig, 0xA5, n);
    *sigLen = n;
    return SAR_OK;
}

ULONG DEVAPI ECCSignData(HCONTAINER con, BYTE* data, ULONG len, PECCSIGNATUREBLOB sig) {
    Count("ECCSignData");
    if (con == nullptr || data == nullptr || sig == nullptr) return SAR_INVALIDPARAMERR;
    g_script.lastInput.assign(data, data + len);
    if (g_script.status != SAR_OK) return g_script.status;
    std::memset(sig, 0, sizeof *sig);
    std::memset(sig->r + 32, 0x11, 32);
    std::memset(sig->s + 32, 0x22, 32);
    return SAR_OK;
}

ULONG DEVAPI PrvKeyDecrypt(HCONTAINER con, DWORD keySpec, PECCCIPHERBLOB cipher, BYTE* plain,
                           ULONG* len) {
    Count("PrvKeyDecrypt");
    if (con == nullptr || cipher == nullptr || len == nullptr) return SAR_INVALIDPARAMERR;
    g_script.lastKeySpec = keySpec;
    if (g_script.status != SAR_OK) return g_script.status;
    const ULONG n = std::min<ULONG>(Reported(cipher->CipherLen), 159);
    if (plain != nullptr) std::memset(plain, 0x3C, n);
    *len = n;
    return SAR_OK;
}

ULONG DEVAPI ExtECCEncrypt(DEVHANDLE dev, ECCPUBLICKEYBLOB* pub, BYTE* plain, ULONG len,
                           PECCCIPHERBLOB cipher) {
    Count("ExtECCEncrypt");
    if (dev == nullptr || pub == nullptr || plain == nullptr || cipher == nullptr)
        return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    std::memset(cipher->XCoordinate + 32, 0x01, 32);
    std::memset(cipher->YCoordinate + 32, 0x02, 32);
    std::memset(cipher->HASH, 0x03, 32);
    // As the token library does: as many bytes as the card answered, up to what one answer
    // carries, whatever room the caller has.
    cipher->CipherLen = std::min<ULONG>(Reported(len), 160);
    std::memset(cipher->Cipher, 0x44, cipher->CipherLen);
    return SAR_OK;
}

// SM4: a handle per key, output as long as the module asked for, give or take the script's
// delta, never beyond the room the module said it has.
struct SymKey {
    int id;
};
ULONG DEVAPI SetSymmKey(DEVHANDLE dev, BYTE* key, ULONG, HANDLE* h) {
    Count("SetSymmKey");
    if (dev == nullptr || key == nullptr || h == nullptr) return SAR_INVALIDPARAMERR;
    if (g_script.setKeyStatus != SAR_OK) return g_script.setKeyStatus;
    *h = new SymKey{++g_script.symKeysMade};
    ++g_script.symKeysOpen;
    return SAR_OK;
}
ULONG DEVAPI CloseHandle(HANDLE h) {
    Count("CloseHandle");
    if (h != nullptr) {
        delete static_cast<SymKey*>(h);
        --g_script.symKeysOpen;
    }
    return SAR_OK;
}
ULONG DEVAPI CipherInit(HANDLE h, BLOCKCIPHERPARAM) {
    return h != nullptr ? SAR_OK : SAR_INVALIDHANDLEERR;
}
ULONG CipherOut(size_t want, BYTE* out, ULONG* outLen) {
    if (g_script.status != SAR_OK) return g_script.status;
    const ULONG n = Reported(want);
    if (out != nullptr && *outLen < n) return SAR_BUFFER_TOO_SMALL;
    if (out != nullptr) std::memset(out, 0x77, n);
    *outLen = n;
    return SAR_OK;
}
ULONG DEVAPI Encrypt(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    Count("Encrypt");
    if (h == nullptr || in == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(len, out, outLen);
}
ULONG DEVAPI EncryptUpdate(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    Count("EncryptUpdate");
    if (h == nullptr || in == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(len / 16 * 16, out, outLen);
}
ULONG DEVAPI EncryptFinal(HANDLE h, BYTE* out, ULONG* outLen) {
    Count("EncryptFinal");
    if (h == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(16, out, outLen);
}
ULONG DEVAPI Decrypt(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    Count("Decrypt");
    if (h == nullptr || in == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(len, out, outLen);
}

// The fake card's edge with the played exports added.
const p11::Edge& CryptoEdge() {
    // Static, because the module is handed a pointer to it; it is built once, on first use.
    static const p11::Edge edge = [] {
        p11::Edge e = FakeEdge();
        e.RSASignData = RSASignData;
        e.ECCSignData = ECCSignData;
        e.PrvKeyDecrypt = PrvKeyDecrypt;
        e.ExtECCEncrypt = ExtECCEncrypt;
        e.SetSymmKey = SetSymmKey;
        e.CloseHandle = CloseHandle;
        e.EncryptInit = CipherInit;
        e.DecryptInit = CipherInit;
        e.Encrypt = Encrypt;
        e.EncryptUpdate = EncryptUpdate;
        e.EncryptFinal = EncryptFinal;
        e.Decrypt = Decrypt;
        return e;
    }();
    return edge;
}

class CryptoFaults : public ModuleTest {
  protected:
    // Adds one RSA container with only a signing key set and one SM2 container with both a signing
    // and an exchange key. The tests find them by ids such as RSA#sign and SM2#exch. The key
    // values are plain filler, since the played exports do no real arithmetic.
    void Populate() override {
        ModuleTest::Populate();
        FakeContainer rsa("RSA");
        rsa.type = CONTAINER_TYPE_RSA;
        Bytes n(256, 0xC3);
        rsa.sign.publicBlob = RsaBlob(n, {0x01, 0x00, 0x01});
        App().containers.push_back(rsa);
        FakeContainer sm2("SM2");
        sm2.type = CONTAINER_TYPE_SM2;
        sm2.sign.publicBlob = EccBlob(Bytes(32, 1), Bytes(32, 2));
        sm2.exchange.publicBlob = EccBlob(Bytes(32, 3), Bytes(32, 4));
        App().containers.push_back(sm2);
    }

    // Does the whole setup itself and does not call the base version. The script and card are
    // reset and filled first, and the edge is set before C_Initialize, so the module meets the
    // played exports from its first call.
    void SetUp() override {
        g_script = Script{};
        FakeCard::Get().Reset();
        Populate();
        p11::UseEdge(&CryptoEdge());
        f_ = p11::FunctionList();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }

    void TearDown() override {
        // The base runs first, as it shuts the module down; counted before that, keys of
        // operations still under way would look like leaks.
        ModuleTest::TearDown();
        EXPECT_EQ(g_script.symKeysOpen, 0) << "session keys left open in the token library";
    }

    // Finds the one object with this class and id. None or several fail the test, but the helper
    // still returns, with CK_INVALID_HANDLE when nothing was found.
    CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& id) {
        std::vector<CK_OBJECT_HANDLE> found =
            Find(s_, {Attribute(CKA_CLASS, cls), Attribute(CKA_ID, id.data(), id.size())});
        EXPECT_EQ(found.size(), 1u) << id;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }

    // Creates a new SM4 key object at each call. The token library gets the key later, when an
    // operation starts, which is why a failing SetSymmKey shows in the Init call and not here.
    CK_OBJECT_HANDLE Sm4Key() {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_ORV_SM4;
        Bytes value(16, 9);
        CK_ATTRIBUTE t[] = {Attribute(CKA_CLASS, cls), Attribute(CKA_KEY_TYPE, type),
                            Attribute(CKA_VALUE, value.data(), value.size())};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(f_->C_CreateObject(s_, t, 3, &h), CKR_OK);
        return h;
    }

    CK_RV Init(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),
               CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m = {type, nullptr, 0};
        return init(s_, &m, key);
    }

    // True when the session has no operation any more: a digest can start.
    bool OperationEnded() {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        const bool ended = f_->C_DigestInit(s_, &m) == CKR_OK;
        if (ended) f_->C_DigestInit(s_, nullptr);  // cancels it again
        return ended;
    }

    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_F(CryptoFaults, HashAndSignHandsTheTokenTheDigestInfoOfOpenSslsDigest) {
    ASSERT_EQ(Init(f_->C_SignInit, CKM_SHA256_RSA_PKCS, Key(CKO_PRIVATE_KEY, "RSA#sign")), CKR_OK);
    Bytes msg = Text("abc");
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(f_->C_Sign(s_, msg.data(), msg.size(), sig.data(), &len), CKR_OK);
    // The DER head for SHA-256: 19 bytes, and the 32-byte digest makes 51. The outer length 0x31
    // is 49, the 51 less its own two bytes. The match is exact, so the module must leave the
    // padding to the token.
    Bytes expect = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes d(32);
    unsigned int dl = 0;
    EVP_Digest(msg.data(), msg.size(), d.data(), &dl, EVP_sha256(), nullptr);
    expect.insert(expect.end(), d.begin(), d.end());
    EXPECT_EQ(g_script.lastInput, expect);
}

TEST_F(CryptoFaults, ContainerStaysOpenBetweenSignaturesAndIsClosedAtTheEnd) {
    const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "RSA#sign");
    // Taken after the key lookup, so that only openings made by the signatures count.
    const int before = FakeCard::Get().calls["OpenContainer"];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Init(f_->C_SignInit, CKM_SHA256_RSA_PKCS, key), CKR_OK);
        Bytes sig(256);
        CK_ULONG len = sig.size();
        // The first 10 bytes of the signature buffer serve as the message, so the output lands on
        // its own input.
        ASSERT_EQ(f_->C_Sign(s_, sig.data(), 10, sig.data(), &len), CKR_OK);
    }
    EXPECT_LE(FakeCard::Get().calls["OpenContainer"] - before, 1);
    // TearDown checks that C_Finalize closed it.
}

// A played export's misbehaviour and the status the call must answer.
struct FaultRow {
    const char* name;
    ULONG status;
    long lengthDelta;
    // Takes the base fixture because the derived class comes further down; the rows cast back to
    // it.
    std::function<CK_RV(CryptoFaults&)> run;
    CK_RV expect;
};

// Opens the fixture's protected members to the free functions below, which run the operations.
class CryptoFaultRows : public CryptoFaults, public ::testing::WithParamInterface<FaultRow> {
  public:
    CK_FUNCTION_LIST* f() { return f_; }
    CK_SESSION_HANDLE s() { return s_; }
    using CryptoFaults::Key;
    using CryptoFaults::Sm4Key;
};

CK_RV Sign(CryptoFaultRows& t, CK_MECHANISM_TYPE mech, const std::string& id, size_t dataLen) {
    CK_MECHANISM m = {mech, nullptr, 0};
    if (CK_RV rv = t.f()->C_SignInit(t.s(), &m, t.Key(CKO_PRIVATE_KEY, id)); rv != CKR_OK)
        return rv;
    // 512 bytes are twice the signature's length, so an error can never be blamed on the caller's
    // room.
    Bytes data(dataLen, 1), sig(512);
    CK_ULONG len = sig.size();
    return t.f()->C_Sign(t.s(), data.data(), data.size(), sig.data(), &len);
}

// SM2 ciphertext of 16 bytes in the module's DER form, made through the played encryption.
CK_RV Sm2Decrypt(CryptoFaultRows& t) {
    // The ciphertext has to be made by an honest encryption through the same script, so the fault
    // is put aside first and put back just before the decryption.
    const long delta = g_script.lengthDelta;
    const ULONG status = g_script.status;
    g_script.lengthDelta = 0;
    g_script.status = SAR_OK;
    CK_MECHANISM m = {CKM_ORV_SM2_ENCRYPT, nullptr, 0};
    EXPECT_EQ(t.f()->C_EncryptInit(t.s(), &m, t.Key(CKO_PUBLIC_KEY, "SM2#exch")), CKR_OK);
    Bytes plain(16, 5), cipher(256);
    CK_ULONG len = cipher.size();
    EXPECT_EQ(t.f()->C_Encrypt(t.s(), plain.data(), plain.size(), cipher.data(), &len), CKR_OK);
    cipher.resize(len);
    g_script.lengthDelta = delta;
    g_script.status = status;
    if (CK_RV rv = t.f()->C_DecryptInit(t.s(), &m, t.Key(CKO_PRIVATE_KEY, "SM2#exch"));
        rv != CKR_OK)
        return rv;
    Bytes out(256);
    len = out.size();
    return t.f()->C_Decrypt(t.s(), cipher.data(), cipher.size(), out.data(), &len);
}

CK_RV Sm4(CryptoFaultRows& t, bool encrypt, size_t n) {
    CK_MECHANISM m = {CKM_ORV_SM4_ECB, nullptr, 0};
    const CK_OBJECT_HANDLE key = t.Sm4Key();
    CK_RV rv =
        encrypt ? t.f()->C_EncryptInit(t.s(), &m, key) : t.f()->C_DecryptInit(t.s(), &m, key);
    if (rv != CKR_OK) return rv;
    // The caller gets 32 spare bytes: an answer 16 too long would still fit, so the caller's room
    // cannot be the reason for the error.
    Bytes in(n, 1), out(n + 32);
    CK_ULONG len = out.size();
    return encrypt ? t.f()->C_Encrypt(t.s(), in.data(), n, out.data(), &len)
                   : t.f()->C_Decrypt(t.s(), in.data(), n, out.data(), &len);
}

std::vector<FaultRow> FaultRows() {
    using T = CryptoFaults;
    auto rsa = [](T& t) {
        return Sign(static_cast<CryptoFaultRows&>(t), CKM_SHA256_RSA_PKCS, "RSA#sign", 3);
    };
    auto sm2 = [](T& t) {
        return Sign(static_cast<CryptoFaultRows&>(t), CKM_ORV_SM2, "SM2#sign", 32);
    };
    auto encrypt = [](T& t) {
        auto& r = static_cast<CryptoFaultRows&>(t);
        CK_MECHANISM m = {CKM_ORV_SM2_ENCRYPT, nullptr, 0};
        EXPECT_EQ(r.f()->C_EncryptInit(r.s(), &m, r.Key(CKO_PUBLIC_KEY, "SM2#exch")), CKR_OK);
        Bytes plain(16, 5), cipher(256);
        CK_ULONG len = cipher.size();
        return r.f()->C_Encrypt(r.s(), plain.data(), plain.size(), cipher.data(), &len);
    };
    auto decrypt = [](T& t) { return Sm2Decrypt(static_cast<CryptoFaultRows&>(t)); };
    auto sm4e = [](T& t) { return Sm4(static_cast<CryptoFaultRows&>(t), true, 32); };
    auto sm4d = [](T& t) { return Sm4(static_cast<CryptoFaultRows&>(t), false, 32); };
    // Each row bends one thing. A failing card gives CKR_DEVICE_ERROR, save for a missing login,
    // which keeps its own code, and a refused SM2 decryption, which blames the data. A wrong
    // length gives CKR_DEVICE_ERROR whether short or long: for 32 bytes of SM4, a delta of -16
    // reports 16 and one of 16 reports 48.
    return {
        {"rsa_sign_card_fails", SAR_RSADECERR, 0, rsa, CKR_DEVICE_ERROR},
        {"rsa_sign_not_logged_in_on_card", SAR_USER_NOT_LOGGED_IN, 0, rsa, CKR_USER_NOT_LOGGED_IN},
        {"rsa_signature_a_byte_short", SAR_OK, -1, rsa, CKR_DEVICE_ERROR},
        {"rsa_signature_empty", SAR_OK, -256, rsa, CKR_DEVICE_ERROR},
        {"sm2_sign_card_fails", SAR_FAIL, 0, sm2, CKR_DEVICE_ERROR},
        {"sm2_encrypt_card_fails", SAR_FAIL, 0, encrypt, CKR_DEVICE_ERROR},
        {"sm2_cipher_length_differs", SAR_OK, 1, encrypt, CKR_DEVICE_ERROR},
        {"sm2_cipher_far_longer", SAR_OK, 144, encrypt, CKR_DEVICE_ERROR},
        {"sm2_cipher_length_short", SAR_OK, -1, encrypt, CKR_DEVICE_ERROR},
        {"sm2_decrypt_refused", SAR_FAIL, 0, decrypt, CKR_ENCRYPTED_DATA_INVALID},
        {"sm2_plain_longer_than_c2", SAR_OK, 1, decrypt, CKR_DEVICE_ERROR},
        {"sm2_plain_shorter_than_c2", SAR_OK, -1, decrypt, CKR_DEVICE_ERROR},
        {"sm4_encrypt_card_fails", SAR_FAIL, 0, sm4e, CKR_DEVICE_ERROR},
        {"sm4_encrypt_short_answer", SAR_OK, -16, sm4e, CKR_DEVICE_ERROR},
        {"sm4_encrypt_long_answer", SAR_OK, 16, sm4e, CKR_DEVICE_ERROR},
        {"sm4_decrypt_short_answer", SAR_OK, -1, sm4d, CKR_DEVICE_ERROR},
        {"sm4_decrypt_card_fails", SAR_FAIL, 0, sm4d, CKR_DEVICE_ERROR},
        // The module's own buffer is never the caller's: a token that finds it short is broken.
        {"sm4_token_says_buffer_too_small", SAR_BUFFER_TOO_SMALL, 0, sm4e, CKR_DEVICE_ERROR},
        {"rsa_token_says_buffer_too_small", SAR_BUFFER_TOO_SMALL, 0, rsa, CKR_DEVICE_ERROR},
    };
}

TEST_P(CryptoFaultRows, AnswersAClearStatusAndEndsTheOperation) {
    // Set after SetUp, so that starting the module and logging in are not disturbed.
    g_script.status = GetParam().status;
    g_script.lengthDelta = GetParam().lengthDelta;
    EXPECT_EQ(GetParam().run(*this), GetParam().expect);
    EXPECT_TRUE(OperationEnded());
}

INSTANTIATE_TEST_SUITE_P(Token, CryptoFaultRows, ::testing::ValuesIn(FaultRows()), CaseName);

// A program that ends without C_Finalize, a container and a session key still open and its own
// mutexes given: what the module left goes with the process, without calls into the token
// library or the application, whose libraries may be gone by then. The calls that would come
// too late end the child with their own code.
std::atomic<bool> g_exiting{false};
ULONG DEVAPI CloseContainerLate(HCONTAINER con) {
    if (g_exiting) std::_Exit(3);
    return FakeEdge().CloseContainer(con);
}
ULONG DEVAPI CloseHandleLate(HANDLE h) {
    if (g_exiting) std::_Exit(4);
    return CryptoEdge().CloseHandle(h);
}
CK_RV NewMutex(CK_VOID_PTR_PTR m) {
    *m = new std::mutex;
    return CKR_OK;
}
CK_RV DestroyMutexLate(CK_VOID_PTR m) {
    if (g_exiting) std::_Exit(5);
    delete static_cast<std::mutex*>(m);
    return CKR_OK;
}
CK_RV LockMutex(CK_VOID_PTR m) {
    static_cast<std::mutex*>(m)->lock();
    return CKR_OK;
}
CK_RV UnlockMutex(CK_VOID_PTR m) {
    static_cast<std::mutex*>(m)->unlock();
    return CKR_OK;
}

// The handles the module no longer closes at exit are left to the process's end on purpose:
// under the leak sanitizer leaks are looked for before the exit, and its check at the end is
// skipped.
void LookForLeaksNow() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

TEST_F(CryptoFaults, ExitWithoutFinalizeCallsNeitherTheTokenLibraryNorTheApplication) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static p11::Edge edge = CryptoEdge();
            edge.CloseContainer = CloseContainerLate;
            edge.CloseHandle = CloseHandleLate;
            f_->C_Finalize(nullptr);
            p11::UseEdge(&edge);
            CK_C_INITIALIZE_ARGS args{};
            args.CreateMutex = NewMutex;
            args.DestroyMutex = DestroyMutexLate;
            args.LockMutex = LockMutex;
            args.UnlockMutex = UnlockMutex;
            if (f_->C_Initialize(&args) != CKR_OK) std::_Exit(10);
            s_ = Open();
            if (Login(s_, CKU_USER, kUserPin) != CKR_OK) std::_Exit(11);
            const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "RSA#sign");
            if (Init(f_->C_SignInit, CKM_SHA256_RSA_PKCS, key) != CKR_OK) std::_Exit(12);
            s_ = Open();
            if (Init(f_->C_EncryptInit, CKM_ORV_SM4_ECB, Sm4Key()) != CKR_OK) std::_Exit(13);
            // Registered after the module's own static state: runs before it is destroyed.
            std::atexit([] { g_exiting = true; });
            LookForLeaksNow();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CryptoFaults, Sm2DecryptionUsesTheExchangeKeyOfThePair) {
    CK_MECHANISM m = {CKM_ORV_SM2_ENCRYPT, nullptr, 0};
    ASSERT_EQ(f_->C_EncryptInit(s_, &m, Key(CKO_PUBLIC_KEY, "SM2#exch")), CKR_OK);
    Bytes plain(16, 5), cipher(256);
    CK_ULONG len = cipher.size();
    ASSERT_EQ(f_->C_Encrypt(s_, plain.data(), plain.size(), cipher.data(), &len), CKR_OK);
    ASSERT_EQ(f_->C_DecryptInit(s_, &m, Key(CKO_PRIVATE_KEY, "SM2#exch")), CKR_OK);
    Bytes out(16);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), len, out.data(), &outLen), CKR_OK);
    EXPECT_EQ(g_script.lastKeySpec, 1u) << "the exchange key, not the signing key (2)";
}

TEST_F(CryptoFaults, SessionKeyFailureLeavesNoOperationAndEveryKeyHandleIsClosed) {
    g_script.setKeyStatus = SAR_FAIL;
    EXPECT_EQ(Init(f_->C_EncryptInit, CKM_ORV_SM4_ECB, Sm4Key()), CKR_DEVICE_ERROR);
    EXPECT_TRUE(OperationEnded());
    g_script.setKeyStatus = SAR_OK;
    // An operation given up half-way, one closed with its session: both handles go.
    ASSERT_EQ(Init(f_->C_EncryptInit, CKM_ORV_SM4_ECB, Sm4Key()), CKR_OK);
    // A null mechanism cancels the encryption, which must close its handle; the decryption then
    // opens the second one, so one is left.
    ASSERT_EQ(f_->C_EncryptInit(s_, nullptr, CK_INVALID_HANDLE), CKR_OK);
    ASSERT_EQ(Init(f_->C_DecryptInit, CKM_ORV_SM4_ECB, Sm4Key()), CKR_OK);
    EXPECT_EQ(g_script.symKeysOpen, 1);
    // Closing the session must end the decryption and free its handle without waiting for
    // C_Finalize.
    ASSERT_EQ(f_->C_CloseSession(s_), CKR_OK);
    EXPECT_EQ(g_script.symKeysOpen, 0);
}

// Null pointers where a call needs memory: CKR_ARGUMENTS_BAD, and the operation is over.
struct NullRow {
    const char* name;
    CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);  // null: a digest
    CK_MECHANISM_TYPE mech;
    const char* key;  // the key's CKA_ID, or "sm4" for a new SM4 key
    std::function<CK_RV(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)> call;
};

std::vector<NullRow> NullRows() {
    // Static, so the lambdas can use them without a capture. Writing &(len = 512) sets the room
    // anew for each call and passes its address.
    static CK_BYTE buf[512];
    static CK_ULONG len;
    auto* f = p11::FunctionList();
    // Each call has exactly one null argument and otherwise plausible values. The 120 bytes given
    // to the SM2 decryption are no real ciphertext, so the null length has to be noticed before
    // the data are parsed.
    return {
        {"encrypt_null_data", f->C_EncryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_Encrypt(s, nullptr, 16, buf, &(len = 512)); }},
        {"encrypt_null_length", f->C_EncryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_Encrypt(s, buf, 16, buf, nullptr); }},
        {"encrypt_update_null_part", f->C_EncryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_EncryptUpdate(s, nullptr, 16, buf, &(len = 512)); }},
        {"encrypt_update_null_length", f->C_EncryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_EncryptUpdate(s, buf, 16, buf, nullptr); }},
        {"encrypt_final_null_length", f->C_EncryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_EncryptFinal(s, buf, nullptr); }},
        {"sm2_encrypt_null_data", f->C_EncryptInit, CKM_ORV_SM2_ENCRYPT, "SM2#exch",
         [](auto* l, auto s) { return l->C_Encrypt(s, nullptr, 16, buf, &(len = 512)); }},
        {"decrypt_null_data", f->C_DecryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_Decrypt(s, nullptr, 16, buf, &(len = 512)); }},
        {"decrypt_null_length", f->C_DecryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_Decrypt(s, buf, 16, buf, nullptr); }},
        {"decrypt_update_null_part", f->C_DecryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_DecryptUpdate(s, nullptr, 16, buf, &(len = 512)); }},
        {"decrypt_final_null_length", f->C_DecryptInit, CKM_ORV_SM4_ECB, "sm4",
         [](auto* l, auto s) { return l->C_DecryptFinal(s, buf, nullptr); }},
        {"sm2_decrypt_null_length", f->C_DecryptInit, CKM_ORV_SM2_ENCRYPT, "SM2#exch",
         [](auto* l, auto s) { return l->C_Decrypt(s, buf, 120, buf, nullptr); }},
        {"digest_null_data", nullptr, CKM_ORV_SM3, "",
         [](auto* l, auto s) { return l->C_Digest(s, nullptr, 3, buf, &(len = 512)); }},
        {"digest_null_length", nullptr, CKM_ORV_SM3, "",
         [](auto* l, auto s) { return l->C_Digest(s, buf, 3, buf, nullptr); }},
        {"digest_update_null_part", nullptr, CKM_SHA_1, "",
         [](auto* l, auto s) { return l->C_DigestUpdate(s, nullptr, 3); }},
        {"digest_final_null_length", nullptr, CKM_SHA256, "",
         [](auto* l, auto s) { return l->C_DigestFinal(s, buf, nullptr); }},
        {"sign_update_null_part", f->C_SignInit, CKM_SHA256_RSA_PKCS, "RSA#sign",
         [](auto* l, auto s) { return l->C_SignUpdate(s, nullptr, 3); }},
        {"sign_final_null_length", f->C_SignInit, CKM_SHA256_RSA_PKCS, "RSA#sign",
         [](auto* l, auto s) { return l->C_SignFinal(s, buf, nullptr); }},
        {"verify_null_data", f->C_VerifyInit, CKM_SHA256_RSA_PKCS, "RSA#sign",
         [](auto* l, auto s) { return l->C_Verify(s, nullptr, 3, buf, 256); }},
        {"verify_null_signature", f->C_VerifyInit, CKM_SHA256_RSA_PKCS, "RSA#sign",
         [](auto* l, auto s) { return l->C_Verify(s, buf, 3, nullptr, 256); }},
        {"verify_update_null_part", f->C_VerifyInit, CKM_ORV_SM2_SM3, "SM2#sign",
         [](auto* l, auto s) { return l->C_VerifyUpdate(s, nullptr, 3); }},
        {"verify_final_null_signature", f->C_VerifyInit, CKM_ORV_SM2_SM3, "SM2#sign",
         [](auto* l, auto s) { return l->C_VerifyFinal(s, nullptr, 64); }},
    };
}

class CryptoNullArguments : public CryptoFaults, public ::testing::WithParamInterface<NullRow> {};

TEST_P(CryptoNullArguments, AreRefusedAndEndTheOperation) {
    const NullRow& row = GetParam();
    CK_MECHANISM m = {row.mech, nullptr, 0};
    // Digests take no key, so their init has another signature and the row marks them with null.
    if (row.init == nullptr) {
        ASSERT_EQ(f_->C_DigestInit(s_, &m), CKR_OK);
    } else {
        const std::string id = row.key;
        const bool verify = row.init == f_->C_VerifyInit;
        const bool encrypt = row.init == f_->C_EncryptInit;
        // Verifying and SM2 encryption use the public half, while signing and SM2 decryption use
        // the private one: SM2#exch is looked up as public for C_EncryptInit and as private for
        // C_DecryptInit.
        const CK_OBJECT_HANDLE key =
            id == "sm4"
                ? Sm4Key()
                : Key(verify || (encrypt && id == "SM2#exch") ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY,
                      id);
        ASSERT_EQ(row.init(s_, &m, key), CKR_OK);
    }
    EXPECT_EQ(row.call(f_, s_), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(OperationEnded());
}

INSTANTIATE_TEST_SUITE_P(Calls, CryptoNullArguments, ::testing::ValuesIn(NullRows()), CaseName);

TEST_F(CryptoFaults, GenerateKeyRefusesNullArguments) {
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_MECHANISM m = {CKM_ORV_SM4_KEY_GEN, nullptr, 0};
    EXPECT_EQ(f_->C_GenerateKey(s_, nullptr, nullptr, 0, &h), CKR_ARGUMENTS_BAD);
    // A null template is wrong only with a count above 0: the last call passes null with 0 and
    // must make a key.
    EXPECT_EQ(f_->C_GenerateKey(s_, &m, nullptr, 2, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKey(s_, &m, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKey(s_ + 100, &m, nullptr, 0, &h), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(f_->C_GenerateKey(s_, &m, nullptr, 0, &h), CKR_OK);
    EXPECT_NE(h, CK_INVALID_HANDLE);
}

}  // namespace
}  // namespace orv::test
