// The symmetric ciphers and the SM3 digest. The card stores no symmetric key: every cipher
// command carries its key (and in CBC its IV); the session keeps the last key set up, for the
// next command under it (a long message comes in many commands). The digest state is the session's,
// from HashInit to HashFinal.
//
// SM1 and SSF33 are not public algorithms. The card stands in for them with SM4 under a key of
// their own, SM3("SM1" | key) and SM3("SSF33" | key) cut to 16 bytes, so that each of the three
// selectors gives a cipher of its own that the host can check. These are stand-ins, not SM1 or
// SSF33.
//
// What the card decides where the command forms leave it open:
//   - Cipher input is whole 16-byte blocks, at least one (67 00 otherwise); P2 must fit the
//     command (80 F3: 00 to 02, 80 F1: 80 to 82) and P1 be 00 or 01 (6A 86).
//   - HashUpdate and HashFinal without HashInit answer 69 85; HashFinal ends the state.
//     HashInit with data answers 67 00. HashIdentity takes an ID of 1 byte or more and a valid
//     public key (6A 80 otherwise) and leaves the digest state alone.
#include <algorithm>
#include <array>
#include <string_view>

#include "vcard/credentials.h"
#include "vcard/crypto.h"
#include "vcard/engine.h"

namespace orv::vcard {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kBlock = 16;

enum class Algorithm : uint8_t { kSsf33 = 0, kSm1 = 1, kSm4 = 2 };

// The SM4 key that serves the algorithm: the key itself for SM4, a derived one for the
// stand-ins.
SecureBytes CipherKey(Algorithm algorithm, ByteView key) {
    if (algorithm == Algorithm::kSm4) return SecureBytes(key);
    const std::string_view label = algorithm == Algorithm::kSm1 ? "SM1" : "SSF33";
    SecureBytes input(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    input.append(key);
    Bytes digest = Sm3(input);
    if (digest.size() != 32) Refuse(sw::kNoDiagnosis);
    SecureBytes derived(ByteView(digest).first(kKeySize));
    Wipe(digest);
    return derived;
}

Bytes SymCipher(Context& ctx, const Apdu& a, bool cbc) {
    if (a.p1 > 0x01) Refuse(sw::kWrongP1P2);
    const uint8_t mode = cbc ? 0x80 : 0x00;
    if ((a.p2 & 0x80) != mode || (a.p2 & 0x7F) > 0x02) Refuse(sw::kWrongP1P2);
    const size_t head = cbc ? 2 * kKeySize : kKeySize;
    if (a.data.size() < head + kBlock || (a.data.size() - head) % kBlock != 0)
        Refuse(sw::kWrongLength);
    const bool encrypt = a.p1 == 0x00;
    // The key as the command names it: the selector, then the key bytes.
    std::array<uint8_t, 1 + kKeySize> tag;
    const ScopedWipe wipeTag(tag.data(), tag.size());
    tag[0] = a.p2;
    std::copy_n(a.data.begin(), kKeySize, tag.begin() + 1);
    crypto::Sm4Session& cipher = ctx.session.cipher;
    if (!cipher.Holds(tag, cbc, encrypt)) {
        const SecureBytes key =
            CipherKey(static_cast<Algorithm>(a.p2 & 0x7F), a.data.first(kKeySize));
        if (!cipher.Start(tag, key, cbc, encrypt)) Refuse(sw::kNoDiagnosis);
    }
    const ByteView input = a.data.subspan(head);
    Bytes out;
    if (!cipher.Run(cbc ? a.data.subspan(kKeySize, kBlock) : ByteView{}, input, out)) {
        Wipe(out);
        Refuse(sw::kNoDiagnosis);
    }
    return out;
}

// 80 F3: SymCipherEcb.
Bytes CipherEcb(Context& ctx, const Apdu& a) {
    return SymCipher(ctx, a, false);
}

// 80 F1: SymCipherCbc.
Bytes CipherCbc(Context& ctx, const Apdu& a) {
    return SymCipher(ctx, a, true);
}

// 80 48 00 P2: 00 HashInit, 01 HashUpdate, 02 HashFinal, 07 HashIdentity.
Bytes Digest(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00) Refuse(sw::kWrongP1P2);
    Sm3State& state = ctx.session.engines.hash;
    switch (a.p2) {
        case 0x00:
            RequireNoData(a);
            if (!state.Start()) Refuse(sw::kNoDiagnosis);
            return {};
        case 0x01:
            if (!state.Active()) Refuse(sw::kConditions);
            if (!state.Update(a.data)) Refuse(sw::kNoDiagnosis);
            return {};
        case 0x02: {
            RequireNoData(a);
            if (!state.Active()) Refuse(sw::kConditions);
            auto digest = state.Finish();
            if (!digest) Refuse(sw::kNoDiagnosis);
            return std::move(*digest);
        }
        case 0x07: {
            if (a.data.size() <= kSm2PublicKeySize) Refuse(sw::kWrongLength);
            const ByteView id = a.data.first(a.data.size() - kSm2PublicKeySize);
            const ByteView key = a.data.last(kSm2PublicKeySize);
            if (!Sm2PublicKeyValid(key)) Refuse(sw::kWrongData);
            auto z = Sm2Identity(id, key);
            if (!z) Refuse(sw::kWrongData);
            return std::move(*z);
        }
        default:
            Refuse(sw::kWrongP1P2);
    }
}

constexpr CommandSpec kCipherCommands[] = {
    {0x80, 0xF3, Scope::kApplet, false, false, CipherEcb, StoreUse::kNone},
    {0x80, 0xF1, Scope::kApplet, false, false, CipherCbc, StoreUse::kNone},
    {0x80, 0x48, Scope::kApplet, false, false, Digest, StoreUse::kNone},
};

}  // namespace

std::span<const CommandSpec> CipherCommands() {
    return kCipherCommands;
}

}  // namespace orv::vcard
