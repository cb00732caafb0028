// The PKCS#11 module's C_ functions called in any order with hostile arguments, over the token
// library faked at the module's edge (tests/pkcs11/fake_edge.h): templates of any attributes with
// values of any length (null values among them), output areas shorter or longer than needed,
// handles that were never given or are closed, mechanisms with bad parameters; and a token
// library that fails on request, changes its cards between two calls and answers its
// cryptographic calls with statuses and lengths of the input. The module must answer each call
// with a status, never write past the length an area was given, never report more bytes than it
// wrote, and after C_Finalize hold no device, application, container or session key open.
//
// Input: FLAGS, then steps, each an operation byte and its arguments (fuzz_input.h; every value
// reads as zero once the input runs dry).
//   FLAGS bit 0  a second reader with a card
//         bit 1  the token library writes its outputs whole, without looking at the caller's size
//         bit 2  C_Initialize with arguments (mutex callbacks or not, flags) of the input
//   operations: see Step below; the operation byte is taken modulo their number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pkcs11/fake_edge.h"
#include "pkcs11/functions.h"
#include "pkcs11/module.h"

namespace {

using orv::fuzz::Input;
using orv::test::Bytes;
using orv::test::FakeApp;
using orv::test::FakeCard;
using orv::test::FakeContainer;
using orv::test::FakeDevice;
using orv::test::FakeFile;

constexpr size_t kGuard = 16;
constexpr uint8_t kCanary = 0xA5;

// ---- The cryptographic exports, played from the input ---------------------------------------

// What the played exports answer: a status and a length change chosen by a step, and how many
// session keys are open.
struct Script {
    ULONG status = SAR_OK;
    long delta = 0;
    int keysOpen = 0;
};
Script g_script;

ULONG Reported(size_t n) {
    const long v = static_cast<long>(n) + g_script.delta;
    return static_cast<ULONG>(v < 0 ? 0 : v);
}

ULONG DEVAPI RSASignData(HCONTAINER con, BYTE* data, ULONG, BYTE* sig, ULONG* sigLen) {
    if (con == nullptr || data == nullptr || sigLen == nullptr) return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    // The token library's way: a signature as long as the card's, up to 256 bytes.
    const ULONG n = std::min<ULONG>(Reported(256), 256);
    if (sig != nullptr) std::memset(sig, 0xA7, n);
    *sigLen = n;
    return SAR_OK;
}

ULONG DEVAPI ExtRSASignPSS(HCONTAINER con, ULONG, ULONG, BYTE* digest, ULONG, BYTE* sig,
                           ULONG* sigLen) {
    return RSASignData(con, digest, 0, sig, sigLen);
}

ULONG DEVAPI ECCSignData(HCONTAINER con, BYTE* data, ULONG, PECCSIGNATUREBLOB sig) {
    if (con == nullptr || data == nullptr || sig == nullptr) return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    std::memset(sig, 0, sizeof *sig);
    std::memset(sig->r + 32, 0x11, 32);
    std::memset(sig->s + 32, 0x22, 32);
    return SAR_OK;
}

ULONG DEVAPI PrvKeyDecrypt(HCONTAINER con, DWORD, PECCCIPHERBLOB cipher, BYTE* plain, ULONG* len) {
    if (con == nullptr || cipher == nullptr || len == nullptr) return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    const ULONG n = std::min<ULONG>(Reported(cipher->CipherLen), 159);
    if (plain != nullptr) std::memset(plain, 0x3C, n);
    *len = n;
    return SAR_OK;
}

ULONG DEVAPI ExtECCEncrypt(DEVHANDLE dev, ECCPUBLICKEYBLOB* pub, BYTE* plain, ULONG len,
                           PECCCIPHERBLOB cipher) {
    if (dev == nullptr || pub == nullptr || plain == nullptr || cipher == nullptr)
        return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    std::memset(cipher->XCoordinate + 32, 0x01, 32);
    std::memset(cipher->YCoordinate + 32, 0x02, 32);
    std::memset(cipher->HASH, 0x03, 32);
    // As many bytes as the card answered, up to what one answer carries.
    cipher->CipherLen = std::min<ULONG>(Reported(len), 160);
    std::memset(cipher->Cipher, 0x44, cipher->CipherLen);
    return SAR_OK;
}

struct SymKey {
    int id;
};
ULONG DEVAPI SetSymmKey(DEVHANDLE dev, BYTE* key, ULONG, HANDLE* h) {
    if (dev == nullptr || key == nullptr || h == nullptr) return SAR_INVALIDPARAMERR;
    if (g_script.status != SAR_OK) return g_script.status;
    *h = new SymKey{++g_script.keysOpen};
    return SAR_OK;
}
ULONG DEVAPI CloseHandle(HANDLE h) {
    if (h != nullptr) {
        delete static_cast<SymKey*>(h);
        --g_script.keysOpen;
    }
    return SAR_OK;
}
ULONG DEVAPI CipherInit(HANDLE h, BLOCKCIPHERPARAM) {
    if (h == nullptr) return SAR_INVALIDHANDLEERR;
    return g_script.status;
}
// Output as long as asked for, give or take the script's change; a caller's area that is too
// small is refused as the token library refuses it.
ULONG CipherOut(size_t want, BYTE* out, ULONG* outLen) {
    if (g_script.status != SAR_OK) return g_script.status;
    const ULONG n = Reported(want);
    if (out != nullptr && *outLen < n) return SAR_BUFFER_TOO_SMALL;
    if (out != nullptr) std::memset(out, 0x77, n);
    *outLen = n;
    return SAR_OK;
}
ULONG DEVAPI Encrypt(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    if (h == nullptr || in == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut((len + 15) / 16 * 16, out, outLen);
}
ULONG DEVAPI CipherUpdate(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    if (h == nullptr || (in == nullptr && len != 0) || outLen == nullptr)
        return SAR_INVALIDPARAMERR;
    return CipherOut(len / 16 * 16, out, outLen);
}
ULONG DEVAPI CipherFinal(HANDLE h, BYTE* out, ULONG* outLen) {
    if (h == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(16, out, outLen);
}
ULONG DEVAPI Decrypt(HANDLE h, BYTE* in, ULONG len, BYTE* out, ULONG* outLen) {
    if (h == nullptr || in == nullptr || outLen == nullptr) return SAR_INVALIDPARAMERR;
    return CipherOut(len, out, outLen);
}

const orv::p11::Edge& PlayedEdge() {
    static const orv::p11::Edge edge = [] {
        orv::p11::Edge e = orv::test::FakeEdge();
        e.RSASignData = RSASignData;
        e.ExtRSASignPSS = ExtRSASignPSS;
        e.ECCSignData = ECCSignData;
        e.PrvKeyDecrypt = PrvKeyDecrypt;
        e.ExtECCEncrypt = ExtECCEncrypt;
        e.SetSymmKey = SetSymmKey;
        e.CloseHandle = CloseHandle;
        e.EncryptInit = CipherInit;
        e.DecryptInit = CipherInit;
        e.Encrypt = Encrypt;
        e.EncryptUpdate = CipherUpdate;
        e.EncryptFinal = CipherFinal;
        e.Decrypt = Decrypt;
        e.DecryptUpdate = CipherUpdate;
        e.DecryptFinal = CipherFinal;
        return e;
    }();
    return edge;
}

// ---- The model each input starts from --------------------------------------------------------

// A DER certificate-like blob: a SEQUENCE that parsers look into, with a few bytes of junk.
Bytes Certificate(uint8_t seed) {
    Bytes b = {0x30, 0x82, 0x00, 0x10, 0x30, 0x0E, 0x02, 0x01, seed, 0x30,
               0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03};
    return b;
}

void Populate(bool second) {
    FakeCard& card = FakeCard::Get();
    card.Reset();
    FakeDevice& d = card.AddDevice("Reader A");
    FakeApp app("APP1");
    FakeContainer rsa("RSA");
    rsa.type = CONTAINER_TYPE_RSA;
    rsa.sign.publicBlob = orv::test::RsaBlob(Bytes(256, 0xC3), {0x01, 0x00, 0x01});
    rsa.sign.certificate = Certificate(1);
    rsa.exchange.publicBlob = orv::test::RsaBlob(Bytes(128, 0xB5), {0x03});
    app.containers.push_back(rsa);
    FakeContainer sm2("SM2");
    sm2.type = CONTAINER_TYPE_SM2;
    sm2.sign.publicBlob = orv::test::EccBlob(Bytes(32, 1), Bytes(32, 2));
    sm2.exchange.publicBlob = orv::test::EccBlob(Bytes(32, 3), Bytes(32, 4));
    sm2.exchange.certificate = Certificate(2);
    app.containers.push_back(sm2);
    app.containers.emplace_back("EMPTY");
    FakeFile file;
    file.name = "data1";
    file.data = Bytes(40, 0x5A);
    app.files.push_back(file);
    d.apps.push_back(app);
    d.apps.emplace_back("APP2");
    if (second) card.AddDevice("Reader B", "Second", "99").apps.emplace_back("X");
}

// ---- Arguments ------------------------------------------------------------------------------

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_KEY_TYPE,
    CKA_ID,
    CKA_LABEL,
    CKA_VALUE,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_SIGN,
    CKA_VERIFY,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_MODULUS,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_CERTIFICATE_TYPE,
    CKA_SUBJECT,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_APPLICATION,
    CKA_OBJECT_ID,
    CKA_MODIFIABLE,
    CKA_SENSITIVE,
    CKA_EXTRACTABLE,
    CKA_VALUE_LEN,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_DERIVE,
    CKA_TRUSTED,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_PUBLIC_KEY_INFO,
    CKA_LOCAL,
    CKA_DESTROYABLE,
    CKA_COPYABLE,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_KEY_GEN_MECHANISM,
    CKA_CERTIFICATE_CATEGORY,
    CKA_NEVER_EXTRACTABLE,
    CKA_SIGN_RECOVER,
    CKA_VERIFY_RECOVER,
};
const CK_ULONG kNumbers[] = {
    CKO_DATA,
    CKO_CERTIFICATE,
    CKO_PUBLIC_KEY,
    CKO_PRIVATE_KEY,
    CKO_SECRET_KEY,
    CKK_RSA,
    CKK_EC,
    CKK_ORV_SM4,
    CKC_X_509,
    1024,
    2048,
    16,
    0,
    0xFFFFFFFFul,
    CK_UNAVAILABLE_INFORMATION,
};
const CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA_1,
    CKM_SHA256,
    CKM_ORV_SM2_KEY_PAIR_GEN,
    CKM_ORV_SM2,
    CKM_ORV_SM2_SM3,
    CKM_ORV_SM2_ENCRYPT,
    CKM_ORV_SM3,
    CKM_ORV_SM4_KEY_GEN,
    CKM_ORV_SM4_ECB,
    CKM_ORV_SM4_CBC,
    CKM_ORV_SM4_CBC_PAD,
    CKM_EC_KEY_PAIR_GEN,
    CKM_ECDSA,
    CKM_RSA_PKCS_OAEP,
    CKM_MD5,
    CKM_AES_ECB,
};
// Chosen by selector FD, so that the inputs of the table above keep their meaning.
const CK_MECHANISM_TYPE kMoreMechanisms[] = {
    CKM_RSA_PKCS_PSS,        CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS,     CKM_SHA384_RSA_PKCS,     CKM_SHA512_RSA_PKCS,
};
// The SM2 curve's DER object identifier (1.2.156.10197.1.301), and the curve P-256's.
const uint8_t kSm2Oid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
const uint8_t kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Storage for everything handed to the module during one input: values live until its end.
class Store {
  public:
    uint8_t* Keep(Bytes b) {
        blobs_.push_back(std::make_unique<Bytes>(std::move(b)));
        return blobs_.back()->data();
    }

    // A value for an input template: a number, a flag, bytes of the input, a known blob, or a
    // null pointer with a length.
    void Value(Input& in, CK_ATTRIBUTE& a) {
        const uint8_t kind = in.Byte();
        switch (kind % 8) {
            case 0: {
                const CK_ULONG v = kNumbers[in.Byte() % std::size(kNumbers)];
                Bytes b(sizeof v);
                std::memcpy(b.data(), &v, sizeof v);
                a.ulValueLen = b.size();
                a.pValue = Keep(std::move(b));
                break;
            }
            case 1: {
                a.ulValueLen = 1;
                a.pValue = Keep(Bytes{static_cast<uint8_t>(in.Byte() & 1)});
                break;
            }
            case 2: {
                auto t = in.Take(in.Byte());
                a.ulValueLen = t.size();
                a.pValue = Keep(Bytes(t.begin(), t.end()));
                break;
            }
            case 3: {
                a.ulValueLen = in.Byte() % 9;
                a.pValue = nullptr;
                break;
            }
            case 4: {
                const uint8_t* oid = (kind & 0x10) != 0 ? kP256Oid : kSm2Oid;
                a.ulValueLen = sizeof kSm2Oid;
                a.pValue = Keep(Bytes(oid, oid + sizeof kSm2Oid));
                break;
            }
            case 5: {
                // A length that is not the type's: 0 to 8 bytes of one value.
                const size_t n = in.Byte() % 9;
                a.ulValueLen = n;
                a.pValue = Keep(Bytes(n == 0 ? 1 : n, in.Byte()));
                break;
            }
            case 6: {
                // A large value of one byte repeated (a certificate, a key, a label).
                const size_t n = in.U16() % 5000;
                a.ulValueLen = n;
                a.pValue = Keep(Bytes(n + 1, in.Byte()));
                break;
            }
            default: {
                // An EC point: 04 X Y in an OCTET STRING, or without one.
                Bytes b = {0x04, 0x41, 0x04};
                b.resize(67, in.Byte());
                if ((kind & 0x10) != 0) b.erase(b.begin(), b.begin() + 2);
                a.ulValueLen = b.size();
                a.pValue = Keep(std::move(b));
                break;
            }
        }
    }

    // A template of up to 12 attributes; null when the input asks for one.
    CK_ATTRIBUTE* Template(Input& in, CK_ULONG& count) {
        const uint8_t n = in.Byte();
        count = n % 13;
        if (n == 0xFF) return nullptr;
        templates_.push_back(std::make_unique<std::vector<CK_ATTRIBUTE>>(count + 1));
        std::vector<CK_ATTRIBUTE>& t = *templates_.back();
        for (CK_ULONG i = 0; i < count; ++i) {
            const uint8_t s = in.Byte();
            t[i].type = s == 0xFF ? in.U32() : kTypes[s % std::size(kTypes)];
            Value(in, t[i]);
        }
        return t.data();
    }

    // A mechanism of the table or any number, with a parameter of the input.
    CK_MECHANISM* Mechanism(Input& in) {
        const uint8_t s = in.Byte();
        if (s == 0xFF) return nullptr;
        auto m = std::make_unique<CK_MECHANISM>();
        m->mechanism = s == 0xFE   ? in.U32()
                       : s == 0xFD ? kMoreMechanisms[in.Byte() % std::size(kMoreMechanisms)]
                                   : kMechanisms[s % std::size(kMechanisms)];
        const uint8_t p = in.Byte();
        if (p == 0xFD) {
            // The PSS parameter: a hash, a mask function and a salt length of the input.
            static constexpr CK_MECHANISM_TYPE kHashes[] = {CKM_SHA_1,  CKM_SHA256, CKM_SHA224,
                                                            CKM_SHA384, CKM_SHA512, CKM_MD5};
            static constexpr CK_RSA_PKCS_MGF_TYPE kMgfs[] = {CKG_MGF1_SHA1,   CKG_MGF1_SHA256,
                                                             CKG_MGF1_SHA224, CKG_MGF1_SHA384,
                                                             CKG_MGF1_SHA512, 0};
            auto pss = std::make_unique<CK_RSA_PKCS_PSS_PARAMS>();
            pss->hashAlg = kHashes[in.Byte() % std::size(kHashes)];
            pss->mgf = kMgfs[in.Byte() % std::size(kMgfs)];
            const uint8_t salt = in.Byte();
            pss->sLen = salt == 0xFF ? in.U32() : salt;
            m->pParameter = pss.get();
            m->ulParameterLen = in.Flag() ? sizeof *pss - 1 : sizeof *pss;
            pss_.push_back(std::move(pss));
            mechanisms_.push_back(std::move(m));
            return mechanisms_.back().get();
        }
        switch (p % 5) {
            case 0:
                break;
            case 1: {
                // An initialisation vector, or a parameter of the wrong size.
                const size_t n = (p & 0x80) != 0 ? in.Byte() % 40 : 16;
                m->pParameter = Keep(Bytes(n + 1, in.Byte()));
                m->ulParameterLen = n;
                break;
            }
            case 2: {
                // The SM2 identity parameter, its identity of the input.
                auto id = std::make_unique<CK_ORV_SM2_PARAMS>();
                const size_t n = (p & 0x80) != 0 ? in.U16() : in.Byte() % 32;
                id->pID = (p & 0x40) != 0 ? nullptr : Keep(Bytes(n + 1, 0x31));
                id->ulIDLen = n;
                m->pParameter = id.get();
                m->ulParameterLen = (p & 0x20) != 0 ? sizeof *id - 1 : sizeof *id;
                params_.push_back(std::move(id));
                break;
            }
            case 3:
                m->pParameter = nullptr;
                m->ulParameterLen = in.Byte();
                break;
            default: {
                auto t = in.Take(in.Byte() % 64);
                m->pParameter = Keep(Bytes(t.begin(), t.end()));
                m->ulParameterLen = t.size();
                break;
            }
        }
        mechanisms_.push_back(std::move(m));
        return mechanisms_.back().get();
    }

  private:
    std::vector<std::unique_ptr<Bytes>> blobs_;
    std::vector<std::unique_ptr<std::vector<CK_ATTRIBUTE>>> templates_;
    std::vector<std::unique_ptr<CK_ORV_SM2_PARAMS>> params_;
    std::vector<std::unique_ptr<CK_RSA_PKCS_PSS_PARAMS>> pss_;
    std::vector<std::unique_ptr<CK_MECHANISM>> mechanisms_;
};

// An output area: null, or of a claimed size with guard bytes after it that nothing may touch.
class Area {
  public:
    static Area From(Input& in) {
        const uint8_t c = in.Byte();
        if (c == 0xFF) return Area(true, 0);
        return Area(false, (c & 0x80) != 0 ? in.U16() % 4100 : c);
    }
    Area(bool null, size_t size) : null_(null), size_(size), bytes_(size + kGuard, kCanary) {}
    CK_BYTE* data() { return null_ ? nullptr : bytes_.data(); }
    CK_ULONG* length() { return &length_; }
    // Aborts when the module wrote past the area, or, on success, reported more than it holds.
    void Check(CK_RV rv) const {
        for (size_t i = size_; i < bytes_.size(); ++i)
            if (bytes_[i] != kCanary) std::abort();
        if (rv == CKR_OK && !null_ && length_ > size_) std::abort();
    }

  private:
    bool null_;
    size_t size_;
    CK_ULONG length_ = size_;
    std::vector<uint8_t> bytes_;
};

// Input bytes to sign, encrypt or digest: an exact allocation, so that a read past it shows.
struct Data {
    std::unique_ptr<uint8_t[]> bytes;
    CK_ULONG size = 0;
    bool null = false;
    explicit Data(Input& in) {
        const uint8_t c = in.Byte();
        null = c == 0xFF;
        size = (c & 0x80) != 0 ? in.U16() % 3000 : c;
        bytes.reset(new uint8_t[size + 1]);
        std::memset(bytes.get(), in.Byte(), size + 1);
    }
    CK_BYTE* data() { return null ? nullptr : bytes.get(); }
};

// ---- One input ------------------------------------------------------------------------------

CK_RV CreateMutex(CK_VOID_PTR_PTR mutex) {
    if (mutex == nullptr) return CKR_ARGUMENTS_BAD;
    *mutex = new int(0);
    return CKR_OK;
}
CK_RV DestroyMutex(CK_VOID_PTR mutex) {
    delete static_cast<int*>(mutex);
    return CKR_OK;
}
CK_RV LockMutex(CK_VOID_PTR mutex) {
    return mutex != nullptr ? CKR_OK : CKR_MUTEX_BAD;
}
CK_RV UnlockMutex(CK_VOID_PTR mutex) {
    return mutex != nullptr ? CKR_OK : CKR_MUTEX_BAD;
}

const char* const kPins[] = {"1234", "admin#1", "", "12345678", "0000", "a very long pin text"};
const char* const kExports[] = {
    "EnumDev",         "ConnectDev",        "GetDevInfo",        "EnumApplication",
    "OpenApplication", "GetPINInfo",        "VerifyPIN",         "ChangePIN",
    "UnblockPIN",      "EnumFiles",         "GetFileInfo",       "ReadFile",
    "WriteFile",       "CreateFile",        "DeleteFile",        "EnumContainer",
    "OpenContainer",   "CreateContainer",   "DeleteContainer",   "GetContainerType",
    "ExportPublicKey", "ExportCertificate", "ImportCertificate", "GenRSAKeyPair",
    "GenECCKeyPair",   "GenRandom",         "ClearSecureState",
};
const ULONG kStatuses[] = {SAR_FAIL,
                           SAR_PIN_INCORRECT,
                           SAR_PIN_LOCKED,
                           SAR_BUFFER_TOO_SMALL,
                           SAR_USER_NOT_LOGGED_IN,
                           SAR_DEVICE_REMOVED,
                           SAR_INVALIDPARAMERR,
                           SAR_NO_ROOM,
                           SAR_OK};

class Run {
  public:
    explicit Run(Input& in) : in_(in), f_(orv::p11::FunctionList()) {}

    void Go() {
        const uint8_t flags = in_.Byte();
        Populate((flags & 1) != 0);
        FakeCard::Get().uncheckedSizes = (flags & 2) != 0;
        g_script = Script{};
        orv::p11::UseEdge(&PlayedEdge());
        Initialize((flags & 4) != 0);
        while (!in_.Done())
            Step();
        f_->C_Finalize(nullptr);
        // Whatever the calls did, the module let go of everything it opened.
        for (const auto& [kind, count] : FakeCard::Get().open)
            if (count != 0) std::abort();
        if (g_script.keysOpen != 0 || FakeCard::Get().overlapped) std::abort();
        orv::p11::UseEdge(nullptr);
    }

  private:
    void Initialize(bool withArgs) {
        if (!withArgs) {
            f_->C_Initialize(nullptr);
            return;
        }
        CK_C_INITIALIZE_ARGS args{};
        const uint8_t c = in_.Byte();
        if ((c & 1) != 0) {
            args.CreateMutex = CreateMutex;
            args.DestroyMutex = DestroyMutex;
            args.LockMutex = LockMutex;
        }
        if ((c & 2) != 0) args.UnlockMutex = UnlockMutex;
        args.flags = (c & 4) != 0 ? CKF_OS_LOCKING_OK : 0;
        if ((c & 8) != 0) args.flags |= CKF_LIBRARY_CANT_CREATE_OS_THREADS;
        if ((c & 16) != 0) args.pReserved = &args;
        f_->C_Initialize(&args);
    }

    CK_SLOT_ID Slot() {
        const uint8_t c = in_.Byte();
        if (c < 0xF0 && !slots_.empty()) return slots_[c % slots_.size()];
        return c == 0xFF ? in_.U32() : c & 0x0F;
    }
    CK_SESSION_HANDLE Session() {
        const uint8_t c = in_.Byte();
        if (c < 0xF0 && !sessions_.empty()) return sessions_[c % sessions_.size()];
        return c == 0xFF ? in_.U32() : c & 0x0F;
    }
    CK_OBJECT_HANDLE Object() {
        const uint8_t c = in_.Byte();
        if (c < 0xF0 && !objects_.empty()) return objects_[c % objects_.size()];
        return c == 0xFF ? in_.U32() : c & 0x0F;
    }
    void KeepObject(CK_RV rv, CK_OBJECT_HANDLE h) {
        if (rv == CKR_OK && objects_.size() < 64) objects_.push_back(h);
    }
    // A PIN of the table, a null pointer with a length, or bytes of the input.
    CK_UTF8CHAR* Pin(CK_ULONG& len) {
        const uint8_t c = in_.Byte();
        if (c == 0xFE) {
            len = in_.Byte();
            return nullptr;
        }
        Bytes b;
        if (c == 0xFF) {
            auto t = in_.Take(in_.Byte());
            b.assign(t.begin(), t.end());
        } else {
            const std::string p = kPins[c % std::size(kPins)];
            b.assign(p.begin(), p.end());
        }
        len = b.size();
        b.push_back(0);
        return store_.Keep(std::move(b));
    }

    void ListSlots() {
        CK_ULONG n = 0;
        if (f_->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n > 64) return;
        std::vector<CK_SLOT_ID> ids(n + 1);
        if (f_->C_GetSlotList(CK_FALSE, ids.data(), &n) != CKR_OK || n > ids.size()) return;
        slots_.assign(ids.begin(), ids.begin() + static_cast<long>(n));
    }

    void FindAll(CK_SESSION_HANDLE s) {
        if (f_->C_FindObjectsInit(s, nullptr, 0) != CKR_OK) return;
        CK_OBJECT_HANDLE batch[8];
        CK_ULONG n = 0;
        while (f_->C_FindObjects(s, batch, 8, &n) == CKR_OK && n > 0 && n <= 8 &&
               objects_.size() < 64)
            objects_.insert(objects_.end(), batch, batch + n);
        f_->C_FindObjectsFinal(s);
    }

    // The data-in, data-out functions of one operation (sign, encrypt, decrypt, digest):
    // single-part, parts, or the final alone, with areas of the input.
    template <class Single, class Update, class Final>
    void Operate(CK_SESSION_HANDLE s, Single single, Update update, Final final) {
        const uint8_t how = in_.Byte() % 3;
        if (how == 0) {
            Data d(in_);
            Area out = Area::From(in_);
            out.Check(single(s, d.data(), d.size, out.data(), out.length()));
            return;
        }
        if (how == 1) {
            const uint8_t parts = in_.Byte() % 4;
            for (uint8_t i = 0; i < parts; ++i) {
                Data d(in_);
                update(s, d.data(), d.size);
            }
        }
        Area out = Area::From(in_);
        out.Check(final(s, out.data(), out.length()));
    }

    void Step() {
        const uint8_t op = in_.Byte();
        switch (op % 34) {
            case 0:
                if ((op & 0x40) != 0) {
                    f_->C_Finalize((op & 0x80) != 0 ? &store_ : nullptr);
                    sessions_.clear();
                } else {
                    Initialize((op & 0x80) != 0);
                }
                break;
            case 1: {
                ListSlots();
                // A short or missing area, and the present slots only.
                CK_ULONG n = in_.Byte() % 4;
                std::vector<CK_SLOT_ID> ids(n + 1, 0xA5A5);
                // Each argument read in its own statement: compilers evaluate arguments in
                // different orders, and an input must mean the same to the replay and the fuzzer.
                const CK_BBOOL present = in_.Flag() ? CK_TRUE : CK_FALSE;
                CK_SLOT_ID* area = in_.Flag() ? nullptr : ids.data();
                f_->C_GetSlotList(present, area, &n);
                // No slot written past the count given.
                if (ids.back() != 0xA5A5) std::abort();
                break;
            }
            case 2: {
                const CK_SLOT_ID slot = Slot();
                if ((op & 0x40) != 0) {
                    CK_SLOT_INFO info;
                    f_->C_GetSlotInfo(slot, (op & 0x80) != 0 ? nullptr : &info);
                } else {
                    CK_TOKEN_INFO info;
                    f_->C_GetTokenInfo(slot, (op & 0x80) != 0 ? nullptr : &info);
                }
                break;
            }
            case 3: {
                const CK_SLOT_ID slot = Slot();
                if ((op & 0x40) != 0) {
                    CK_MECHANISM_INFO info;
                    const CK_MECHANISM_TYPE m = kMechanisms[in_.Byte() % std::size(kMechanisms)];
                    f_->C_GetMechanismInfo(slot, m, (op & 0x80) != 0 ? nullptr : &info);
                } else {
                    CK_ULONG n = in_.Byte() % 24;
                    std::vector<CK_MECHANISM_TYPE> list(n + 2, 0xA5A5);
                    const CK_ULONG given = n;
                    f_->C_GetMechanismList(slot, (op & 0x80) != 0 ? nullptr : list.data(), &n);
                    if (list[given] != 0xA5A5 || list[given + 1] != 0xA5A5) std::abort();
                }
                break;
            }
            case 4: {
                if (slots_.empty()) ListSlots();
                const CK_SLOT_ID slot = Slot();
                const uint8_t c = in_.Byte();
                CK_FLAGS flags = (c & 1) != 0 ? CKF_SERIAL_SESSION : 0;
                if ((c & 2) != 0) flags |= CKF_RW_SESSION;
                if ((c & 4) != 0) flags |= 0x100;
                CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
                const CK_RV rv =
                    f_->C_OpenSession(slot, flags, nullptr, nullptr, (c & 8) != 0 ? nullptr : &s);
                if (rv == CKR_OK && sessions_.size() < 16) sessions_.push_back(s);
                break;
            }
            case 5:
                if ((op & 0x40) != 0)
                    f_->C_CloseAllSessions(Slot());
                else
                    f_->C_CloseSession(Session());
                break;
            case 6: {
                CK_SESSION_INFO info;
                f_->C_GetSessionInfo(Session(), (op & 0x40) != 0 ? nullptr : &info);
                break;
            }
            case 7: {
                const CK_SESSION_HANDLE s = Session();
                const uint8_t u = in_.Byte();
                const CK_USER_TYPE user = u == 0xFF ? in_.U32() : u % 3;
                CK_ULONG len = 0;
                CK_UTF8CHAR* pin = Pin(len);
                f_->C_Login(s, user, pin, len);
                break;
            }
            case 8:
                f_->C_Logout(Session());
                break;
            case 9: {
                const CK_SESSION_HANDLE s = Session();
                CK_ULONG oldLen = 0, newLen = 0;
                CK_UTF8CHAR* oldPin = Pin(oldLen);
                if ((op & 0x40) != 0) {
                    f_->C_InitPIN(s, oldPin, oldLen);
                } else {
                    CK_UTF8CHAR* newPin = Pin(newLen);
                    f_->C_SetPIN(s, oldPin, oldLen, newPin, newLen);
                }
                break;
            }
            case 10: {
                const CK_SLOT_ID slot = Slot();
                CK_ULONG len = 0;
                CK_UTF8CHAR* pin = Pin(len);
                CK_UTF8CHAR label[32];
                std::memset(label, in_.Byte(), sizeof label);
                f_->C_InitToken(slot, pin, len, (op & 0x40) != 0 ? nullptr : label);
                break;
            }
            case 11: {
                const CK_SESSION_HANDLE s = Session();
                if ((op & 0x40) != 0) {
                    FindAll(s);
                    break;
                }
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                f_->C_FindObjectsInit(s, t, count);
                const CK_ULONG most = in_.Byte() % 6;
                std::vector<CK_OBJECT_HANDLE> found(most + 1, 0xA5A5);
                CK_ULONG n = 0;
                CK_OBJECT_HANDLE* area = in_.Flag() ? nullptr : found.data();
                CK_ULONG* count2 = in_.Flag() ? nullptr : &n;
                const CK_RV rv = f_->C_FindObjects(s, area, most, count2);
                if (found[most] != 0xA5A5) std::abort();
                if (rv == CKR_OK && n > most) std::abort();
                if (rv == CKR_OK)
                    for (CK_ULONG i = 0; i < n && objects_.size() < 64; ++i)
                        objects_.push_back(found[i]);
                if (in_.Flag()) f_->C_FindObjectsFinal(s);
                break;
            }
            case 12: {
                // Areas for each attribute: a length query, or an area of any size.
                const CK_SESSION_HANDLE s = Session();
                const CK_OBJECT_HANDLE o = Object();
                const CK_ULONG count = in_.Byte() % 8;
                std::vector<CK_ATTRIBUTE> t(count + 1);
                std::vector<Area> areas;
                areas.reserve(count);
                for (CK_ULONG i = 0; i < count; ++i) {
                    const uint8_t sel = in_.Byte();
                    t[i].type = sel == 0xFF ? in_.U32() : kTypes[sel % std::size(kTypes)];
                    areas.push_back(Area::From(in_));
                    t[i].pValue = areas[i].data();
                    t[i].ulValueLen = *areas[i].length();
                }
                const CK_RV rv =
                    f_->C_GetAttributeValue(s, o, in_.Flag() ? nullptr : t.data(), count);
                (void)rv;
                for (CK_ULONG i = 0; i < count; ++i) {
                    // The module either says the value did not fit or fits it in the area.
                    *areas[i].length() =
                        t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : t[i].ulValueLen;
                    areas[i].Check(t[i].pValue != nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL);
                }
                break;
            }
            case 13: {
                const CK_SESSION_HANDLE s = Session();
                const CK_OBJECT_HANDLE o = Object();
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                f_->C_SetAttributeValue(s, o, t, count);
                break;
            }
            case 14: {
                const CK_SESSION_HANDLE s = Session();
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                KeepObject(f_->C_CreateObject(s, t, count, in_.Flag() ? nullptr : &h), h);
                break;
            }
            case 15: {
                const CK_SESSION_HANDLE s = Session();
                const CK_OBJECT_HANDLE o = Object();
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                KeepObject(f_->C_CopyObject(s, o, t, count, &h), h);
                break;
            }
            case 16: {
                const CK_SESSION_HANDLE s = Session();
                f_->C_DestroyObject(s, Object());
                break;
            }
            case 17: {
                const CK_SESSION_HANDLE s = Session();
                CK_ULONG size = 0;
                f_->C_GetObjectSize(s, Object(), (op & 0x40) != 0 ? nullptr : &size);
                break;
            }
            case 18: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                CK_ULONG pubCount = 0, privCount = 0;
                CK_ATTRIBUTE* pub = store_.Template(in_, pubCount);
                CK_ATTRIBUTE* priv = store_.Template(in_, privCount);
                CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
                const CK_RV rv = f_->C_GenerateKeyPair(s, m, pub, pubCount, priv, privCount,
                                                       (op & 0x40) != 0 ? nullptr : &hPub, &hPriv);
                KeepObject(rv, hPub);
                KeepObject(rv, hPriv);
                break;
            }
            case 19: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                KeepObject(f_->C_GenerateKey(s, m, t, count, &h), h);
                break;
            }
            case 20: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_SignInit(s, m, Object());
                Operate(s, f_->C_Sign, f_->C_SignUpdate, f_->C_SignFinal);
                break;
            }
            case 21: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_VerifyInit(s, m, Object());
                Data d(in_), sig(in_);
                if ((op & 0x40) != 0) {
                    f_->C_VerifyUpdate(s, d.data(), d.size);
                    f_->C_VerifyFinal(s, sig.data(), sig.size);
                } else {
                    f_->C_Verify(s, d.data(), d.size, sig.data(), sig.size);
                }
                break;
            }
            case 22: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_EncryptInit(s, m, Object());
                Operate(
                    s, f_->C_Encrypt,
                    [&](CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n) {
                        Area out = Area::From(in_);
                        out.Check(f_->C_EncryptUpdate(h, d, n, out.data(), out.length()));
                        return CKR_OK;
                    },
                    f_->C_EncryptFinal);
                break;
            }
            case 23: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_DecryptInit(s, m, Object());
                Operate(
                    s, f_->C_Decrypt,
                    [&](CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n) {
                        Area out = Area::From(in_);
                        out.Check(f_->C_DecryptUpdate(h, d, n, out.data(), out.length()));
                        return CKR_OK;
                    },
                    f_->C_DecryptFinal);
                break;
            }
            case 24: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_DigestInit(s, m);
                if ((op & 0x40) != 0) f_->C_DigestKey(s, Object());
                Operate(s, f_->C_Digest, f_->C_DigestUpdate, f_->C_DigestFinal);
                break;
            }
            case 25: {
                const CK_SESSION_HANDLE s = Session();
                if ((op & 0x40) != 0) {
                    Data d(in_);
                    f_->C_SeedRandom(s, d.data(), d.size);
                } else {
                    const CK_ULONG n = in_.Byte();
                    Bytes out(n + kGuard, kCanary);
                    f_->C_GenerateRandom(s, (op & 0x80) != 0 ? nullptr : out.data(), n);
                    for (size_t i = n; i < out.size(); ++i)
                        if (out[i] != kCanary) std::abort();
                }
                break;
            }
            case 26: {
                CK_SLOT_ID slot = 0;
                const CK_FLAGS flags = (op & 0x40) != 0 ? 0 : CKF_DONT_BLOCK;
                f_->C_WaitForSlotEvent(flags, (op & 0x80) != 0 ? nullptr : &slot, nullptr);
                break;
            }
            case 27: {
                const CK_SESSION_HANDLE s = Session();
                Area state = Area::From(in_);
                state.Check(f_->C_GetOperationState(s, state.data(), state.length()));
                f_->C_SetOperationState(s, state.data(), *state.length(), 0, 0);
                f_->C_GetFunctionStatus(s);
                f_->C_CancelFunction(s);
                CK_INFO info;
                f_->C_GetInfo((op & 0x40) != 0 ? nullptr : &info);
                break;
            }
            case 28: {
                // Another program changes the card between two calls.
                FakeCard& card = FakeCard::Get();
                FakeDevice& d = card.devices[in_.Byte() % card.devices.size()];
                const uint8_t what = in_.Byte();
                switch (what % 7) {
                    case 0:
                        d.present = !d.present;
                        break;
                    case 1:
                        if (!d.apps.empty()) d.apps.erase(d.apps.begin());
                        break;
                    case 2:
                        if (!d.apps.empty() && !d.apps[0].containers.empty())
                            d.apps[0].containers.pop_back();
                        break;
                    case 3:
                        if (!d.apps.empty()) {
                            FakeContainer c("N" + std::to_string(what));
                            c.type = (what & 0x10) != 0 ? CONTAINER_TYPE_SM2 : CONTAINER_TYPE_RSA;
                            auto t = in_.Take(in_.Byte());
                            c.sign.publicBlob.assign(t.begin(), t.end());
                            t = in_.Take(in_.U16());
                            c.sign.certificate.assign(t.begin(), t.end());
                            d.apps[0].containers.push_back(c);
                        }
                        break;
                    case 4:
                        if (!d.apps.empty()) {
                            FakeFile file;
                            file.name = "f" + std::to_string(what);
                            auto t = in_.Take(in_.U16());
                            file.data.assign(t.begin(), t.end());
                            file.readRights =
                                in_.Byte() % 2 != 0 ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
                            d.apps[0].files.push_back(file);
                        }
                        break;
                    case 5:
                        if (!d.apps.empty()) d.apps[0].user.left = in_.Byte() % 6;
                        break;
                    default:
                        card.AddDevice("Reader " + std::to_string(what)).apps.emplace_back("Z");
                        break;
                }
                break;
            }
            case 29: {
                // An export of the token library fails, always or a few times.
                FakeCard& card = FakeCard::Get();
                const std::string name = kExports[in_.Byte() % std::size(kExports)];
                const uint8_t c = in_.Byte();
                card.failures[name] = kStatuses[c % std::size(kStatuses)];
                if ((c & 0x80) != 0) card.failuresLeft[name] = (c >> 4) & 7;
                break;
            }
            case 30: {
                // The cryptographic exports answer another status or length.
                const uint8_t c = in_.Byte();
                g_script.status = (c & 0x80) != 0 ? kStatuses[c % std::size(kStatuses)] : SAR_OK;
                g_script.delta = static_cast<int8_t>(in_.Byte());
                break;
            }
            case 31: {
                // A session of the first slot logged in as the user, its objects listed.
                if (slots_.empty()) ListSlots();
                if (slots_.empty()) break;
                CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
                if (f_->C_OpenSession(slots_[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                      nullptr, &s) != CKR_OK)
                    break;
                if (sessions_.size() < 16) sessions_.push_back(s);
                CK_UTF8CHAR pin[] = "1234";
                f_->C_Login(s, CKU_USER, pin, 4);
                FindAll(s);
                break;
            }
            case 32: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                const CK_OBJECT_HANDLE key = Object();
                Area wrapped = Area::From(in_);
                wrapped.Check(f_->C_WrapKey(s, m, key, Object(), wrapped.data(), wrapped.length()));
                CK_ULONG count = 0;
                CK_ATTRIBUTE* t = store_.Template(in_, count);
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                Data d(in_);
                KeepObject(f_->C_UnwrapKey(s, m, key, d.data(), d.size, t, count, &h), h);
                KeepObject(f_->C_DeriveKey(s, m, key, t, count, &h), h);
                break;
            }
            default: {
                const CK_SESSION_HANDLE s = Session();
                CK_MECHANISM* m = store_.Mechanism(in_);
                f_->C_SignRecoverInit(s, m, Object());
                Data d(in_);
                Area out = Area::From(in_);
                out.Check(f_->C_SignRecover(s, d.data(), d.size, out.data(), out.length()));
                Area both = Area::From(in_);
                both.Check(
                    f_->C_DigestEncryptUpdate(s, d.data(), d.size, both.data(), both.length()));
                break;
            }
        }
    }

    Input& in_;
    CK_FUNCTION_LIST* f_;
    Store store_;
    std::vector<CK_SLOT_ID> slots_;
    std::vector<CK_SESSION_HANDLE> sessions_;
    std::vector<CK_OBJECT_HANDLE> objects_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Run(in).Go();
    return 0;
}
