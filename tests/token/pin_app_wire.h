// What the PIN and application wire tests share: a scripted card behind the exchange, byte
// helpers, the trace recorder, and the host cryptography of PIN protection and PIN installation
// computed independently with OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/temp_dir.h"
#include "frame/trace.h"
#include "link/reader_table.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"

namespace orv::token::test {

using orv::test::FromHex;
using orv::test::Hex;

inline Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Test names of a parameterised suite: each case carries its own.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& param) {
    return param.param.name;
}

inline char* Str(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// --- OpenSSL references ---------------------------------------------------------------------

inline Bytes Sha256(ByteView data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// ECB without padding over whole blocks, encrypting or decrypting.
inline Bytes Ecb(const EVP_CIPHER* cipher, ByteView key, ByteView data, bool encrypt = true) {
    Bytes out(data.size() + 32);
    int len = 0;
    int fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

inline Bytes Sm4(ByteView key, ByteView data) {
    return Ecb(EVP_sm4_ecb(), key, data);
}

// Two-key triple DES (K1, K2, K1) in ECB mode.
inline Bytes TripleDes(ByteView key16, ByteView data) {
    return Ecb(EVP_des_ede_ecb(), key16, data);
}

// Single DES from the two-key cipher with K1 = K2 (single DES lives in OpenSSL's legacy
// provider): E(K, K, K) = E(K).
inline Bytes SingleDes(ByteView key8, ByteView data) {
    return TripleDes(Cat({key8, key8}), data);
}

// ISO/IEC 9797-1 MAC algorithm 3: single-DES CBC under K1 from the initial value over every
// block, then the last result decrypted under K2 and encrypted under K1.
inline Bytes RetailMac(ByteView key16, ByteView iv, ByteView message) {
    const ByteView k1 = key16.first(8);
    const ByteView k2 = key16.subspan(8, 8);
    Bytes chain(iv.begin(), iv.end());
    for (size_t off = 0; off < message.size(); off += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= message[off + i];
        chain = SingleDes(k1, chain);
    }
    chain = Ecb(EVP_des_ede_ecb(), Cat({k2, k2}), chain, false);
    return SingleDes(k1, chain);
}

// --- the scripted card ----------------------------------------------------------------------

inline constexpr uint32_t kDev = 0x101;

inline DEVHANDLE Dev() {
    return reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(kDev));
}

class WireFixture : public ::testing::Test {
  protected:
    // The scripted card stands behind a device that counts as opened by this process.
    void SetUp() override {
        ASSERT_EQ(link::BindDriver(), 0);
        link::NoteDeviceOpened(kDev);
    }
    void TearDown() override { link::NoteDeviceClosed(kDev); }

    orv::test::ScriptedDriver& Card() { return *driver_; }

    // One expected command and the card's answer (data, then the status word).
    void Expect(ByteView command, ByteView data = {}, uint16_t sw = 0x9000) {
        orv::test::Reply reply;
        reply.data.assign(data.begin(), data.end());
        reply.result = orv::test::DriverResult(sw);
        Card().Expect(Bytes(command.begin(), command.end()), reply);
    }
    void Expect(std::string_view commandHex, std::string_view dataHex = "", uint16_t sw = 0x9000) {
        Expect(FromHex(commandHex), FromHex(dataHex), sw);
    }

    // Every scripted command was sent, in order, and nothing else.
    void ExpectWire() {
        EXPECT_EQ(Card().Verify(), "");
        EXPECT_EQ(Card().StepsLeft(), 0u);
    }
    size_t Sent() { return Card().Commands().size(); }

  private:
    orv::test::ScopedScriptedDriver driver_;
};

using orv::test::TraceCapture;

}  // namespace orv::token::test
