// A container's key pair written in several commands (public half, then private half), as an
// import writes it: the card stores both halves together in the command that completes the
// private half, so a session that ends part-way or a power cut leaves the old pair, and a
// private half that is not the public key's is refused. The public key the container shows is
// checked against its private key with OpenSSL on the test's side (an SM2 ciphertext the card
// must decrypt, an RSA signature block the shown key must take back).
#include <gtest/gtest.h>

#include <functional>

#include "support/param_print.h"
#include "vcard/engine_support.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

struct PairKind {
    const char* name;
    unsigned bits;  // 0: SM2
};
const PairKind kKinds[] = {{"sm2", 0}, {"rsa1024", 1024}, {"rsa2048", 2048}};

// One key of the kind, as the test's OpenSSL made it.
struct Key {
    RsaKey rsa;
    Sm2Key sm2;
};

class KeyPairWriteTest : public EngineTest, public ::testing::WithParamInterface<PairKind> {
  protected:
    bool Rsa() const { return GetParam().bits != 0; }
    uint8_t PublicFile() const { return Rsa() ? 0x1A : 0x0A; }
    uint8_t PrivateFile() const { return Rsa() ? 0x1B : 0x0B; }
    Key NewKey() const {
        Key k;
        if (Rsa()) {
            k.rsa = NewRsaKey(GetParam().bits);
        } else {
            k.sm2 = NewSm2Key();
        }
        return k;
    }

    // The exchange key files of container "c", holding `old` written whole.
    void ContainerWith(const Key& old) {
        OpenContainer();
        if (Rsa()) {
            CreateRsaFiles(GetParam().bits == 2048);
        } else {
            CreateSm2Files();
        }
        WritePublic(old);
        EXPECT_EQ(WritePrivate(old), kOk);
    }

    // The halves as the library writes them: RSA e and n (in halves for 2048 bits), then p, q,
    // qInv, dP, dQ; SM2 X | Y, then d. Each selects its key file first.
    void WritePublic(const Key& k) {
        ASSERT_EQ(SelectKeyFile(PublicFile()), kOk);
        if (Rsa()) {
            WriteRsaPublic(0x20, k.rsa);
        } else {
            ASSERT_EQ(Sm2(0x36, 0x20, 0x00, k.sm2.public_xy, std::nullopt).sw, kOk);
        }
    }
    // The status of the command that completes the half (every other must answer 90 00).
    uint16_t WritePrivate(const Key& k) {
        EXPECT_EQ(SelectKeyFile(PrivateFile()), kOk);
        if (!Rsa()) return Sm2(0x36, 0xA0, 0x01, Sm2PrivateOf(k.sm2), std::nullopt).sw;
        const Bytes* parts[] = {&k.rsa.p, &k.rsa.q, &k.rsa.qinv, &k.rsa.dp, &k.rsa.dq};
        for (uint8_t i = 0; i < 4; ++i)
            EXPECT_EQ(WriteRsa(0xA0, static_cast<uint8_t>(0x03 + i), *parts[i]), kOk) << int{i};
        return WriteRsa(0xA0, 0x07, k.rsa.dq);
    }

    // The public key the container shows this session (n, or X | Y); empty when it shows none.
    Bytes ShownPublic() {
        EXPECT_EQ(SelectKeyFile(PublicFile()), kOk);
        if (!Rsa()) {
            const Response r = Sm2(0x34, 0x20, 0x00, {}, 0x40);
            return r.sw == kOk ? r.data : Bytes{};
        }
        const Response n = ReadRsa(0x20, 0x02, GetParam().bits == 2048 ? 0x00 : 0x80);
        return n.sw == kOk ? n.data : Bytes{};
    }
    Bytes PublicOf(const Key& k) const { return Rsa() ? k.rsa.n : k.sm2.public_xy; }

    // Whether the container's private key undoes what its shown public key did.
    bool PairWorks() {
        const Bytes shown = ShownPublic();
        if (shown.empty()) return false;
        if (Rsa()) {
            EXPECT_EQ(SelectKeyFile(PublicFile()), kOk);
            const Response e = ReadRsa(0x20, 0x01, 0x04);
            EXPECT_EQ(SelectKeyFile(PrivateFile()), kOk);
            const Bytes block = RandomBlock(shown.size());
            const Response sig = RsaBlock(0xF8, 0x40, block);
            return e.sw == kOk && sig.sw == kOk && RsaPublicRaw(shown, e.data, sig.data) == block;
        }
        const Bytes plain = Hex("00112233445566778899AABBCCDDEEFF");
        EXPECT_EQ(SelectKeyFile(PrivateFile()), kOk);
        const Response p = Sm2(0x3A, 0x40, 0x00, Sm2DerToRaw(Sm2EncryptDer(shown, plain)), 0x10);
        return p.sw == kOk && p.data == plain;
    }

    // The card as another program sees it afterwards: opened again, the container selected
    // with the user PIN verified.
    void ReopenContainer() {
        Reopen();
        ASSERT_EQ(SelectName("APP"), kOk);
        ASSERT_EQ(VerifyUser("user12"), kOk);
        ASSERT_EQ(SelectName("c"), kOk);
    }
};

// The session that writes the public half sees it; no other session does, and it is gone
// when the writing session ends without the private half.
TEST_P(KeyPairWriteTest, PublicHalfAloneNeverOutlivesTheSession) {
    const Key old = NewKey(), fresh = NewKey();
    ContainerWith(old);
    WritePublic(fresh);
    EXPECT_EQ(ShownPublic(), PublicOf(fresh));

    auto other = VirtualCard::Open(store_);
    ASSERT_TRUE(other.card) << other.error;
    std::swap(card_, other.card);
    card_->PowerOn();
    SelectToken();
    Admit();
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    ASSERT_EQ(SelectName("c"), kOk);
    EXPECT_EQ(ShownPublic(), PublicOf(old));
    EXPECT_TRUE(PairWorks());
    std::swap(card_, other.card);

    ReopenContainer();
    EXPECT_EQ(ShownPublic(), PublicOf(old));
    EXPECT_TRUE(PairWorks());
}

// Writing the whole pair commits once, in the command that completes the private half: cut
// there, the old pair stays; not cut, the new pair is there for the next program.
TEST_P(KeyPairWriteTest, PairIsStoredWholeByOneCommit) {
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut" : "not cut");
        Make(CardSetup{});
        const Key old = NewKey(), fresh = NewKey();
        ContainerWith(old);
        card_->SetTestOptions(cut ? CutAt(1) : TestOptions{});
        WritePublic(fresh);
        ASSERT_EQ(SelectKeyFile(PrivateFile()), kOk);
        const Bytes* parts[] = {&fresh.rsa.p, &fresh.rsa.q, &fresh.rsa.qinv, &fresh.rsa.dp};
        for (uint8_t i = 0; Rsa() && i < 4; ++i)
            ASSERT_EQ(WriteRsa(0xA0, static_cast<uint8_t>(0x03 + i), *parts[i]), kOk);
        // The last command by hand: its link result is what the cut shows.
        const Bytes& dq = fresh.rsa.dq;
        const Bytes last = Rsa() ? Cat({Hex("80 D2 A0 07"), Bytes{static_cast<uint8_t>(dq.size())},
                                        Bytes(dq.rbegin(), dq.rend())})
                                 : Cat({Hex("80 36 A0 01 20"), Sm2PrivateOf(fresh.sm2)});
        const TransmitResult r = card_->Transmit(last);
        ASSERT_EQ(r.link, cut ? Link::kNoPower : Link::kOk);
        card_->SetTestOptions({});
        ReopenContainer();
        EXPECT_EQ(ShownPublic(), PublicOf(cut ? old : fresh));
        EXPECT_TRUE(PairWorks());
    }
}

// A private half that is not the public key's is refused when it completes, and the pair held
// is dropped: this session and the next see the old pair.
TEST_P(KeyPairWriteTest, PrivateHalfOfAnotherKeyIsRefused) {
    const Key old = NewKey(), fresh = NewKey(), stranger = NewKey();
    ContainerWith(old);
    WritePublic(fresh);
    EXPECT_EQ(WritePrivate(stranger), 0x6A80);
    EXPECT_EQ(ShownPublic(), PublicOf(old));
    EXPECT_TRUE(PairWorks());
    // Without a public half written, the stored one must be the private half's.
    EXPECT_EQ(WritePrivate(fresh), 0x6A80);
    ReopenContainer();
    EXPECT_EQ(ShownPublic(), PublicOf(old));
    EXPECT_TRUE(PairWorks());
}

// A reset ends the session as a new program does: the held public half goes with it, and a
// private half written afterwards is checked against the stored public key.
TEST_P(KeyPairWriteTest, ResetDropsTheHeldHalf) {
    const Key old = NewKey(), fresh = NewKey();
    ContainerWith(old);
    WritePublic(fresh);
    card_->Reset();
    SelectToken();
    Admit();
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    ASSERT_EQ(SelectName("c"), kOk);
    EXPECT_EQ(WritePrivate(fresh), 0x6A80);
    EXPECT_EQ(ShownPublic(), PublicOf(old));
    EXPECT_TRUE(PairWorks());
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeyPairWriteTest, ::testing::ValuesIn(kKinds),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace orv::vcard::test
