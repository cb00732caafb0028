// RSA with the caller's keys and session keys wrapped for a public key, on the wire: the PKCS#1
// v1.5 type 02 block the host builds (random non-zero filler, different for every wrap; OpenSSL
// must take it apart), the 2048-bit splits, the CRT parts of a private blob, the session-key
// records the wrapping exports make and read, and what bad arguments and hostile cards get.
// Keys and the card's RSA answers come from OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "frame/records.h"
#include "tests/token/key_wire.h"
#include "tests/token/rsa_blobs.h"

namespace orv::test {
namespace {

// Runs the RSA and session-key calls of the ORV interface against a scripted card and compares
// both sides of the exchange. A test first queues the commands it expects with their answers, then
// makes the call, then checks the script with Driver().Verify() and looks at the status, the
// output and the session-key record. RSA numbers are most-significant byte first in the tests and
// reversed on the wire, and 2048-bit ones travel as two 128-byte halves, the low half first.
// Blocks with random filler cannot be queued in full, so only their header is expected and
// SentBlock fetches the body afterwards. The last two tests are tables that RunFailures works
// through, followed by a count of live records.
ORV_PRINT_PARAMS_BY_NAME

// Session-key records the tests make or receive are released with the rest.
class SessionExportWire : public KeyWire {
  public:
    // Releases the kept handles before the base class takes the fixture down. The result of
    // Release is ignored because some tests have already released their handle themselves, as a
    // check that it was still live.
    void TearDown() override {
        for (void* h : handles_)
            frame::Release(h, {frame::HandleKind::SessionKey});
        KeyWire::TearDown();
    }
};

// The exponent 65537 in four bytes, most-significant first. ExpectLoadPublicKey reverses it, so
// the card is sent 01 00 01 00.
const Bytes kExponent = FromHex("00 01 00 01");
// Key bytes unlike any counting sequence, so that a trace check finds only the key itself.
const Bytes kKeyLow = FromHex("A7 3C 5E 19 D2 04 8B F0");
// The second half of the key in byte order: the key begins with kKeyLow's A7 and ends with this
// constant's 0F. The halves differ, so a key built from one challenge used twice, or from the two
// swapped, would not match.
const Bytes kKeyHigh = FromHex("6E 91 2D C8 35 7A E3 0F");
// An SM2 public key as the card takes it, X then Y: X is 40 to 5F and Y is 60 to 7F. The scripted
// card does no curve arithmetic, so the point need not lie on the curve.
const Bytes kXY = Seq(64, 0x40);

// The order in which the two challenge answers form the key: the first answer gives bytes 0 to 7,
// the second bytes 8 to 15. The record, the type 02 data and the SM2 plaintext are all compared
// with this.
Bytes SessionKeyBytes() {
    return Join({kKeyLow, kKeyHigh});
}

// The modulus length in bytes, called k throughout: 128 for a 1024-bit key and 256 for a 2048-bit
// one.
size_t SizeOf(EVP_PKEY* key) {
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

// Queues the writing of a public key: the exponent, then the modulus in one command or two. The
// status lastSw belongs to the final modulus command alone, so a test can script a refusal that
// comes after the exponent was accepted.
void ExpectLoadPublicKey(KeyWire& t, EVP_PKEY* key, uint16_t lastSw = 0x9000) {
    const size_t k = SizeOf(key);
    const Bytes n = RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, k);
    t.Expect(Command("80 D2 00 01", Rev(kExponent)));
    if (k == 128) {
        t.Expect(Command("80 D2 00 02", Rev(n)), lastSw);
        return;
    }
    // The number is most-significant first, so bytes 128 to 255 are its low half. Reversed, they
    // leave with byte 255 in front.
    t.Expect(Command("80 D2 00 02", Rev(ByteView(n).subspan(128))));
    // The high half has a number of its own, 08, and is not a second block under 02. It goes last
    // and therefore carries lastSw.
    t.Expect(Command("80 D2 00 08", Rev(ByteView(n).first(128))), lastSw);
}

// p, q, qInv, dP, dQ into the temporary private key, k / 2 bytes each, reversed.
void ExpectCrtParts(KeyWire& t, EVP_PKEY* key) {
    // A part is half the modulus length, 64 or 128 bytes, so even for a 2048-bit key it fits one
    // command and needs no split.
    const size_t half = SizeOf(key) / 2;
    // The order is part of the expectation, and qInv comes before dP and dQ here, unlike the order
    // PKCS#1 lists them in.
    const std::pair<const char*, const char*> parts[] = {
        {"03", OSSL_PKEY_PARAM_RSA_FACTOR1},      {"04", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"05", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}, {"06", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"07", OSSL_PKEY_PARAM_RSA_EXPONENT2},
    };
    for (const auto& [number, name] : parts)
        t.Expect(Command(std::string("80 D2 80 ") + number, Rev(RsaNumber(key, name, half))));
}

// The public-key operation on a block the host formats itself: only the header of each command
// is known beforehand. The card answers what a card would: OpenSSL's raw public operation.
void ExpectFormattedPublicOp(KeyWire& t, size_t k, Reply answer) {
    // The final 80 of the header is the body length, 128 bytes. The body is left open because the
    // host fills it with random bytes; SentBlock and CheckType2 examine it after the call.
    if (k == 128) {
        t.Driver().ExpectPrefix(FromHex("80 F6 00 00 80"), std::move(answer));
        return;
    }
    // With two halves the first command is answered with a bare status. The whole k-byte result
    // comes back on the second one, whose fourth byte is 01.
    t.Driver().ExpectPrefix(FromHex("80 F6 00 00 80"), Answer({}));
    t.Driver().ExpectPrefix(FromHex("80 F6 00 01 80"), std::move(answer));
}

// The block of the last public-key operation (80 F6), most-significant byte first: one command,
// or the low half then the high half.
Bytes SentBlock(size_t k) {
    // The search runs backwards through the driver's commands, so it finds the latest operation
    // even when a test has made several. Call it after the operation of interest and before the
    // next one.
    const std::vector<Bytes> all = ScriptedDriver::Instance().Commands();
    // After the loop, last is one more than the index of the matching command, or 0 if there is
    // none. For a 2048-bit key the high half is therefore at last - 1 and the low half at last -
    // 2, which is why at least two commands are required below.
    size_t last = all.size();
    while (last > 0 &&
           !(all[last - 1].size() > 5 && all[last - 1][0] == 0x80 && all[last - 1][1] == 0xF6))
        --last;
    EXPECT_GE(last, k == 128 ? 1u : 2u);
    // Skips the five header bytes, takes the 128-byte body and turns it back to most-significant
    // first.
    auto body = [&](size_t i) { return Rev(ByteView(all[i]).subspan(5, 128)); };
    if (k == 128) return body(last - 1);
    // The halves are reversed one by one and then swapped: the command sent last holds the high
    // half, so it comes first in the block.
    return Join({body(last - 1), body(last - 2)});
}

// A type 02 block's layout: 00 02, k - L - 3 non-zero filler bytes, 00, then the data.
void CheckType2(ByteView block, ByteView data) {
    // The limit of 11 is 00 02, at least eight filler bytes and the closing 00. With k = 128 and
    // 117 data bytes the filler is exactly 8 long. The assertion also keeps the subtraction below
    // from wrapping around; when it fails it leaves this helper only, not the calling test.
    const size_t k = block.size();
    ASSERT_GE(k, data.size() + 11);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // For a 16-byte session key and k = 128 this is 109 bytes, from offset 2 up to the 00 at
    // offset 111.
    const ByteView filler = block.subspan(2, k - data.size() - 3);
    // A zero here would end the filler early, and the receiver would take the rest of it for data.
    EXPECT_EQ(std::count(filler.begin(), filler.end(), 0), 0) << Hex(filler);
    EXPECT_EQ(block[k - data.size() - 1], 0x00);
    EXPECT_EQ(Hex(block.subspan(k - data.size())), Hex(data));
}

// What OpenSSL finds in the wrapped form: PKCS#1 v1.5 decryption with the private key.
Bytes OpensslUnwrap(EVP_PKEY* key, ByteView wrapped) {
    const openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(SizeOf(key));
    size_t n = out.size();
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &n, wrapped.data(), wrapped.size()) != 1)
        return {};
    out.resize(n);
    return out;
}

// OpenSSL's PKCS#1 v1.5 encryption with the public key.
Bytes OpenSslEncrypt(EVP_PKEY* key, ByteView data) {
    const openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(SizeOf(key));
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, data.data(), data.size()), 1);
    out.resize(n);
    return out;
}

// A scripted answer that only names its length (the test computes the real one afterwards).
Reply Filler(size_t k) {
    // The one test that uses this passes no output area, so just the number of bytes counts. They
    // are not put through Rev for the same reason.
    return Answer(Seq(k, 0x80));
}

// ---- the public-key operation ------------------------------------------------------------------

struct PublicCase {
    const char* name;
    unsigned bits;
    // Decides which path is taken: a length equal to k is sent unchanged, while a length up to k -
    // 11 is wrapped in a type 02 block.
    size_t inputLength;
};
// The cases sit on the limits: 117 is 128 - 11 and 245 is 256 - 11, the longest data that leaves
// room for eight filler bytes. The 16 bytes are the length of a session key.
const PublicCase kPublicCases[] = {
    {"Block1024SentAsItIs", 1024, 128}, {"Longest1024Data", 1024, 117},
    {"OneByteIn1024", 1024, 1},         {"Block2048SentAsItIs", 2048, 256},
    {"Longest2048Data", 2048, 245},     {"SessionKeyIn2048", 2048, 16},
};

class RsaPublicOp : public SessionExportWire, public testing::WithParamInterface<PublicCase> {};

// Checks both directions separately. The answer is an arbitrary pattern that only has to come back
// turned round, while the block the host sent is put through OpenSSL's own public and private
// operations.
TEST_P(RsaPublicOp, FormatsShortInputAsType02ThatOpensslTakesApart) {
    const PublicCase& c = GetParam();
    EVP_PKEY* key = TestRsaKey(c.bits);
    const size_t k = SizeOf(key);
    const Bytes input = Seq(c.inputLength, 0x01);
    ExpectLoadPublicKey(*this, key);
    const Bytes answer = Seq(k, 0x33);
    ExpectFormattedPublicOp(*this, k, Answer(Rev(answer)));
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key, 0xEE);
    // Preset so that bytes the call leaves unwritten show up in the comparison with the card's
    // answer.
    Bytes out(k, 0xEE);
    ULONG length = static_cast<ULONG>(k);
    // The interface takes a non-const pointer, hence the cast. Verify() is streamed into the
    // failure message because the status alone would not tell which command departed from the
    // script.
    ASSERT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &blob, const_cast<BYTE*>(input.data()),
                                        static_cast<ULONG>(input.size()), out.data(), &length),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(length, k);
    EXPECT_EQ(Hex(out), Hex(answer));  // the card's answer, turned back to most-significant first

    const Bytes block = SentBlock(k);
    // A full-length input must reach the card byte for byte. It has no type 02 layout, so the
    // checks below do not apply to it.
    if (c.inputLength == k) {
        EXPECT_EQ(Hex(block), Hex(input));
        return;
    }
    CheckType2(block, input);
    // The standard's peer accepts the block: OpenSSL recovers the input from its encryption.
    EXPECT_EQ(Hex(OpensslUnwrap(key, RawRsa(key, block, false))), Hex(input));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RsaPublicOp, testing::ValuesIn(kPublicCases),
                         ParamName<PublicCase>);

// Formats the same three bytes twice and compares the blocks that were sent, not the outputs,
// since the card's scripted answer is the same both times.
TEST_F(SessionExportWire, Type02FillerIsRandomNotClockDigits) {
    // Two formattings within the same second: a clock-seeded filler would repeat, and filler
    // bytes drawn from decimal digits would all lie in 30 to 39.
    EVP_PKEY* key = TestRsaKey(1024);
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key, 0xEE);
    Bytes input = Seq(3, 0x01);
    std::vector<Bytes> blocks;
    for (int i = 0; i < 2; ++i) {
        ExpectLoadPublicKey(*this, key);
        ExpectFormattedPublicOp(*this, 128, Filler(128));
        // No output area is given, and the card operation still takes place: the test finds the
        // block among the commands and gets 128 as the length.
        ULONG length = 0;
        ASSERT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &blob, input.data(), 3, nullptr, &length),
                  SAR_OK);
        EXPECT_EQ(length, 128u);
        blocks.push_back(SentBlock(128));
        CheckType2(blocks.back(), input);
    }
    EXPECT_NE(Hex(blocks[0]), Hex(blocks[1]));
    size_t outsideDigits = 0;
    // The range leaves out 00 02 at the front and, at the end, the 00 with the three data bytes.
    // That makes 122 filler bytes in a block and 244 in both. For random non-zero bytes the chance
    // that all of them fall among the ten digit values is negligible.
    for (const Bytes& b : blocks)
        outsideDigits += static_cast<size_t>(std::count_if(
            b.begin() + 2, b.end() - 4, [](uint8_t v) { return v < 0x30 || v > 0x39; }));
    EXPECT_GT(outsideDigits, 0u);
}

// Covers the gap between the two accepted kinds of input: too long for a type 02 block, too short
// to be a block.
TEST_F(SessionExportWire, PublicOpBetweenDataAndBlockLengthFailsAfterTheKeyIsWritten) {
    EVP_PKEY* key = TestRsaKey(1024);
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key, 0xEE);
    Bytes input = Seq(127, 0x01);
    // 118 is one more than the longest data, 117, and 127 is one less than the block length, so
    // both ends of the gap are tried.
    for (ULONG length : {118u, 127u}) {
        SCOPED_TRACE(length);
        // The key is expected on the wire but no 80 F6 after it: the length is refused once the
        // key has been written. An operation sent all the same would find nothing in the script.
        ExpectLoadPublicKey(*this, key);
        ULONG outLength = 0;
        EXPECT_EQ(ORV_ExtRSAPubKeyOperation(dev_, &blob, input.data(), length, nullptr, &outLength),
                  SAR_RSAENCERR);
        EXPECT_EQ(Driver().Verify(), "");
    }
}

// ---- the private-key operation -----------------------------------------------------------------

struct SizeCase {
    const char* name;
    unsigned bits;
};
const SizeCase kSizes[] = {{"Rsa1024", 1024}, {"Rsa2048", 2048}};

class RsaPrivateOp : public SessionExportWire, public testing::WithParamInterface<SizeCase> {};

// The card's answer is computed from the real key, so the host receives a genuine type 02 block
// and has to find the 20 data bytes behind the random filler by itself.
TEST_P(RsaPrivateOp, WritesTheCrtPartsAndUndoesOpensslsEncryption) {
    EVP_PKEY* key = TestRsaKey(GetParam().bits);
    const size_t k = SizeOf(key);
    const Bytes data = Seq(20, 0x61);
    // OpenSSL encrypts; the scripted card answers the raw private operation on it.
    const Bytes cipher = OpenSslEncrypt(key, data);
    ASSERT_EQ(cipher.size(), k);
    // All five parts must be on the card before the first 80 F8 command.
    ExpectCrtParts(*this, key);
    // The raw private operation undoes the encryption but not the formatting: the result is still
    // k bytes, beginning 00 02 and ending with the data.
    const Bytes block = RawRsa(key, cipher, true);
    if (k == 128) {
        Expect(Command("80 F8 00 00", Rev(cipher)), Answer(Rev(block)));
    } else {
        // The split is the same as for the public operation: the low half goes under 00 with a
        // bare status, then the high half under 01 brings the whole block.
        Expect(Command("80 F8 00 00", Rev(ByteView(cipher).subspan(128))));
        Expect(Command("80 F8 00 01", Rev(ByteView(cipher).first(128))), Answer(Rev(block)));
    }
    RSAPRIVATEKEYBLOB blob = RsaPrivateBlobOf(key, 0xEE);
    Bytes out(k, 0xEE);
    // In: the room, k bytes. Out: the length of the data alone, here 20.
    ULONG length = static_cast<ULONG>(out.size());
    StartTrace();
    ASSERT_EQ(ORV_ExtRSAPriKeyOperation(dev_, &blob, const_cast<BYTE*>(cipher.data()),
                                        static_cast<ULONG>(k), out.data(), &length),
              SAR_OK)
        << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    ASSERT_EQ(length, data.size());
    EXPECT_EQ(Hex(ByteView(out).first(length)), Hex(data));
    // The decrypted data, written as Hex writes it, must not turn up in the trace of the call.
    EXPECT_EQ(traced.find(Hex(data)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaPrivateOp, testing::ValuesIn(kSizes), ParamName<SizeCase>);

// ---- session keys wrapped with RSA -------------------------------------------------------------

// The record behind a new key: the algorithm, the 16 key bytes and the device, nothing else.
void CheckFreshRecord(HANDLE handle, ULONG algId, ByteView key) {
    // Resolve looks the handle up as a session-key record. The null check has to stop the helper
    // here because the lines below read through the pointer.
    const auto* record = frame::Resolve<frame::SessionKeyRecord>(handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->algId, algId);
    EXPECT_EQ(Hex(ByteView(record->key, 16)), Hex(key));
    EXPECT_EQ(record->keyLen, 16u);
    EXPECT_EQ(record->device, kWireHandle);
    // A key that has just been made carries no padding choice, no IV and no buffered data, and no
    // operation on it has finished. Values left over here would leak into the first encryption.
    EXPECT_EQ(record->paddingType, 0u);
    EXPECT_EQ(record->ivLen, 0u);
    EXPECT_EQ(record->pendingLen, 0u);
    EXPECT_EQ(record->finished, 0u);
}

class RsaSessionKey : public SessionExportWire, public testing::WithParamInterface<SizeCase> {
  public:
    // 00 84 is GET CHALLENGE for eight random bytes. A 16-byte key takes two of them, so the order
    // of the answers settles the order of the key bytes.
    void ExpectChallenges() {
        Expect("00 84 00 00 08", Answer(kKeyLow));
        Expect("00 84 00 00 08", Answer(kKeyHigh));
    }
};

// Follows one key through its life: drawn from the card, wrapped, stored in a record, then wrapped
// again from that record by the extension.
TEST_P(RsaSessionKey, NewKeyFromTheCardWrappedInType02AndReadAgainByTheExtension) {
    EVP_PKEY* key = TestRsaKey(GetParam().bits);
    const size_t k = SizeOf(key);
    const uint32_t keyType = k == 128 ? frame::kRsa1024 : frame::kRsa2048;
    // The order on the wire is fixed: select the container, draw the key, write the public key,
    // encrypt, then go back to the parent.
    ExpectSelectCon();
    ExpectChallenges();
    ExpectLoadPublicKey(*this, key);
    const Bytes answer = Seq(k, 0x21);
    ExpectFormattedPublicOp(*this, k, Answer(Rev(answer)));
    ExpectParent();
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key, 0xEE);
    Bytes wrapped(k, 0xEE);
    // Zero beside a real output area is accepted and replaced by k. A stated room of 127 bytes, on
    // the other hand, is refused as too small in the table of bad arguments.
    ULONG length = 0;
    HANDLE handle = nullptr;
    StartTrace();
    ASSERT_EQ(ORV_RSAExportSessionKey(Container("CON", keyType), SGD_SM4_CBC, &blob, wrapped.data(),
                                      &length, &handle),
              SAR_OK)
        << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    Keep(handle);
    EXPECT_EQ(length, k);
    EXPECT_EQ(Hex(wrapped), Hex(answer));
    // Has to be fetched before the extension runs below, because SentBlock returns the latest
    // operation only.
    const Bytes block = SentBlock(k);
    CheckType2(block, SessionKeyBytes());
    EXPECT_EQ(Hex(OpensslUnwrap(key, RawRsa(key, block, false))), Hex(SessionKeyBytes()));
    CheckFreshRecord(handle, SGD_SM4_CBC, SessionKeyBytes());
    EXPECT_EQ(traced.find(Hex(SessionKeyBytes())), std::string::npos);
    // The card delivers the key in two answers, so a trace of raw answers would show it by halves
    // and slip past the check for the whole key. Looking for the first half covers that.
    EXPECT_EQ(traced.find(Hex(kKeyLow)), std::string::npos) << traced;

    // The extension wraps the same key again, in a block of its own.
    ExpectLoadPublicKey(*this, key);
    // The extension gets a key handle and no container: no selection, no challenges and no return
    // to the parent are expected, just the public key and the operation.
    ExpectFormattedPublicOp(*this, k, Answer(Rev(answer)));
    length = 0;
    ASSERT_EQ(ORV_RSAExportSessionKeyEx(handle, &blob, nullptr, &length), SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(length, k);
    const Bytes again = SentBlock(k);
    CheckType2(again, SessionKeyBytes());
    // The scripted answers are equal, so the blocks sent are what can differ: same key, new
    // filler.
    EXPECT_NE(Hex(again), Hex(block));
    // A true result shows that the two exports left the record live and that it is released as a
    // session key.
    EXPECT_TRUE(frame::Release(handle, {frame::HandleKind::SessionKey}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaSessionKey, testing::ValuesIn(kSizes), ParamName<SizeCase>);

// ---- session keys wrapped with SM2 -------------------------------------------------------------

ECCPUBLICKEYBLOB EccBlob() {
    ECCPUBLICKEYBLOB blob;
    // The coordinate fields are longer than the 32-byte values, which sit at offset 32. The bytes
    // in front of them are set to EE instead of zero, so a host that sent them along would break
    // the expected command, which holds kXY alone.
    std::memset(&blob, 0xEE, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, kXY.data(), 32);
    std::memcpy(blob.YCoordinate + 32, kXY.data() + 32, 32);
    return blob;
}

// Runs the whole SM2 path. Unlike RSA numbers, the public key and the ciphertext are not reversed
// on the wire.
TEST_F(SessionExportWire, EccSessionKeyEncryptedOnTheCardIntoTheBlobAndAgainByTheExtension) {
    const Bytes card = Seq(112, 0x90);  // C1 (64), C2 (16), C3 (32)
    ExpectSelectCon();
    Expect("00 84 00 00 08", Answer(kKeyLow));
    Expect("00 84 00 00 08", Answer(kKeyHigh));
    Expect(Command("80 36 00 00", kXY));
    // The plaintext is the key without any formatting by the host. 0x70 asks for 112 bytes, the
    // sum of 64, 16 and 32.
    Expect(Command("80 38 00 00", SessionKeyBytes(), 0x70), Answer(card));
    ExpectParent();
    ECCPUBLICKEYBLOB pub = EccBlob();
    // The ciphertext is the tail of the structure, so the buffer is measured up to Cipher plus the
    // 16 bytes that an encrypted session key takes.
    Bytes area(offsetof(ECCCIPHERBLOB, Cipher) + 16, 0xEE);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    HANDLE handle = nullptr;
    ASSERT_EQ(
        ORV_ECCExportSessionKey(Container("CON", frame::kSm2), SGD_SM4_ECB, &pub, blob, &handle),
        SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    Keep(handle);
    // The blob holds the parts in another order than the card does. As the answer counts up from
    // 90, X must start with 90, Y with B0, Cipher with D0 (offset 64) and HASH with E0 (offset
    // 80). The coordinates are placed at offset 32 of their fields.
    EXPECT_EQ(Hex(ByteView(blob->XCoordinate + 32, 32)), Hex(ByteView(card).first(32)));
    EXPECT_EQ(Hex(ByteView(blob->YCoordinate + 32, 32)), Hex(ByteView(card).subspan(32, 32)));
    EXPECT_EQ(Hex(ByteView(blob->HASH, 32)), Hex(ByteView(card).subspan(80)));
    EXPECT_EQ(blob->CipherLen, 16u);
    EXPECT_EQ(Hex(ByteView(blob->Cipher, 16)), Hex(ByteView(card).subspan(64, 16)));
    CheckFreshRecord(handle, SGD_SM4_ECB, SessionKeyBytes());

    // Without an output area the extension still encrypts and reports 112; with one it hands the
    // card's order out unchanged.
    for (bool withArea : {false, true}) {
        SCOPED_TRACE(withArea);
        // Both rounds encrypt on the card again. The plaintext comes from the record, so no
        // challenges are expected.
        Expect(Command("80 36 00 00", kXY));
        Expect(Command("80 38 00 00", SessionKeyBytes(), 0x70), Answer(card));
        Bytes out(112, 0xEE);
        ULONG length = 0;
        ASSERT_EQ(ORV_ECCExportSessionKeyEx(handle, &pub, withArea ? out.data() : nullptr, &length),
                  SAR_OK);
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_EQ(length, 112u);
        if (withArea) {
            EXPECT_EQ(Hex(out), Hex(card));
        }
    }
    EXPECT_TRUE(frame::Release(handle, {frame::HandleKind::SessionKey}));
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(SessionExportWire, BadArgumentsSendNothingAndMakeNoHandle) {
    EVP_PKEY* key = TestRsaKey(1024);
    RSAPUBLICKEYBLOB rsa = RsaBlobOf(key, 0xEE);
    // A copy in which the bit length alone is changed, so the refusal can only come from that
    // field.
    RSAPUBLICKEYBLOB rsa512 = rsa;
    rsa512.BitLen = 512;
    RSAPRIVATEKEYBLOB priv = RsaPrivateBlobOf(key, 0xEE);
    RSAPRIVATEKEYBLOB priv512 = priv;
    priv512.BitLen = 512;
    ECCPUBLICKEYBLOB ecc = EccBlob();
    Bytes area(offsetof(ECCCIPHERBLOB, Cipher) + 16, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    Bytes in(256, 0x01);
    Bytes out(256);
    ULONG length = 0;
    ULONG small = 127;  // each refusal sets it to 128
    // Shared by the rows and checked once at the end: a refused call must not have written to it.
    HANDLE handle = nullptr;
    auto rsaCon = [](DirectoryWire& t) { return t.Container("CON", frame::kRsa1024); };
    auto sm2Con = [](DirectoryWire& t) { return t.Container("CON", frame::kSm2); };
    // Makes a usable key record directly, without an export and so without any commands, which
    // keeps the script of these rows empty. Keep hands it to the fixture for release.
    auto key16 = [](DirectoryWire& t) {
        auto record = std::make_unique<frame::SessionKeyRecord>();
        record->keyLen = 16;
        record->device = kWireHandle;
        return static_cast<HANDLE>(t.Keep(frame::Issue(std::move(record))));
    };
    // The record stays as it was constructed. It resolves as a session key but names no device to
    // send commands to.
    auto keyNoDevice = [](DirectoryWire& t) {
        return static_cast<HANDLE>(
            t.Keep(frame::Issue(std::make_unique<frame::SessionKeyRecord>())));
    };
    auto rsaExport = [&](HCONTAINER c, RSAPUBLICKEYBLOB* b, BYTE* o, ULONG* l, HANDLE* h) {
        return ORV_RSAExportSessionKey(c, SGD_SM4_ECB, b, o, l, h);
    };
    // A row holds its name, the commands to script, the call, the expected status and the expected
    // closing text. The number in that text tells which stage refused. In the exports err0 is for
    // arguments and the kind of container, err1 for handles, err4 for the wrapping and err30 for
    // the output area; the raw operations number theirs differently.
    const std::vector<Failure> cases = {
        {"RsaExportNullContainer", Nothing,
         [&](DirectoryWire&) { return rsaExport(nullptr, &rsa, out.data(), &length, &handle); },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExportNullBlob", Nothing,
         [&](DirectoryWire& t) {
             return rsaExport(rsaCon(t), nullptr, out.data(), &length, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExportNullLength", Nothing,
         [&](DirectoryWire& t) { return rsaExport(rsaCon(t), &rsa, out.data(), nullptr, &handle); },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExportNullHandlePlace", Nothing,
         [&](DirectoryWire& t) { return rsaExport(rsaCon(t), &rsa, out.data(), &length, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExportStaleContainer", Nothing,
         [&](DirectoryWire&) { return rsaExport(Bogus(), &rsa, out.data(), &length, &handle); },
         SAR_INVALIDHANDLEERR, "ORV_RSAExportSessionKey end err1"},
        {"RsaExportNoDevice", Nothing,
         [&](DirectoryWire& t) {
             // The last argument makes a container record without a device. The record itself is
             // valid, yet the result is the one for a bad handle.
             return rsaExport(t.Container("CON", frame::kRsa1024, false), &rsa, out.data(), &length,
                              &handle);
         },
         SAR_INVALIDHANDLEERR, "ORV_RSAExportSessionKey end err1"},
        {"RsaExportOnSm2Container", Nothing,
         [&](DirectoryWire& t) { return rsaExport(sm2Con(t), &rsa, out.data(), &length, &handle); },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExportOnEmptyContainer", Nothing,
         [&](DirectoryWire& t) {
             // A container without keys is refused in the same way as one of the wrong kind.
             return rsaExport(t.Container(), &rsa, out.data(), &length, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKey end err0"},
        {"RsaExport512BitKey", Nothing,
         [&](DirectoryWire& t) {
             return rsaExport(rsaCon(t), &rsa512, out.data(), &length, &handle);
         },
         SAR_RSAENCERR, "ORV_RSAExportSessionKey end err4"},
        {"RsaExportAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             // Assigned inside the call because the previous refusal has raised the variable to
             // 128. Without the reset this row would offer enough room.
             return rsaExport(rsaCon(t), &rsa, out.data(), &(small = 127), &handle);
         },
         SAR_BUFFER_TOO_SMALL, "ORV_RSAExportSessionKey end err30"},
        {"RsaExportExNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_RSAExportSessionKeyEx(nullptr, &rsa, nullptr, &length); },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKeyEx end err0"},
        {"RsaExportExNullBlob", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSAExportSessionKeyEx(key16(t), nullptr, nullptr, &length);
         },
         SAR_INVALIDPARAMERR, "ORV_RSAExportSessionKeyEx end err0"},
        {"RsaExportExContainerHandle", Nothing,
         [&](DirectoryWire& t) {
             // The handle is live but belongs to a container, so the refusal is about the handle
             // and not about a missing argument.
             return ORV_RSAExportSessionKeyEx(rsaCon(t), &rsa, nullptr, &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_RSAExportSessionKeyEx end err1"},
        {"RsaExportExKeyWithoutDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSAExportSessionKeyEx(keyNoDevice(t), &rsa, nullptr, &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_RSAExportSessionKeyEx end err1"},
        {"RsaExportExAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSAExportSessionKeyEx(key16(t), &rsa, out.data(), &(small = 127));
         },
         SAR_BUFFER_TOO_SMALL, "ORV_RSAExportSessionKeyEx end err30"},
        {"PubOpNoDevice", Nothing,
         [&](DirectoryWire&) {
             // The raw operations report a null device as a bad handle, while the exports above
             // report a null container or key as a bad parameter.
             return ORV_ExtRSAPubKeyOperation(nullptr, &rsa, in.data(), 16, out.data(), &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_ExtRSAPubKeyOperation end err0"},
        {"PubOpNullBlob", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPubKeyOperation(t.dev_, nullptr, in.data(), 16, out.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSAPubKeyOperation end err1"},
        {"PubOpNullInput", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPubKeyOperation(t.dev_, &rsa, nullptr, 16, out.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSAPubKeyOperation end err1"},
        {"PubOpNullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPubKeyOperation(t.dev_, &rsa, in.data(), 16, out.data(), nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSAPubKeyOperation end err1"},
        {"PubOp512BitKey", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPubKeyOperation(t.dev_, &rsa512, in.data(), 16, out.data(), &length);
         },
         SAR_RSAENCERR, "ORV_ExtRSAPubKeyOperation end err2"},
        {"PubOpAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPubKeyOperation(t.dev_, &rsa, in.data(), 16, out.data(),
                                              &(small = 127));
         },
         SAR_BUFFER_TOO_SMALL, "ORV_ExtRSAPubKeyOperation end err30"},
        {"PriOpNoDevice", Nothing,
         [&](DirectoryWire&) {
             return ORV_ExtRSAPriKeyOperation(nullptr, &priv, in.data(), 128, out.data(), &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_ExtRSAPriKeyOperation end err0"},
        {"PriOpNullBlob", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPriKeyOperation(t.dev_, nullptr, in.data(), 128, out.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSAPriKeyOperation end err1"},
        {"PriOpNullInput", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtRSAPriKeyOperation(t.dev_, &priv, nullptr, 128, out.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtRSAPriKeyOperation end err1"},
        {"PriOp512BitKey", Nothing,
         [&](DirectoryWire& t) {
             // 64 bytes is the full block of a 512-bit key. The input length fits, which leaves
             // the key size as the reason for the refusal.
             return ORV_ExtRSAPriKeyOperation(t.dev_, &priv512, in.data(), 64, out.data(), &length);
         },
         SAR_RSADECERR, "ORV_ExtRSAPriKeyOperation end err2"},
        {"EccExportNullContainer", Nothing,
         [&](DirectoryWire&) {
             return ORV_ECCExportSessionKey(nullptr, SGD_SM4_ECB, &ecc, cipher, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKey end err0"},
        {"EccExportNullBlob", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKey(sm2Con(t), SGD_SM4_ECB, nullptr, cipher, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKey end err0"},
        {"EccExportNullCipher", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKey(sm2Con(t), SGD_SM4_ECB, &ecc, nullptr, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKey end err0"},
        {"EccExportNullHandlePlace", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKey(sm2Con(t), SGD_SM4_ECB, &ecc, cipher, nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKey end err0"},
        {"EccExportOnRsaContainer", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKey(rsaCon(t), SGD_SM4_ECB, &ecc, cipher, &handle);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKey end err0"},
        {"EccExportNoDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKey(t.Container("CON", frame::kSm2, false), SGD_SM4_ECB,
                                            &ecc, cipher, &handle);
         },
         SAR_INVALIDHANDLEERR, "ORV_ECCExportSessionKey end err1"},
        {"EccExportExNullHandle", Nothing,
         [&](DirectoryWire&) { return ORV_ECCExportSessionKeyEx(nullptr, &ecc, nullptr, &length); },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKeyEx end err0"},
        {"EccExportExNullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCExportSessionKeyEx(key16(t), &ecc, nullptr, nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCExportSessionKeyEx end err0"},
        {"EccExportExStaleHandle", Nothing,
         [&](DirectoryWire&) { return ORV_ECCExportSessionKeyEx(Bogus(), &ecc, nullptr, &length); },
         SAR_INVALIDHANDLEERR, "ORV_ECCExportSessionKeyEx end err1"},
        {"EccExportExAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             // One byte less than the 112 an encrypted session key takes. The variable is local,
             // so it starts at 111 whenever the row runs.
             ULONG room = 111;
             return ORV_ECCExportSessionKeyEx(key16(t), &ecc, out.data(), &room);
         },
         SAR_BUFFER_TOO_SMALL, "ORV_ECCExportSessionKeyEx end err30"},
    };
    // Taken before the rows run, since they create container and key records of their own.
    const size_t live = frame::LiveCount();
    RunFailures(*this, cases);
    // The records the rows made on purpose are in handles_, so the growth must equal its size. A
    // surplus would be a record that no row asked for.
    EXPECT_EQ(frame::LiveCount() - live, handles_.size()) << "a refused call made a handle";
    EXPECT_EQ(handle, nullptr);
}

// Stops the exchange at one stage after another and checks the status, and that container calls
// still go back to the parent once the selection has succeeded.
TEST_F(SessionExportWire, CardFailuresTurnIntoEachExportsStatus) {
    EVP_PKEY* key = TestRsaKey(1024);
    RSAPUBLICKEYBLOB rsa = RsaBlobOf(key, 0xEE);
    RSAPRIVATEKEYBLOB priv = RsaPrivateBlobOf(key, 0xEE);
    ECCPUBLICKEYBLOB ecc = EccBlob();
    Bytes area(offsetof(ECCCIPHERBLOB, Cipher) + 16, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
    Bytes in(128, 0x01);
    Bytes out(256);
    ULONG length = 0;
    HANDLE handle = nullptr;
    // The table's callbacks receive the base type, while the helpers need a KeyWire. The cast is
    // valid because RunFailures is given this fixture, which derives from KeyWire.
    auto k = [](DirectoryWire& t) -> KeyWire& { return static_cast<KeyWire&>(t); };
    auto rsaExport = [&](DirectoryWire& t) {
        return ORV_RSAExportSessionKey(t.Container("CON", frame::kRsa1024), SGD_SM4_ECB, &rsa,
                                       out.data(), &length, &handle);
    };
    auto eccExport = [&](DirectoryWire& t) {
        return ORV_ECCExportSessionKey(t.Container("CON", frame::kSm2), SGD_SM4_ECB, &ecc, cipher,
                                       &handle);
    };
    auto pubOp = [&](DirectoryWire& t) {
        return ORV_ExtRSAPubKeyOperation(t.dev_, &rsa, in.data(), 16, out.data(), &length);
    };
    auto priOp = [&](DirectoryWire& t) {
        return ORV_ExtRSAPriKeyOperation(t.dev_, &priv, in.data(), 128, out.data(), &length);
    };
    // Both challenges succeed, for the rows that fail at a later stage.
    auto challenges = [](DirectoryWire& t) {
        t.Expect("00 84 00 00 08", Answer(kKeyLow));
        t.Expect("00 84 00 00 08", Answer(kKeyHigh));
    };
    // The numbers follow the order of work in the exports: err2 for the selection, err3 for the
    // random bytes, err4 for the wrapping. When the selection itself fails, no return to the
    // parent is expected.
    const std::vector<Failure> cases = {
        {"RsaExportContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); },
         rsaExport, SAR_FILEERR, "ORV_RSAExportSessionKey end err2"},
        {"RsaExportNoRandom",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             // The first challenge is refused, so the second is not asked for. The return to the
             // parent is still expected.
             t.Expect("00 84 00 00 08", 0x6985);
             t.ExpectParent();
         },
         rsaExport, SAR_GENRANDERR, "ORV_RSAExportSessionKey end err3"},
        {"RsaExportShortRandom",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.Expect("00 84 00 00 08", Answer(kKeyLow));
             // The status is success but one byte is missing. The key must not be made from 15
             // bytes, so the length has to be checked as well as the status.
             t.Expect("00 84 00 00 08", Answer(Seq(7)));
             t.ExpectParent();
         },
         rsaExport, SAR_GENRANDERR, "ORV_RSAExportSessionKey end err3"},
        {"RsaExportKeyRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             challenges(t);
             // The refusal comes with the modulus, after the exponent was accepted. No public-key
             // operation may follow.
             ExpectLoadPublicKey(k(t), key, 0x6A80);
             t.ExpectParent();
         },
         rsaExport, SAR_RSAENCERR, "ORV_RSAExportSessionKey end err4"},
        {"RsaExportShortAnswer",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             challenges(t);
             ExpectLoadPublicKey(k(t), key);
             // 127 bytes for a 128-byte modulus: a successful status does not make up for a short
             // result.
             ExpectFormattedPublicOp(k(t), 128, Answer(Seq(127)));
             t.ExpectParent();
         },
         rsaExport, SAR_RSAENCERR, "ORV_RSAExportSessionKey end err4"},
        {"PubOpRefused",
         [&](DirectoryWire& t) {
             ExpectLoadPublicKey(k(t), key);
             ExpectFormattedPublicOp(k(t), 128, Answer({}, 0x6F00));
         },
         pubOp, SAR_RSAENCERR, "ORV_ExtRSAPubKeyOperation end err2"},
        {"PriOpPartRefused",
         [&](DirectoryWire& t) {
             // The first of the five parts is refused, and the remaining four must not be sent.
             t.Expect(Command("80 D2 80 03", Rev(RsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 64))),
                      0x6A80);
         },
         priOp, SAR_RSADECERR, "ORV_ExtRSAPriKeyOperation end err2"},
        {"PriOpInputOfOneByteLess", [&](DirectoryWire& t) { ExpectCrtParts(k(t), key); },
         [&](DirectoryWire& t) {
             // The script of this row holds the five key parts and no 80 F8 command: as with the
             // public operation, the input length is refused after the key has been written.
             return ORV_ExtRSAPriKeyOperation(t.dev_, &priv, in.data(), 127, out.data(), &length);
         },
         SAR_RSADECERR, "ORV_ExtRSAPriKeyOperation end err2"},
        {"PriOpAnswerNotType02",
         [&](DirectoryWire& t) {
             ExpectCrtParts(k(t), key);
             // A block that begins 05 06: no type 02 block.
             t.Expect(Command("80 F8 00 00", Rev(in)), Answer(Rev(Seq(128, 0x05))));
         },
         priOp, SAR_RSADECERR, "ORV_ExtRSAPriKeyOperation end err2"},
        {"PriOpShortAnswer",
         [&](DirectoryWire& t) {
             ExpectCrtParts(k(t), key);
             // A block of 100 bytes is refused for its length, whatever it contains.
             t.Expect(Command("80 F8 00 00", Rev(in)), Answer(Seq(100)));
         },
         priOp, SAR_RSADECERR, "ORV_ExtRSAPriKeyOperation end err2"},
        {"EccExportContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); },
         eccExport, SAR_FILEERR, "ORV_ECCExportSessionKey end err2"},
        {"EccExportNoRandom",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             // Here the second challenge fails, where the RSA row fails at the first. Half a key
             // is discarded and no handle is made.
             t.Expect("00 84 00 00 08", Answer(kKeyLow));
             t.Expect("00 84 00 00 08", 0x6985);
             t.ExpectParent();
         },
         eccExport, SAR_GENRANDERR, "ORV_ECCExportSessionKey end err3"},
        {"EccExportKeyRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             challenges(t);
             // The point is refused, so no 80 38 command follows. SM2 failures at this stage give
             // the general SAR_FAIL, where the RSA export has a status of its own.
             t.Expect(Command("80 36 00 00", kXY), 0x6A80);
             t.ExpectParent();
         },
         eccExport, SAR_FAIL, "ORV_ECCExportSessionKey end err4"},
        {"EccExportShortCiphertext",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             challenges(t);
             t.Expect(Command("80 36 00 00", kXY));
             // One byte less than the 112 asked for; the host must not split it into the fields of
             // the blob.
             t.Expect(Command("80 38 00 00", SessionKeyBytes(), 0x70), Answer(Seq(111)));
             t.ExpectParent();
         },
         eccExport, SAR_FAIL, "ORV_ECCExportSessionKey end err4"},
    };
    const size_t live = frame::LiveCount();
    RunFailures(*this, cases);
    // Several of these rows fail after the key bytes have been drawn. The count shows that no
    // record for such a key stays behind, and the check below that the caller's handle was not
    // touched.
    EXPECT_EQ(frame::LiveCount() - live, handles_.size());
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace orv::test
