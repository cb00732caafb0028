// A hostile card behind the management interface: every transmission is answered from the fuzz
// input, and the ten exports, called with arguments from the input too (device numbers, key
// lengths, null pointers, data lengths), must come back with a status, never read or write out
// of bounds, and never write past the areas they were given.
//
// Input: FLAGS | L | ARGS[L] | ANSWERS.
//   FLAGS bit 0  the opening commands are answered as a good card answers them, so that the
//                session opens and the answers go to what follows
//         bits 1-7  which exports run (information, configuration read and write, master key,
//                create, re-key, delete)
//   ARGS         the exports' arguments, in the order the calls take them
//   ANSWERS      one answer per transmission, each SW1 SW2 LEN DATA[LEN]; once they run dry the
//                card answers 6F 00. LEN FE takes 8 bytes instead, a sequence counter and a card
//                challenge: the answer to INITIALIZE UPDATE is then what a good card answers for
//                the issuer key the export was given (its card cryptogram verifies), so that the
//                secure channel opens and the answers go to the key commands inside it; any
//                other command so answered gets no data
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "frame/config.h"
#include "fuzz/fuzz_input.h"
#include "orv/mngr.h"
#include "support/scripted_driver.h"

namespace {

using orv::Bytes;
using orv::ByteView;
using orv::fuzz::Input;
using orv::test::Reply;
using orv::test::ScopedScriptedDriver;
using orv::test::ScriptedDriver;
using orv::test::ScriptedReader;

constexpr char kSettings[] =
    "[management]\nissuer_mac_key = \"404142434445464748494A4B4C4D4E4F\"\n"
    "initial_device_key = \"505152535455565758595A5B5C5D5E5F\"\n"
    "host_challenge = \"1122334455667788\"\n";
constexpr size_t kGuard = 16;
constexpr uint8_t kCanary = 0xA5;
// The configuration data never exceed the file: 2048 bytes less the length.
constexpr size_t kConfigArea = 2046;

std::optional<Reply> OpeningAnswer(ByteView command) {
    static const Bytes kSelect = orv::test::FromHex("00 A4 04 00 06 A0 00 00 00 30 00");
    static const Bytes kCardData = orv::test::FromHex("80 FB 00 00 00");
    static const Bytes kChallenge = orv::test::FromHex("00 84 00 00 10");
    const Bytes c(command.begin(), command.end());
    if (c == kSelect || c == kCardData) return Reply{};
    if (c == kChallenge) return Reply{Bytes(16, 0x42), 0, std::nullopt};
    if (c.size() > 4 && c[0] == 0x80 && c[1] == 0x4A) return Reply{};
    return std::nullopt;
}

// The issuer key of the export running, as the library takes it: the first 16 bytes of the
// argument, zeros after a shorter one.
Bytes g_issuerKey(16, 0);

// SM4-ECB of one block, by OpenSSL.
Bytes Sm4(const Bytes& key, const Bytes& block) {
    Bytes out(32);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16) != 1 || len != 16)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// The card's INITIALIZE UPDATE answer: diversification data, key version 01, protocol 02, the
// counter, the card challenge and the card cryptogram over host challenge, counter and card
// challenge under S-ENC.
Bytes ChannelAnswer(std::span<const uint8_t> counterAndChallenge) {
    Bytes r = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x01, 0x02};
    r.insert(r.end(), counterAndChallenge.begin(), counterAndChallenge.end());
    r.resize(20, 0);
    Bytes derivation = {0x01, 0x82, r[12], r[13]};
    derivation.resize(16, 0);
    const Bytes sEnc = Sm4(g_issuerKey, derivation);
    Bytes block = orv::test::FromHex("11 22 33 44 55 66 77 88");
    block.insert(block.end(), r.begin() + 12, r.end());
    const Bytes cryptogram = Sm4(sEnc, block);
    r.insert(r.end(), cryptogram.begin() + 8, cryptogram.end());
    return r;
}

Reply NextAnswer(Input& answers, ByteView command) {
    if (answers.Left() < 3) return Reply{{}, 0x6F00, std::nullopt};
    const uint8_t sw1 = answers.Byte();
    const uint8_t sw2 = answers.Byte();
    const uint8_t length = answers.Byte();
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    if (length == 0xFE) {
        const auto parts = answers.Take(8);
        const bool initUpdate = command.size() >= 2 && command[0] == 0x80 && command[1] == 0x50;
        return Reply{initUpdate ? ChannelAnswer(parts) : Bytes{}, orv::test::DriverResult(sw),
                     std::nullopt};
    }
    const auto data = answers.Take(length);
    return Reply{Bytes(data.begin(), data.end()), orv::test::DriverResult(sw), std::nullopt};
}

// A key of a length the input chooses (up to 300 bytes, past the copy areas), or null.
struct Key {
    std::vector<BYTE> bytes;
    ULONG length = 0;
    bool null = false;
    explicit Key(Input& args) {
        const uint8_t choice = args.Byte();
        null = choice == 0xFF;
        length = (choice & 0x80) != 0 ? args.U16() % 301 : choice % 40;
        bytes.assign(length + 1, 0x33);
    }
    // Makes this the issuer key of the channel answers.
    void UseForChannel() const {
        g_issuerKey.assign(16, 0);
        std::fill_n(g_issuerKey.begin(), std::min<size_t>(length, 16), 0x33);
    }
    BYTE* data() { return null ? nullptr : bytes.data(); }
};

void CheckGuard(const std::vector<uint8_t>& area, size_t room) {
    for (size_t i = room; i < area.size(); ++i)
        if (area[i] != kCanary) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool prepared = [] {
        ::setenv("ORV_TRACE_FILE", "/dev/null", 1);
        return true;
    }();
    (void)prepared;
    if (!orv::config::SetFromText(kSettings)) std::abort();

    Input in(data, size);
    const uint8_t flags = in.Byte();
    Input args = in.Split(in.Byte());
    Input answers = in.Split(in.Left());
    bool opening = (flags & 1) != 0;

    ScopedScriptedDriver driver;
    driver->AddReader(ScriptedReader{"Card", ScriptedDriver::MarkedAtr(), 0, 0, 0x77});
    driver->SetCertificate(Bytes(150, 0x30));
    driver->SetAuthData(Bytes(64, 0x31));
    driver->SetFallback([&](ByteView command) {
        if (opening)
            if (auto good = OpeningAnswer(command)) return *good;
        return NextAnswer(answers, command);
    });

    ULONG listSize = 0;
    if (ORV_ICC_EnumDev(TRUE, nullptr, &listSize) == ORV_ICC_OK && listSize > 0) {
        std::vector<char> names(listSize + kGuard, static_cast<char>(kCanary));
        ULONG again = listSize;
        ORV_ICC_EnumDev(TRUE, names.data(), &again);
        for (size_t i = listSize; i < names.size(); ++i)
            if (names[i] != static_cast<char>(kCanary)) std::abort();
    }
    DEVHANDLE dev = nullptr;
    char name[] = "Card";
    if (ORV_ICC_ConnectDev(name, &dev) != ORV_ICC_OK) dev = reinterpret_cast<DEVHANDLE>(0x77);
    opening = false;

    if ((flags & 0x02) != 0) {
        std::vector<uint8_t> record(sizeof(CardManagementInfo) + kGuard, kCanary);
        ORV_ICC_GetInfo(dev, reinterpret_cast<CardManagementInfo*>(record.data()));
        CheckGuard(record, sizeof(CardManagementInfo));
    }
    if ((flags & 0x04) != 0) {
        std::vector<uint8_t> area(kConfigArea + kGuard, kCanary);
        ULONG length = kConfigArea;  // the area's size
        const ULONG rc = ORV_ICC_ReadConfigInfo(dev, area.data(), &length);
        CheckGuard(area, kConfigArea);
        if (rc == ORV_ICC_OK && length > kConfigArea) std::abort();
    }
    if ((flags & 0x08) != 0) {
        const ULONG length = args.U16() % 2100;
        std::vector<BYTE> config(length + 1, 0x5C);
        ORV_ICC_WriteConfigInfo(dev, args.Flag() ? nullptr : config.data(), length);
    }
    if ((flags & 0x10) != 0) {
        Key oldKey(args), newKey(args);
        oldKey.UseForChannel();
        ORV_ICC_ChangeMK(dev, oldKey.data(), oldKey.length, newKey.data(), newKey.length);
    }
    if ((flags & 0x20) != 0) {
        const ULONG n = args.Byte() % 4;
        Key issuer(args), device(args);
        issuer.UseForChannel();
        ORV_ICC_CreateLogicDevice(dev, n, issuer.data(), issuer.length, device.data(),
                                  device.length);
    }
    if ((flags & 0x40) != 0) {
        const ULONG n = args.Byte() % 4;
        Key oldKey(args), newKey(args);
        ORV_ICC_ChangeLogicDeviceMK(dev, n, oldKey.data(), oldKey.length, newKey.data(),
                                    newKey.length);
    }
    if ((flags & 0x80) != 0) {
        const ULONG n = args.Byte() % 6;
        Key issuer(args);
        issuer.UseForChannel();
        ORV_ICC_DeleteLogicDevice(dev, n, issuer.data(), issuer.length);
    }
    ORV_ICC_DisConnectDev(dev);
    return 0;
}
