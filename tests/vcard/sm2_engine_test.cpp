// The SM2 engine through command APDUs, every result checked with OpenSSL: signatures over e
// verified by OpenSSL, the card's ciphertexts decrypted by OpenSSL after conversion to its DER
// form and OpenSSL's decrypted by the card, Z against OpenSSL's own identity digest, and the key
// exchange against the other side computed here from the standard's formulas.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>

#include "support/param_print.h"
#include "vcard/claiming_engine.h"
#include "vcard/engine_support.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

const Bytes kDigest = Hex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");

class Sm2Test : public EngineTest {
  protected:
    // Container "c" with its four SM2 key files and a generated signing pair; returns X | Y.
    Bytes ContainerWithSigningKey() {
        OpenContainer();
        CreateSm2Files();
        EXPECT_EQ(Sw("80 32 4C 0D 00"), kOk);
        EXPECT_EQ(SelectKeyFile(0x0C), kOk);
        Response pub = Sm2(0x34, 0x20, 0x00, {}, 0x40);
        EXPECT_EQ(pub.sw, kOk);
        return pub.data;
    }
    uint16_t WriteTemp(const Sm2Key& key) {
        if (uint16_t sw = Sm2(0x36, 0x00, 0x00, key.public_xy, std::nullopt).sw; sw != kOk)
            return sw;
        return Sm2(0x36, 0x80, 0x01, Sm2PrivateOf(key), std::nullopt).sw;
    }
};

TEST_F(Sm2Test, ContainerSignatureVerifiesWithOpenSsl) {
    const Bytes pub = ContainerWithSigningKey();
    ASSERT_EQ(pub.size(), 64u);
    ASSERT_EQ(SelectKeyFile(0x0D), kOk);
    Response sig = Sm2(0x3C, 0x40, 0x00, kDigest, 0x40);
    ASSERT_EQ(sig.sw, kOk);
    ASSERT_EQ(sig.data.size(), 64u);
    EXPECT_TRUE(Sm2Verify(pub, kDigest, sig.data));
    // Over e as given: the same signature does not verify for another digest.
    Bytes other = kDigest;
    other[31] ^= 1;
    EXPECT_FALSE(Sm2Verify(pub, other, sig.data));
}

// With an ENGINE as the default for EC keys (as programs using the pkcs11 engine set one), the
// card still generates, signs and verifies with SM2 keys; OpenSSL checks afterwards.
TEST_F(Sm2Test, KeysWorkWhileAnEngineIsTheDefault) {
    const Sm2Key key = NewSm2Key();
    const Bytes theirs = Sm2SignDigest(key, kDigest);
    Bytes pub;
    Response sig;
    uint16_t load = 0, verify = 0;
    {
        ClaimingEngine engine;
        if (!engine.ok()) GTEST_SKIP() << "this OpenSSL has no ENGINE support";
        pub = ContainerWithSigningKey();
        ASSERT_EQ(SelectKeyFile(0x0D), kOk);
        sig = Sm2(0x3C, 0x40, 0x00, kDigest, 0x40);
        load = Sm2(0x36, 0x00, 0x00, key.public_xy, std::nullopt).sw;
        verify = Sm2(0x3E, 0x00, 0x00, Cat({kDigest, theirs}), std::nullopt).sw;
    }
    ASSERT_EQ(pub.size(), 64u);
    ASSERT_EQ(sig.sw, kOk);
    EXPECT_TRUE(Sm2Verify(pub, kDigest, sig.data));
    EXPECT_EQ(load, kOk);
    EXPECT_EQ(verify, kOk);
}

// Each generation in a session gives a new pair, whole: OpenSSL's public key of d is X | Y.
TEST_F(Sm2Test, TemporaryKeyIsGeneratedAndReadWhole) {
    Bytes previous;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Sw("80 32 C0 80 00"), kOk);
        Response pub = Sm2(0x34, 0x00, 0x00, {}, 0x40);
        Response priv = Sm2(0x34, 0x00, 0x01, {}, 0x20);
        ASSERT_EQ(pub.sw, kOk);
        ASSERT_EQ(priv.sw, kOk);
        const Sm2Key key = Sm2KeyOf(priv.data);
        EXPECT_EQ(ToHex(key.public_xy), ToHex(pub.data));
        Response sig = Sm2(0x3C, 0x00, 0x00, kDigest, 0x40);
        ASSERT_EQ(sig.sw, kOk);
        EXPECT_TRUE(Sm2Verify(pub.data, kDigest, sig.data));
        EXPECT_NE(ToHex(priv.data), ToHex(previous));
        previous = priv.data;
    }
}

TEST_F(Sm2Test, CardVerifiesOpenSslSignatures) {
    const Sm2Key key = NewSm2Key();
    ASSERT_EQ(Sm2(0x36, 0x00, 0x00, key.public_xy, std::nullopt).sw, kOk);
    const Bytes sig = Sm2SignDigest(key, kDigest);
    EXPECT_EQ(Sm2(0x3E, 0x00, 0x00, Cat({kDigest, sig}), std::nullopt).sw, kOk);
    Bytes bad = sig;
    bad[63] ^= 1;
    EXPECT_EQ(Sm2(0x3E, 0x00, 0x00, Cat({kDigest, bad}), std::nullopt).sw, 0x6300);
    EXPECT_EQ(Sm2(0x3E, 0x00, 0x00, Cat({kDigest, Bytes(64, 0)}), std::nullopt).sw, 0x6300);
}

TEST_F(Sm2Test, CiphertextsRoundTripWithOpenSsl) {
    const Sm2Key key = NewSm2Key();
    ASSERT_EQ(WriteTemp(key), kOk);
    for (size_t length : {size_t{1}, size_t{16}, size_t{159}}) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        // The card's C1 | C2 | C3, decrypted by OpenSSL in its DER form.
        Response c = Sm2(0x38, 0x00, 0x00, plain, static_cast<uint8_t>(length + 96));
        ASSERT_EQ(c.sw, kOk);
        ASSERT_EQ(c.data.size(), length + 96);
        auto back = Sm2DecryptDer(key, Sm2RawToDer(c.data));
        ASSERT_TRUE(back);
        EXPECT_EQ(ToHex(*back), ToHex(plain));
        // OpenSSL's ciphertext, converted to C1 | C2 | C3, decrypted by the card.
        const Bytes raw = Sm2DerToRaw(Sm2EncryptDer(key.public_xy, plain));
        Response p = Sm2(0x3A, 0x00, 0x00, raw, static_cast<uint8_t>(length));
        ASSERT_EQ(p.sw, kOk);
        EXPECT_EQ(ToHex(p.data), ToHex(plain));
        // A changed C3 or C2 is refused.
        for (size_t at : {raw.size() - 1, size_t{64}}) {
            Bytes bad = raw;
            bad[at] ^= 1;
            EXPECT_EQ(Sm2(0x3A, 0x00, 0x00, bad, std::nullopt).sw, 0x6A80) << at;
        }
    }
}

TEST_F(Sm2Test, ContainerKeyDecrypts) {
    OpenContainer();
    CreateSm2Files();
    const Sm2Key key = NewSm2Key();
    ASSERT_EQ(SelectKeyFile(0x0A), kOk);
    ASSERT_EQ(Sm2(0x36, 0x20, 0x00, key.public_xy, std::nullopt).sw, kOk);
    ASSERT_EQ(SelectKeyFile(0x0B), kOk);
    ASSERT_EQ(Sm2(0x36, 0xA0, 0x01, Sm2PrivateOf(key), std::nullopt).sw, kOk);
    const Bytes session_key = Hex("00112233445566778899AABBCCDDEEFF");
    const Bytes raw = Sm2DerToRaw(Sm2EncryptDer(key.public_xy, session_key));
    Response p = Sm2(0x3A, 0x40, 0x00, raw, 0x10);
    ASSERT_EQ(p.sw, kOk);
    EXPECT_EQ(ToHex(p.data), ToHex(session_key));
    // The private key never leaves the file.
    EXPECT_EQ(Sm2(0x34, 0x20, 0x01, {}, 0x20).sw, 0x6982);
    EXPECT_EQ(Sm2(0x34, 0x20, 0x00, {}, 0x40).sw, 0x6982);
    EXPECT_EQ(Sw("00 B0 00 00 20"), 0x6982);
}

TEST_F(Sm2Test, HashIdentityIsOpenSslsZ) {
    // OpenSSL adds Z itself when it verifies with a distinguishing ID; a signature over
    // SM3(Z | M) with the card's Z verifies there only if the two Z agree.
    const Sm2Key key = NewSm2Key();
    const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    for (std::string_view id_text : {"1234567812345678", "A", "an identifier of 32 bytes long.."}) {
        SCOPED_TRACE(std::string(id_text));
        const Bytes id(id_text.begin(), id_text.end());
        const Bytes apdu = Cat(
            {Hex("80 48 00 07"), Bytes{static_cast<uint8_t>(id.size() + 64)}, id, key.public_xy});
        Response z = Tx(apdu);
        ASSERT_EQ(z.sw, 0x6120);  // no Le: the value waits for GetResponse
        z = Tx("00 C0 00 00 20");
        ASSERT_EQ(z.sw, kOk);
        EXPECT_EQ(ToHex(z.data), ToHex(Sm2Z(id, key.public_xy)));
        const Bytes e = Sm3(Cat({z.data, message}));
        EXPECT_TRUE(Sm2VerifyMessage(key.public_xy, id, message, Sm2SignDigest(key, e)));
    }
    EXPECT_EQ(Sw(Cat({Hex("80 48 00 07 40"), key.public_xy})), 0x6700);  // no ID
    Bytes off_curve = key.public_xy;
    off_curve[63] ^= 1;
    EXPECT_EQ(Sw(Cat({Hex("80 48 00 07 41 41"), off_curve})), 0x6A80);
}

struct RoleCase {
    const char* name;
    uint8_t role;
};
const RoleCase kRoles[] = {{"initiator", 0x00}, {"responder", 0x01}};

class Sm2AgreementTest : public Sm2Test, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(Sm2AgreementTest, CardAgreesWithThePeersOwnComputation) {
    const bool card_initiates = GetParam().role == 0x00;
    const Bytes card_static = ContainerWithSigningKey();
    // The card's temporary pair comes from the card, as the library makes it.
    ASSERT_EQ(Sw("80 32 C0 80 00"), kOk);
    const Bytes card_temp_xy = Sm2(0x34, 0x00, 0x00, {}, 0x40).data;
    const Bytes card_temp_d = Sm2(0x34, 0x00, 0x01, {}, 0x20).data;
    const Sm2Key peer_static = NewSm2Key();
    const Sm2Key peer_temp = NewSm2Key();
    const Bytes card_id = {'c', 'a', 'r', 'd', '-', 's', 'i', 'd', 'e'};
    const Bytes peer_id = Hex("31323334353637383132333435363738");
    const Bytes data =
        AgreementData(GetParam().role, card_id, peer_id, peer_temp.public_xy, peer_static.public_xy,
                      ByteView(card_temp_xy).first(32), card_temp_d, 0x20);
    Response k = KeyAgreement(data);
    ASSERT_EQ(k.sw, kOk);
    ASSERT_EQ(k.data.size(), 32u);
    // The peer's side, from its private keys and the card's public values only.
    const Bytes expected = Sm2Agree(!card_initiates, peer_static, peer_temp, peer_id, card_static,
                                    card_temp_xy, card_id, 32);
    EXPECT_EQ(ToHex(k.data), ToHex(expected));
    // The first 16 bytes are the key the library takes: the same for a 16-byte request.
    Response k16 = KeyAgreement(AgreementData(GetParam().role, card_id, peer_id,
                                              peer_temp.public_xy, peer_static.public_xy,
                                              ByteView(card_temp_xy).first(32), card_temp_d));
    ASSERT_EQ(k16.sw, kOk);
    EXPECT_EQ(ToHex(k16.data), ToHex(ByteView(expected).first(16)));
}

INSTANTIATE_TEST_SUITE_P(Roles, Sm2AgreementTest, ::testing::ValuesIn(kRoles),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(Sm2Test, TwoContainersAgreeOnOneKey) {
    // Initiator and responder both on the card, in two containers of one application.
    OpenContainer("alice");
    CreateSm2Files();
    ASSERT_EQ(Sw("80 32 4C 0D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(0x0C), kOk);
    const Bytes alice = Sm2(0x34, 0x20, 0x00, {}, 0x40).data;
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(Sw(Cat({Hex("80 E0 00 02 0B AF 02 00 08 00 00"), NameData("bob")})), kOk);
    CreateSm2Files();
    ASSERT_EQ(Sw("80 32 4C 0D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(0x0C), kOk);
    const Bytes bob = Sm2(0x34, 0x20, 0x00, {}, 0x40).data;
    const Sm2Key ra = NewSm2Key();
    const Sm2Key rb = NewSm2Key();
    const Bytes ida = {'a', 'l', 'i', 'c', 'e'};
    const Bytes idb = {'b', 'o', 'b'};
    auto agree = [&](const char* container, uint8_t role, ByteView own_id, ByteView peer_id,
                     const Sm2Key& own_temp, ByteView peer_temp, ByteView peer_static) {
        EXPECT_EQ(SelectName(container), kOk);
        Response r = KeyAgreement(AgreementData(role, own_id, peer_id, peer_temp, peer_static,
                                                ByteView(own_temp.public_xy).first(32),
                                                Sm2PrivateOf(own_temp)));
        EXPECT_EQ(r.sw, kOk);
        return r.data;
    };
    const Bytes ka = agree("alice", 0x00, ida, idb, ra, rb.public_xy, bob);
    const Bytes kb = agree("bob", 0x01, idb, ida, rb, ra.public_xy, alice);
    ASSERT_EQ(ka.size(), 16u);
    EXPECT_EQ(ToHex(ka), ToHex(kb));
    // Both taking the same role agree on nothing.
    EXPECT_NE(ToHex(agree("bob", 0x00, idb, ida, rb, ra.public_xy, alice)), ToHex(ka));
}

struct AgreementFault {
    const char* name;
    void (*spoil)(Bytes& data);  // the data carry identifiers of 3 and 4 bytes
    uint16_t sw;
};

constexpr size_t kKeys = 7 + 3 + 4;  // where the peer's temporary key starts

const AgreementFault kFaults[] = {
    {"first byte not 01", [](Bytes& d) { d[0] = 0x02; }, 0x6A80},
    {"role 02", [](Bytes& d) { d[5] = 0x02; }, 0x6A80},
    {"key length 0", [](Bytes& d) { d[6] = 0x00; }, 0x6A80},
    {"one byte short", [](Bytes& d) { d.pop_back(); }, 0x6700},
    {"one byte over", [](Bytes& d) { d.push_back(0); }, 0x6700},
    {"identifier longer than the data", [](Bytes& d) { d[2] = 0x05; }, 0x6700},
    {"peer temporary key off the curve", [](Bytes& d) { d[kKeys + 63] ^= 1; }, 0x6A80},
    {"peer static key off the curve", [](Bytes& d) { d[kKeys + 127] ^= 1; }, 0x6A80},
    {"own X not that of own d", [](Bytes& d) { d[kKeys + 128 + 31] ^= 1; }, 0x6A80},
    {"own temporary d of zero", [](Bytes& d) { std::fill(d.end() - 32, d.end(), uint8_t{0}); },
     0x6A80},
};

class Sm2AgreementFaultTest : public Sm2Test,
                              public ::testing::WithParamInterface<AgreementFault> {};

TEST_P(Sm2AgreementFaultTest, IsRefused) {
    ContainerWithSigningKey();
    const Sm2Key peer_static = NewSm2Key(), peer_temp = NewSm2Key(), own_temp = NewSm2Key();
    Bytes data = AgreementData(0x00, Hex("414243"), Hex("44454647"), peer_temp.public_xy,
                               peer_static.public_xy, ByteView(own_temp.public_xy).first(32),
                               Sm2PrivateOf(own_temp));
    ASSERT_EQ(KeyAgreement(data).sw, kOk);
    GetParam().spoil(data);
    EXPECT_EQ(KeyAgreement(data).sw, GetParam().sw);
}

INSTANTIATE_TEST_SUITE_P(Table, Sm2AgreementFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

// A private key at an edge of [1, n - 2]: d = base + offset, base 0, the group order n (from
// OpenSSL) or 2^256.
struct EdgeKey {
    const char* name;
    enum Base { kZero, kOrder, kTwoTo256 } base;
    int offset;
    bool valid;
};

const EdgeKey kEdgeKeys[] = {
    {"one", EdgeKey::kZero, 1, true},
    {"order minus two", EdgeKey::kOrder, -2, true},
    {"order minus one", EdgeKey::kOrder, -1, false},
    {"order", EdgeKey::kOrder, 0, false},
    {"order plus one", EdgeKey::kOrder, 1, false},
    {"all ones", EdgeKey::kTwoTo256, -1, false},
};

Bytes EdgeValue(const EdgeKey& k) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* d = BN_new();
    bool ok = group != nullptr && d != nullptr;
    if (ok && k.base == EdgeKey::kOrder) ok = BN_copy(d, EC_GROUP_get0_order(group)) != nullptr;
    if (ok && k.base == EdgeKey::kTwoTo256) ok = BN_set_bit(d, 256) == 1;
    if (ok)
        ok = k.offset >= 0 ? BN_add_word(d, static_cast<BN_ULONG>(k.offset)) == 1
                           : BN_sub_word(d, static_cast<BN_ULONG>(-k.offset)) == 1;
    Bytes out(32);
    ok = ok && BN_bn2binpad(d, out.data(), 32) == 32;
    BN_free(d);
    EC_GROUP_free(group);
    EXPECT_TRUE(ok) << k.name;
    return out;
}

class Sm2EdgeKeyTest : public Sm2Test, public ::testing::WithParamInterface<EdgeKey> {};

// Written as the temporary key and as a container's pair: the keys inside the range are taken
// and sign for OpenSSL's public key of d; the others answer 6A 80 and leave no key.
TEST_P(Sm2EdgeKeyTest, PrivateKeyIsTakenExactlyInsideTheRange) {
    const EdgeKey& k = GetParam();
    const Bytes d = EdgeValue(k);
    ContainerWithSigningKey();
    if (!k.valid) {
        EXPECT_EQ(Sm2(0x36, 0x80, 0x01, d, std::nullopt).sw, 0x6A80);
        EXPECT_EQ(Sm2(0x3C, 0x00, 0x00, kDigest, 0x40).sw, 0x6A88);
        ASSERT_EQ(SelectKeyFile(0x0D), kOk);
        EXPECT_EQ(Sm2(0x36, 0xA0, 0x01, d, std::nullopt).sw, 0x6A80);
        return;
    }
    const Sm2Key key = Sm2KeyOf(d);
    ASSERT_EQ(Sm2(0x36, 0x80, 0x01, d, std::nullopt).sw, kOk);
    Response sig = Sm2(0x3C, 0x00, 0x00, kDigest, 0x40);
    ASSERT_EQ(sig.sw, kOk);
    EXPECT_TRUE(Sm2Verify(key.public_xy, kDigest, sig.data));
    ASSERT_EQ(SelectKeyFile(0x0C), kOk);
    ASSERT_EQ(Sm2(0x36, 0x20, 0x00, key.public_xy, std::nullopt).sw, kOk);
    ASSERT_EQ(SelectKeyFile(0x0D), kOk);
    ASSERT_EQ(Sm2(0x36, 0xA0, 0x01, d, std::nullopt).sw, kOk);
    sig = Sm2(0x3C, 0x40, 0x00, kDigest, 0x40);
    ASSERT_EQ(sig.sw, kOk);
    EXPECT_TRUE(Sm2Verify(key.public_xy, kDigest, sig.data));
}

INSTANTIATE_TEST_SUITE_P(Edges, Sm2EdgeKeyTest, ::testing::ValuesIn(kEdgeKeys),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

struct RefusalCase {
    const char* name;
    const char* apdu;
    uint16_t sw;
};

// On a card with container "c" (SM2 key files, signing pair generated, 000D selected) and no
// temporary key.
const RefusalCase kRefusals[] = {
    {"signing 31 bytes", "80 3C 40 00 1F", 0x6700},
    {"signing with P1 20", "80 3C 20 00 20", 0x6A86},
    {"temporary key absent for signing", "80 3C 00 00 20", 0x6A88},
    {"temporary key absent for encryption", "80 38 00 00 10", 0x6A88},
    {"encrypting 160 bytes", "80 38 00 00 A0", 0x6700},
    {"decrypting 96 bytes", "80 3A 40 00 60", 0x6700},
    {"verifying 95 bytes", "80 3E 00 00 5F", 0x6700},
    {"reading with P2 02", "80 34 00 02 20", 0x6A86},
    {"writing a public key as private", "80 36 80 00 40", 0x6A86},
    {"writing 31 bytes of d", "80 36 80 01 1F", 0x6700},
    {"writing d = 0", "80 36 80 01 20 00", 0x6A80},
    {"writing a point off the curve", "80 36 00 00 40 01", 0x6A80},
    {"writing the public key into 000D", "80 36 20 00 40 01", 0x6981},
    {"generation into missing files", "80 32 4E 0F 00", 0x6A82},
    {"generation with P1 0C", "80 32 0C 0D 00", 0x6A86},
    {"agreement with RSA P1", "80 42 1C 0D 00 00 01 01", 0x6A82},
};

class Sm2RefusalTest : public Sm2Test, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Sm2RefusalTest, AnswersItsStatusWord) {
    ContainerWithSigningKey();
    ASSERT_EQ(SelectKeyFile(0x0D), kOk);
    Bytes apdu = Hex(GetParam().apdu);
    const bool reads = apdu[1] == 0x32 || apdu[1] == 0x34;  // their fifth byte is Le
    if (!reads && apdu[1] != 0x42 && apdu.size() >= 5 && apdu[4] != 0 && apdu.size() < 5u + apdu[4])
        apdu.resize(5u + apdu[4], apdu.size() > 5 ? apdu.back() : 0x01);
    if (apdu[1] == 0x42) {  // extended: a well-formed agreement body
        const Sm2Key k = NewSm2Key();
        const Bytes body = AgreementData(0, Hex("41"), Hex("42"), k.public_xy, k.public_xy,
                                         ByteView(k.public_xy).first(32), Sm2PrivateOf(k));
        apdu.resize(4);
        apdu.insert(apdu.end(), {0x00, 0x00, static_cast<uint8_t>(body.size())});
        apdu.insert(apdu.end(), body.begin(), body.end());
    }
    EXPECT_EQ(Sw(apdu), GetParam().sw) << ToHex(apdu);
}

INSTANTIATE_TEST_SUITE_P(Table, Sm2RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

}  // namespace
}  // namespace orv::vcard::test
