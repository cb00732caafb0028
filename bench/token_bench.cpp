// Signatures through the whole stack (libJV_ICC_ORV, the reader driver, the virtual card and its
// store) beside OpenSSL doing the same signature alone, in one run. The ratios that matter:
//   Sm2Sign_Token/1 against Sm2Sign_OpenSsl             (at most 1.5)
//   Rsa2048Sign_Token/1 against Rsa2048Private_OpenSsl  (at most 1.3)
//   *_Token/30 against *_Token/1: a container among 30 in its application   (at most 1.1)
//   Sm4Cbc1MiB_Token against Sm4Cbc1MiB_OpenSsl         (at most 1.3; /0 encrypts, /1 decrypts)
//   Sm4Ecb1MiB_Token against Sm4Ecb1MiB_OpenSsl         (at most 1.3)
//   Sm2KeyGen_Token against Sm2KeyGen_OpenSsl           (at most 2: a commit that replaces a key)
//   Sm2KeyGenFresh_Token against Sm2KeyGen_OpenSsl      (a new container: its key files, then a
//   pair) WriteFile200_Token against PwriteSync200_Disk       (at most 4: a commit of 200 bytes)
//   Sm3_1MiB_OpenSsl against Sm3_1MiB_Token             (at least 1.25: the host SM3 faster)
// The card is made by `orvtool vcard init` in a fresh directory and lives as long as the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "orv/skf.h"
#include "tools/run_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kDeviceKeyHex[] = "00112233445566778899AABBCCDDEEFF";
const char kUserPin[] = "user#1";

char* Str(const char* s) {
    return const_cast<char*>(s);
}

[[noreturn]] void Fail(const std::string& what, ULONG status = 0) {
    std::fprintf(stderr, "token_bench: %s failed (0x%08X)\n", what.c_str(), status);
    std::exit(1);
}

void Check(ULONG status, const std::string& what) {
    if (status != SAR_OK) Fail(what, status);
}

Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One card with three applications: "ONE-SM2" holding one container with an SM2 signing pair,
// "ONE-RSA" one with an RSA 2048 pair, and "MANY" holding 30 containers: 29 with SM2 pairs,
// then one with an RSA 2048 pair (the card has no room for 30 of those). The benchmarks sign in
// the container of each kind made last, which a search by name meets late.
class Token {
  public:
    static Token& Get() {
        static Token token;
        return token;
    }

    // The container to sign in, its application made first (on first use, so that a run of
    // some of the benchmarks makes only what they need) and current: the card then finds the
    // container by name, which from another application it would not.
    HCONTAINER Sm2(int containers) {
        if (containers == 1) {
            if (oneSm2_ == nullptr) oneSm2_ = Fill("ONE-SM2", 1, 0).sm2;
            Enter("ONE-SM2");
            return oneSm2_;
        }
        Many();
        return many_.sm2;
    }
    HCONTAINER Rsa(int containers) {
        if (containers == 1) {
            if (oneRsa_ == nullptr) oneRsa_ = Fill("ONE-RSA", 0, 1).rsa;
            Enter("ONE-RSA");
            return oneRsa_;
        }
        Many();
        return many_.rsa;
    }
    // The connected device, for the calls that need no application (session keys, digests).
    DEVHANDLE Device() const { return dev_; }

    // An application "WORK" (its user PIN verified) with a container "WORK-G" and a file
    // "F200" of 200 bytes, made on first use.
    HAPPLICATION Work() {
        if (work_ == nullptr) {
            Authenticate();
            Check(ORV_CreateApplication(dev_, Str("WORK"), Str("admin#1"), 5, Str(kUserPin), 5, 0,
                                        &work_),
                  "ORV_CreateApplication");
            ULONG retries = 0;
            Check(ORV_VerifyPIN(work_, USER_TYPE, Str(kUserPin), &retries), "ORV_VerifyPIN");
            Check(ORV_CreateContainer(work_, Str("WORK-G"), &workContainer_),
                  "ORV_CreateContainer");
            Check(
                ORV_CreateFile(work_, Str("F200"), 200, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
                "ORV_CreateFile");
        }
        Enter("WORK");
        return work_;
    }
    HCONTAINER WorkContainer() {
        Work();
        return workContainer_;
    }
    // Where the card's file lives: a file there is on the same disk.
    std::string Dir() const { return dir_.path().string(); }

  private:
    Token() {
        const orv::test::ToolRun run = orv::test::RunTool(
            {"vcard", "init", "--dir", dir_.path().string(), "--device-key", kDeviceKeyHex});
        if (run.code != 0) Fail("orvtool vcard init: " + run.err);
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
        ULONG size = 0;
        Check(ORV_EnumDev(TRUE, nullptr, &size), "ORV_EnumDev");
        std::vector<char> names(size + 1);
        Check(ORV_EnumDev(TRUE, names.data(), &size), "ORV_EnumDev");
        Check(ORV_ConnectDev(names.data(), &dev_), "ORV_ConnectDev");
    }

    void Many() {
        if (many_.sm2 == nullptr) many_ = Fill("MANY", 29, 1);
        Enter("MANY");
    }

    void Enter(const char* appName) {
        HAPPLICATION app = nullptr;
        Check(ORV_OpenApplication(dev_, Str(appName), &app), "ORV_OpenApplication");
        ORV_CloseApplication(app);
    }

    // SM4-ECB under the device key of challenge | 00 x 8.
    void Authenticate() {
        BYTE challenge[8] = {};
        Check(ORV_GenRandom(dev_, challenge, sizeof challenge), "ORV_GenRandom");
        Bytes block(challenge, challenge + 8);
        block.resize(16, 0);
        const Bytes key = Hex(kDeviceKeyHex);
        Bytes out(32);
        int n = 0;
        orv::openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), 16);
        Check(ORV_DevAuth(dev_, out.data(), 16), "ORV_DevAuth");
    }

    struct Last {
        HCONTAINER sm2 = nullptr;
        HCONTAINER rsa = nullptr;
    };

    // A new application with `sm2` containers "<app>-Cn" holding SM2 signing pairs, then `rsa`
    // containers "<app>-Rn" holding RSA 2048 pairs; the handles of the last of each kind stay
    // open.
    Last Fill(const char* appName, int sm2, int rsa) {
        // The key files' host authentication takes the place of the device authentication
        // that making an application needs.
        Authenticate();
        HAPPLICATION app = nullptr;
        Check(
            ORV_CreateApplication(dev_, Str(appName), Str("admin#1"), 5, Str(kUserPin), 5, 0, &app),
            "ORV_CreateApplication");
        ULONG retries = 0;
        Check(ORV_VerifyPIN(app, USER_TYPE, Str(kUserPin), &retries), "ORV_VerifyPIN");
        Last last;
        for (int i = 0; i < sm2 + rsa; ++i) {
            const bool isSm2 = i < sm2;
            // Names unique on the card: a container is selected by name from wherever the
            // card stands, which after another application's work is that application.
            const std::string name =
                std::string(appName) + (isSm2 ? "-C" : "-R") + std::to_string(i);
            HCONTAINER h = nullptr;
            Check(ORV_CreateContainer(app, Str(name.c_str()), &h), "ORV_CreateContainer");
            if (isSm2) {
                ECCPUBLICKEYBLOB pub{};
                Check(ORV_GenECCKeyPair(h, SGD_SM2_1, &pub), "ORV_GenECCKeyPair");
            } else {
                RSAPUBLICKEYBLOB pub{};
                Check(ORV_GenRSAKeyPair(h, 2048, &pub), "ORV_GenRSAKeyPair");
            }
            HCONTAINER& keep = isSm2 ? last.sm2 : last.rsa;
            if (keep != nullptr) ORV_CloseContainer(keep);
            keep = h;
        }
        return last;  // the application stays open, its PIN verified, for the whole run
    }

    orv::test::TempDir dir_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION work_ = nullptr;
    HCONTAINER workContainer_ = nullptr;
    HCONTAINER oneSm2_ = nullptr, oneRsa_ = nullptr;
    Last many_;
};

Bytes Digest() {
    Bytes e(32);
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = static_cast<uint8_t>(i * 37 + 11);
    return e;
}

// A SHA-256 DigestInfo: what an RSA signature of a message carries.
Bytes DigestInfo() {
    Bytes out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes d = Digest();
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// ORV_ECCSignData per signature, in an application with range(0) containers.
void Sm2Sign_Token(benchmark::State& state) {
    HCONTAINER h = Token::Get().Sm2(static_cast<int>(state.range(0)));
    Bytes e = Digest();
    ECCSIGNATUREBLOB sig{};
    for (auto _ : state) {
        if (ORV_ECCSignData(h, e.data(), 32, &sig) != SAR_OK) {
            state.SkipWithError("ORV_ECCSignData failed");
            break;
        }
        benchmark::DoNotOptimize(sig.s[63]);
    }
}

// OpenSSL signing e with an SM2 key, nothing else.
void Sm2Sign_OpenSsl(benchmark::State& state) {
    const orv::openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    const orv::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!key || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        state.SkipWithError("no SM2 key");
        return;
    }
    const Bytes e = Digest();
    Bytes sig(80);
    for (auto _ : state) {
        size_t n = sig.size();
        if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, e.data(), e.size()) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
}

// ORV_RSASignData with a 2048-bit key per signature, in an application with range(0)
// containers.
void Rsa2048Sign_Token(benchmark::State& state) {
    HCONTAINER h = Token::Get().Rsa(static_cast<int>(state.range(0)));
    Bytes data = DigestInfo();
    Bytes sig(256);
    for (auto _ : state) {
        ULONG length = static_cast<ULONG>(sig.size());
        if (ORV_RSASignData(h, data.data(), static_cast<ULONG>(data.size()), sig.data(), &length) !=
            SAR_OK) {
            state.SkipWithError("ORV_RSASignData failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
}

// OpenSSL's RSA-2048 private operation (CRT, blinded) on one block, as a PKCS#1 v1.5
// signature of the same DigestInfo.
void Rsa2048Private_OpenSsl(benchmark::State& state) {
    const orv::openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    const orv::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!key || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        state.SkipWithError("no RSA key");
        return;
    }
    const Bytes data = DigestInfo();
    Bytes sig(256);
    for (auto _ : state) {
        size_t n = sig.size();
        if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
}

constexpr size_t kMiB = 1 << 20;

Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<uint8_t>(i * 131 + 7);
    return m;
}

// ORV_Encrypt (range(0) 0) or ORV_Decrypt (1) of 1 MiB without padding, in `mode`: 5042 card
// commands of 208 bytes.
void Sm4Token1MiB(benchmark::State& state, ULONG mode) {
    const bool decrypt = state.range(0) != 0;
    Bytes key = Message(16);
    HANDLE h = nullptr;
    Check(ORV_SetSymmKey(Token::Get().Device(), key.data(), mode, &h), "ORV_SetSymmKey");
    BLOCKCIPHERPARAM param{};
    param.IVLen = mode == SGD_SM4_CBC ? 16 : 0;
    Bytes plain = Message(kMiB);
    Bytes out(kMiB);
    for (auto _ : state) {
        ULONG n = static_cast<ULONG>(out.size());
        const ULONG rc = decrypt
                             ? (ORV_DecryptInit(h, param) != SAR_OK
                                    ? SAR_FAIL
                                    : ORV_Decrypt(h, plain.data(), static_cast<ULONG>(plain.size()),
                                                  out.data(), &n))
                             : (ORV_EncryptInit(h, param) != SAR_OK
                                    ? SAR_FAIL
                                    : ORV_Encrypt(h, plain.data(), static_cast<ULONG>(plain.size()),
                                                  out.data(), &n));
        if (rc != SAR_OK) {
            state.SkipWithError("ORV_Encrypt/ORV_Decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    ORV_CloseHandle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void Sm4Cbc1MiB_Token(benchmark::State& state) {
    Sm4Token1MiB(state, SGD_SM4_CBC);
}
void Sm4Ecb1MiB_Token(benchmark::State& state) {
    Sm4Token1MiB(state, SGD_SM4_ECB);
}

void Sm4OpenSsl1MiB(benchmark::State& state, const EVP_CIPHER* cipher) {
    const int encrypt = state.range(0) != 0 ? 0 : 1;
    const Bytes key = Message(16);
    const Bytes iv(16, 0);
    const Bytes plain = Message(kMiB);
    Bytes out(kMiB + 16);
    orv::openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    for (auto _ : state) {
        int n = 0;
        if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_CipherUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(kMiB)) !=
                1) {
            state.SkipWithError("EVP_CipherUpdate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void Sm4Cbc1MiB_OpenSsl(benchmark::State& state) {
    Sm4OpenSsl1MiB(state, EVP_sm4_cbc());
}
void Sm4Ecb1MiB_OpenSsl(benchmark::State& state) {
    Sm4OpenSsl1MiB(state, EVP_sm4_ecb());
}

// ORV_GenECCKeyPair in one container, each pair replacing the one before.
void Sm2KeyGen_Token(benchmark::State& state) {
    HCONTAINER h = Token::Get().WorkContainer();
    ECCPUBLICKEYBLOB pub{};
    for (auto _ : state) {
        if (ORV_GenECCKeyPair(h, SGD_SM2_1, &pub) != SAR_OK) {
            state.SkipWithError("ORV_GenECCKeyPair failed");
            break;
        }
        benchmark::DoNotOptimize(pub.XCoordinate[63]);
    }
}

// ORV_GenECCKeyPair into a container made for it: the first pair of a new container, as a
// program making a new identity meets it. The container is made before and removed after each
// timed call.
void Sm2KeyGenFresh_Token(benchmark::State& state) {
    HAPPLICATION app = Token::Get().Work();
    ECCPUBLICKEYBLOB pub{};
    for (auto _ : state) {
        state.PauseTiming();
        HCONTAINER h = nullptr;
        if (ORV_CreateContainer(app, Str("FRESH"), &h) != SAR_OK) {
            state.SkipWithError("ORV_CreateContainer failed");
            break;
        }
        state.ResumeTiming();
        const ULONG rc = ORV_GenECCKeyPair(h, SGD_SM2_1, &pub);
        state.PauseTiming();
        ORV_CloseContainer(h);
        if (rc != SAR_OK || ORV_DeleteContainer(app, Str("FRESH")) != SAR_OK) {
            state.SkipWithError("ORV_GenECCKeyPair or ORV_DeleteContainer failed");
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(pub.XCoordinate[63]);
    }
}

void Sm2KeyGen_OpenSsl(benchmark::State& state) {
    for (auto _ : state) {
        const orv::openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        if (!key) {
            state.SkipWithError("EVP_PKEY_Q_keygen failed");
            break;
        }
        benchmark::DoNotOptimize(key.get());
    }
}

// ORV_WriteFile of 200 bytes that differ from what the file holds.
void WriteFile200_Token(benchmark::State& state) {
    HAPPLICATION app = Token::Get().Work();
    Bytes data = Message(200);
    for (auto _ : state) {
        ++data[0];
        if (ORV_WriteFile(app, Str("F200"), 0, data.data(), 200) != SAR_OK) {
            state.SkipWithError("ORV_WriteFile failed");
            break;
        }
    }
}

// The same 200 bytes written and synced by hand, beside the card's file.
void PwriteSync200_Disk(benchmark::State& state) {
    const std::string path = Token::Get().Dir() + "/bare.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Bytes data = Message(200);
    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != 200 || ::fdatasync(fd) != 0) {
        state.SkipWithError("cannot write beside the card");
        if (fd >= 0) ::close(fd);
        return;
    }
    for (auto _ : state) {
        ++data[0];
        if (::pwrite(fd, data.data(), data.size(), 0) != 200 || ::fdatasync(fd) != 0) {
            state.SkipWithError("pwrite/fdatasync failed");
            break;
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
}

// ORV_DigestUpdate of 1 MiB (SM3 on the host) between an Init and a Final.
void Sm3_1MiB_Token(benchmark::State& state) {
    Bytes message = Message(kMiB);
    Bytes digest(32);
    for (auto _ : state) {
        HANDLE h = nullptr;
        ULONG n = 32;
        if (ORV_DigestInit(Token::Get().Device(), SGD_SM3, nullptr, nullptr, 0, &h) != SAR_OK ||
            ORV_DigestUpdate(h, message.data(), static_cast<ULONG>(kMiB)) != SAR_OK ||
            ORV_DigestFinal(h, digest.data(), &n) != SAR_OK) {
            state.SkipWithError("SM3 digest failed");
            break;
        }
        ORV_CloseHandle(h);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void Sm3_1MiB_OpenSsl(benchmark::State& state) {
    const Bytes message = Message(kMiB);
    Bytes digest(32);
    for (auto _ : state) {
        unsigned n = 0;
        if (EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sm3(), nullptr) !=
            1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

BENCHMARK(Sm4Cbc1MiB_OpenSsl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm4Cbc1MiB_Token)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm4Ecb1MiB_OpenSsl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm4Ecb1MiB_Token)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm2KeyGen_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sm2KeyGen_Token)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sm2KeyGenFresh_Token)->Unit(benchmark::kMicrosecond);
BENCHMARK(PwriteSync200_Disk)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteFile200_Token)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sm3_1MiB_OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm3_1MiB_Token)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm2Sign_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sm2Sign_Token)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(Rsa2048Private_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(Rsa2048Sign_Token)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
