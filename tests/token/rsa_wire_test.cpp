// The RSA key-pair exports on the wire: key files made on first use, key generation in a
// container and in the temporary key, the import of an exchange pair under a wrapped session key,
// PKCS#1 v1.5 signatures and their strict verification, the 2048-bit splits and the reversed
// byte order of every RSA number, and what bad arguments and hostile cards get. Keys, signatures
// and ciphertexts come from OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/token/key_wire.h"
#include "tests/token/rsa_blobs.h"

namespace orv::test {
namespace {

// Every test writes out the byte-exact commands a call must send and the replies the card gives,
// runs one ORV_ export, then compares status, output and the trace with what was expected. The
// helpers below build those scripts from big-endian numbers and blocks, so reversal and the split
// at 128 bytes happen in one place. Expectations come before the call, in the order the card must
// see them, and an empty Driver().Verify() afterwards means that the script was met. Work on a
// container starts with ExpectSelectCon and ends with ExpectParent; work with the temporary key
// has neither.
ORV_PRINT_PARAMS_BY_NAME

using RsaWire = KeyWire;

// 65537 as four big-endian bytes, the order the blobs use. Successful exchanges pass it through
// Rev, so the wire carries 01 00 01 00.
const Bytes kExponent = FromHex("00 01 00 01");

// The creation data of the four RSA key files for a key size byte s.
std::string CreateKeyFile(uint16_t fid, uint8_t s) {
    // The length byte covers everything after it: 0D is two bytes of file id, one size byte and
    // ten more, 0A is two, one and seven. Adding or dropping a byte in either text means changing
    // that length too.
    char text[80];
    // The low bit of the file id picks the layout: 1A and 1C are even, 1B and 1D are odd and take
    // the private form.
    if ((fid & 1) == 0)  // 00 1A and 00 1C: public
        std::snprintf(text, sizeof text, "80 E0 00 10 0D %s %02X 00 00 00 00 00 00 00 00 00 00",
                      Fid(fid).c_str(), s);
    else
        std::snprintf(text, sizeof text, "80 E0 00 11 0A %s %02X 01 00 00 01 00 00 00",
                      Fid(fid).c_str(), s);
    return text;
}

// PKCS#1 v1.5 block type 01 as the standard lays it out.
Bytes Type1Block(ByteView data, size_t k) {
    // Starting with FF everywhere leaves the filler in place once the fixed bytes and the data are
    // laid over it. With 20 data bytes and k = 128 the separator lands at 107 and the filler runs
    // from 2 to 106. The data must be at most k - 3 bytes, or the separator would overwrite the
    // header; the minimum of 8 filler bytes is not enforced here, which the tests use to build
    // blocks that are too tight.
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
    return block;
}

// A type 02 block carrying a session key, with a non-zero filler.
Bytes Type2Block(ByteView sessionKey, size_t k) {
    // The filler must hold no zero, because the first zero after the header ends it. For an 8-byte
    // session key and k = 128 the separator is at 119 and the key fills 120 to 127.
    Bytes block(k, 0x5A);
    block[0] = 0x00;
    block[1] = 0x02;
    block[k - sessionKey.size() - 1] = 0x00;
    std::copy(sessionKey.begin(), sessionKey.end(),
              block.end() - static_cast<std::ptrdiff_t>(sessionKey.size()));
    return block;
}

// An RSA block operation the card answers: 80 F8 (private, P1 40) or 80 F6 (public, P1 00), one
// command for 128 bytes, two for 256 (the low half first), the answer on the last one.
void ExpectBlock(KeyWire& t, bool privateOp, ByteView block, Reply answer) {
    // Callers pass the block big-endian, as OpenSSL and the exports' callers see it; the reversal
    // for the wire is done here. Sizes other than 128 and 256 are not provided for.
    const std::string head = privateOp ? "80 F8 40" : "80 F6 00";
    if (block.size() == 128) {
        t.Expect(Command(head + " 00", Rev(block)), std::move(answer));
        return;
    }
    // The block is big-endian, so its low half is the last 128 bytes. Reversing each half and
    // sending the low one first gives the same byte stream as reversing all 256 bytes and cutting
    // the result in two. This first command gets no explicit answer, since the result comes only
    // with the second.
    t.Expect(Command(head + " 00", Rev(block.subspan(128))));
    t.Expect(Command(head + " 01", Rev(block.first(128))), std::move(answer));
}

// The modulus written with 80 D2 P1: component 02, or 02 with its low half and 08 with its high.
void ExpectModulusWrite(KeyWire& t, const char* p1, ByteView n) {
    // P1 tells the destinations apart: 00 loads the temporary key for a verification, 20 writes to
    // the key file selected just before.
    const std::string head = std::string("80 D2 ") + p1;
    if (n.size() == 128) {
        t.Expect(Command(head + " 02", Rev(n)));
        return;
    }
    // Component 02 holds the whole modulus for 1024 bits but only its low 128 bytes for 2048, so
    // the high half needs a number of its own. Both halves are reversed separately.
    t.Expect(Command(head + " 02", Rev(n.subspan(128))));
    t.Expect(Command(head + " 08", Rev(n.first(128))));
}

// Exponent first, then modulus. The order matters to the failure rows: when the exponent is
// refused, no modulus command may follow.
void ExpectLoadPublicKey(KeyWire& t, EVP_PKEY* key) {
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    t.Expect(Command("80 D2 00 01", Rev(kExponent)));
    ExpectModulusWrite(t, "00", RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, k));
}

struct SizeCase {
    const char* name;
    unsigned bits;
};
// Both sizes run through the same test bodies, which derive every length from bits / 8: 128 or 256
// bytes for the modulus, 64 or 128 for each CRT part.
const SizeCase kSizes[] = {{"Rsa1024", 1024}, {"Rsa2048", 2048}};

// ---- key generation ------------------------------------------------------------------------

class RsaGenerate : public KeyWire, public testing::WithParamInterface<SizeCase> {};

// The first generation in a container: authentication, four missing files, their creation, the
// generation itself, then the public key read back from the card. OpenSSL's key stands in for what
// the card generated, so the blob can be compared number by number.
TEST_P(RsaGenerate, ContainerPairMakesItsKeyFilesAndReadsTheReversedPublicKey) {
    const unsigned bits = GetParam().bits;
    const size_t k = bits / 8;
    // The size byte goes into the creation data of all four files and is 00 for 1024 bits, 01 for
    // 2048.
    const uint8_t s = bits == 1024 ? 0x00 : 0x01;
    EVP_PKEY* key = TestRsaKey(bits);
    const Bytes n = RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, k);

    ExpectSelectCon();
    ExpectExternalAuth();
    // Each file is selected before it is created. The status 6A82 means file not found and is what
    // triggers the creation, so selection and creation alternate file by file instead of coming in
    // two groups.
    for (uint16_t fid : {0x1A, 0x1B, 0x1C, 0x1D}) {
        ExpectKeyFile(fid, 0x6A82);
        Expect(CreateKeyFile(fid, s));
    }
    // The key size is one bit of P1: 1C with 40 added is 5C. The temporary pair follows the same
    // pattern with 80 and C0.
    Expect(bits == 1024 ? "80 D0 1C 1D 00" : "80 D0 5C 1D 00");
    ExpectKeyFile(0x1C);
    // A modulus is read in one command at both sizes, although writing 2048 bits takes two. The
    // expected length 00 stands for 256 in a short command.
    Expect(bits == 1024 ? "80 D8 20 02 80" : "80 D8 20 02 00", Answer(Rev(n)));
    Expect("80 D8 20 01 04", Answer(Rev(kExponent)));
    ExpectParent();

    RSAPUBLICKEYBLOB blob;
    // The EE pattern makes bytes the export never wrote recognisable afterwards; a zeroed blob
    // could not tell untouched from cleared.
    std::memset(&blob, 0xEE, sizeof blob);
    HCONTAINER h = Container();
    ASSERT_EQ(ORV_GenRSAKeyPair(h, bits, &blob), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits);
    // Numbers are right-aligned in their 256-byte fields: a 1024-bit modulus starts at offset 128,
    // a 2048-bit one at 0.
    EXPECT_EQ(Hex(ByteView(blob.Modulus + 256 - k, k)), Hex(n));
    // A 1024-bit key fills only the right-hand half of the field.
    EXPECT_EQ(Hex(ByteView(blob.Modulus, 256 - k)), Hex(Bytes(256 - k, 0xEE)));
    EXPECT_EQ(Hex(ByteView(blob.PublicExponent, 4)), Hex(kExponent));
    // The container's record must follow the new pair, because signing takes the block length from
    // this key type.
    EXPECT_EQ(frame::Resolve<frame::ContainerRecord>(h)->keyType,
              bits == 1024 ? frame::kRsa1024 : frame::kRsa2048);
}

// No container is involved, so the script has no selection, authentication or return to the
// parent. The parts are read in the order n, e, dP, dQ, p, q, qInv, which is not the order of
// their component numbers.
TEST_P(RsaGenerate, TemporaryPairIsReadWholeWithAZeroPrivateExponent) {
    const unsigned bits = GetParam().bits;
    const size_t k = bits / 8;
    EVP_PKEY* key = TestRsaKey(bits);
    const Bytes n = RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, k);
    const Bytes p = RsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2);
    const Bytes q = RsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, k / 2);
    const Bytes dP = RsaNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, k / 2);
    const Bytes dQ = RsaNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, k / 2);
    const Bytes qInv = RsaNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k / 2);
    // Each CRT part is half as long as the modulus: hexadecimal 40 is 64 bytes for 1024 bits, 80
    // is 128 bytes for 2048.
    const char* le = bits == 1024 ? "40" : "80";

    Expect(bits == 1024 ? "80 D0 80 80 00" : "80 D0 C0 80 00");
    Expect(bits == 1024 ? "80 D8 00 02 80" : "80 D8 00 02 00", Answer(Rev(n)));
    Expect("80 D8 00 01 04", Answer(Rev(kExponent)));
    Expect(std::string("80 D8 00 06 ") + le, Answer(Rev(dP)));
    Expect(std::string("80 D8 00 07 ") + le, Answer(Rev(dQ)));
    Expect(std::string("80 D8 00 03 ") + le, Answer(Rev(p)));
    Expect(std::string("80 D8 00 04 ") + le, Answer(Rev(q)));
    Expect(std::string("80 D8 00 05 ") + le, Answer(Rev(qInv)));

    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    StartTrace();
    ASSERT_EQ(ORV_GenExtRSAKey(dev_, bits, &blob), SAR_OK) << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits);
    EXPECT_EQ(Hex(ByteView(blob.Modulus + 256 - k, k)), Hex(n));
    EXPECT_EQ(Hex(ByteView(blob.PublicExponent, 4)), Hex(kExponent));
    // None of the commands above reads the private exponent, so the export writes zeros over its k
    // bytes. A caller has to work with the CRT parts. The bytes to the left of the field stay
    // untouched, as with the modulus.
    EXPECT_EQ(Hex(ByteView(blob.PrivateExponent + 256 - k, k)), Hex(Bytes(k, 0)));
    EXPECT_EQ(Hex(ByteView(blob.PrivateExponent, 256 - k)), Hex(Bytes(256 - k, 0xEE)));
    // The half-length fields are 128 bytes wide and right-aligned as well: a 1024-bit part starts
    // at 64, a 2048-bit one at 0. In the second case the untouched-bytes comparison below covers
    // an empty range.
    const size_t h = 128 - k / 2;
    EXPECT_EQ(Hex(ByteView(blob.Prime1 + h, k / 2)), Hex(p));
    EXPECT_EQ(Hex(ByteView(blob.Prime2 + h, k / 2)), Hex(q));
    EXPECT_EQ(Hex(ByteView(blob.Prime1Exponent + h, k / 2)), Hex(dP));
    EXPECT_EQ(Hex(ByteView(blob.Prime2Exponent + h, k / 2)), Hex(dQ));
    EXPECT_EQ(Hex(ByteView(blob.Coefficient + h, k / 2)), Hex(qInv));
    EXPECT_EQ(Hex(ByteView(blob.Prime1, h)), Hex(Bytes(h, 0xEE)));
    // The CRT parts travel as secrets: the trace carries their counts only.
    EXPECT_EQ(traced.find(Hex(Rev(p))), std::string::npos);
    // The search uses the reversed bytes, since that is the order in which the parts cross the
    // wire.
    EXPECT_EQ(traced.find(Hex(Rev(qInv))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaGenerate, testing::ValuesIn(kSizes), ParamName<SizeCase>);

// When all four files answer their selection, no creation command is scripted, so one sent anyway
// would break the script. The size asked for still decides the P1 of the generation and the length
// of the modulus read.
TEST_F(RsaWire, ASecondGenerationMakesNoFileAndKeepsFilesOfAnotherSize) {
    const Bytes n = RsaNumber(TestRsaKey(2048), OSSL_PKEY_PARAM_RSA_N, 256);
    ExpectSelectCon();
    // Files made for 1024 bits are there: a 2048-bit generation leaves them as they are.
    ExpectKeyFilesPresent({0x1A, 0x1B, 0x1C, 0x1D});
    Expect("80 D0 5C 1D 00");
    ExpectKeyFile(0x1C);
    Expect("80 D8 20 02 00", Answer(Rev(n)));
    Expect("80 D8 20 01 04", Answer(Rev(kExponent)));
    ExpectParent();
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(ORV_GenRSAKeyPair(Container(), 2048, &blob), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- signatures ------------------------------------------------------------------------------

struct SignCase {
    const char* name;
    unsigned bits;
    size_t dataLength;
};
// The longest data that can be formatted is k - 11 bytes: two header bytes, eight of filler and
// the separator leave 117 of 128 and 245 of 256. The digest rows cover the ordinary case with a
// long filler.
const SignCase kSigns[] = {
    {"Digest1024", 1024, 32},
    {"Longest1024", 1024, 117},  // 8 filler bytes
    {"Digest2048", 2048, 35},
    {"Longest2048", 2048, 245},
};

class RsaSign : public KeyWire, public testing::WithParamInterface<SignCase> {};

// The card does only the raw private operation, so the padding must already be in the block it
// receives. The scripted answer is OpenSSL's raw result for that same block, and OpenSSL's own
// verification then confirms that the output is an ordinary PKCS#1 v1.5 signature.
TEST_P(RsaSign, FormatsType01BeforeThePrivateOperationAndOpensslVerifies) {
    const SignCase& c = GetParam();
    const size_t k = c.bits / 8;
    EVP_PKEY* key = TestRsaKey(c.bits);
    const Bytes data = Seq(c.dataLength, 0x11);
    const Bytes block = Type1Block(data, k);
    const Bytes signature = RawRsa(key, block, true);

    ExpectSelectCon();
    // The private file of the exchange pair must be selected before 80 F8, which names no file
    // itself.
    ExpectKeyFile(0x1D);
    ExpectBlock(*this, true, block, Answer(Rev(signature)));
    ExpectParent();
    Bytes out(k, 0);
    ULONG length = 0;
    // Bytes(data) is a temporary copy that gives a non-const pointer and lives until the call has
    // returned. The length goes in as 0 beside a real buffer and is accepted, and comes back as k.
    ASSERT_EQ(
        ORV_RSASignData(Container("CON", c.bits == 1024 ? frame::kRsa1024 : frame::kRsa2048),
                        Bytes(data).data(), static_cast<ULONG>(data.size()), out.data(), &length),
        SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(length, k);
    EXPECT_EQ(Hex(out), Hex(signature));
    EXPECT_TRUE(OpensslVerifies(key, data, out));
}

INSTANTIATE_TEST_SUITE_P(Blocks, RsaSign, testing::ValuesIn(kSigns), ParamName<SignCase>);

// Data as long as the modulus counts as an already formatted block and goes to the card unchanged.
// For a 1024-bit key, 117 bytes are padded, 118 are refused (SignDataTooLong) and 128 are signed
// as they are.
TEST_F(RsaWire, SignDataOfTheBlockLengthIsSignedUnformatted) {
    Bytes data = Seq(128, 0x01);
    ExpectSelectCon();
    ExpectKeyFile(0x1D);
    ExpectBlock(*this, true, data, Answer(Seq(128, 0x80)));
    ExpectParent();
    ULONG length = 0;
    // Without a buffer only the length is reported; the card signs all the same.
    ASSERT_EQ(
        ORV_RSASignData(Container("CON", frame::kRsa1024), data.data(), 128, nullptr, &length),
        SAR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(Driver().Verify(), "");
}

// ---- verification ----------------------------------------------------------------------------

class RsaVerify : public KeyWire, public testing::WithParamInterface<SizeCase> {};

// Verification needs only the device: the public key is loaded as the temporary key and the
// signature goes through the public operation. The scripted answer is the padded block OpenSSL
// recovers from its own signature.
TEST_P(RsaVerify, LoadsTheKeyReversedAndAcceptsOpensslsSignature) {
    const unsigned bits = GetParam().bits;
    EVP_PKEY* key = TestRsaKey(bits);
    Bytes data = Seq(20, 0x40);
    Bytes signature = OpensslSign(key, data);
    ExpectLoadPublicKey(*this, key);
    ExpectBlock(*this, false, signature, Answer(Rev(RawRsa(key, signature, false))));
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key);
    ASSERT_EQ(ORV_RSAVerify(dev_, &blob, data.data(), 20, signature.data(),
                            static_cast<ULONG>(signature.size())),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaVerify, testing::ValuesIn(kSizes), ParamName<SizeCase>);

// A block the card's public operation gives back, and the data the caller hands in.
struct ForgedCase {
    const char* name;
    std::function<void(Bytes& block, Bytes& data)> forge;
    ULONG status;
};

// The rows start from 20 data bytes in a 128-byte block: header at 0 and 1, filler from 2 to 106,
// separator at 107, data from 108. Index 40 therefore lies inside the filler, and b.size() -
// d.size() - 2 is 106, its last byte. A verifier that looked only at the tail of the block would
// let several of these rows through.
const ForgedCase kForged[] = {
    {"Genuine", [](Bytes&, Bytes&) {}, SAR_OK},
    {"ByteZeroNotZero", [](Bytes& b, Bytes&) { b[0] = 0x01; }, SAR_RSAENCERR},
    {"TypeTwo", [](Bytes& b, Bytes&) { b[1] = 0x02; }, SAR_RSAENCERR},
    {"FillerByteNotFF", [](Bytes& b, Bytes&) { b[40] = 0xFE; }, SAR_RSAENCERR},
    {"LastFillerByteNotFF", [](Bytes& b, Bytes& d) { b[b.size() - d.size() - 2] = 0x7F; },
     SAR_RSAENCERR},
    {"EightFillerBytes",
     [](Bytes& b, Bytes& d) {
         // The shortest filler still accepted: 117 data bytes put the separator at 10 and leave
         // indexes 2 to 9. The data changes with the block, so only the filler length is tested.
         b = Type1Block(Seq(117, 0x21), 128);
         d = Seq(117, 0x21);
     },
     SAR_OK},
    {"SevenFillerBytes",
     [](Bytes& b, Bytes& d) {
         d = Seq(118, 0x21);
         // Ten bytes in front of 118 data bytes again make 128, but only seven of them are filler.
         // Everything else matches, so the refusal can only come from the minimum of eight.
         b = Join({FromHex("00 01 FF FF FF FF FF FF FF 00"), d});
     },
     SAR_RSAENCERR},
    {"NoSeparator", [](Bytes& b, Bytes&) { std::fill(b.begin() + 2, b.end(), 0xFF); },
     SAR_RSAENCERR},
    {"LastDataByteDiffers", [](Bytes& b, Bytes&) { b.back() ^= 0x01; }, SAR_RSAENCERR},
    {"DataLongerThanSigned", [](Bytes&, Bytes& d) { d.push_back(0x00); }, SAR_RSAENCERR},
    {"DataShorterThanSigned", [](Bytes&, Bytes& d) { d.pop_back(); }, SAR_RSAENCERR},
    {"NothingSigned",
     [](Bytes& b, Bytes& d) {
         // An empty message is valid: the separator is the last byte, at 127, and 125 filler bytes
         // precede it.
         b = Type1Block({}, 128);
         d.clear();
     },
     SAR_OK},
};

class RsaVerifyBlock : public KeyWire, public testing::WithParamInterface<ForgedCase> {};

TEST_P(RsaVerifyBlock, AcceptsOnlyAStrictType01BlockOfExactlyTheData) {
    EVP_PKEY* key = TestRsaKey(1024);
    Bytes data = Seq(20, 0x40);
    Bytes block = Type1Block(data, 128);
    // Forging must come before the script is written, because the changed block is what the card
    // will answer.
    GetParam().forge(block, data);
    // The signature's value is irrelevant: the card's reply is scripted, so these bytes only have
    // to arrive unchanged.
    Bytes signature = Seq(128, 0x03);
    ExpectLoadPublicKey(*this, key);
    ExpectBlock(*this, false, signature, Answer(Rev(block)));
    RSAPUBLICKEYBLOB blob = RsaBlobOf(key);
    data.reserve(1);  // a valid pointer for the empty data
    StartTrace();
    EXPECT_EQ(ORV_RSAVerify(dev_, &blob, data.data(), static_cast<ULONG>(data.size()),
                            signature.data(), 128),
              GetParam().status);
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    // Success must end the trace line exactly, while a refusal is matched up to err, whatever
    // number follows.
    EXPECT_NE(traced.find(GetParam().status == SAR_OK ? "ORV_RSAVerify end ok\n"
                                                      : "ORV_RSAVerify end err"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RsaVerifyBlock, testing::ValuesIn(kForged), ParamName<ForgedCase>);

// ---- import ----------------------------------------------------------------------------------

struct ImportCase {
    const char* name;
    unsigned bits;
    ULONG algId;
    size_t keyLength;
};
const ImportCase kImports[] = {
    {"Des1024", 1024, SGD_DES_ECB, 8},
    {"TwoKeyTripleDes1024", 1024, SGD_3DES_ECB, 16},
    {"ThreeKeyTripleDes2048", 2048, SGD_3DES_ECB, 24},
    {"Sm4OnTheCard1024", 1024, SGD_SM4_ECB, 16},
};

class RsaImport : public KeyWire, public testing::WithParamInterface<ImportCase> {};

// The path is wrapped block, session key, DER, then the single RSA numbers. The wrapped bytes are
// arbitrary, since the card's scripted answer supplies the padded session key.
TEST_P(RsaImport, UnwrapsDecryptsDecodesAndWritesTheExchangePair) {
    const ImportCase& c = GetParam();
    const size_t k = c.bits / 8;
    EVP_PKEY* key = TestRsaKey(c.bits);
    const Bytes sessionKey = Seq(c.keyLength, 0xC1);
    const size_t block = c.algId == SGD_SM4_ECB ? 16 : 8;
    Bytes der = RsaPrivateDer(key);
    // Rounding up to whole cipher blocks: a DER of 609 bytes would become 616 for an 8-byte block
    // and 624 for a 16-byte one. The import must therefore accept zeros after the end of the DER
    // structure.
    der.resize((der.size() + block - 1) / block * block, 0x00);  // the sender's filler
    Bytes encrypted;
    if (c.algId == SGD_DES_ECB)
        encrypted = DesEncrypt(sessionKey, der);
    else if (c.algId == SGD_3DES_ECB)
        encrypted =
            EcbEncrypt(c.keyLength == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb(), sessionKey, der);
    else
        encrypted = Seq(der.size(), 0x07);  // the card's business
    Bytes wrapped = Seq(k, 0x30);

    ExpectSelectCon();
    ExpectKeyFile(0x1D);
    ExpectBlock(*this, true, wrapped, Answer(Rev(Type2Block(sessionKey, k))));
    // Only SM4 produces commands here, one per 16-byte block, each carrying the session key
    // followed by the ciphertext. The answers are the plain DER pieces in order, which is why
    // encrypted can be mere filler. DES and triple DES are decrypted on the host and leave no gap
    // in the script.
    if (c.algId == SGD_SM4_ECB)
        for (size_t off = 0; off < der.size(); off += 16)
            Expect(Command("80 F3 01 02", Join({sessionKey, ByteView(encrypted).subspan(off, 16)}),
                           0x10),
                   Answer(Bytes(der.begin() + off, der.begin() + off + 16)));
    // Public numbers go to 1A, private ones to 1B. The unwrapping above used 1D, so a new
    // selection is needed before each group of writes.
    ExpectKeyFile(0x1A);
    Expect(Command("80 D2 20 01", Rev(kExponent)));
    ExpectModulusWrite(*this, "20", RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, k));
    ExpectKeyFile(0x1B);
    // The write order is p, q, qInv, dP, dQ, by component number and unlike the read order of a
    // generated pair. P1 is A0 here where the public numbers use 20. The private exponent is not
    // written.
    for (auto [number, name] :
         std::vector<std::pair<const char*, const char*>>{{"03", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                          {"04", OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                          {"05", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
                                                          {"06", OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                          {"07", OSSL_PKEY_PARAM_RSA_EXPONENT2}})
        Expect(Command(std::string("80 D2 A0 ") + number, Rev(RsaNumber(key, name, k / 2))));
    ExpectParent();

    // Every row starts from a 1024-bit container, including the 2048-bit one. The block length
    // must therefore come from the wrapped length and not from the container's key type.
    HCONTAINER h = Container("CON", frame::kRsa1024);
    StartTrace();
    ASSERT_EQ(ORV_ImportRSAKeyPair(h, c.algId, wrapped.data(), static_cast<ULONG>(k),
                                   encrypted.data(), static_cast<ULONG>(encrypted.size())),
              SAR_OK)
        << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    // The key type stays what the container said.
    EXPECT_EQ(frame::Resolve<frame::ContainerRecord>(h)->keyType, frame::kRsa1024);
    // Neither the session key nor a private part reaches the trace.
    EXPECT_EQ(traced.find(Hex(sessionKey)), std::string::npos);
    EXPECT_EQ(traced.find(Hex(Rev(RsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2)))),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, RsaImport, testing::ValuesIn(kImports), ParamName<ImportCase>);

// ---- the kind of key pair --------------------------------------------------------------------

TEST_F(RsaWire, TypeReportsTheKindOfPairNotItsLength) {
    const std::pair<uint32_t, ULONG> rows[] = {{frame::kNoKeyPair, CONTAINER_TYPE_EMPTY},
                                               {frame::kRsa1024, CONTAINER_TYPE_RSA},
                                               {frame::kRsa2048, CONTAINER_TYPE_RSA},
                                               {frame::kSm2, CONTAINER_TYPE_SM2}};
    for (auto [keyType, expected] : rows) {
        // The initial value matches none of the expected types, so an output left unwritten would
        // show.
        ULONG type = 0xFFFF;
        EXPECT_EQ(ORV_GetRsaType(Container("CON", keyType), &type), SAR_OK);
        EXPECT_EQ(type, expected) << keyType;
    }
    EXPECT_TRUE(Sent().empty());
}

// ---- refusals and hostile cards --------------------------------------------------------------

TEST_F(RsaWire, BadArgumentsSendNothing) {
    RSAPUBLICKEYBLOB pub = RsaBlobOf(TestRsaKey(1024));
    RSAPRIVATEKEYBLOB priv{};
    // Shorter than some lengths claimed below, such as 2049, so those calls must be refused on the
    // number alone, before the buffer is read.
    Bytes data(300, 0x01);
    Bytes signature(256, 0x02);
    ULONG length = 0;
    ULONG type = 0;
    const std::vector<Failure> cases = {
        {"GenExtNoDevice", Nothing,
         [&](DirectoryWire&) { return ORV_GenExtRSAKey(nullptr, 1024, &priv); },
         SAR_INVALIDHANDLEERR, "ORV_GenExtRSAKey end err0"},
        {"GenExtNeverOpened", Nothing,
         [&](DirectoryWire&) { return ORV_GenExtRSAKey(frame::ToDevHandle(0x77), 1024, &priv); },
         SAR_INVALIDHANDLEERR, "ORV_GenExtRSAKey end err0"},
        {"GenExtNullBlob", Nothing,
         [](DirectoryWire& t) { return ORV_GenExtRSAKey(t.dev_, 1024, nullptr); },
         SAR_INVALIDPARAMERR, "ORV_GenExtRSAKey end err1"},
        {"GenExt1536Bits", Nothing,
         [&](DirectoryWire& t) { return ORV_GenExtRSAKey(t.dev_, 1536, &priv); },
         SAR_INVALIDPARAMERR, "ORV_GenExtRSAKey end err1"},
        {"GenNullContainer", Nothing,
         [&](DirectoryWire&) { return ORV_GenRSAKeyPair(nullptr, 1024, &pub); },
         SAR_INVALIDPARAMERR, "ORV_GenRSAKeyPair end err0"},
        {"GenNullBlobBeforeDevice", Nothing,
         [](DirectoryWire& t) {
             // Two faults at once, a null blob and a container without a device: the parameter
             // status shows that arguments are examined before the device. With a good blob the
             // same container gives the handle error under err1.
             return ORV_GenRSAKeyPair(t.Container("CON", 0, false), 1024, nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_GenRSAKeyPair end err0"},
        {"Gen4096Bits", Nothing,
         [&](DirectoryWire& t) { return ORV_GenRSAKeyPair(t.Container(), 4096, &pub); },
         SAR_INVALIDPARAMERR, "ORV_GenRSAKeyPair end err0"},
        {"GenNoDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_GenRSAKeyPair(t.Container("CON", 0, false), 1024, &pub);
         },
         SAR_INVALIDHANDLEERR, "ORV_GenRSAKeyPair end err1"},
        {"GenApplicationHandle", Nothing,
         [&](DirectoryWire& t) { return ORV_GenRSAKeyPair(t.App(), 1024, &pub); },
         SAR_INVALIDHANDLEERR, "ORV_GenRSAKeyPair end err1"},
        {"ImportNullWrapped", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ImportRSAKeyPair(t.Container(), SGD_DES_ECB, nullptr, 128, data.data(), 8);
         },
         SAR_INVALIDPARAMERR, "ORV_ImportRSAKeyPair end err0"},
        {"ImportWrapped100", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ImportRSAKeyPair(t.Container(), SGD_DES_ECB, data.data(), 100, data.data(),
                                         8);
         },
         SAR_INVALIDPARAMERR, "ORV_ImportRSAKeyPair end err0"},
        {"ImportWrappedWrapsTo1024Bits", Nothing,
         [&](DirectoryWire& t) {
             // Multiplied by eight, 0x20000080 is 0x100000400, which 32 bits cut down to 0x400, or
             // 1024. The byte length itself must be examined, or this value would pass as a
             // 1024-bit block.
             return ORV_ImportRSAKeyPair(t.Container(), SGD_DES_ECB, data.data(), 0x20000080,
                                         data.data(), 8);
         },
         SAR_INVALIDPARAMERR, "ORV_ImportRSAKeyPair end err0"},
        {"ImportEncryptedAbove2048", Nothing,
         [&](DirectoryWire& t) {
             // One byte above the limit of 2048.
             return ORV_ImportRSAKeyPair(t.Container(), SGD_DES_ECB, data.data(), 128, data.data(),
                                         2049);
         },
         SAR_INVALIDPARAMERR, "ORV_ImportRSAKeyPair end err0"},
        {"ImportNotIssued", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ImportRSAKeyPair(t.Bogus(), SGD_DES_ECB, data.data(), 128, data.data(), 8);
         },
         SAR_INVALIDHANDLEERR, "ORV_ImportRSAKeyPair end err1"},
        {"SignNullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSASignData(t.Container("CON", frame::kRsa1024), data.data(), 20,
                                    signature.data(), nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_RSASignData end err0"},
        {"SignNoDeviceBeforeKeyType", Nothing,
         [&](DirectoryWire& t) {
             // An SM2 pair would be refused under err2, so the handle error under err1 proves that
             // the device is examined before the key type.
             return ORV_RSASignData(t.Container("CON", frame::kSm2, false), data.data(), 20,
                                    signature.data(), &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_RSASignData end err1"},
        {"SignNoKeyPair", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSASignData(t.Container(), data.data(), 20, signature.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_RSASignData end err2"},
        {"SignSm2Pair", Nothing,
         [&](DirectoryWire& t) {
             return ORV_RSASignData(t.Container("CON", frame::kSm2), data.data(), 20,
                                    signature.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_RSASignData end err2"},
        {"SignAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             // One byte less than a 2048-bit signature needs. The refusal comes before the
             // container is selected, so nothing is signed for an area that cannot hold the
             // result.
             length = 255;
             return ORV_RSASignData(t.Container("CON", frame::kRsa2048), data.data(), 20,
                                    signature.data(), &length);
         },
         SAR_BUFFER_TOO_SMALL, "ORV_RSASignData end err30"},
        {"VerifyNoDeviceBeforePointers", Nothing,
         [&](DirectoryWire&) { return ORV_RSAVerify(nullptr, nullptr, nullptr, 0, nullptr, 0); },
         SAR_INVALIDHANDLEERR, "ORV_RSAVerify end err0"},
        {"VerifyNullSignature", Nothing,
         [&](DirectoryWire& t) {
             // A null signature is refused under err1, after the device: the row before it has
             // null pointers and no device, and reports the handle.
             return ORV_RSAVerify(t.dev_, &pub, data.data(), 20, nullptr, 128);
         },
         SAR_INVALIDPARAMERR, "ORV_RSAVerify end err1"},
        {"VerifyBitLen1000", Nothing,
         [&](DirectoryWire& t) {
             // A copy, so that pub stays valid for the other rows. The signature length of 125
             // agrees with 1000 bits, which leaves the unsupported key size as the only fault.
             RSAPUBLICKEYBLOB odd = pub;
             odd.BitLen = 1000;
             return ORV_RSAVerify(t.dev_, &odd, data.data(), 20, signature.data(), 125);
         },
         SAR_INVALIDPARAMERR, "ORV_RSAVerify end err7"},
        {"TypeNullOut", Nothing,
         [](DirectoryWire& t) { return ORV_GetRsaType(t.Container(), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_GetRsaType end err0"},
        {"TypeNoDevice", Nothing,
         [&](DirectoryWire& t) { return ORV_GetRsaType(t.Container("CON", 1, false), &type); },
         SAR_INVALIDHANDLEERR, "ORV_GetRsaType end err1"},
    };
    RunFailures(*this, cases);
    EXPECT_TRUE(Sent().empty());
}

// A failure after the container was selected must still end with the parent selected, whatever
// step failed. Rows whose container selection itself fails have no such step, and neither do the
// verification and temporary-key rows, which select nothing.
TEST_F(RsaWire, CardFailuresTurnIntoEachExportsStatus) {
    EVP_PKEY* key = TestRsaKey(1024);
    const Bytes n = RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, 128);
    Bytes data = Seq(20, 0x40);
    Bytes signature = Seq(128, 0x03);
    const Bytes block = Type1Block(data, 128);
    // Taking the last byte off the reversed block removes the leading 00 of the big-endian one.
    // The number stays the same, so only the length can give this answer away.
    Bytes shortAnswer = Rev(block);
    shortAnswer.pop_back();
    RSAPUBLICKEYBLOB pub = RsaBlobOf(key);
    ULONG length = 0;
    auto generate = [](DirectoryWire& t) {
        RSAPUBLICKEYBLOB blob{};
        return ORV_GenRSAKeyPair(t.Container(), 1024, &blob);
    };
    // The part shared by the rows that fail while reading the public key: everything succeeds up
    // to the selection of 1C.
    auto generated = [](KeyWire& t) {
        t.ExpectSelectCon();
        t.ExpectKeyFilesPresent({0x1A, 0x1B, 0x1C, 0x1D});
        t.Expect("80 D0 1C 1D 00");
        t.ExpectKeyFile(0x1C);
    };
    auto sign = [&](DirectoryWire& t) {
        Bytes out(128);
        return ORV_RSASignData(t.Container("CON", frame::kRsa1024), data.data(), 20, out.data(),
                               &length);
    };
    auto verify = [&](DirectoryWire& t) {
        return ORV_RSAVerify(t.dev_, &pub, data.data(), 20, signature.data(), 128);
    };
    auto wrapped = Seq(128, 0x30);
    Bytes encrypted = Seq(16, 0x44);
    auto import = [&](DirectoryWire& t) {
        return ORV_ImportRSAKeyPair(t.Container(), SGD_DES_ECB, wrapped.data(), 128,
                                    encrypted.data(), 16);
    };
    // The table's callbacks receive a DirectoryWire, while the key-file helpers belong to KeyWire.
    // The cast is valid only because the fixture behind these tests is a KeyWire.
    auto k = [](DirectoryWire& t) -> KeyWire& { return static_cast<KeyWire&>(t); };
    const std::vector<Failure> cases = {
        {"GenContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, generate,
         SAR_FILEERR, "ORV_GenRSAKeyPair end err2"},
        {"GenAuthRefused",
         [&](DirectoryWire& t) {
             // Authentication fails before any key file is selected, so no file command may appear
             // between it and the return to the parent.
             t.ExpectSelectCon();
             t.ExpectExternalAuth(0x9000, 0x6300);
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err3"},
        {"GenCreateRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.ExpectExternalAuth();
             k(t).ExpectKeyFile(0x1A, 0x6A82);
             // The first refused creation ends the sequence: 1B, 1C and 1D are not tried and no
             // generation is sent.
             t.Expect(CreateKeyFile(0x1A, 0x00), 0x6A84);
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err3"},
        {"GenRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFilesPresent({0x1A, 0x1B, 0x1C, 0x1D});
             t.Expect("80 D0 1C 1D 00", 0x6F00);
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err4"},
        {"GenModulusShort",
         [&](DirectoryWire& t) {
             // One byte short, 127 in place of 128, and the status words still report success. The
             // next row has 129 bytes. Both must fail on length, and the exponent is not read
             // afterwards.
             generated(k(t));
             t.Expect("80 D8 20 02 80", Answer(Bytes(n.begin(), n.end() - 1)));
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err5"},
        {"GenModulusLong",
         [&](DirectoryWire& t) {
             generated(k(t));
             t.Expect("80 D8 20 02 80", Answer(Join({n, FromHex("00")})));
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err5"},
        {"GenExponentRefused",
         [&](DirectoryWire& t) {
             generated(k(t));
             // The modulus goes out unreversed here because its content plays no part; it only
             // needs the right length for the exponent to be requested.
             t.Expect("80 D8 20 02 80", Answer(n));
             t.Expect("80 D8 20 01 04", Answer({}, 0x6982));
             t.ExpectParent();
         },
         generate, SAR_GENRSAKEYERR, "ORV_GenRSAKeyPair end err5"},
        {"GenExtCrtPartShort",
         [&](DirectoryWire& t) {
             t.Expect("80 D0 80 80 00");
             t.Expect("80 D8 00 02 80", Answer(n));
             t.Expect("80 D8 00 01 04", Answer(kExponent));
             // 63 bytes where 64 are due, in the first CRT part read. The remaining four parts
             // must not be requested.
             t.Expect("80 D8 00 06 40", Answer(Seq(63)));
         },
         [](DirectoryWire& t) {
             RSAPRIVATEKEYBLOB blob{};
             // A marker value: the modulus and exponent have been read by the time the failure
             // comes, yet the blob must still hold it, so the export fills the blob only after all
             // parts have arrived.
             blob.BitLen = 0x5555;
             const ULONG status = ORV_GenExtRSAKey(t.dev_, 1024, &blob);
             EXPECT_EQ(blob.BitLen, 0x5555u);  // nothing of a half-read pair reaches the blob
             return status;
         },
         SAR_GENRSAKEYERR, "ORV_GenExtRSAKey end err3"},
        {"SignContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, sign,
         SAR_FILEERR, "ORV_RSASignData end err3"},
        {"SignDataTooLong",
         [](DirectoryWire& t) {
             // The length is examined after the container is selected but before the key file is,
             // hence a script with those two steps alone.
             t.ExpectSelectCon();
             t.ExpectParent();
         },
         [&](DirectoryWire& t) {
             Bytes out(128);
             // One byte over the 117 that fit a 1024-bit block, and not the 128 that would be
             // signed unformatted.
             Bytes big(118, 0x01);
             return ORV_RSASignData(t.Container("CON", frame::kRsa1024), big.data(), 118,
                                    out.data(), &length);
         },
         SAR_RSADECERR, "ORV_RSASignData end err4"},
        {"SignKeyFileMissing",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D, 0x6A82);
             t.ExpectParent();
         },
         sign, SAR_RSADECERR, "ORV_RSASignData end err5"},
        {"SignAnswerShort",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             // The card reports success but returns 127 bytes; the row after this returns 129.
             // Neither may reach the caller as a signature.
             ExpectBlock(k(t), true, block, Answer(Seq(127)));
             t.ExpectParent();
         },
         sign, SAR_RSADECERR, "ORV_RSASignData end err5"},
        {"SignAnswerLong",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectBlock(k(t), true, block, Answer(Seq(129)));
             t.ExpectParent();
         },
         sign, SAR_RSADECERR, "ORV_RSASignData end err5"},
        {"SignRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectBlock(k(t), true, block, Answer({}, 0x6982));
             t.ExpectParent();
         },
         sign, SAR_RSADECERR, "ORV_RSASignData end err5"},
        {"VerifyLoadRefused",
         [&](DirectoryWire& t) { t.Expect(Command("80 D2 00 01", Rev(kExponent)), 0x6A80); },
         verify, SAR_RSAENCERR, "ORV_RSAVerify end err2"},
        {"VerifySignatureLength127", [&](DirectoryWire& t) { ExpectLoadPublicKey(k(t), key); },
         [&](DirectoryWire& t) {
             // The public key is loaded before the signature length is compared with it, so the
             // load is scripted and the public operation is not.
             return ORV_RSAVerify(t.dev_, &pub, data.data(), 20, signature.data(), 127);
         },
         SAR_RSAENCERR, "ORV_RSAVerify end err3"},
        {"VerifyAnswerShort",
         [&](DirectoryWire& t) {
             ExpectLoadPublicKey(k(t), key);
             ExpectBlock(k(t), false, signature, Answer(Bytes(shortAnswer)));
         },
         verify, SAR_RSAENCERR, "ORV_RSAVerify end err4"},
        {"VerifyAnswerLong",
         [&](DirectoryWire& t) {
             ExpectLoadPublicKey(k(t), key);
             // The extra 00 at the end of the wire order is a leading zero of the number, so its
             // value is unchanged and only the length is wrong.
             ExpectBlock(k(t), false, signature, Answer(Join({Rev(block), FromHex("00")})));
         },
         verify, SAR_RSAENCERR, "ORV_RSAVerify end err4"},
        {"VerifyRefused",
         [&](DirectoryWire& t) {
             ExpectLoadPublicKey(k(t), key);
             ExpectBlock(k(t), false, signature, Answer({}, 0x6A80));
         },
         verify, SAR_RSAENCERR, "ORV_RSAVerify end err4"},
        {"ImportContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, import,
         SAR_FILEERR, "ORV_ImportRSAKeyPair end err2"},
        {"ImportUnwrapRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             ExpectBlock(k(t), true, wrapped, Answer({}, 0x6982));
             t.ExpectParent();
         },
         import, SAR_RSADECERR, "ORV_ImportRSAKeyPair end err3"},
        {"ImportNotType02",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             Bytes b = Type2Block(Seq(8, 1), 128);
             // A well-formed signature-type block in place of type 02. The session key behind it
             // is sound, so the type byte alone causes the refusal.
             b[1] = 0x01;
             ExpectBlock(k(t), true, wrapped, Answer(Rev(b)));
             t.ExpectParent();
         },
         import, SAR_RSADECERR, "ORV_ImportRSAKeyPair end err4"},
        {"ImportSessionKeyTooShortForDes",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             // The padding is valid, but seven bytes are too few for a DES key. This fails under
             // err5, one step after the padding errors of err4.
             ExpectBlock(k(t), true, wrapped, Answer(Rev(Type2Block(Seq(7, 1), 128))));
             t.ExpectParent();
         },
         import, SAR_RSADECERR, "ORV_ImportRSAKeyPair end err5"},
        {"ImportNotDerWritesNothing",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x1D);
             // The session key is usable, but the 16 encrypted bytes do not decrypt to a key
             // structure. Decoding comes before the first write, so neither 1A nor 1B is selected
             // and the container's files keep their content.
             ExpectBlock(k(t), true, wrapped, Answer(Rev(Type2Block(Seq(8, 1), 128))));
             t.ExpectParent();
         },
         import, SAR_RSADECERR, "ORV_ImportRSAKeyPair end err6"},
    };
    RunFailures(*this, cases);
}

// Here everything up to the public numbers succeeds and the private file is missing. The exponent
// and modulus are already written at that point, and the script has no step that takes them back.
TEST_F(RsaWire, ImportWhoseWriteFailsReportsFailAfterSelectingTheParent) {
    EVP_PKEY* key = TestRsaKey(1024);
    const Bytes sessionKey = Seq(8, 0x61);
    Bytes der = RsaPrivateDer(key);
    // Whole 8-byte DES blocks, filled with zeros as in the successful import.
    der.resize((der.size() + 7) / 8 * 8, 0);
    Bytes encrypted = DesEncrypt(sessionKey, der);
    Bytes wrapped = Seq(128, 0x30);
    ExpectSelectCon();
    ExpectKeyFile(0x1D);
    ExpectBlock(*this, true, wrapped, Answer(Rev(Type2Block(sessionKey, 128))));
    ExpectKeyFile(0x1A);
    Expect(Command("80 D2 20 01", Rev(kExponent)));
    ExpectModulusWrite(*this, "20", RsaNumber(key, OSSL_PKEY_PARAM_RSA_N, 128));
    // With the second file not found, none of the five private numbers may be sent; the next
    // command must be the selection of the parent.
    ExpectKeyFile(0x1B, 0x6A82);
    ExpectParent();
    StartTrace();
    EXPECT_EQ(ORV_ImportRSAKeyPair(Container(), SGD_DES_ECB, wrapped.data(), 128, encrypted.data(),
                                   static_cast<ULONG>(encrypted.size())),
              SAR_FAIL);
    // A failed write has a number of its own, err7, and the general SAR_FAIL, where unwrapping and
    // decoding failures give SAR_RSADECERR.
    EXPECT_NE(StopTrace().find("ORV_ImportRSAKeyPair end err7\n"), std::string::npos);
    EXPECT_EQ(Driver().Verify(), "");
}

}  // namespace
}  // namespace orv::test
