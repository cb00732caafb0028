// The issuer security domain seen from the management library: its secure channel computed on
// the test's side from the protocol's definitions with OpenSSL's SM4 (ECB, the CBC chaining of
// the MACs done here by hand), so that the card is checked against an independent host.
#pragma once

#include <fstream>
#include <iterator>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {

// The management library's host challenge is a constant of its configuration; any 8 bytes do.
inline const Bytes kHostChallenge = Hex("11 22 33 44 55 66 77 88");

// SM4(key, c0 c1 | counter | 00 x 12).
inline Bytes DeriveSessionKey(ByteView key, uint8_t c0, uint8_t c1, ByteView counter) {
    return Sm4Ecb(key, Cat({Bytes{c0, c1}, counter, Bytes(12, 0)}));
}

// The SM4 CBC-MAC of data padded with 80 00.., from iv: the whole last block.
inline Bytes CbcMacBlock(ByteView key, ByteView iv, ByteView data) {
    Bytes padded(data.begin(), data.end());
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    Bytes x(iv.begin(), iv.end());
    for (size_t off = 0; off < padded.size(); off += 16) {
        for (size_t i = 0; i < 16; ++i)
            x[i] ^= padded[off + i];
        x = Sm4Ecb(key, x);
    }
    return x;
}

// One channel as the host keeps it.
struct HostChannel {
    Bytes r;  // the 28 bytes of INITIALIZE UPDATE
    Bytes s_enc, s_mac, dek;
    Bytes chain = Bytes(16, 0);  // where the next C-MAC starts
    bool card_cryptogram_ok = false;
    uint8_t level = 0;

    ByteView Counter() const { return ByteView(r).subspan(12, 2); }
    ByteView CardPart() const { return ByteView(r).subspan(12, 8); }
    uint8_t KeyVersion() const { return r[10]; }
};

class IssuerTest : public CardTest {
  public:
    void SelectIsd() { ASSERT_EQ(Sw("00 A4 04 00 00"), kOk); }

    // INITIALIZE UPDATE and its answer through GET RESPONSE.
    Bytes InitializeUpdate(uint8_t version = 0x00) {
        const Response first = Tx(Cat({Bytes{0x80, 0x50, version, 0x00, 0x08}, kHostChallenge}));
        EXPECT_EQ(first.sw, 0x611C);
        if (first.sw != 0x611C) return {};
        const Response r = Tx("00 C0 00 00 1C");
        EXPECT_EQ(r.sw, kOk);
        EXPECT_EQ(r.data.size(), 28u);
        return r.data;
    }

    // INITIALIZE UPDATE and the host's session keys for the given master key.
    HostChannel Begin(ByteView master_key) {
        HostChannel ch;
        ch.r = InitializeUpdate();
        if (ch.r.size() != 28) return ch;
        ch.s_enc = DeriveSessionKey(master_key, 0x01, 0x82, ch.Counter());
        ch.s_mac = DeriveSessionKey(values_.issuer_mac_key, 0x01, 0x01, ch.Counter());
        ch.dek = DeriveSessionKey(values_.issuer_mac_key, 0x01, 0x81, ch.Counter());
        const Bytes check = Sm4Ecb(ch.s_enc, Cat({kHostChallenge, ch.CardPart()}));
        ch.card_cryptogram_ok =
            Bytes(check.begin() + 8, check.end()) == Bytes(ch.r.begin() + 20, ch.r.end());
        return ch;
    }

    // 84 82 with the host cryptogram and its C-MAC; either can be spoilt on purpose.
    uint16_t Authenticate(HostChannel& ch, uint8_t level = 0x00, bool spoil_cryptogram = false,
                          bool spoil_mac = false) {
        Bytes h = Sm4Ecb(ch.s_enc, Cat({ch.CardPart(), kHostChallenge}));
        h.resize(8);
        if (spoil_cryptogram) h[0] ^= 0x01;
        const Bytes head = Cat({Bytes{0x84, 0x82, level, 0x00, 0x10}, h});
        const Bytes block = CbcMacBlock(ch.s_mac, Bytes(16, 0), head);
        Bytes mac(block.begin(), block.begin() + 8);
        if (spoil_mac) mac[7] ^= 0x80;
        const uint16_t sw = Sw(Cat({head, mac}));
        if (sw == kOk) {
            ch.chain = block;
            ch.level = level;
        }
        return sw;
    }

    // The issuer domain selected and a channel opened with the master key.
    HostChannel Open(ByteView master_key, uint8_t level = 0x00) {
        HostChannel ch;
        SelectIsd();
        ch = Begin(master_key);
        EXPECT_TRUE(ch.card_cryptogram_ok);
        EXPECT_EQ(Authenticate(ch, level), kOk);
        return ch;
    }
    HostChannel Open() { return Open(values_.issuer_master_key); }

    // A plain command as it travels in the channel: unchanged at level 00; at level 01 with
    // CLA 84, Lc counting the MAC, and the C-MAC chained on from the previous one.
    static Bytes Wrap(HostChannel& ch, Bytes command) {
        if (ch.level == 0x00) return command;
        command[0] |= 0x04;
        command[4] = static_cast<uint8_t>(command[4] + 8);
        const Bytes block = CbcMacBlock(ch.s_mac, ch.chain, command);
        ch.chain = block;
        command.insert(command.end(), block.begin(), block.begin() + 8);
        return command;
    }

    // PUT KEY data: 01 | 80 10 | SM4(DEK, key) | 03 | check value.
    static Bytes PutKeyData(const HostChannel& ch, ByteView new_key, uint8_t version = 0x01) {
        const Bytes kcv = Sm4Ecb(new_key, Bytes(16, 0));
        return Cat({Bytes{version, 0x80, 0x10}, Sm4Ecb(ch.dek, new_key), Bytes{0x03},
                    ByteView(kcv).first(3)});
    }
    static Bytes PutKey(const HostChannel& ch, ByteView new_key, uint8_t version = 0x01) {
        return Cat(
            {Bytes{0x80, 0xD8, ch.KeyVersion(), 0x01, 0x17}, PutKeyData(ch, new_key, version)});
    }

    // INSTALL for install and make selectable, and DELETE, of logical device n.
    static Bytes InstallData(uint8_t n) {
        return Cat({Hex("05 A0 00 00 00 03 06 A0 00 00 00 03 03 06 A0 00 00 00 30"),
                    Bytes{static_cast<uint8_t>(n + 1)}, Hex("01 00 02 C9 00 00")});
    }
    static Bytes Install(uint8_t n) { return Cat({Hex("80 E6 0C 00 1A"), InstallData(n)}); }
    static Bytes Delete(uint8_t n) {
        return Cat(
            {Hex("80 E4 00 00 08 4F 06 A0 00 00 00 30"), Bytes{static_cast<uint8_t>(n + 1)}});
    }
    static Bytes DeviceAid(uint8_t n) {
        return Cat({Hex("00 A4 04 00 06 A0 00 00 00 30"), Bytes{static_cast<uint8_t>(n + 1)}});
    }

    // The card's whole persistent state, to show that a command left it as it was.
    Bytes StoreBytes() const {
        std::ifstream in(store_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Free space as GetCardInfo reports it.
    uint32_t FreeSpace() {
        const Response info = Tx("BF C8 00 00 0F");
        EXPECT_EQ(info.sw, kOk);
        return info.data.size() == 15 ? uint32_t{info.data[13]} << 8 | info.data[14] : 0;
    }
};

}  // namespace orv::vcard::test
