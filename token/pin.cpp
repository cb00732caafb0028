// PIN management: verify, change and unblock an application's PINs, their retry counters and
// the card's security state.
#include "token/pin.h"

#include <algorithm>
#include <array>

#include "base/status_words.h"
#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "swcrypto/sha256.h"
#include "swcrypto/sm4.h"
#include "token/directory.h"
#include "token/support.h"

namespace orv::token {
namespace {

constexpr size_t kBlock = 16;
// Must stay equal to kBlock: the answer has to fill a Challenge exactly, and all 16 bytes go into
// the derived key.
constexpr uint8_t kChallengeLength = 0x10;
constexpr uint8_t kPinInfoP1 = 0x1F;
constexpr uint8_t kPinInfoLength = 0x02;
// Head of the message that PinUnblockMac covers. Its last byte, 0x24, is 36: the 32 ciphertext
// bytes plus the 4 MAC bytes that PinUnblock sends. Its first byte is the class that PinUnblock
// passes to UnblockPin, so the two must change together.
constexpr std::array<uint8_t, 5> kUnblockHeader = {0x84, 0x5E, 0x01, 0x01, 0x24};

using Challenge = std::array<uint8_t, kBlock>;

bool GetPinChallenge(frame::DeviceHandle dev, Challenge& challenge) {
    return cardcmd::GetChallenge(dev, kChallengeLength, challenge).okWith(kChallengeLength);
}

// The PIN followed by zero bytes.
void PinBlock(ByteView pin, std::span<uint8_t> block) {
    // The copy has no bound of its own, so the PIN must not be longer than the block. "1234" in a
    // 16-byte block becomes 31 32 33 34 and twelve zero bytes.
    std::fill(block.begin(), block.end(), uint8_t{0});
    std::copy(pin.begin(), pin.end(), block.begin());
}

// The outcome of a PIN command by its status word: 63 Cx is a wrong PIN with x tries left;
// 63 C0, 69 83 and 93 03 a wrong or blocked PIN with none.
int32_t PinOutcome(const cardcmd::Response& response, uint32_t* retryCount) {
    if (response.result < 0) return kPinFailed;
    if (response.sw == sw::kOk) return 0;
    if (sw::IsPinRetries(response.sw)) {
        *retryCount = sw::RetriesLeft(response.sw);
    } else if (response.sw == sw::kPinBlocked || response.sw == sw::kPinLocked) {
        *retryCount = 0;
    }
    return kPinFailed;
}

// Encrypts `first || second` (two PIN blocks) under the key derived from `keyPin` and sends it
// with ChangePin.
int32_t SendPinPair(frame::DeviceHandle dev, ByteView keyPin, ByteView first, ByteView second,
                    uint8_t reference, uint32_t* retryCount) {
    Challenge challenge{};
    if (!GetPinChallenge(dev, challenge)) return kPinFailed;
    SecureBytes key(kBlock);
    if (!PinDeriveKey(keyPin, challenge, key.span().first<kBlock>())) return kPinFailed;
    SecureBytes data(2 * kBlock);
    PinBlock(first, data.span().first(kBlock));
    PinBlock(second, data.span().subspan(kBlock));
    swcrypto::Sm4Ecb(data.span(), key.span().first<kBlock>(), swcrypto::kSm4Encrypt);
    return PinOutcome(cardcmd::ChangePin(dev, reference, data), retryCount);
}

// The checks every PIN export starts with: null pointers (err0), PIN lengths (err0), the record
// (err1 when it is not a live application) and its device (err1), then the selection (err2).
// Returns the record, or null after tracing and setting `status`.
ApplicationRecord* Start(const char* name, HAPPLICATION hApplication,
                         std::initializer_list<const void*> required,
                         std::initializer_list<const char*> pins, Status& status) {
    // Resolved ahead of the argument checks, but the result is not used until they have passed, so
    // a bad argument is reported before a dead handle.
    ApplicationRecord* app = frame::Resolve<ApplicationRecord>(hApplication);
    ArgCheck check;
    check.pointers({hApplication}).pointers(required);
    // Lengths are looked at only after the pointers have passed, so PinLengthOk gets no null PIN
    // as long as the export also lists each PIN in `required`.
    if (check.ok())
        for (const char* pin : pins)
            check.range(PinLengthOk(pin));
    if (!check.ok()) {
        status = Exit(name, "err0", check.status());
        return nullptr;
    }
    check.live(app != nullptr);
    // The device is read only from a live record; without this guard a handle that did not resolve
    // would be dereferenced as null.
    if (check.ok()) check.device(app->device);
    if (!check.ok()) {
        status = Exit(name, "err1", check.status());
        return nullptr;
    }
    if (!SelectRecordDirectory(app->device, app->name)) {
        status = Exit(name, "err2", SAR_FILEERR);
        return nullptr;
    }
    return app;
}

}  // namespace

bool PinDeriveKey(ByteView pin, std::span<const uint8_t, 16> challenge,
                  std::span<uint8_t, 16> key) {
    // An empty PIN is refused here, before any PIN command is sent; the callers then return
    // kPinFailed with their counter untouched.
    if (pin.empty() || pin.size() > kMaxPinLength) return false;
    std::array<uint8_t, 64> area{};
    ScopedWipe wipe(area.data(), area.size());
    std::copy(pin.begin(), pin.end(), area.begin());
    // The digest replaces the PIN at the start of the same array, so the loop below reads hash
    // bytes and not PIN text.
    if (swcrypto::Sha256Digest(area, static_cast<uint8_t>(pin.size())) != swcrypto::kSha256Ok)
        return false;
    // Folds the 32-byte digest in half and mixes in the challenge. With digest bytes 0 and 16
    // being A5 and 0F and challenge byte 0 being 11, key[0] is A5 ^ 0F ^ 11 = BB.
    for (size_t i = 0; i < kBlock; ++i)
        key[i] = area[i] ^ area[i + 16] ^ challenge[i];
    return true;
}

void PinUnblockMac(std::span<const uint8_t, 32> ciphertext, std::span<const uint8_t, 16> challenge,
                   std::span<const uint8_t, 16> key, std::span<uint8_t, 4> mac) {
    // Header, ciphertext and the 80 marker take 5 + 32 + 1 = 38 bytes; the zero initialisation
    // supplies the 10 padding bytes that complete three blocks.
    std::array<uint8_t, 3 * kBlock> message{};
    ScopedWipe wipeMessage(message.data(), message.size());
    auto end = std::copy(kUnblockHeader.begin(), kUnblockHeader.end(), message.begin());
    end = std::copy(ciphertext.begin(), ciphertext.end(), end);
    *end = 0x80;
    std::array<uint8_t, kBlock> chain{};
    ScopedWipe wipeChain(chain.data(), chain.size());
    // The challenge is the starting value of the chain, which ties the MAC to this one exchange.
    std::copy(challenge.begin(), challenge.end(), chain.begin());
    // CBC-MAC: each block is XORed into the chain and the chain encrypted, so the result depends
    // on all three blocks and their order.
    for (size_t b = 0; b < 3; ++b) {
        for (size_t i = 0; i < kBlock; ++i)
            chain[i] ^= message[b * kBlock + i];
        swcrypto::Sm4Ecb(chain, key, swcrypto::kSm4Encrypt);
    }
    // Folds the last 16-byte chain value to 4 bytes by column: mac[0] takes bytes 0, 4, 8 and 12,
    // mac[3] takes 3, 7, 11 and 15.
    for (size_t i = 0; i < 4; ++i)
        mac[i] = chain[i] ^ chain[i + 4] ^ chain[i + 8] ^ chain[i + 12];
}

int32_t PinVerifyUser(frame::DeviceHandle dev, ByteView pin, uint32_t* retryCount) {
    Challenge challenge{};
    if (!GetPinChallenge(dev, challenge)) return kPinFailed;
    SecureBytes key(kBlock);
    if (!PinDeriveKey(pin, challenge, key.span().first<kBlock>())) return kPinFailed;
    SecureBytes block(kBlock);
    PinBlock(pin, block.span());
    swcrypto::Sm4Ecb(block.span(), key.span().first<kBlock>(), swcrypto::kSm4Encrypt);
    return PinOutcome(cardcmd::VerifyPin(dev, cardcmd::kUserPin, block), retryCount);
}

// The card has no command that only checks the administrator PIN: asking it to change the PIN
// to itself proves the PIN without changing anything.
int32_t PinVerifyAdmin(frame::DeviceHandle dev, ByteView pin, uint32_t* retryCount) {
    // The same PIN stands in all three places: source of the key, old PIN and new PIN.
    return SendPinPair(dev, pin, pin, pin, cardcmd::kAdminPin, retryCount);
}

int32_t PinChange(frame::DeviceHandle dev, ByteView oldPin, ByteView newPin, uint8_t reference,
                  uint32_t* retryCount) {
    // The old PIN makes the key and fills the first block, the new PIN the second; swapping the
    // last two would present the new PIN as the old one.
    return SendPinPair(dev, oldPin, oldPin, newPin, reference, retryCount);
}

int32_t PinUnblock(frame::DeviceHandle dev, ByteView adminPin, ByteView newUserPin,
                   uint32_t* retryCount) {
    Challenge challenge{};
    if (!GetPinChallenge(dev, challenge)) return kPinFailed;
    SecureBytes key(kBlock);
    if (!PinDeriveKey(adminPin, challenge, key.span().first<kBlock>())) return kPinFailed;
    SecureBytes data(2 * kBlock + 4);
    PinBlock(newUserPin, data.span().first(kBlock));
    PinBlock(adminPin, data.span().subspan(kBlock, kBlock));
    swcrypto::Sm4Ecb(data.span().first(2 * kBlock), key.span().first<kBlock>(),
                     swcrypto::kSm4Encrypt);
    PinUnblockMac(data.span().first<2 * kBlock>(), challenge, key.span().first<kBlock>(),
                  data.span().subspan<2 * kBlock, 4>());
    return PinOutcome(cardcmd::UnblockPin(dev, 0x84, data), retryCount);
}

}  // namespace orv::token

using orv::token::ApplicationRecord;
using orv::token::Exit;
using orv::token::Guard;
namespace trace = orv::trace;
namespace token = orv::token;
namespace cardcmd = orv::cardcmd;

namespace {

// Type 0 is the administrator; every other value is taken as the user PIN and none is rejected.
uint8_t Reference(ULONG ulPINType) {
    return ulPINType == 0 ? cardcmd::kAdminPin : cardcmd::kUserPin;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                      ULONG* pulRetryCount) {
    return Guard("ORV_VerifyPIN", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_VerifyPIN";
        trace::Text("ORV_VerifyPIN begin, hApplication=%x, ulPINType=%x, szPIN=%s", hApplication,
                    ulPINType, trace::Secret(szPIN));
        uint32_t retries = 0;
        ULONG status = SAR_OK;
        // The counter is required here, so the failure path below can write it without a test. On
        // success it is left as the caller had it.
        ApplicationRecord* app =
            token::Start(kName, hApplication, {szPIN, pulRetryCount}, {szPIN}, status);
        if (app == nullptr) return status;
        const orv::ByteView pin = token::PinBytes(szPIN);
        const int32_t r = ulPINType == 0 ? token::PinVerifyAdmin(app->device, pin, &retries)
                                         : token::PinVerifyUser(app->device, pin, &retries);
        if (r == 0) return Exit(kName, "ok", SAR_OK);
        *pulRetryCount = retries;
        return Exit(kName, "err7", SAR_PIN_INCORRECT);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                      LPSTR szNewPin, ULONG* pulRetryCount) {
    return Guard("ORV_ChangePIN", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_ChangePIN";
        trace::Text("ORV_ChangePIN begin, hApplication=%x, ulPINType=%x, szOldPin=%s, szNewPin=%s",
                    hApplication, ulPINType, trace::Secret(szOldPin), trace::Secret(szNewPin));
        uint32_t retries = 0;
        ULONG status = SAR_OK;
        // pulRetryCount is left out of the required pointers so that a null one passes.
        ApplicationRecord* app =
            token::Start(kName, hApplication, {szOldPin, szNewPin}, {szOldPin, szNewPin}, status);
        if (app == nullptr) return status;
        const int32_t r =
            token::PinChange(app->device, token::PinBytes(szOldPin), token::PinBytes(szNewPin),
                             Reference(ulPINType), &retries);
        if (r == 0) return Exit(kName, "ok", SAR_OK);
        // The counter is optional here: a caller that passes none still learns the outcome.
        if (pulRetryCount != nullptr) *pulRetryCount = retries;
        return Exit(kName, "err7", retries != 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                       LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return Guard("ORV_UnblockPIN", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_UnblockPIN";
        trace::Text("ORV_UnblockPIN begin, hApplication=%x, szAdminPIN=%s, szNewUserPIN=%s",
                    hApplication, trace::Secret(szAdminPIN), trace::Secret(szNewUserPIN));
        uint32_t retries = 0;
        ULONG status = SAR_OK;
        // The new user PIN gets the same length check as the administrator PIN, before anything is
        // sent to the card.
        ApplicationRecord* app =
            token::Start(kName, hApplication, {szAdminPIN, szNewUserPIN, pulRetryCount},
                         {szAdminPIN, szNewUserPIN}, status);
        if (app == nullptr) return status;
        const int32_t r = token::PinUnblock(app->device, token::PinBytes(szAdminPIN),
                                            token::PinBytes(szNewUserPIN), &retries);
        if (r == 0) return Exit(kName, "ok", SAR_OK);
        *pulRetryCount = retries;
        return Exit(kName, "err7", SAR_PIN_INCORRECT);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                       ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                       BOOL* pbDefaultPin) {
    return Guard("ORV_GetPINInfo", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_GetPINInfo";
        trace::Text("ORV_GetPINInfo begin, hApplication=%x, ulPINType=%x", hApplication, ulPINType);
        ULONG status = SAR_OK;
        ApplicationRecord* app = token::Start(
            kName, hApplication, {pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin}, {}, status);
        if (app == nullptr) return status;
        std::array<uint8_t, token::kPinInfoLength> info{};
        const cardcmd::Response r = cardcmd::GetPinInfo(
            app->device, token::kPinInfoP1, Reference(ulPINType), token::kPinInfoLength, info);
        // Both counters or nothing: a short answer is as good as a refusal.
        if (!r.okWith(token::kPinInfoLength))
            return Exit(kName, ulPINType == 0 ? "err3" : "err4", SAR_FAIL);
        *pulMaxRetryCount = info[1];
        *pulRemainRetryCount = info[0];
        *pbDefaultPin = 1;
        trace::Text(
            "ORV_GetPINInfo end ok, pulMaxRetryCount=%x, pulRemainRetryCount=%x, pbDefaultPin=%x",
            *pulMaxRetryCount, *pulRemainRetryCount, *pbDefaultPin);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ClearSecureState(HAPPLICATION hApplication) {
    return Guard("ORV_ClearSecureState", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_ClearSecureState";
        trace::Text("ORV_ClearSecureState begin, hApplication=%x", hApplication);
        if (hApplication == nullptr) return Exit(kName, "err0", SAR_INVALIDPARAMERR);
        ApplicationRecord* app = orv::frame::Resolve<ApplicationRecord>(hApplication);
        if (app == nullptr || app->device == 0) return Exit(kName, "err1", SAR_INVALIDHANDLEERR);
        // The card's security state is one for the whole token: no selection first.
        if (!cardcmd::ResetSecurityState(app->device, 0x00, 0x01).ok())
            return Exit(kName, "err3", SAR_FAIL);
        return Exit(kName, "ok", SAR_OK);
    });
}

}  // extern "C"
