// Access control: challenges, host and device authentication, device keys, PINs and reader
// admission. PINs are kept as a 16-byte verifier (the two halves of SHA-256 of the PIN XORed),
// which is exactly what the one-time keys of the PIN commands are built from; the PIN itself is
// never stored.
#include <array>
#include <span>

#include "vcard/credentials.h"
#include "vcard/crypto.h"
#include "vcard/engine.h"

namespace orv::vcard {
namespace {

// Handles the commands that prove who is talking to the card and records the outcome in the
// session: host_auth, device_auth, admitted and the set of verified PINs. GetChallenge must come
// first, as each proof is computed over the session's challenge, which the handlers obtain through
// TakeChallenge in the length they need. The commands that check a PIN then follow one path: load
// the record, commit a spent try, decrypt and compare, and finally restore the tries or refuse.
// Refuse does not return, so the code after a failed check never runs.
constexpr uint8_t kUserPin = 0x01;
constexpr uint8_t kAdminPin = 0x02;
constexpr size_t kPinBlock = 16;
constexpr uint8_t kMaxRetries = 15;  // what 63 Cx can report

// A missing entry and one of the wrong length are refused alike, so callers can rely on getting
// exactly length bytes.
SecureBytes Key(Context& ctx, const char* name, size_t length) {
    auto k = ctx.store.Meta(name);
    if (!k || k->size() != length) Refuse(sw::kNoDiagnosis);
    return std::move(*k);
}

// The fold brings 32 bytes down to 16, v[0] being h[0] ^ h[16], so that the verifier XORed with a
// 16-byte challenge is an SM4 key.
SecureBytes Verifier(ByteView pin) {
    const SecureBytes h = crypto::Sha256(pin);
    SecureBytes v(16);
    for (size_t i = 0; i < 16; ++i)
        v[i] = h[i] ^ h[i + 16];
    return v;
}

// The result is as long as a; if b is shorter, the rest of a stays unchanged.
SecureBytes Xor(ByteView a, ByteView b) {
    SecureBytes r(a);
    for (size_t i = 0; i < r.size() && i < b.size(); ++i)
        r[i] ^= b[i];
    return r;
}

// The PIN text of a 16-byte block (the text, then zero bytes); empty when there is none.
SecureBytes PinOfBlock(ByteView block) {
    // Scanning from the end keeps zero bytes inside the text, and a text of 16 bytes needs no
    // padding. A PIN that itself ended in a zero byte would lose it here, which is why InstallPin
    // refuses one.
    size_t n = block.size();
    while (n > 0 && block[n - 1] == 0)
        --n;
    return SecureBytes(block.first(n));
}

// Recomputes the verifier from the decrypted text, as the PIN is not stored. An all-zero block
// holds no text and never matches.
bool Matches(ByteView block, const PinRecord& pin) {
    const SecureBytes text = PinOfBlock(block);
    return !text.empty() && crypto::Equal(Verifier(text), pin.verifier);
}

// The key is the verifier XORed with the challenge, so a cryptogram made for one challenge does
// not decrypt properly under another. A failed decryption is passed on as nullopt, which callers
// treat as a wrong PIN.
std::optional<SecureBytes> Decrypt(ByteView verifier, ByteView challenge, ByteView cryptogram) {
    const SecureBytes key = Xor(verifier, challenge);
    return crypto::Sm4Decrypt(key, cryptogram);
}

// A snapshot taken before the try is spent: record.left stays at the old count, one above what
// SpendTry puts in the store.
struct PinSlot {
    int64_t application = 0;
    uint8_t ref = 0;
    PinRecord record;
};

// PINs belong to the current application, so the same reference names different PINs in different
// applications. Having no current application answers like having no such PIN.
PinSlot LoadPin(Context& ctx, uint8_t ref) {
    auto application = ctx.CurrentApplication();
    if (!application) Refuse(sw::kRefNotFound);
    auto record = ctx.store.Pin(application->id, ref);
    if (!record) Refuse(sw::kRefNotFound);
    return {application->id, ref, std::move(*record)};
}

// Stores the spent try before anything is compared, so that losing power mid-check never gives a
// free try.
void SpendTry(Context& ctx, const PinSlot& pin) {
    // Must precede the subtraction, which at 0 would wrap to 255 tries.
    if (pin.record.left == 0) Refuse(sw::kPinBlocked);
    ctx.store.SetPinLeft(pin.application, pin.ref, static_cast<uint8_t>(pin.record.left - 1));
    ctx.CommitStep();
}

// The store already holds the lower count, so only the answer is computed here. With 3 tries
// before the command, SpendTry stored 2 and the status reports 2. An earlier successful
// verification of this PIN is lost too.
[[noreturn]] void WrongPin(Context& ctx, const PinSlot& pin) {
    ctx.session.verified_pins.erase({pin.application, pin.ref});
    Refuse(static_cast<uint16_t>(sw::kPinRetries | (pin.record.left - 1)));
}

// Back to the full limit, not just the one try spent. It does not commit by itself.
void RestoreTries(Context& ctx, const PinSlot& pin) {
    ctx.store.SetPinLeft(pin.application, pin.ref, pin.record.limit);
}

// The old PIN was right but the command cannot be carried out: keep the try, then refuse.
[[noreturn]] void RefuseKeepingTry(Context& ctx, const PinSlot& pin, uint16_t status) {
    // The restored count is committed before the refusal, so it does not depend on what becomes of
    // a refused command's writes.
    RestoreTries(ctx, pin);
    ctx.CommitStep();
    Refuse(status);
}

Bytes GetChallenge(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    // ExternalAuthenticate and InstallPin take 8 bytes; the commands that check a PIN and
    // ReaderAuthenticate take 16.
    if (!a.le || (*a.le != 8 && *a.le != 16)) Refuse(sw::kWrongLength);
    // A test can supply the challenge here to get repeatable cryptograms; otherwise it is random.
    if (ctx.test != nullptr && ctx.test->challenge_source) {
        SecureBytes chosen(*a.le);
        ctx.test->challenge_source(std::span<uint8_t>(chosen.data(), chosen.size()));
        ctx.session.challenge = std::move(chosen);
    } else {
        ctx.session.challenge = crypto::Random(*a.le);
    }
    return Bytes(ctx.session.challenge.begin(), ctx.session.challenge.end());
}

// Tries the same 8 bytes first as a host cryptogram, then as a device cryptogram, since the
// command does not say which it carries. A host match sets host_auth alone, a device match sets
// both flags.
Bytes ExternalAuthenticate(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, 8);
    const SecureBytes challenge = ctx.TakeChallenge(8);
    // Host authentication: the challenge under the single-DES host key.
    const SecureBytes host_key = Key(ctx, "host_key", 8);
    auto expected = crypto::DesEncrypt(host_key, challenge);
    if (!expected) Refuse(sw::kNoDiagnosis);
    if (crypto::Equal(*expected, a.data)) {
        ctx.session.host_auth = true;
        return {};
    }
    // Device authentication: SM4 under the nearest device key, folded to 8 bytes.
    std::optional<Node> dir = ctx.CurrentDf();
    std::optional<SecureBytes> device_key;
    // Climbs from the current directory until one has a device key. Past the top node dir becomes
    // empty and the loop ends without a key, which leads to the refusal at the end.
    while (dir && !(device_key = ctx.store.DeviceKey(dir->id))) {
        dir = dir->parent ? ctx.store.GetNode(*dir->parent) : std::nullopt;
    }
    if (device_key && device_key->size() == 16) {
        SecureBytes block(challenge);
        // SM4 works on 16-byte blocks, so the 8-byte challenge is followed by 8 zero bytes.
        block.resize(16);
        auto r = crypto::Sm4Encrypt(*device_key, block);
        if (!r) Refuse(sw::kNoDiagnosis);
        SecureBytes folded(8);
        for (size_t i = 0; i < 8; ++i)
            folded[i] = (*r)[i] ^ (*r)[i + 8];
        if (crypto::Equal(folded, a.data)) {
            ctx.session.device_auth = true;
            ctx.session.host_auth = true;
            return {};
        }
    }
    Refuse(sw::kVerifyFailed);
}

// The data is three zero bytes and a 16-byte key, 19 in all. The key is attached to the current
// directory, where the search in ExternalAuthenticate finds it first, also for directories below
// that have none of their own.
Bytes WriteKey(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x01 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, 19);
    if (a.data[0] != 0 || a.data[1] != 0 || a.data[2] != 0) Refuse(sw::kWrongData);
    const Node dir = ctx.CurrentDf();
    ctx.RequireHost();
    ctx.store.SetDeviceKey(dir.id, a.data.subspan(3, 16));
    return {};
}

Bytes ResetSecurityState(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x01) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    ctx.session.ClearSecurity();
    return {};
}

Bytes VerifyPin(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || (a.p2 != kUserPin && a.p2 != kAdminPin)) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, kPinBlock);
    const SecureBytes challenge = ctx.TakeChallenge(16);
    const PinSlot pin = LoadPin(ctx, a.p2);
    // From here on every failure costs a try, including a cryptogram that does not decrypt. The
    // refusals above cost none.
    SpendTry(ctx, pin);
    auto block = Decrypt(pin.record.verifier, challenge, a.data);
    if (!block || !Matches(*block, pin.record)) WrongPin(ctx, pin);
    RestoreTries(ctx, pin);
    ctx.session.verified_pins.insert({pin.application, pin.ref});
    return {};
}

// The cryptogram holds the old PIN's block, then the new one's. Only the old PIN is proved; an
// earlier VerifyPin does not replace it.
Bytes ChangePin(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || (a.p2 != kUserPin && a.p2 != kAdminPin)) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, 2 * kPinBlock);
    const SecureBytes challenge = ctx.TakeChallenge(16);
    const PinSlot pin = LoadPin(ctx, a.p2);
    SpendTry(ctx, pin);
    auto blocks = Decrypt(pin.record.verifier, challenge, a.data);
    if (!blocks || !Matches(blocks->view().first(kPinBlock), pin.record)) WrongPin(ctx, pin);
    const SecureBytes fresh = PinOfBlock(blocks->view().subspan(kPinBlock));
    if (fresh.empty()) RefuseKeepingTry(ctx, pin, sw::kWrongData);
    // The new record starts with all its tries, which also undoes the spent one, so RestoreTries
    // is not needed.
    ctx.store.SetPin(pin.application, pin.ref,
                     {Verifier(fresh), pin.record.limit, pin.record.limit});
    ctx.session.verified_pins.insert({pin.application, pin.ref});
    return {};
}

// The admin PIN authorises a new user PIN. The data is 32 bytes of cryptogram and a 4-byte MAC,
// and the new user PIN's block comes first, the admin PIN's second. The user PIN's remaining tries
// are not looked at, so a blocked one can be replaced, whereas a blocked admin PIN stops the
// command in SpendTry.
Bytes UnblockPin(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x01 || a.p2 != 0x01) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, 2 * kPinBlock + 4);
    const SecureBytes challenge = ctx.TakeChallenge(16);
    // Both records are loaded before a try is spent, so a missing user PIN costs the admin PIN
    // nothing.
    const PinSlot user = LoadPin(ctx, kUserPin);
    const PinSlot admin = LoadPin(ctx, kAdminPin);
    SpendTry(ctx, admin);
    const ByteView cryptogram = a.data.first(2 * kPinBlock);
    // The one key serves both the MAC and the decryption, so it is built here rather than through
    // Decrypt.
    const SecureBytes key = Xor(admin.record.verifier, challenge);
    // The MAC: SM4-CBC from the challenge over header | cryptogram | 80 00 ..., folded to 4.
    SecureBytes message(a.header);
    message.append(cryptogram);
    message.append(std::array<uint8_t, 1>{0x80});
    // Zero-fills to three SM4 blocks; the header, 32 bytes of cryptogram and the 80 byte must fit
    // in 48.
    message.resize(48);
    SecureBytes chain(challenge);
    for (size_t off = 0; off < message.size(); off += 16) {
        for (size_t i = 0; i < 16; ++i)
            chain[i] ^= message[off + i];
        auto next = crypto::Sm4Encrypt(key, chain);
        if (!next) Refuse(sw::kNoDiagnosis);
        chain = std::move(*next);
    }
    SecureBytes mac(4);
    for (size_t i = 0; i < 4; ++i)
        mac[i] = chain[i] ^ chain[i + 4] ^ chain[i + 8] ^ chain[i + 12];
    // The MAC key comes from the admin verifier, so a wrong MAC counts as a wrong admin PIN and
    // its try stays spent.
    if (!crypto::Equal(mac, a.data.subspan(2 * kPinBlock, 4))) WrongPin(ctx, admin);
    auto blocks = crypto::Sm4Decrypt(key, cryptogram);
    if (!blocks || !Matches(blocks->view().subspan(kPinBlock), admin.record)) WrongPin(ctx, admin);
    const SecureBytes fresh = PinOfBlock(blocks->view().first(kPinBlock));
    if (fresh.empty()) RefuseKeepingTry(ctx, admin, sw::kWrongData);
    RestoreTries(ctx, admin);
    ctx.store.SetPin(user.application, kUserPin,
                     {Verifier(fresh), user.record.limit, user.record.limit});
    // The new user PIN has to be verified in its own right, while the admin PIN was just proved.
    ctx.session.verified_pins.erase({user.application, kUserPin});
    ctx.session.verified_pins.insert({admin.application, kAdminPin});
    return {};
}

// Creates a PIN that does not exist yet, with P1 as its reference and P2 as its try limit.
// Knowledge of the PIN-install key, shown by the MAC, takes the place of an old PIN.
Bytes InstallPin(Context& ctx, const Apdu& a) {
    if ((a.p1 != kUserPin && a.p1 != kAdminPin) || a.p2 == 0 || a.p2 > kMaxRetries)
        Refuse(sw::kWrongP1P2);
    if (a.data.size() < 12 || a.data.size() > 36 || (a.data.size() - 4) % 8 != 0)
        Refuse(sw::kWrongLength);
    const SecureBytes challenge = ctx.TakeChallenge(8);
    const Node dir = ctx.CurrentDf();
    // LoadPin looks PINs up by the application's id, so one stored under any other directory would
    // not be found.
    if (dir.kind != NodeKind::kApplication) Refuse(sw::kConditions);
    if (ctx.store.Pin(dir.id, a.p1)) Refuse(sw::kExists);
    const size_t m = a.data.size() - 4;
    const ByteView encrypted = a.data.first(m);
    const SecureBytes key = Key(ctx, "pin_install_key", 16);
    // The MAC covers header | encrypted block | 80 00 ..., chained from the challenge.
    SecureBytes message(a.header);
    message.append(encrypted);
    message.append(std::array<uint8_t, 1>{0x80});
    // Rounds up to whole 8-byte blocks: 38 bytes become 40, and 40 stay 40.
    message.resize((message.size() + 7) / 8 * 8);
    auto mac = crypto::RetailMac(key, challenge, message);
    if (!mac) Refuse(sw::kNoDiagnosis);
    if (!crypto::Equal(mac->view().first(4), a.data.subspan(m, 4))) Refuse(sw::kSecurity);
    auto block = crypto::TdesDecrypt(key, encrypted);
    if (!block) Refuse(sw::kNoDiagnosis);
    // Length L, L PIN bytes, 80, zero bytes to the next multiple of 8.
    const size_t length = (*block)[0];
    // L + 2 bytes rounded up to a multiple of 8 must equal m: L = 6 needs 8 bytes, L = 7 needs 16,
    // L = 16 needs 24. These tests come first because they keep the indexes after them inside the
    // block. The last one refuses a PIN ending in a zero byte, which PinOfBlock would cut off.
    if (length == 0 || length > kPinBlock || (length + 9) / 8 * 8 != m ||
        (*block)[length + 1] != 0x80 || (*block)[length] == 0)
        Refuse(sw::kWrongData);
    for (size_t i = length + 2; i < m; ++i) {
        if ((*block)[i] != 0) Refuse(sw::kWrongData);
    }
    ctx.store.SetPin(dir.id, a.p1, {Verifier(block->view().subspan(1, length)), a.p2, a.p2});
    return {};
}

// Answers the tries left, then the limit. It needs no challenge and spends no try.
Bytes GetPinInfo(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x1F || (a.p2 != kUserPin && a.p2 != kAdminPin)) Refuse(sw::kWrongP1P2);
    RequireNoData(a);
    const PinSlot pin = LoadPin(ctx, a.p2);
    return {pin.record.left, pin.record.limit};
}

Bytes ReaderAuthenticate(Context& ctx, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, kCertificateSize + kSm2SignatureSize);
    const SecureBytes challenge = ctx.TakeChallenge(16);
    const auto ca = ctx.store.Meta("reader_ca_public_key");
    if (!ca) Refuse(sw::kNoDiagnosis);
    // The reader's module shows the same certificate at every opening: the card remembers the
    // last one it found genuine under its CA key and checks the CA's signature only on another,
    // so an admission costs one verification (the challenge's signature), not two.
    const ByteView certificate = a.data.first(kCertificateSize);
    const Bytes mark = AdmissionMark(*ca, certificate);
    const auto known = ctx.store.Meta("admitted_certificate");
    const bool certificate_known = !mark.empty() && known && crypto::Equal(*known, mark);
    switch (CheckAdmission(*ca, certificate, a.data.subspan(kCertificateSize, kSm2SignatureSize),
                           challenge, certificate_known)) {
        case AdmissionCheck::kAccepted:
            if (!certificate_known && !mark.empty())
                ctx.store.SetMeta("admitted_certificate", mark);
            ctx.session.admitted = true;
            return {};
        case AdmissionCheck::kMalformed:
            Refuse(sw::kWrongData);
        default:
            Refuse(sw::kVerifyFailed);
    }
}

// The class byte is part of the match: 80 5E changes a PIN with the old one, 84 5E replaces the
// user PIN with the admin PIN.
constexpr CommandSpec kSecurityCommands[] = {
    {0x00, 0x84, Scope::kCard, true, false, GetChallenge, StoreUse::kNone},
    {0x80, 0x4A, Scope::kCard, true, false, ReaderAuthenticate},
    {0x00, 0x82, Scope::kApplet, false, false, ExternalAuthenticate},
    {0x80, 0xD4, Scope::kApplet, false, false, WriteKey},
    {0x80, 0x31, Scope::kApplet, false, false, ResetSecurityState},
    {0x00, 0x20, Scope::kApplet, false, false, VerifyPin},
    {0x80, 0x5E, Scope::kApplet, false, false, ChangePin},
    {0x84, 0x5E, Scope::kApplet, false, false, UnblockPin},
    {0x84, 0x4C, Scope::kApplet, false, false, InstallPin},
    {0x80, 0x30, Scope::kApplet, false, false, GetPinInfo},
};

}  // namespace

// The span points into a constant table with static lifetime, so callers may keep it.
std::span<const CommandSpec> SecurityCommands() {
    return kSecurityCommands;
}

}  // namespace orv::vcard
