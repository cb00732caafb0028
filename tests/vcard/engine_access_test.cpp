// Who may use the key engines, and how long their state lives: a container's keys need the
// application's user PIN, the temporary keys, ciphers and digests need nothing; temporary keys
// end with the session; a key generation cut off before its commit leaves no key; a key that
// another session rewrote is not served from this session's parsed copy.
#include <gtest/gtest.h>

#include "support/param_print.h"
#include "vcard/engine_support.h"

namespace orv::vcard::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

// X | Y of the curve's generator: a valid public key.
const char* const kG =
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

// Builds a short command: the header, a one-byte length, that many copies of fill, then the tail,
// which is where a response length goes. Apdu("80 3C 40 00", 32, 0x05, "40") gives 80 3C 40 00 20,
// thirty-two bytes 05, then 40. The length is cast to one byte, so data must not exceed 255.
Bytes Apdu(const char* head, size_t data, uint8_t fill, const char* tail = "") {
    Bytes a = Hex(head);
    a.push_back(static_cast<uint8_t>(data));
    a.resize(a.size() + data, fill);
    const Bytes t = Hex(tail);
    a.insert(a.end(), t.begin(), t.end());
    return a;
}

// One fresh key pair plays both of the peer's keys and the own temporary key, so the command
// depends on nothing but the container's key.
Bytes Agreement() {
    const Sm2Key k = NewSm2Key();
    const Bytes body = EngineTest::AgreementData(0, Hex("41"), Hex("42"), k.public_xy, k.public_xy,
                                                 ByteView(k.public_xy).first(32), Sm2PrivateOf(k));
    // The 00 after the four header bytes announces a two-byte length. Any agreement body goes out
    // in this form, even one that would fit a single length byte.
    return Cat({Hex("80 42 0C 0D 00"),
                Bytes{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())},
                body});
}

struct AccessRow {
    // Also the source of the test's name, so it has to differ from row to row.
    const char* action;
    uint8_t key_file;  // selected first (00: stay in the container)
    // A function rather than ready bytes, so that Agreement generates its key when the test runs
    // and not during static initialisation.
    Bytes (*command)();
    bool needs_pin;
    // Not always kOk: 61 xx says that xx bytes wait to be fetched (0x6180 is 128 of them), and
    // 6A80 for the SM2 decryption shows that the command got past the access check and failed on
    // its filler data.
    uint16_t granted;  // the answer once the right is there
};

const AccessRow kRows[] = {
    {"generate an RSA pair in a container", 0, [] { return Hex("80 D0 1C 1D 00"); }, true, kOk},
    {"generate an SM2 pair in a container", 0, [] { return Hex("80 32 4C 0D 00"); }, true, kOk},
    {"write an RSA public component", 0x1A, [] { return Hex("80 D2 20 01 04 01 00 01 00"); }, true,
     kOk},
    {"write an RSA private component", 0x1B, [] { return Apdu("80 D2 A0 03", 64, 0x07); }, true,
     kOk},
    {"write an SM2 public key", 0x0A,
     [] {
         return Cat({Hex("80 36 20 00 40"), Hex(kG)});
     },
     true, kOk},
    {"write an SM2 private key", 0x0B, [] { return Apdu("80 36 A0 01", 32, 0x01); }, true, kOk},
    {"RSA private operation with a container key", 0x1D,
     [] { return Apdu("80 F8 40 00", 128, 0x00); }, true, 0x6180},
    {"SM2 signature with a container key", 0x0D, [] { return Apdu("80 3C 40 00", 32, 0x05, "40"); },
     true, kOk},
    {"SM2 decryption with a container key", 0x0D, [] { return Apdu("80 3A 40 00", 112, 0x05); },
     true, 0x6A80},
    {"key agreement with the container key", 0, Agreement, true, 0x6110},
    {"read an RSA public key", 0x1C, [] { return Hex("80 D8 20 01 04"); }, false, kOk},
    {"read an SM2 public key", 0x0C, [] { return Hex("80 34 20 00 40"); }, false, kOk},
    {"generate a temporary RSA pair", 0, [] { return Hex("80 D0 80 80 00"); }, false, kOk},
    {"generate a temporary SM2 pair", 0, [] { return Hex("80 32 C0 80 00"); }, false, kOk},
    {"write the temporary SM2 key", 0,
     [] {
         return Cat({Hex("80 36 00 00 40"), Hex(kG)});
     },
     false, kOk},
    {"write the temporary RSA key", 0, [] { return Apdu("80 D2 80 03", 64, 0x07); }, false, kOk},
    {"encipher", 0, [] { return Apdu("80 F3 00 02", 32, 0x09, "10"); }, false, kOk},
    {"start a digest", 0, [] { return Hex("80 48 00 00 00"); }, false, kOk},
    {"compute Z", 0,
     [] {
         // The length 41 (65) covers a one-byte identity, the second 41, and the 64 bytes of the
         // point.
         return Cat({Hex("80 48 00 07 41 41"), Hex(kG)});
     },
     false, 0x6120},
};

class EngineAccessTest : public EngineTest, public ::testing::WithParamInterface<AccessRow> {};

// Each row runs on a fresh card without and then with the PIN, so what a command writes in the
// first pass cannot influence the second.
TEST_P(EngineAccessTest, NeedsTheUserPinExactlyForContainerKeys) {
    const AccessRow& row = GetParam();
    for (bool pin : {false, true}) {
        SCOPED_TRACE(pin ? "with the user PIN" : "without");
        Make(CardSetup{});
        OpenContainer();
        CreateRsaFiles(false);
        CreateSm2Files();
        // Both pairs are generated while the setup still holds its rights. With the keys in place,
        // a refusal further down can't be mistaken for the answer to a missing key.
        ASSERT_EQ(Sw("80 D0 1C 1D 00"), kOk);
        ASSERT_EQ(Sw("80 32 4C 0D 00"), kOk);
        ASSERT_EQ(Sw("80 31 00 01 00"), kOk);  // ResetSecurityState: start from nothing
        if (pin) {
            ASSERT_EQ(VerifyUser("user12"), kOk);
        }
        ASSERT_EQ(SelectName("c"), kOk);
        // Rows with 0 name their files in the command itself, as 1C and 1D in the RSA generation,
        // or use no file.
        if (row.key_file != 0) {
            ASSERT_EQ(SelectKeyFile(row.key_file), kOk);
        }
        // The condition groups as (needs_pin && !pin), so 6982 is expected in that one
        // combination. Rows that need no PIN must give the same answer in both passes.
        EXPECT_EQ(Sw(row.command()), row.needs_pin && !pin ? 0x6982 : row.granted);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineAccessTest, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return TestName(row_info.param.action); });

// Each way of ending the session also selects the token and admits the host again, so that a
// failing read afterwards speaks about the key and not about a card that isn't ready.
struct EndCase {
    const char* name;
    void (*end)(EngineTest&);
};
const EndCase kEnds[] = {
    {"reset",
     [](EngineTest& t) {
         t.card_->Reset();
         t.SelectToken();
         t.Admit();
     }},
    {"power cycle",
     [](EngineTest& t) {
         t.card_->PowerOff();
         t.card_->PowerOn();
         t.SelectToken();
         t.Admit();
     }},
    {"close notify",
     [](EngineTest& t) {
         ASSERT_EQ(t.Sw("80 FE 00 00 00"), kOk);
         t.SelectToken();
         t.Admit();
     }},
};

class TemporaryKeyEndTest : public EngineTest, public ::testing::WithParamInterface<EndCase> {};

// The reads before the end are the control: they show that the keys exist and can be read with no
// security state left. The same reads must then find nothing.
TEST_P(TemporaryKeyEndTest, TemporaryKeysAreGone) {
    ASSERT_EQ(Sw("80 D0 80 80 00"), kOk);
    ASSERT_EQ(Sw("80 32 C0 80 00"), kOk);
    ASSERT_EQ(Sw("80 31 00 01 00"), kOk);  // security states go, the keys stay
    ASSERT_EQ(Tx("80 D8 00 02 80").sw, kOk);
    ASSERT_EQ(Tx("80 34 00 01 20").sw, kOk);
    GetParam().end(*this);
    // Public and private parts are asked for separately, modulus and first prime for RSA, point
    // and scalar for SM2, so a half that survived would show.
    EXPECT_EQ(Tx("80 D8 00 02 80").sw, 0x6A88);
    EXPECT_EQ(Tx("80 D8 00 03 40").sw, 0x6A88);
    EXPECT_EQ(Tx("80 34 00 00 40").sw, 0x6A88);
    EXPECT_EQ(Tx("80 34 00 01 20").sw, 0x6A88);
}

INSTANTIATE_TEST_SUITE_P(Ends, TemporaryKeyEndTest, ::testing::ValuesIn(kEnds),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

struct CutCase {
    const char* name;
    const char* command;  // with the key file to select first (00: none)
    uint8_t select;
    uint8_t read_file;  // where the key would be
    const char* read;
};
const CutCase kCuts[] = {
    {"RSA generation", "80 D0 1C 1D 00", 0, 0x1C, "80 D8 20 02 80"},
    {"SM2 generation", "80 32 4C 0D 00", 0, 0x0C, "80 34 20 00 40"},
};

class EngineCutTest : public EngineTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(EngineCutTest, PowerCutBeforeTheCommitLeavesNoKey) {
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut" : "not cut");
        Make(CardSetup{});
        OpenContainer();
        CreateRsaFiles(false);
        CreateSm2Files();
        if (GetParam().select != 0) {
            ASSERT_EQ(SelectKeyFile(GetParam().select), kOk);
        }
        const Bytes command = Hex(GetParam().command);
        card_->SetTestOptions(cut ? CutAt(1) : TestOptions{});
        const TransmitResult r = card_->Transmit(command);
        ASSERT_EQ(r.link, cut ? Link::kNoPower : Link::kOk);
        card_->SetTestOptions({});
        Reopen();
        ASSERT_EQ(SelectName("APP"), kOk);
        ASSERT_EQ(SelectName("c"), kOk);
        ASSERT_EQ(SelectKeyFile(GetParam().read_file), kOk);
        EXPECT_EQ(Tx(GetParam().read).sw, cut ? 0x6A88 : kOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, EngineCutTest, ::testing::ValuesIn(kCuts),
                         [](const auto& row_info) { return TestName(row_info.param.name); });

TEST_F(EngineTest, KeyRewrittenByAnotherSessionIsNotServedStale) {
    OpenContainer();
    CreateSm2Files();
    ASSERT_EQ(Sw("80 32 4C 0D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(0x0D), kOk);
    const Bytes digest(32, 0x42);
    // Without this signature the session would have no parsed copy, and the test would pass
    // without testing anything.
    ASSERT_EQ(Sm2(0x3C, 0x40, 0x00, digest, 0x40).sw, kOk);  // this session has parsed the key
    // Another connection to the same card generates a new signing pair.
    auto other = VirtualCard::Open(store_);
    ASSERT_TRUE(other.card) << other.error;
    // The fixture's helpers talk to card_, so swapping lets them drive the second connection while
    // the first stays open with its selection and rights.
    std::swap(card_, other.card);
    card_->PowerOn();
    SelectToken();
    Admit();
    ASSERT_EQ(SelectName("APP"), kOk);
    ASSERT_EQ(VerifyUser("user12"), kOk);
    ASSERT_EQ(SelectName("c"), kOk);
    ASSERT_EQ(Sw("80 32 4C 0D 00"), kOk);
    ASSERT_EQ(SelectKeyFile(0x0C), kOk);
    // The new public key, read through the connection that generated it.
    const Bytes fresh = Sm2(0x34, 0x20, 0x00, {}, 0x40).data;
    std::swap(card_, other.card);
    // The first session signs again without selecting the file or giving the PIN anew, which is
    // when a kept copy of the old key would be used.
    Response sig = Sm2(0x3C, 0x40, 0x00, digest, 0x40);
    ASSERT_EQ(sig.sw, kOk);
    // A signature made with the old private key fails against the new public key, so success
    // proves that the session noticed the change.
    EXPECT_TRUE(Sm2Verify(fresh, digest, sig.data));
}

}  // namespace
}  // namespace orv::vcard::test
