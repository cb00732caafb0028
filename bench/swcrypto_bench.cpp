// Host primitives beside OpenSSL in one binary. The ratio that matters: SM3 on 1 MiB, where the
// host digest of large files must keep up with OpenSSL (bytes_per_second of Host vs OpenSsl).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl.h"
#include "swcrypto/sha256.h"
#include "swcrypto/sm3.h"
#include "swcrypto/sm3_blocks.h"
#include "swcrypto/sm4.h"

namespace {

using namespace orv::swcrypto;

// Repeatable filler that wraps at 256: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256).
std::vector<uint8_t> Filled(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

// One running digest is fed for the whole benchmark and never finished, so padding and setup stay
// out of the timing. The sizes registered below are multiples of the 64-byte block, which leaves
// no partial block between passes.
void Sm3Update_Host(benchmark::State& state) {
    const auto data = Filled(static_cast<size_t>(state.range(0)));
    Sm3Context context;
    Sm3Init(context);
    for (auto _ : state) {
        Sm3Update(context, data);
        benchmark::DoNotOptimize(context.V[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sm3Update_OpenSsl(benchmark::State& state) {
    const auto data = Filled(static_cast<size_t>(state.range(0)));
    orv::openssl::Md md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    orv::openssl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    for (auto _ : state) {
        EVP_DigestUpdate(ctx.get(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Sm3Update_Host)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Sm3Update_OpenSsl)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Each compression loop built in, on 1 MiB, beside the one Sm3Update chose: which one the CPU
// runs and what each gains. Those the CPU cannot run are skipped.
void Sm3Blocks(benchmark::State& state, const sm3::Implementation& implementation) {
    // Must come before the first call of blocks: instructions the CPU lacks would end the whole
    // process, while a skip lets the other loops run.
    if (!implementation.usable()) {
        state.SkipWithError("this CPU cannot run it");
        return;
    }
    const auto data = Filled(size_t{1} << 20);
    uint32_t v[8] = {};
    for (auto _ : state) {
        // The third argument counts blocks, not bytes: 1 MiB is 16384 blocks of 64. The state
        // starts at zero and chains from pass to pass, which is enough for timing but gives no
        // real SM3 digest.
        implementation.blocks(v, data.data(), data.size() / kSm3BlockSize);
        benchmark::DoNotOptimize(v[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    // The string_view makes this a comparison of text rather than of pointers.
    state.SetLabel(implementation.name == std::string_view(sm3::Chosen().name) ? "chosen" : "");
}

// The list is known only at run time, so the BENCHMARK macro cannot name its entries. Initialising
// this constant registers them before main runs; its value carries no meaning.
const bool kSm3BlocksRegistered = [] {
    for (const sm3::Implementation& implementation : sm3::Implementations()) {
        benchmark::RegisterBenchmark((std::string("Sm3Blocks/") + implementation.name).c_str(),
                                     Sm3Blocks, implementation);
    }
    return true;
}();

// A fresh key at every call, as PIN protection uses SM4.
void Sm4Ecb_Host(benchmark::State& state) {
    auto data = Filled(16 * static_cast<size_t>(state.range(0)));
    auto key = Filled(16);
    for (auto _ : state) {
        // Changes the key each pass, wrapping from 255 to 0, so the key schedule is part of what
        // is timed.
        ++key[0];
        // Works in place, so each pass encrypts the output of the one before.
        Sm4Ecb(data, std::span<const uint8_t, 16>(key), kSm4Encrypt);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Sm4Ecb_OpenSsl(benchmark::State& state) {
    auto data = Filled(16 * static_cast<size_t>(state.range(0)));
    auto key = Filled(16);
    std::vector<uint8_t> out(data.size() + 16);
    orv::openssl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
    orv::openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    for (auto _ : state) {
        ++key[0];
        int n = 0;
        EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The argument counts 16-byte blocks, so these runs encrypt 16 and 32 bytes.
BENCHMARK(Sm4Ecb_Host)->Arg(1)->Arg(2);
BENCHMARK(Sm4Ecb_OpenSsl)->Arg(1)->Arg(2);

void Sha256Digest_Host(benchmark::State& state) {
    const auto message = Filled(64);
    std::vector<uint8_t> area(64);
    for (auto _ : state) {
        // The working area is restored from the message before each digest. The 64-byte copy is
        // timed too, but the sizes match, so it allocates nothing.
        area = message;
        Sha256Digest(area, 64);
        benchmark::DoNotOptimize(area.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}

void Sha256Digest_OpenSsl(benchmark::State& state) {
    const auto message = Filled(64);
    orv::openssl::Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    orv::openssl::MdCtx ctx(EVP_MD_CTX_new());
    uint8_t digest[32];
    for (auto _ : state) {
        unsigned size = 0;
        EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), message.data(), message.size());
        EVP_DigestFinal_ex(ctx.get(), digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}

BENCHMARK(Sha256Digest_Host);
BENCHMARK(Sha256Digest_OpenSsl);

}  // namespace

BENCHMARK_MAIN();
