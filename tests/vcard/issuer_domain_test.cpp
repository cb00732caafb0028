// The issuer security domain's secure channel and PUT KEY, driven by command bytes with the host
// computed on the test's side.
#include <gtest/gtest.h>

#include "vcard/issuer_fixture.h"
#include "vcard/store.h"

namespace orv::vcard::test {
namespace {

TEST_F(IssuerTest, OpensWithTheMasterKeyAndEachChannelHasAFreshCounter) {
    SelectIsd();
    HostChannel ch = Begin(values_.issuer_master_key);
    ASSERT_EQ(ch.r.size(), 28u);
    EXPECT_EQ(Bytes(ch.r.begin(), ch.r.begin() + 6),
              Bytes(values_.serial.begin(), values_.serial.end()));
    EXPECT_EQ(ch.r[10], 0x01);  // key version
    EXPECT_EQ(ch.r[11], 0x02);  // secure channel protocol 02
    EXPECT_EQ(ToHex(ch.Counter()), ToHex(Hex("00 00")));
    EXPECT_TRUE(ch.card_cryptogram_ok);
    EXPECT_EQ(Authenticate(ch), kOk);

    // The counter stepped on once the channel opened; the new keys derive from it.
    HostChannel next = Begin(values_.issuer_master_key);
    EXPECT_EQ(ToHex(next.Counter()), ToHex(Hex("00 01")));
    EXPECT_TRUE(next.card_cryptogram_ok);
    EXPECT_NE(next.s_enc, ch.s_enc);
    EXPECT_EQ(Authenticate(next), kOk);
    // The same counter after the card is opened again: it lives in the store.
    Reopen();
    SelectIsd();
    EXPECT_EQ(ToHex(Begin(values_.issuer_master_key).Counter()), ToHex(Hex("00 02")));
}

TEST_F(IssuerTest, InitializeUpdateAnswersWhatTheHostPredicts) {
    // With the card challenge chosen, every byte of R follows from the keys.
    TestOptions o;
    o.challenge_source = [](std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(0xA0 + i);
    };
    card_->SetTestOptions(o);
    SelectIsd();
    const Bytes r = InitializeUpdate();
    const Bytes card_part = Hex("00 00 A0 A1 A2 A3 A4 A5");
    const Bytes s_enc =
        DeriveSessionKey(values_.issuer_master_key, 0x01, 0x82, ByteView(card_part).first(2));
    const Bytes cryptogram = Sm4Ecb(s_enc, Cat({kHostChallenge, card_part}));
    EXPECT_EQ(ToHex(r),
              ToHex(Cat({Bytes(values_.serial.begin(), values_.serial.end()),
                         Hex("00 00 00 00 01 02"), card_part, ByteView(cryptogram).subspan(8)})));
}

TEST_F(IssuerTest, ACounterAtItsEndOpensNoMoreChannels) {
    {
        StoreError error;
        auto store = Store::Open(store_, error);
        ASSERT_TRUE(store) << error.what;
        store->Begin();
        store->SetMeta("isd_sequence_counter", Hex("FF FE"));
        store->Commit();
    }
    HostChannel last = Open();
    EXPECT_EQ(ToHex(last.Counter()), ToHex(Hex("FF FE")));
    SelectIsd();
    const Bytes before = StoreBytes();
    EXPECT_EQ(Sw(Cat({Hex("80 50 00 00 08"), kHostChallenge})), 0x6985);
    EXPECT_EQ(StoreBytes(), before);
}

TEST_F(IssuerTest, ChannelCommandsAreTheDomainsOnly) {
    // Inside an application INITIALIZE UPDATE is not a command; in the domain, file commands
    // are not either (80 E4 and 80 D8 there are DELETE and PUT KEY, refused without a channel).
    SelectToken();
    EXPECT_EQ(Sw(Cat({Hex("80 50 00 00 08"), kHostChallenge})), 0x6D00);
    SelectIsd();
    EXPECT_EQ(Sw(Delete(1)), 0x6982);
    EXPECT_EQ(Sw("00 B0 00 00 02"), 0x6D00);
    // And nothing of it before the reader is admitted.
    card_->Reset();
    EXPECT_EQ(Sw(Cat({Hex("80 50 00 00 08"), kHostChallenge})), 0x6982);
}

enum class Fault { kCryptogram, kMac, kMasterKey, kSecondAuthenticate, kLevel, kKeyVersion };

struct ChannelFault {
    const char* what;
    Fault fault;
    uint16_t sw;
};

void PrintTo(const ChannelFault& f, std::ostream* os) {
    *os << f.what;
}

class IssuerChannelFaultTest : public IssuerTest,
                               public ::testing::WithParamInterface<ChannelFault> {};

TEST_P(IssuerChannelFaultTest, ClosesTheChannelAndChangesNothing) {
    const ChannelFault& f = GetParam();
    SelectIsd();
    HostChannel ch;
    if (f.fault == Fault::kSecondAuthenticate) {
        ch = Begin(values_.issuer_master_key);
        ASSERT_EQ(Authenticate(ch), kOk);
    }
    const Bytes before = StoreBytes();
    switch (f.fault) {
        case Fault::kCryptogram:
        case Fault::kMac:
            ch = Begin(values_.issuer_master_key);
            EXPECT_EQ(Authenticate(ch, 0x00, f.fault == Fault::kCryptogram, f.fault == Fault::kMac),
                      f.sw);
            break;
        case Fault::kMasterKey:
            ch = Begin(Hex("0F0E0D0C0B0A09080706050403020100"));
            EXPECT_FALSE(ch.card_cryptogram_ok);  // the host sees it first
            EXPECT_EQ(Authenticate(ch), f.sw);
            break;
        case Fault::kSecondAuthenticate:
            EXPECT_EQ(Authenticate(ch), f.sw);
            break;
        case Fault::kLevel:
            ch = Begin(values_.issuer_master_key);
            EXPECT_EQ(Authenticate(ch, 0x03), f.sw);
            break;
        case Fault::kKeyVersion:
            EXPECT_EQ(Sw(Cat({Hex("80 50 02 00 08"), kHostChallenge})), f.sw);
            ch = Begin(values_.issuer_master_key);
            ch.r.clear();
            break;
    }
    EXPECT_EQ(StoreBytes(), before);
    // No channel now: PUT KEY with the keys the host holds is refused.
    if (!ch.r.empty()) {
        EXPECT_EQ(Sw(PutKey(ch, Hex("00112233445566778899AABBCCDDEEFF"))), 0x6982);
    }
    EXPECT_EQ(StoreBytes(), before);
    // And the master key and counter are as they were.
    HostChannel again = Begin(values_.issuer_master_key);
    EXPECT_TRUE(again.card_cryptogram_ok);
    EXPECT_EQ(ToHex(again.Counter()),
              ToHex(f.fault == Fault::kSecondAuthenticate ? Hex("00 01") : Hex("00 00")));
    EXPECT_EQ(Authenticate(again), kOk);
}

const ChannelFault kChannelFaults[] = {
    {"wrong host cryptogram", Fault::kCryptogram, 0x6300},
    {"wrong C-MAC", Fault::kMac, 0x6982},
    {"wrong master key", Fault::kMasterKey, 0x6300},
    {"authenticate twice", Fault::kSecondAuthenticate, 0x6985},
    {"unknown security level", Fault::kLevel, 0x6A86},
    {"unknown key version", Fault::kKeyVersion, 0x6A88},
};

INSTANTIATE_TEST_SUITE_P(Faults, IssuerChannelFaultTest, ::testing::ValuesIn(kChannelFaults),
                         [](const auto& row) { return TestName(row.param.what); });

struct ChannelEnd {
    const char* what;
    void (*end)(IssuerTest&);
};

void PrintTo(const ChannelEnd& e, std::ostream* os) {
    *os << e.what;
}

class IssuerChannelEndTest : public IssuerTest, public ::testing::WithParamInterface<ChannelEnd> {};

TEST_P(IssuerChannelEndTest, NoCommandServedAfterwards) {
    HostChannel ch = Open();
    GetParam().end(*this);
    EXPECT_EQ(Sw(PutKey(ch, Hex("00112233445566778899AABBCCDDEEFF"))), 0x6982);
    HostChannel again = Begin(values_.issuer_master_key);
    EXPECT_TRUE(again.card_cryptogram_ok);  // the master key stayed
}

const ChannelEnd kChannelEnds[] = {
    {"reset",
     [](IssuerTest& t) {
         t.card_->Reset();
         t.Admit();
     }},
    {"power off and on",
     [](IssuerTest& t) {
         t.card_->PowerOff();
         t.card_->PowerOn();
         t.Admit();
     }},
    {"CloseNotify",
     [](IssuerTest& t) {
         ASSERT_EQ(t.Sw("80 FE 00 00 00"), kOk);
         t.Admit();
     }},
    {"leaving the domain",
     [](IssuerTest& t) {
         t.SelectToken();
         t.SelectIsd();
     }},
    {"a new INITIALIZE UPDATE", [](IssuerTest& t) { t.InitializeUpdate(); }},
};

INSTANTIATE_TEST_SUITE_P(Ends, IssuerChannelEndTest, ::testing::ValuesIn(kChannelEnds),
                         [](const auto& row) { return TestName(row.param.what); });

TEST_F(IssuerTest, PutKeyReplacesTheMasterKey) {
    const Bytes new_key = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
    HostChannel ch = Open();
    ASSERT_EQ(Sw(PutKey(ch, new_key)), kOk);

    // The old key no longer opens a channel: the host sees the card cryptogram differ, and a
    // host cryptogram under it is refused.
    SelectIsd();
    HostChannel old = Begin(values_.issuer_master_key);
    EXPECT_FALSE(old.card_cryptogram_ok);
    EXPECT_EQ(Authenticate(old), 0x6300);
    // The new one does, also after the card is opened again.
    Reopen();
    HostChannel fresh = Open(new_key);
    EXPECT_EQ(fresh.KeyVersion(), 0x01);
    // The MAC key stayed: it is the issuer MAC key the library is configured with.
    EXPECT_EQ(fresh.s_mac, DeriveSessionKey(values_.issuer_mac_key, 0x01, 0x01, fresh.Counter()));
}

TEST_F(IssuerTest, PutKeyKeepsTheNewKeyVersion) {
    const Bytes new_key = Hex("0102030405060708090A0B0C0D0E0F10");
    HostChannel ch = Open();
    ASSERT_EQ(Sw(PutKey(ch, new_key, 0x20)), kOk);
    HostChannel next = Open(new_key);
    EXPECT_EQ(next.KeyVersion(), 0x20);
    // PUT KEY names the version it replaces in P1.
    Bytes stale = PutKey(next, values_.issuer_master_key);
    stale[2] = 0x01;
    EXPECT_EQ(Sw(stale), 0x6A88);
    EXPECT_EQ(Sw(PutKey(next, values_.issuer_master_key)), kOk);
    EXPECT_EQ(Open().KeyVersion(), 0x01);
}

struct PutKeyRefusal {
    const char* what;
    size_t index;  // the byte of the whole command to change
    uint8_t mask;  // XORed into it
    uint16_t sw;
};

void PrintTo(const PutKeyRefusal& r, std::ostream* os) {
    *os << r.what;
}

class IssuerPutKeyRefusalTest : public IssuerTest,
                                public ::testing::WithParamInterface<PutKeyRefusal> {};

TEST_P(IssuerPutKeyRefusalTest, LeavesTheMasterKey) {
    const PutKeyRefusal& r = GetParam();
    HostChannel ch = Open();
    Bytes command = PutKey(ch, Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0"));
    if (r.index < command.size()) {
        command[r.index] ^= r.mask;
    } else {
        command.pop_back();
        command[4] = static_cast<uint8_t>(command.size() - 5);
    }
    const Bytes before = StoreBytes();
    EXPECT_EQ(Sw(command), r.sw);
    EXPECT_EQ(StoreBytes(), before);
    EXPECT_TRUE(Begin(values_.issuer_master_key).card_cryptogram_ok);
}

const PutKeyRefusal kPutKeyRefusals[] = {
    {"check value of another key", 26, 0xFF, 0x6A80},
    {"encrypted key spoilt", 10, 0x01, 0x6A80},
    {"P1 not the current version", 2, 0x03, 0x6A88},
    {"P2 not the encryption key", 3, 0x03, 0x6A86},
    {"new version 00", 5, 0x01, 0x6A80},
    {"key length not 16", 7, 0x18, 0x6A80},
    {"check value length not 3", 24, 0x07, 0x6A80},
    {"data a byte short", 999, 0, 0x6700},
};

INSTANTIATE_TEST_SUITE_P(Refusals, IssuerPutKeyRefusalTest, ::testing::ValuesIn(kPutKeyRefusals),
                         [](const auto& row) { return TestName(row.param.what); });

TEST_F(IssuerTest, ChannelWithCMacsChainsEveryCommand) {
    const Bytes new_key = Hex("C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0");
    HostChannel ch = Open(values_.issuer_master_key, 0x01);
    // Each command's MAC starts from the previous one's block.
    ASSERT_EQ(Sw(Wrap(ch, Install(1))), kOk);
    ASSERT_EQ(Sw(Wrap(ch, PutKey(ch, new_key))), kOk);
    ASSERT_EQ(Sw(Wrap(ch, Delete(1))), kOk);
    EXPECT_EQ(Sw(DeviceAid(1)), 0x6A82);

    // A plain command at this level is refused and ends the channel.
    HostChannel plain = Open(new_key, 0x01);
    EXPECT_EQ(Sw(Install(1)), 0x6982);
    EXPECT_EQ(Sw(Wrap(plain, Install(1))), 0x6982);

    // So does a MAC that does not follow on from the last one (here: from a zero block), and a
    // spoilt one; the right command afterwards finds the channel closed.
    for (int spoil = 0; spoil < 2; ++spoil) {
        SCOPED_TRACE(spoil == 0 ? "unchained" : "spoilt");
        HostChannel c = Open(new_key, 0x01);
        HostChannel copy = c;
        if (spoil == 0) copy.chain = Bytes(16, 0);
        Bytes command = Wrap(copy, Install(1));
        if (spoil == 1) command.back() ^= 0x01;
        const Bytes before = StoreBytes();
        EXPECT_EQ(Sw(command), 0x6982);
        EXPECT_EQ(Sw(Wrap(c, Install(1))), 0x6982);
        EXPECT_EQ(StoreBytes(), before);
    }
}

// A power cut just before the commit of each command that changes the store leaves the card as
// it was: the store's bytes, and what the card does next.
struct CutRow {
    const char* what;
    Bytes (*prepare)(IssuerTest&);  // brings the card to the command; gives its bytes
};

void PrintTo(const CutRow& r, std::ostream* os) {
    *os << r.what;
}

class IssuerPowerCutTest : public IssuerTest, public ::testing::WithParamInterface<CutRow> {};

TEST_P(IssuerPowerCutTest, LeavesTheCardAsItWas) {
    const Bytes command = GetParam().prepare(*this);
    const Bytes before = StoreBytes();
    const uint32_t free_space = FreeSpace();
    card_->SetTestOptions(CutAt(1));
    EXPECT_EQ(card_->Transmit(command).link, Link::kNoPower);
    card_->SetTestOptions({});
    EXPECT_EQ(StoreBytes(), before);
    card_->PowerOn();
    Admit();
    EXPECT_EQ(FreeSpace(), free_space);
    // The master key is the old one and the counter did not move on.
    SelectIsd();
    HostChannel ch = Begin(values_.issuer_master_key);
    EXPECT_TRUE(ch.card_cryptogram_ok);
    EXPECT_EQ(StoreBytes(), before);
    EXPECT_EQ(Authenticate(ch), kOk);
}

const CutRow kCutRows[] = {
    {"opening the channel",
     [](IssuerTest& t) {
         t.SelectIsd();
         HostChannel ch = t.Begin(t.values_.issuer_master_key);
         Bytes h = Sm4Ecb(ch.s_enc, Cat({ch.CardPart(), kHostChallenge}));
         h.resize(8);
         const Bytes head = Cat({Hex("84 82 00 00 10"), h});
         const Bytes mac = CbcMacBlock(ch.s_mac, Bytes(16, 0), head);
         return Cat({head, ByteView(mac).first(8)});
     }},
    {"PUT KEY",
     [](IssuerTest& t) {
         return IssuerTest::PutKey(t.Open(), Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0"));
     }},
    {"INSTALL",
     [](IssuerTest& t) {
         t.Open();
         return IssuerTest::Install(1);
     }},
    {"DELETE",
     [](IssuerTest& t) {
         t.Open();
         EXPECT_EQ(t.Sw(IssuerTest::Install(2)), kOk);
         return IssuerTest::Delete(2);
     }},
    {"writing EF02",
     [](IssuerTest& t) {
         EXPECT_EQ(t.Sw("00 A4 04 00 06 A0 00 00 00 30 00"), kOk);
         EXPECT_EQ(t.Sw("00 A4 02 00 02 EF 02"), kOk);
         return Hex("00 D6 00 00 04 00 02 AB CD");
     }},
};

INSTANTIATE_TEST_SUITE_P(Commands, IssuerPowerCutTest, ::testing::ValuesIn(kCutRows),
                         [](const auto& row) { return TestName(row.param.what); });

}  // namespace
}  // namespace orv::vcard::test
