// The SM2 exports on the wire: key files made on first use, the pair generated in a container or
// in the temporary key, the import of an enveloped exchange pair (session key decrypted by the
// card, private key unwrapped on the host with OpenSSL-made ciphertext or block by block on the
// card), signatures, verification, encryption and decryption with the 32-byte values in the last
// half of the blobs' 64-byte fields, and what bad arguments and hostile cards get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/token/key_wire.h"

namespace orv::test {
namespace {

ORV_PRINT_PARAMS_BY_NAME

using EccWire = KeyWire;

// The card is scripted, so these bytes need not form a real curve point, signature or ciphertext.
// They serve as patterns to recognise in commands and results. Only the private key goes through
// real ciphers, in the DES and triple DES imports.
const Bytes kXY = Seq(64, 0x40);
const Bytes kPriv = Seq(32, 0xD0);
const Bytes kDigest = Seq(32, 0x05);
const Bytes kRS = Seq(64, 0x70);
const Bytes kC1 = Seq(64, 0x10);
const Bytes kC3 = Seq(32, 0x90);

// A blob field's value half, and the leading half a caller left behind.
ByteView Value(const BYTE (&field)[64]) {
    // A 256-bit value sits right-aligned in its 64-byte field: bytes 0 to 31 are padding, and 32
    // to 63 hold the number.
    return {field + 32, 32};
}
ByteView Lead(const BYTE (&field)[64]) {
    return {field, 32};
}

// A public-key blob whose leading halves carry junk: only bytes 32 to 63 count.
ECCPUBLICKEYBLOB PublicBlob(ByteView xy = kXY) {
    // The 0xEE fill makes a wrong offset visible. Code that read a coordinate from byte 0 would
    // send 0xEE bytes, and the command would no longer match the scripted one built from kXY.
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy.data(), 32);
    std::memcpy(blob.YCoordinate + 32, xy.data() + 32, 32);
    return blob;
}

// Fills only the value half of the key. A scripted load of kPriv therefore fails to match if the
// library takes the first 32 bytes of the field.
ECCPRIVATEKEYBLOB PrivateBlob() {
    ECCPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    std::memcpy(blob.PrivateKey + 32, kPriv.data(), 32);
    return blob;
}

// r comes from the first 32 bytes of kRS and s from the last 32, the same order in which the card
// returns and receives a signature.
ECCSIGNATUREBLOB SignatureBlob() {
    ECCSIGNATUREBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    std::memcpy(blob.r + 32, kRS.data(), 32);
    std::memcpy(blob.s + 32, kRS.data() + 32, 32);
    return blob;
}

// A ciphertext blob with room for `room` Cipher bytes, in an area of its own.
struct CipherArea {
    // The size counts from the offset of Cipher, not from the size of the struct, because the
    // ciphertext runs on past the declared header. The one extra byte stays 0xEE as a guard: with
    // room 16, Cipher bytes 0 to 15 are usable and byte 16 must survive.
    explicit CipherArea(size_t room) : bytes(offsetof(ECCCIPHERBLOB, Cipher) + room + 1, 0xEE) {}
    // The pointer is worked out from the vector at each call, so it stays right after an area has
    // been returned by value or moved. Don't keep it beyond the life of the area.
    ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    Bytes bytes;
};

// CipherLen counts C2 alone. C1 and C3 have fixed sizes and fields of their own, and the leading
// halves of the coordinates keep the 0xEE fill.
CipherArea CipherOf(ByteView c2) {
    CipherArea area(c2.size());
    ECCCIPHERBLOB* b = area.blob();
    std::memcpy(b->XCoordinate + 32, kC1.data(), 32);
    std::memcpy(b->YCoordinate + 32, kC1.data() + 32, 32);
    std::memcpy(b->HASH, kC3.data(), 32);
    b->CipherLen = static_cast<ULONG>(c2.size());
    std::memcpy(b->Cipher, c2.data(), c2.size());
    return area;
}

// The card's order of the same ciphertext: C1, C2, C3.
Bytes CardCipher(ByteView c2) {
    // C1 goes without a point-format prefix, so a plaintext of n bytes gives 64 + n + 32 = n + 96
    // bytes. The expected response lengths and the limit of 159 bytes both follow from this sum.
    return Join({kC1, c2, kC3});
}

// The creation data of the SM2 key files.
std::string CreateSm2File(uint16_t fid) {
    // Even file ids hold public keys and odd ones private keys, which is why parity picks the
    // command. The length byte covers the two id bytes plus the rest: 2 + 11 = 0x0D for a public
    // file, 2 + 8 = 0x0A for a private one.
    if ((fid & 1) == 0) return "80 E0 00 18 0D " + Fid(fid) + " 01 00 00 00 00 00 00 00 00 00 00";
    return "80 E0 00 19 0A " + Fid(fid) + " 01 01 00 00 01 00 00 00";
}

// ---- key generation --------------------------------------------------------------------------

struct GenerateCase {
    const char* name;
    ULONG algId;
    // The exact generation command expected for this algorithm.
    const char* command;
    // The file selected after generation, from which the public key is read back.
    uint16_t publicFile;
};
// The command names both files of its pair: 0x4C is 0x40 plus public file 0x0C, followed by
// private file 0x0D. The exchange pair has 0x4A and 0x0B in the same places.
const GenerateCase kGenerate[] = {
    {"SigningPair", SGD_SM2_1, "80 32 4C 0D 00", 0x0C},
    {"ExchangePair", SGD_SM2_3, "80 32 4A 0B 00", 0x0A},
};

class EccGenerate : public KeyWire, public testing::WithParamInterface<GenerateCase> {};

// Runs the longest path, on a container that has no key files yet. The expectations are a script
// in order, and an empty string from Driver().Verify() means that the commands sent agreed with
// it.
TEST_P(EccGenerate, MakesTheKeyFilesGeneratesAndReadsThePublicKey) {
    const GenerateCase& c = GetParam();
    ExpectSelectCon();
    ExpectExternalAuth();
    for (uint16_t fid : {0x0A, 0x0B, 0x0C, 0x0D}) {
        // Status 0x6A82 means file not found, and it is what triggers the creation that follows.
        // All four files are made even though only one pair is being generated.
        ExpectKeyFile(fid, 0x6A82);
        Expect(CreateSm2File(fid));
    }
    Expect(c.command);
    ExpectKeyFile(c.publicFile);
    Expect("80 34 20 00 40", Answer(kXY));
    // The parent directory is selected again at the end. The failure cases below expect the same
    // once the container has been selected, so an early return must not skip it.
    ExpectParent();
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    HCONTAINER h = Container();
    ASSERT_EQ(ORV_GenECCKeyPair(h, c.algId, &blob), SAR_OK) << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(blob.BitLen, 256u);
    EXPECT_EQ(Hex(Value(blob.XCoordinate)), Hex(ByteView(kXY).first(32)));
    EXPECT_EQ(Hex(Value(blob.YCoordinate)), Hex(ByteView(kXY).subspan(32)));
    EXPECT_EQ(Hex(Lead(blob.XCoordinate)), Hex(Bytes(32, 0xEE)));
    // The handle's record must learn the new key type. Signing checks that record before it sends
    // anything, so a stale type would make the next signature on this handle fail.
    EXPECT_EQ(frame::Resolve<frame::ContainerRecord>(h)->keyType, frame::kSm2);
}

INSTANTIATE_TEST_SUITE_P(Pairs, EccGenerate, testing::ValuesIn(kGenerate), ParamName<GenerateCase>);

// An algorithm that is no SM2 one is refused late: the container has been selected and its files
// looked up by then. No generation command goes out, the parent is still restored, and the record
// keeps saying that there is no key pair.
TEST_F(EccWire, GenerateLooksAtTheAlgorithmOnlyAfterTheKeyFiles) {
    ExpectSelectCon();
    ExpectKeyFilesPresent({0x0A, 0x0B, 0x0C, 0x0D});
    ExpectParent();
    ECCPUBLICKEYBLOB blob{};
    HCONTAINER h = Container();
    StartTrace();
    EXPECT_EQ(ORV_GenECCKeyPair(h, SGD_RSA, &blob), SAR_KEYUSAGEERR);
    EXPECT_NE(StopTrace().find("ORV_GenECCKeyPair end err4\n"), std::string::npos);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(frame::Resolve<frame::ContainerRecord>(h)->keyType, frame::kNoKeyPair);
}

// Works on the device alone, with no container or key file. One command makes the pair, then two
// reads fetch 64 bytes (0x40) of public key and 32 bytes (0x20) of private key.
TEST_F(EccWire, TemporaryPairIsReadWholeAndItsPrivateHalfNeverTraced) {
    Expect("80 32 C0 80 00");
    Expect("80 34 00 00 40", Answer(kXY));
    Expect("80 34 00 01 20", Answer(kPriv));
    Bytes pub(64);
    Bytes priv(32);
    // Both lengths go in as 0 and the call still succeeds, so they act as outputs and not as
    // capacities. The caller has to provide 64 and 32 bytes regardless.
    ULONG pubLength = 0;
    ULONG privLength = 0;
    StartTrace();
    ASSERT_EQ(ORV_GenExtEccKey(dev_, pub.data(), &pubLength, priv.data(), &privLength), SAR_OK);
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(Hex(pub), Hex(kXY));
    EXPECT_EQ(Hex(priv), Hex(kPriv));
    EXPECT_EQ(pubLength, 64u);
    EXPECT_EQ(privLength, 32u);
    EXPECT_EQ(traced.find(Hex(kPriv)), std::string::npos);
    EXPECT_NE(traced.find("ORV_GenExtEccKey end ok\n"), std::string::npos);
}

// ---- import ----------------------------------------------------------------------------------

struct ImportCase {
    const char* name;
    ULONG algId;
    // Length of the session key in bytes. It is also what tells two-key from three-key triple DES,
    // since both rows carry the same algorithm id: 16 bytes against 24.
    size_t keyLength;
};
const ImportCase kImports[] = {
    {"Sm4OnTheCard", SGD_SM4_ECB, 16},
    {"Ssf33OnTheCard", SGD_SSF33_ECB, 16},
    {"TwoKeyTripleDes", SGD_3DES_ECB, 16},
    {"ThreeKeyTripleDes", SGD_3DES_ECB, 24},
    {"Des", SGD_DES_ECB, 8},
};

class EccImport : public KeyWire, public testing::WithParamInterface<ImportCase> {};

// The container's signing key opens the session key, the session key opens the private key, and
// the pair lands in the exchange files. The script fixes that order as well as the bytes of the
// commands.
TEST_P(EccImport, DecryptsTheSessionKeyUnwrapsThePrivateKeyAndWritesThePair) {
    const ImportCase& c = GetParam();
    const Bytes sessionKey = Seq(c.keyLength, 0xC1);
    // SM4 and SSF33 blocks are sent to the card for decryption. DES and triple DES are undone on
    // the host, so those cases script no command between the session key and the writes.
    const bool onCard = c.algId != SGD_DES_ECB && c.algId != SGD_3DES_ECB;
    Bytes encrypted;
    // Where the host decrypts, the ciphertext must be genuine, or the write of kPriv expected
    // below would not match. Where the card decrypts, its answers are scripted and arbitrary bytes
    // will do.
    if (c.algId == SGD_DES_ECB)
        encrypted = DesEncrypt(sessionKey, kPriv);
    else if (c.algId == SGD_3DES_ECB)
        encrypted = EcbEncrypt(c.keyLength == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb(),
                               sessionKey, kPriv);
    else
        encrypted = Seq(32, 0x33);

    CipherArea cipher = CipherOf(Seq(c.keyLength, 0x60));
    // Version and ulBits are not set afterwards and keep the 0xEE fill. The import succeeds all
    // the same, so it does not reject a blob over these two fields.
    std::vector<uint8_t> area(sizeof(ENVELOPEDKEYBLOB) + c.keyLength, 0xEE);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data());
    env->ulSymmAlgID = c.algId;
    std::memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
    env->PubKey = PublicBlob();
    // One byte less than the area, to leave its guard byte out of the envelope.
    std::memcpy(&env->ECCCipherBlob, cipher.bytes.data(), cipher.bytes.size() - 1);

    ExpectSelectCon();
    ExpectKeyFile(0x0D);
    // The expected response length is that of the session key, which the library can only take
    // from CipherLen: 8, 16 or 24 bytes here.
    Expect(
        Command("80 3A 40 00", CardCipher(Seq(c.keyLength, 0x60)), static_cast<int>(c.keyLength)),
        Answer(sessionKey, 0x9000));
    if (onCard) {
        const char* p2 = c.algId == SGD_SM4_ECB ? "02" : "00";
        // The 32-byte private key takes two commands, for offsets 0 and 16. Both carry the whole
        // session key followed by one 16-byte block, and the block is decrypted by itself, as ECB
        // allows.
        for (size_t off = 0; off < 32; off += 16)
            Expect(Command(std::string("80 F3 01 ") + p2,
                           Join({sessionKey, ByteView(encrypted).subspan(off, 16)}), 0x10),
                   Answer(Bytes(kPriv.begin() + off, kPriv.begin() + off + 16)));
    }
    // The public part is written before the private part, and both go to the exchange files 0x0A
    // and 0x0B. The signing files are only used to unwrap, never written.
    ExpectKeyFile(0x0A);
    Expect(Command("80 36 20 00", kXY));
    ExpectKeyFile(0x0B);
    Expect(Command("80 36 A0 01", kPriv));
    ExpectParent();

    HCONTAINER h = Container("CON", frame::kSm2);
    StartTrace();
    ASSERT_EQ(ORV_ImportECCKeyPair(h, env), SAR_OK) << Driver().Verify();
    const std::string traced = StopTrace();
    EXPECT_EQ(Driver().Verify(), "");
    // The trace may describe the call but must contain neither the unwrapped private key nor the
    // session key, although both pass through the commands.
    EXPECT_EQ(traced.find(Hex(kPriv)), std::string::npos);
    EXPECT_EQ(traced.find(Hex(sessionKey)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EccImport, testing::ValuesIn(kImports), ParamName<ImportCase>);

// ---- signatures and verification -------------------------------------------------------------

TEST_F(EccWire, SignDataSignsWithTheSigningKeyAndFillsTheValueHalves) {
    // Signing selects private file 0x0D first, and the command then works on the selected file.
    // The 0x40 bytes that come back are r followed by s.
    ExpectSelectCon();
    ExpectKeyFile(0x0D);
    Expect(Command("80 3C 40 00", kDigest, 0x40), Answer(kRS));
    ExpectParent();
    ECCSIGNATUREBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    Bytes digest = kDigest;
    ASSERT_EQ(ORV_ECCSignData(Container("CON", frame::kSm2), digest.data(), 32, &blob), SAR_OK);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(Hex(Value(blob.r)), Hex(ByteView(kRS).first(32)));
    EXPECT_EQ(Hex(Value(blob.s)), Hex(ByteView(kRS).subspan(32)));
    EXPECT_EQ(Hex(Lead(blob.r)), Hex(Bytes(32, 0xEE)));
}

// No file is selected here. The caller's key is loaded into the card's temporary key, and the
// signing command has 00 where the container's version has 40, so the load must come first.
TEST_F(EccWire, ExtSignWritesThePrivateKeyFirst) {
    Expect(Command("80 36 80 01", kPriv));
    Expect(Command("80 3C 00 00", kDigest, 0x40), Answer(kRS));
    ECCPRIVATEKEYBLOB priv = PrivateBlob();
    ECCSIGNATUREBLOB blob{};
    Bytes digest = kDigest;
    StartTrace();
    ASSERT_EQ(ORV_ExtECCSign(dev_, &priv, digest.data(), 32, &blob), SAR_OK);
    EXPECT_EQ(StopTrace().find(Hex(kPriv)), std::string::npos);
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(Hex(Value(blob.r)), Hex(ByteView(kRS).first(32)));
    EXPECT_EQ(Hex(Value(blob.s)), Hex(ByteView(kRS).subspan(32)));
}

struct VerifyCase {
    const char* name;
    bool ext;
    // Bytes of data ahead of the signature. 191 is the most that fits, as 191 + 64 = 255 fills the
    // one-byte length of a short command; 192 is refused without sending, as shown further down.
    size_t dataLength;
    // The card's status for the verification. 0x6988 stands for a signature that does not hold,
    // which callers see as plain SAR_FAIL.
    uint16_t sw;
    ULONG status;
};
const VerifyCase kVerify[] = {
    {"Valid", false, 32, 0x9000, SAR_OK},        {"ValidExt", true, 32, 0x9000, SAR_OK},
    {"Invalid", false, 32, 0x6988, SAR_FAIL},    {"InvalidExt", true, 32, 0x6988, SAR_FAIL},
    {"LongestData", false, 191, 0x9000, SAR_OK},
};

class EccVerify : public KeyWire, public testing::WithParamInterface<VerifyCase> {};

// The public key is loaded into the temporary key first, then one command carries data, r and s in
// a row. The two exports send the same bytes, so one script serves both.
TEST_P(EccVerify, LoadsTheValueHalvesAndSendsDataThenRAndS) {
    const VerifyCase& c = GetParam();
    Bytes data = Seq(c.dataLength, 0x05);
    Expect(Command("80 36 00 00", kXY));
    Expect(Command("80 3E 00 00", Join({data, kRS})), c.sw);
    ECCPUBLICKEYBLOB pub = PublicBlob();
    ECCSIGNATUREBLOB sig = SignatureBlob();
    const auto data_length = static_cast<ULONG>(data.size());
    EXPECT_EQ(c.ext ? ORV_ExtECCVerify(dev_, &pub, data.data(), data_length, &sig)
                    : ORV_ECCVerify(dev_, &pub, data.data(), data_length, &sig),
              c.status);
    EXPECT_EQ(Driver().Verify(), "");
}

INSTANTIATE_TEST_SUITE_P(Answers, EccVerify, testing::ValuesIn(kVerify), ParamName<VerifyCase>);

// ---- encryption and decryption ---------------------------------------------------------------

struct EncryptCase {
    const char* name;
    size_t length;
};
// With 159 bytes the answer is 159 + 96 = 255 bytes long, and so is the data of the command that
// would decrypt it. Zero bytes is a valid plaintext too, giving a 96-byte answer.
const EncryptCase kEncrypt[] = {{"SessionKey", 16}, {"Longest", 159}, {"Empty", 0}};

class EccEncrypt : public KeyWire, public testing::WithParamInterface<EncryptCase> {};

TEST_P(EccEncrypt, AsksForTheCiphertextsLengthAndFillsTheBlob) {
    const size_t n = GetParam().length;
    Bytes plain = Seq(n, 0x21);
    // Gives the empty vector some storage, so that data() is not null when n is 0 and the case
    // tests a zero length and not a null pointer.
    plain.reserve(1);
    const Bytes c2 = Seq(n, 0x61);
    Expect(Command("80 36 00 00", kXY));
    Expect(Command("80 38 00 00", plain, static_cast<int>(n + 96)), Answer(CardCipher(c2)));
    ECCPUBLICKEYBLOB pub = PublicBlob();
    CipherArea out(n);
    ASSERT_EQ(ORV_ExtECCEncrypt(dev_, &pub, plain.data(), static_cast<ULONG>(n), out.blob()),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    ECCCIPHERBLOB* b = out.blob();
    EXPECT_EQ(b->CipherLen, n);
    EXPECT_EQ(Hex(Value(b->XCoordinate)), Hex(ByteView(kC1).first(32)));
    EXPECT_EQ(Hex(Value(b->YCoordinate)), Hex(ByteView(kC1).subspan(32)));
    EXPECT_EQ(Hex(ByteView(b->HASH, 32)), Hex(kC3));
    EXPECT_EQ(Hex(ByteView(b->Cipher, n)), Hex(c2));
    EXPECT_EQ(out.bytes.back(), 0xEE);  // nothing past the Cipher bytes
}

INSTANTIATE_TEST_SUITE_P(Lengths, EccEncrypt, testing::ValuesIn(kEncrypt), ParamName<EncryptCase>);

// Passing no plaintext area asks for the length only, yet it costs the same two commands: the key
// is loaded and the ciphertext decrypted before 16 is reported.
TEST_F(EccWire, ExtDecryptWithAndWithoutAPlaintextArea) {
    const Bytes c2 = Seq(16, 0x61);
    const Bytes plain = Seq(16, 0x21);
    CipherArea cipher = CipherOf(c2);
    ECCPRIVATEKEYBLOB priv = PrivateBlob();
    for (bool withArea : {true, false}) {
        SCOPED_TRACE(withArea);
        Expect(Command("80 36 80 01", kPriv));
        Expect(Command("80 3A 00 00", CardCipher(c2), 0x10), Answer(plain));
        Bytes out(17, 0xEE);
        // An incoming length of 0 is not taken as an area that is too small, with or without an
        // area. For the same ciphertext length, 15 is refused in BadArgumentsSendNothing.
        ULONG length = 0;
        StartTrace();
        ASSERT_EQ(
            ORV_ExtECCDecrypt(dev_, &priv, cipher.blob(), withArea ? out.data() : nullptr, &length),
            SAR_OK);
        const std::string traced = StopTrace();
        EXPECT_EQ(Driver().Verify(), "");
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(Hex(out), withArea ? Hex(Join({plain, FromHex("EE")})) : Hex(Bytes(17, 0xEE)));
        EXPECT_EQ(traced.find(Hex(plain)), std::string::npos);
    }
}

struct KeySpecCase {
    const char* name;
    DWORD keySpec;
    uint16_t keyFile;
};
// Only 2 picks the signing key. The row with 0 shows the fallback to the exchange key, so an
// unexpected value is not an error.
const KeySpecCase kKeySpecs[] = {
    {"Exchange", 1, 0x0B}, {"Signing", 2, 0x0D}, {"AnyOtherIsExchange", 0, 0x0B}};

class EccPrvKeyDecrypt : public KeyWire, public testing::WithParamInterface<KeySpecCase> {};

TEST_P(EccPrvKeyDecrypt, DecryptsWithTheChosenPrivateKeyFile) {
    const Bytes c2 = Seq(20, 0x61);
    const Bytes plain = Seq(20, 0x21);
    CipherArea cipher = CipherOf(c2);
    ExpectSelectCon();
    ExpectKeyFile(GetParam().keyFile);
    Expect(Command("80 3A 40 00", CardCipher(c2), 20), Answer(plain));
    ExpectParent();
    Bytes out(20);
    ULONG length = 20;
    ASSERT_EQ(ORV_PrvKeyDecrypt(Container("CON", frame::kSm2), GetParam().keySpec, cipher.blob(),
                                out.data(), &length),
              SAR_OK)
        << Driver().Verify();
    EXPECT_EQ(Driver().Verify(), "");
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(Hex(out), Hex(plain));
}

INSTANTIATE_TEST_SUITE_P(KeySpecs, EccPrvKeyDecrypt, testing::ValuesIn(kKeySpecs),
                         ParamName<KeySpecCase>);

// ---- refusals and hostile cards --------------------------------------------------------------

TEST_F(EccWire, BadArgumentsSendNothing) {
    ECCPUBLICKEYBLOB pub = PublicBlob();
    ECCPRIVATEKEYBLOB priv = PrivateBlob();
    ECCSIGNATUREBLOB sig = SignatureBlob();
    // Longer than any length passed below, so the oversized calls still describe memory that
    // exists.
    Bytes data(300, 0x01);
    CipherArea small = CipherOf(Seq(16, 1));
    // One byte past the limit: 160 + 96 = 256 no longer fits in the 255 bytes of one command.
    CipherArea big = CipherOf(Seq(160, 1));
    std::vector<uint8_t> envArea(sizeof(ENVELOPEDKEYBLOB) + 160, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envArea.data());
    env->ECCCipherBlob.CipherLen = 160;
    Bytes out(300);
    ULONG length = 0;
    ULONG length2 = 0;
    const std::vector<Failure> cases = {
        {"GenNullBlobIsFail", Nothing,
         [](DirectoryWire& t) { return ORV_GenECCKeyPair(t.Container(), SGD_SM2_1, nullptr); },
         SAR_FAIL, "ORV_GenECCKeyPair end err0"},
        {"GenNoDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_GenECCKeyPair(t.Container("CON", 0, false), SGD_SM2_1, &pub);
         },
         SAR_INVALIDHANDLEERR, "ORV_GenECCKeyPair end err1"},
        {"ImportNullBlob", Nothing,
         [](DirectoryWire& t) { return ORV_ImportECCKeyPair(t.Container(), nullptr); },
         SAR_INVALIDPARAMERR, "ORV_ImportECCKeyPair end err0"},
        {"ImportCipherLenPastOneCommand", Nothing,
         [&](DirectoryWire& t) { return ORV_ImportECCKeyPair(t.Container(), env); },
         SAR_INVALIDPARAMERR, "ORV_ImportECCKeyPair end err0"},
        {"ImportNotIssued", Nothing,
         [&](DirectoryWire& t) {
             // The length check comes before the handle check, so the blob must pass it for a
             // moment to reach the handle. Restoring 160 keeps the shared blob the same for any
             // later use.
             env->ECCCipherBlob.CipherLen = 16;
             const ULONG status = ORV_ImportECCKeyPair(t.Bogus(), env);
             env->ECCCipherBlob.CipherLen = 160;
             return status;
         },
         SAR_INVALIDHANDLEERR, "ORV_ImportECCKeyPair end err1"},
        {"SignData256", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCSignData(t.Container("CON", frame::kSm2), data.data(), 256, &sig);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCSignData end err0"},
        {"SignNullSignature", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCSignData(t.Container("CON", frame::kSm2), data.data(), 32, nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCSignData end err0"},
        {"SignNoDevice", Nothing,
         [&](DirectoryWire& t) {
             // The container is also of the wrong type, and the result is still the handle error:
             // the device is looked up before the key type is checked.
             return ORV_ECCSignData(t.Container("CON", frame::kRsa1024, false), data.data(), 32,
                                    &sig);
         },
         SAR_INVALIDHANDLEERR, "ORV_ECCSignData end err1"},
        {"SignRsaContainer", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ECCSignData(t.Container("CON", frame::kRsa1024), data.data(), 32, &sig);
         },
         SAR_INVALIDPARAMERR, "ORV_ECCSignData end err2"},
        {"VerifyNoDeviceBeforePointers", Nothing,
         [](DirectoryWire&) { return ORV_ECCVerify(nullptr, nullptr, nullptr, 0, nullptr); },
         SAR_INVALIDHANDLEERR, "ORV_ECCVerify end err0"},
        {"VerifyData192", Nothing,
         [&](DirectoryWire& t) { return ORV_ECCVerify(t.dev_, &pub, data.data(), 192, &sig); },
         SAR_INVALIDPARAMERR, "ORV_ECCVerify end err1"},
        {"ExtVerifyNullData", Nothing,
         [&](DirectoryWire& t) { return ORV_ExtECCVerify(t.dev_, &pub, nullptr, 32, &sig); },
         SAR_INVALIDPARAMERR, "ORV_ExtECCVerify end err1"},
        {"EncryptNeverOpened", Nothing,
         [&](DirectoryWire&) {
             return ORV_ExtECCEncrypt(frame::ToDevHandle(0x77), &pub, data.data(), 16,
                                      small.blob());
         },
         SAR_INVALIDHANDLEERR, "ORV_ExtECCEncrypt end err0"},
        {"Encrypt160", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtECCEncrypt(t.dev_, &pub, data.data(), 160, big.blob());
         },
         SAR_INVALIDPARAMERR, "ORV_ExtECCEncrypt end err1"},
        {"DecryptNullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtECCDecrypt(t.dev_, &priv, small.blob(), out.data(), nullptr);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtECCDecrypt end err1"},
        {"DecryptCipherLen160", Nothing,
         [&](DirectoryWire& t) {
             return ORV_ExtECCDecrypt(t.dev_, &priv, big.blob(), out.data(), &length);
         },
         SAR_INVALIDPARAMERR, "ORV_ExtECCDecrypt end err1"},
        {"DecryptAreaTooSmall", Nothing,
         [&](DirectoryWire& t) {
             // One byte short of the 16 that this ciphertext yields. The refusal comes before the
             // private key is sent to the card.
             length = 15;
             return ORV_ExtECCDecrypt(t.dev_, &priv, small.blob(), out.data(), &length);
         },
         SAR_BUFFER_TOO_SMALL, "ORV_ExtECCDecrypt end err30"},
        {"ExtSignData256", Nothing,
         [&](DirectoryWire& t) { return ORV_ExtECCSign(t.dev_, &priv, data.data(), 256, &sig); },
         SAR_INVALIDPARAMERR, "ORV_ExtECCSign end err1"},
        {"GenExtNoDevice", Nothing,
         [&](DirectoryWire&) {
             return ORV_GenExtEccKey(nullptr, out.data(), &length, out.data(), &length2);
         },
         SAR_INVALIDHANDLEERR, "ORV_GenExtEccKey end err0"},
        {"GenExtNullLength", Nothing,
         [&](DirectoryWire& t) {
             return ORV_GenExtEccKey(t.dev_, out.data(), nullptr, out.data(), &length2);
         },
         SAR_INVALIDPARAMERR, "ORV_GenExtEccKey end err1"},
        {"PrvDecryptNullCipher", Nothing,
         [&](DirectoryWire& t) {
             return ORV_PrvKeyDecrypt(t.Container("CON", frame::kSm2), 1, nullptr, out.data(),
                                      &length);
         },
         SAR_INVALIDPARAMERR, "ORV_PrvKeyDecrypt end err0"},
        {"PrvDecryptCipherLen160", Nothing,
         [&](DirectoryWire& t) {
             return ORV_PrvKeyDecrypt(t.Container("CON", frame::kSm2), 1, big.blob(), out.data(),
                                      &length);
         },
         SAR_INVALIDPARAMERR, "ORV_PrvKeyDecrypt end err0"},
        {"PrvDecryptNoDevice", Nothing,
         [&](DirectoryWire& t) {
             return ORV_PrvKeyDecrypt(t.Container("CON", frame::kSm2, false), 1, small.blob(),
                                      out.data(), &length);
         },
         SAR_INVALIDHANDLEERR, "ORV_PrvKeyDecrypt end err1"},
    };
    RunFailures(*this, cases);
    EXPECT_TRUE(Sent().empty());
}

// Sends valid arguments and lets the card misbehave at one step per case. A script ends where the
// library has to stop, so an extra command after the failure counts as an error too.
TEST_F(EccWire, CardFailuresTurnIntoEachExportsStatus) {
    ECCPUBLICKEYBLOB pub = PublicBlob();
    ECCPRIVATEKEYBLOB priv = PrivateBlob();
    ECCSIGNATUREBLOB sig = SignatureBlob();
    Bytes digest = kDigest;
    const Bytes c2 = Seq(16, 0x61);
    CipherArea cipher = CipherOf(c2);
    std::vector<uint8_t> envArea(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envArea.data());
    env->ulSymmAlgID = SGD_SM4_ECB;
    std::memcpy(&env->ECCCipherBlob, cipher.bytes.data(), cipher.bytes.size() - 1);
    Bytes out(64, 0xEE);
    ULONG length = 0;
    // The table's callbacks receive the base fixture, while the key file helpers belong to
    // KeyWire. The cast holds because RunFailures is given this fixture, which is a KeyWire.
    auto k = [](DirectoryWire& t) -> KeyWire& { return static_cast<KeyWire&>(t); };
    auto sign = [&](DirectoryWire& t) {
        return ORV_ECCSignData(t.Container("CON", frame::kSm2), digest.data(), 32, &sig);
    };
    auto encrypt = [&](DirectoryWire& t) {
        CipherArea area(16);
        return ORV_ExtECCEncrypt(t.dev_, &pub, digest.data(), 16, area.blob());
    };
    auto decrypt = [&](DirectoryWire& t) {
        return ORV_ExtECCDecrypt(t.dev_, &priv, cipher.blob(), out.data(), &length);
    };
    auto import = [&](DirectoryWire& t) { return ORV_ImportECCKeyPair(t.Container(), env); };
    auto generate = [&](DirectoryWire& t) {
        return ORV_GenECCKeyPair(t.Container(), SGD_SM2_1, &pub);
    };
    // The successful steps up to the read of the public key, shared by the two cases where that
    // read returns the wrong length.
    auto generated = [k](DirectoryWire& t) {
        t.ExpectSelectCon();
        k(t).ExpectKeyFilesPresent({0x0A, 0x0B, 0x0C, 0x0D});
        t.Expect("80 32 4C 0D 00");
        k(t).ExpectKeyFile(0x0C);
    };
    const std::vector<Failure> cases = {
        {"GenContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, generate,
         SAR_FILEERR, "ORV_GenECCKeyPair end err2"},
        {"GenAuthRefused",
         [](DirectoryWire& t) {
             t.ExpectSelectCon();
             t.ExpectExternalAuth(0x9000, 0x6300);
             t.ExpectParent();
         },
         generate, SAR_FILEERR, "ORV_GenECCKeyPair end err3"},
        {"GenRefused",
         [k](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFilesPresent({0x0A, 0x0B, 0x0C, 0x0D});
             t.Expect("80 32 4C 0D 00", 0x6A84);
             t.ExpectParent();
         },
         generate, SAR_FAIL, "ORV_GenECCKeyPair end err5"},
        {"GenPublicKeyShort",
         [&](DirectoryWire& t) {
             generated(t);
             // The length has to be exactly 64: 63 bytes fail here and 65 fail in the next case,
             // with the same status.
             t.Expect("80 34 20 00 40", Answer(Seq(63)));
             t.ExpectParent();
         },
         generate, SAR_FAIL, "ORV_GenECCKeyPair end err6"},
        {"GenPublicKeyLong",
         [&](DirectoryWire& t) {
             generated(t);
             t.Expect("80 34 20 00 40", Answer(Seq(65)));
             t.ExpectParent();
         },
         generate, SAR_FAIL, "ORV_GenECCKeyPair end err6"},
        {"SignContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, sign,
         SAR_FILEERR, "ORV_ECCSignData end err3"},
        {"SignShort",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x0D);
             t.Expect(Command("80 3C 40 00", kDigest, 0x40), Answer(Seq(63)));
             t.ExpectParent();
         },
         sign, SAR_FAIL, "ORV_ECCSignData end err4"},
        {"SignRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x0D);
             t.Expect(Command("80 3C 40 00", kDigest, 0x40), Answer({}, 0x6982));
             t.ExpectParent();
         },
         sign, SAR_FAIL, "ORV_ECCSignData end err4"},
        {"EncryptLoadRefused",
         [](DirectoryWire& t) { t.Expect(Command("80 36 00 00", kXY), 0x6A80); }, encrypt, SAR_FAIL,
         "ORV_ExtECCEncrypt end err2"},
        {"EncryptShort",
         [&](DirectoryWire& t) {
             t.Expect(Command("80 36 00 00", kXY));
             // 16 + 96 = 112 = 0x70 bytes are requested. 111 and 113 are both refused, although
             // the card reports success for them.
             t.Expect(Command("80 38 00 00", ByteView(kDigest).first(16), 0x70), Answer(Seq(111)));
         },
         encrypt, SAR_FAIL, "ORV_ExtECCEncrypt end err3"},
        {"EncryptLong",
         [&](DirectoryWire& t) {
             t.Expect(Command("80 36 00 00", kXY));
             t.Expect(Command("80 38 00 00", ByteView(kDigest).first(16), 0x70), Answer(Seq(113)));
         },
         encrypt, SAR_FAIL, "ORV_ExtECCEncrypt end err3"},
        {"DecryptKeyRefused",
         [](DirectoryWire& t) { t.Expect(Command("80 36 80 01", kPriv), 0x6A80); }, decrypt,
         SAR_FAIL, "ORV_ExtECCDecrypt end err2"},
        {"DecryptShort",
         [&](DirectoryWire& t) {
             t.Expect(Command("80 36 80 01", kPriv));
             t.Expect(Command("80 3A 00 00", CardCipher(c2), 0x10), Answer(Seq(15)));
         },
         [&](DirectoryWire& t) {
             const ULONG status = decrypt(t);
             // The length of the answer is checked before it is copied, so a short answer leaves
             // no partial plaintext behind.
             EXPECT_EQ(Hex(out), Hex(Bytes(64, 0xEE)));  // nothing reached the caller's area
             return status;
         },
         SAR_FAIL, "ORV_ExtECCDecrypt end err3"},
        {"DecryptLong",
         [&](DirectoryWire& t) {
             t.Expect(Command("80 36 80 01", kPriv));
             // The caller's area has 64 bytes, so 17 would fit. It is the difference from the
             // expected 16 that makes the call fail.
             t.Expect(Command("80 3A 00 00", CardCipher(c2), 0x10), Answer(Seq(17)));
         },
         decrypt, SAR_FAIL, "ORV_ExtECCDecrypt end err3"},
        {"ImportContainerMissing", [](DirectoryWire& t) { t.ExpectSelectCon(0x6A82); }, import,
         SAR_FILEERR, "ORV_ImportECCKeyPair end err2"},
        {"ImportWithoutKeyFiles",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             // The signing key's private file is looked up first, so a container without it fails
             // before the wrapped session key is sent.
             k(t).ExpectKeyFile(0x0D, 0x6A82);
             t.ExpectParent();
         },
         import, SAR_FAIL, "ORV_ImportECCKeyPair end err3"},
        {"ImportSessionKeyLong",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x0D);
             t.Expect(Command("80 3A 40 00", CardCipher(c2), 0x10), Answer(Seq(17)));
             t.ExpectParent();
         },
         import, SAR_FAIL, "ORV_ImportECCKeyPair end err3"},
        {"ImportUnwrapRefused",
         [&](DirectoryWire& t) {
             t.ExpectSelectCon();
             k(t).ExpectKeyFile(0x0D);
             t.Expect(Command("80 3A 40 00", CardCipher(c2), 0x10), Answer(Seq(16, 0xC1)));
             // The block is zero because the envelope's area was zeroed and its encrypted key
             // never filled in. After the refusal of this first block, neither the second block
             // nor a key write may follow.
             t.Expect(Command("80 F3 01 02", Join({Seq(16, 0xC1), Bytes(16, 0)}), 0x10),
                      Answer({}, 0x6A80));
             t.ExpectParent();
         },
         import, SAR_FAIL, "ORV_ImportECCKeyPair end err4"},
        {"PrvDecryptRsaContainer",
         [](DirectoryWire& t) {
             // Decryption finds out the wrong key type only after selecting the container, so two
             // selections appear on the wire. Signing with an RSA container is refused without
             // sending anything.
             t.ExpectSelectCon();
             t.ExpectParent();
         },
         [&](DirectoryWire& t) {
             return ORV_PrvKeyDecrypt(t.Container("CON", frame::kRsa2048), 1, cipher.blob(),
                                      out.data(), &length);
         },
         SAR_FAIL, "ORV_PrvKeyDecrypt end err3"},
    };
    RunFailures(*this, cases);
}

}  // namespace
}  // namespace orv::test
