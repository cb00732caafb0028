// The issuer security domain: the secure channel of the management library, and over it the
// replacement of the master key (PUT KEY) and the installation and deletion of logical devices.
// The commands and derivation constants are GlobalPlatform's secure channel protocol 02; every
// cipher in them is SM4.
//
//   Static keys: ENC = the issuer master key; MAC and key encryption = the issuer MAC key.
//   Session keys, from the sequence counter C (2 bytes, kept in the store):
//     S-ENC = SM4(ENC, 01 82 | C | 00 x 12), S-MAC = SM4(MAC, 01 01 | C | 00 x 12),
//     DEK = SM4(MAC, 01 81 | C | 00 x 12).
//   InitializeUpdate 80 50 kv 00 08 | host challenge HC (8), answered through 61 1C with
//     R = serial (6) | 00 x 4 | key version | 02 | C | card challenge CC (6) | card cryptogram,
//     the card cryptogram being bytes 8..15 of SM4(S-ENC, HC | C | CC).
//   ChannelAuthenticate 84 82 level 00 10 | host cryptogram | C-MAC: the host cryptogram is bytes
//     0..7 of SM4(S-ENC, C | CC | HC). A C-MAC is the first 8 bytes of the SM4 CBC-MAC under S-MAC
//     of the command as sent (header with Lc counting the MAC, data) padded with 80 00..; the
//     first starts from a zero block, each later one from the previous one's whole last block.
//     Level 00: the commands that follow are plain (CLA 80); level 01: each carries a C-MAC
//     (CLA 84). The counter steps on once a channel opens, so each channel has keys of its own.
//   PutKey 80 D8 kv 01 17 | 01 | 80 10 | SM4(DEK, new key) | 03 | KCV, KCV = the first 3 bytes of
//     SM4(new key, 00 x 16): replaces the master key; the new key version (1 to 7F) is kept.
//   InstallInstance 80 E6 0C 00: load file A0 00 00 00 03, module A0 00 00 00 03 03, instance
//     A0 00 00 00 30 02..05, privileges 00, parameters C9, empty token; the new logical device
//     starts with the initial device key and an empty tree, and is selectable at once.
//   DeleteInstance 80 E4 00 00 | 4F len AID: removes a logical device with everything it holds.
//
// What the card decides where the command forms leave it open:
//   - PUT KEY, INSTALL and DELETE outside an open channel answer 69 82. A wrong host
//     cryptogram answers 63 00, a wrong or missing C-MAC 69 82; either closes the channel and
//     changes nothing in the store. A counter at FFFF opens no more channels (69 85).
//   - InitializeUpdate with a key version other than 00 or the current one answers 6A 88.
//   - A logical device that exists already answers 6A 89; deleting one that does not, 6A 88;
//     the domain, the management and the token application cannot be deleted (69 85).
#include <algorithm>
#include <array>

#include "vcard/crypto.h"
#include "vcard/engine.h"

namespace orv::vcard {
namespace {

constexpr size_t kKey = 16;
constexpr size_t kBlock = 16;
constexpr size_t kMac = 8;
constexpr size_t kCardChallenge = 6;
constexpr uint16_t kCounterLimit = 0xFFFF;
constexpr uint8_t kScp02 = 0x02;
constexpr std::array<uint8_t, 5> kLoadFile = {0xA0, 0x00, 0x00, 0x00, 0x03};
constexpr std::array<uint8_t, 6> kModule = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x03};
constexpr uint8_t kFirstDevice = 0x02;  // A0 00 00 00 30 02 ..
constexpr uint8_t kLastDevice = 0x05;   // .. A0 00 00 00 30 05

SecureBytes StoredKey(Context& ctx, const char* name) {
    auto k = ctx.store.Meta(name);
    if (!k || k->size() != kKey) Refuse(sw::kNoDiagnosis);
    return std::move(*k);
}

uint8_t KeyVersion(Context& ctx) {
    auto v = ctx.store.Meta("isd_key_version");
    return v && v->size() == 1 ? (*v)[0] : 0x01;
}

uint16_t Counter(Context& ctx) {
    auto c = ctx.store.Meta("isd_sequence_counter");
    if (!c || c->size() != 2) Refuse(sw::kNoDiagnosis);
    return static_cast<uint16_t>(((*c)[0] << 8) | (*c)[1]);
}

SecureBytes Sm4(ByteView key, ByteView block) {
    auto out = crypto::Sm4Encrypt(key, block);
    if (!out) Refuse(sw::kNoDiagnosis);
    return std::move(*out);
}

SecureBytes SessionKey(ByteView static_key, uint8_t c0, uint8_t c1, uint16_t counter) {
    SecureBytes block(kBlock);
    block[0] = c0;
    block[1] = c1;
    block[2] = static_cast<uint8_t>(counter >> 8);
    block[3] = static_cast<uint8_t>(counter);
    return Sm4(static_key, block);
}

// C | CC, the 8 bytes that both cryptograms take from the card.
SecureBytes CardPart(const SecureChannel& ch) {
    SecureBytes part{static_cast<uint8_t>(ch.counter >> 8), static_cast<uint8_t>(ch.counter)};
    part.append(ch.card_challenge);
    return part;
}

// The SM4 CBC-MAC of the command as sent, from the channel's chaining block; the whole last
// block comes back (the MAC is its first 8 bytes).
SecureBytes CommandMac(const SecureChannel& ch, const Apdu& a, ByteView body) {
    SecureBytes input(a.header);
    input.append(body);
    input.append(Bytes{0x80});
    input.resize((input.size() + kBlock - 1) / kBlock * kBlock);
    const SecureBytes iv = ch.chain.empty() ? SecureBytes(kBlock) : ch.chain;
    auto out = crypto::Sm4CbcEncrypt(ch.s_mac, iv, input);
    if (!out || out->size() < kBlock) Refuse(sw::kNoDiagnosis);
    return SecureBytes(out->view().last(kBlock));
}

[[noreturn]] void CloseAndRefuse(Context& ctx, uint16_t status) {
    ctx.session.channel.Close();
    Refuse(status);
}

// What every command inside the channel passes first: the channel is open, and at level 01 the
// command comes with CLA 84 and a C-MAC that verifies. Returns the command data without the MAC.
ByteView Authorise(Context& ctx, const Apdu& a) {
    SecureChannel& ch = ctx.session.channel;
    if (ch.state != SecureChannel::State::kOpen) CloseAndRefuse(ctx, sw::kSecurity);
    if (!ch.cmac) {
        if (a.cla != 0x80) CloseAndRefuse(ctx, sw::kSecurity);
        return a.data;
    }
    if (a.cla != 0x84 || a.extended || a.data.size() < kMac) CloseAndRefuse(ctx, sw::kSecurity);
    const ByteView body = a.data.first(a.data.size() - kMac);
    SecureBytes block = CommandMac(ch, a, body);
    if (!crypto::Equal(block.view().first(kMac), a.data.last(kMac)))
        CloseAndRefuse(ctx, sw::kSecurity);
    ch.chain = std::move(block);
    return body;
}

Bytes InitializeUpdate(Context& ctx, const Apdu& a) {
    // A new INITIALIZE UPDATE ends whatever channel there was, also when it is refused.
    ctx.session.channel.Close();
    if (a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    RequireDataLength(a, 8);
    const uint8_t version = KeyVersion(ctx);
    if (a.p1 != 0x00 && a.p1 != version) Refuse(sw::kRefNotFound);
    const uint16_t counter = Counter(ctx);
    if (counter == kCounterLimit) Refuse(sw::kConditions);

    SecureChannel ch;
    ch.counter = counter;
    ch.host_challenge = SecureBytes(a.data);
    if (ctx.test != nullptr && ctx.test->challenge_source) {
        ch.card_challenge = SecureBytes(kCardChallenge);
        ctx.test->challenge_source(ch.card_challenge.span());
    } else {
        ch.card_challenge = crypto::Random(kCardChallenge);
    }
    ch.s_enc = SessionKey(StoredKey(ctx, "issuer_master_key"), 0x01, 0x82, counter);
    const SecureBytes mac_key = StoredKey(ctx, "issuer_mac_key");
    ch.s_mac = SessionKey(mac_key, 0x01, 0x01, counter);
    ch.dek = SessionKey(mac_key, 0x01, 0x81, counter);

    SecureBytes check(ch.host_challenge);
    check.append(CardPart(ch));
    const SecureBytes card_cryptogram = Sm4(ch.s_enc, check);

    Bytes r(10, 0);
    if (auto serial = ctx.store.Meta("serial"); serial && serial->size() == 6)
        std::copy(serial->begin(), serial->end(), r.begin());
    r.push_back(version);
    r.push_back(kScp02);
    const SecureBytes part = CardPart(ch);
    r.insert(r.end(), part.begin(), part.end());
    r.insert(r.end(), card_cryptogram.begin() + kMac, card_cryptogram.end());
    ch.state = SecureChannel::State::kInitialized;
    ctx.session.channel = std::move(ch);
    return r;
}

Bytes ChannelAuthenticate(Context& ctx, const Apdu& a) {
    SecureChannel& ch = ctx.session.channel;
    if (ch.state != SecureChannel::State::kInitialized) CloseAndRefuse(ctx, sw::kConditions);
    if (a.p1 > 0x01 || a.p2 != 0x00) CloseAndRefuse(ctx, sw::kWrongP1P2);
    if (a.extended || a.data.size() != 2 * kMac) CloseAndRefuse(ctx, sw::kWrongLength);
    // The MAC first: a command that does not come from the holder of the MAC key tells the
    // sender nothing about the cryptogram.
    const ByteView body = a.data.first(kMac);
    SecureBytes block = CommandMac(ch, a, body);
    if (!crypto::Equal(block.view().first(kMac), a.data.last(kMac)))
        CloseAndRefuse(ctx, sw::kSecurity);
    SecureBytes input = CardPart(ch);
    input.append(ch.host_challenge);
    const SecureBytes expected = Sm4(ch.s_enc, input);
    if (!crypto::Equal(expected.view().first(kMac), body)) CloseAndRefuse(ctx, sw::kVerifyFailed);

    const uint16_t next = static_cast<uint16_t>(ch.counter + 1);
    ctx.store.SetMeta("isd_sequence_counter",
                      Bytes{static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
    ch.chain = std::move(block);
    ch.cmac = a.p1 == 0x01;
    ch.state = SecureChannel::State::kOpen;
    return {};
}

Bytes PutKey(Context& ctx, const Apdu& a) {
    const ByteView d = Authorise(ctx, a);
    if (a.p2 != 0x01) Refuse(sw::kWrongP1P2);
    if (a.p1 != KeyVersion(ctx)) Refuse(sw::kRefNotFound);
    if (d.size() != 23) Refuse(sw::kWrongLength);
    const uint8_t version = d[0];
    if (version == 0x00 || version > 0x7F || d[1] != 0x80 || d[2] != kKey || d[19] != 0x03)
        Refuse(sw::kWrongData);
    auto key = crypto::Sm4Decrypt(ctx.session.channel.dek, d.subspan(3, kKey));
    if (!key) Refuse(sw::kNoDiagnosis);
    const SecureBytes kcv = Sm4(*key, SecureBytes(kBlock));
    if (!crypto::Equal(kcv.view().first(3), d.subspan(20, 3))) Refuse(sw::kWrongData);
    ctx.store.SetMeta("issuer_master_key", *key);
    ctx.store.SetMeta("isd_key_version", Bytes{version});
    return {};
}

// One length-prefixed field of the INSTALL data.
ByteView Field(ByteView& data) {
    if (data.empty() || data[0] >= data.size()) Refuse(sw::kWrongData);
    const ByteView value = data.subspan(1, data[0]);
    data = data.subspan(1 + value.size());
    return value;
}

bool IsDeviceAid(ByteView aid) {
    return aid.size() == 6 && std::equal(aid.begin(), aid.begin() + 5, kTokenAid.begin()) &&
           aid[5] >= kFirstDevice && aid[5] <= kLastDevice;
}

Bytes InstallInstance(Context& ctx, const Apdu& a) {
    ByteView d = Authorise(ctx, a);
    if (a.p1 != 0x0C || a.p2 != 0x00) Refuse(sw::kWrongP1P2);
    const ByteView load_file = Field(d);
    const ByteView module = Field(d);
    const ByteView aid = Field(d);
    const ByteView privileges = Field(d);
    const ByteView parameters = Field(d);
    if (d.size() != 1 || d[0] != 0x00) Refuse(sw::kWrongData);  // the empty install token
    if (privileges.size() != 1 || privileges[0] != 0x00) Refuse(sw::kWrongData);
    if (parameters.size() < 2 || parameters[0] != 0xC9 || parameters[1] != parameters.size() - 2)
        Refuse(sw::kWrongData);
    if (!std::equal(load_file.begin(), load_file.end(), kLoadFile.begin(), kLoadFile.end()) ||
        !std::equal(module.begin(), module.end(), kModule.begin(), kModule.end()))
        Refuse(sw::kRefNotFound);
    if (!IsDeviceAid(aid)) Refuse(sw::kWrongData);
    if (ctx.store.InstanceByAid(aid)) Refuse(sw::kExists);

    const SecureBytes device_key = StoredKey(ctx, "initial_device_key");
    Node top;
    top.instance = ctx.store.AddInstance(aid, static_cast<uint8_t>(InstanceKind::kLogicalDevice));
    top.kind = NodeKind::kTop;
    ctx.store.AddNode(top, {}, device_key);
    return {};
}

Bytes DeleteInstance(Context& ctx, const Apdu& a) {
    const ByteView d = Authorise(ctx, a);
    if (a.p1 != 0x00 || (a.p2 != 0x00 && a.p2 != 0x80)) Refuse(sw::kWrongP1P2);
    if (d.size() < 2 || d[0] != 0x4F || d[1] != d.size() - 2) Refuse(sw::kWrongData);
    const ByteView aid = d.subspan(2);
    auto instance = ctx.store.InstanceByAid(aid);
    if (!instance) Refuse(sw::kRefNotFound);
    if (instance->kind != static_cast<uint8_t>(InstanceKind::kLogicalDevice))
        Refuse(sw::kConditions);
    // Its tree, keys and PINs go with it (the store's references cascade).
    ctx.store.NoteSecretGone();  // the instance's keys and PINs
    Statement s(ctx.store, "DELETE FROM instance WHERE id = ?1");
    s.Bind(1, instance->id).Run();
    return {};
}

constexpr CommandSpec kIssuerCommands[] = {
    {0x80, 0x50, Scope::kIssuer, false, true, InitializeUpdate},
    {0x84, 0x82, Scope::kIssuer, false, false, ChannelAuthenticate},
    {0x80, 0xD8, Scope::kIssuer, false, false, PutKey},
    {0x84, 0xD8, Scope::kIssuer, false, false, PutKey},
    {0x80, 0xE6, Scope::kIssuer, false, false, InstallInstance},
    {0x84, 0xE6, Scope::kIssuer, false, false, InstallInstance},
    {0x80, 0xE4, Scope::kIssuer, false, false, DeleteInstance},
    {0x84, 0xE4, Scope::kIssuer, false, false, DeleteInstance},
};

}  // namespace

std::span<const CommandSpec> IssuerCommands() {
    return kIssuerCommands;
}

}  // namespace orv::vcard
