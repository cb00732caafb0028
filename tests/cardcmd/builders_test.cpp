// Every builder against the exact bytes it must put on the wire, and what it hands back.
#include <gtest/gtest.h>

#include "cardcmd/access.h"
#include "cardcmd/asymmetric.h"
#include "cardcmd/digest.h"
#include "cardcmd/filesystem.h"
#include "wire.h"

namespace orv::cardcmd::test {
namespace {

using Call = std::function<Response(DeviceHandle dev, Bytes& out)>;

// One row of a table: the exchanges scripted on the card, the builder call that must produce them,
// and what the caller gets back. BuilderWire scripts wire, runs call, then compares result, out,
// sw and the number of commands sent, so covering another builder takes only another row.
struct BuilderCase {
    // Serves as the gtest case name, so it must be unique within its table and hold only letters,
    // digits and underscores.
    std::string name;
    // The commands in the order they must go out, each with the data the card returns. Two entries
    // mean that one call sends two commands; an empty list means the call must be refused before
    // anything is sent.
    std::vector<Exchange> wire;
    Call call;
    // For builders with a destination this is normally the count of bytes handed back;
    // GetCardSerial is the exception and gives 0. kBadArgument is negative, and BuilderWire uses
    // the sign to decide what the status word must be.
    int32_t result;  // the builder's result
    // Stays empty in rows for commands without response data and for refused calls.
    Bytes out = {};  // what it hands back in its destination
    // Compared only when result is not negative. A row overrides it with 0x1234, the value the
    // test preloads, when the builder has no way to write a status.
    uint16_t sw = 0x9000;
};

// gtest prints the parameter when a case fails; without this operator it would fall back to a dump
// of the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const BuilderCase& c) {
    return os << c.name;
}

// Copies the characters without terminator or padding, so zeros after a name in an expected
// command must come from the builder.
Bytes Name(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Receives into an area of n bytes and keeps what the builder reported.
template <class F>
Call Into(size_t n, F f) {
    return [n, f](DeviceHandle dev, Bytes& out) {
        out.assign(n, 0xEE);
        const Response r = f(dev, std::span<uint8_t>(out));
        out.resize(r.result > 0 ? static_cast<size_t>(r.result) : 0);
        return r;
    };
}

template <class F>
Call NoOut(F f) {
    return [f](DeviceHandle dev, Bytes&) { return f(dev); };
}

// Exactly 16 bytes, the length at which WriteKeyRecord adds no padding.
const Bytes kKey = Seq(16, 0xA0);
// kX runs from 0x10 to 0x2F and kY from 0x30 to 0x4F, so swapped or overlapping coordinates would
// show in the hex comparison.
const Bytes kX = Seq(32, 0x10);
const Bytes kY = Seq(32, 0x30);
// Must stay below kX and kY: objects at namespace scope in one file are initialised in the order
// of their definitions.
const Bytes kXY = Cat({kX, kY});
// Holds each byte value once, 00 to FF. Its first half is 00 to 7F and its second half 80 to FF,
// so a swapped half or a missing reversal cannot go unnoticed.
const Bytes kBlock2048 = Seq(256, 0x00);
const Bytes kModulus1024 = Seq(128, 0x80);

std::vector<BuilderCase> FileSystemCases() {
    return {
        {"SelectByName1Byte",
         {{FromHex("00A4040006 61 0000000000"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, Name("a")); }),
         0},
        {"SelectByName3Bytes",
         {{FromHex("00A4040006 616263 000000"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, Name("abc")); }),
         0},
        {"SelectByName5Bytes",
         {{FromHex("00A4040006 6162636465 00"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, Name("abcde")); }),
         0},
        {"SelectByName6Bytes",
         {{FromHex("00A4040006 616263646566"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, Name("abcdef")); }),
         0},
        {"SelectByName7Bytes",
         {{FromHex("00A4040007 61626364656667"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, Name("abcdefg")); }),
         0},
        {"SelectTokenApplication",
         {{FromHex("00A4040006 A00000003001"), {}}},
         NoOut([](DeviceHandle d) { return SelectByName(d, FromHex("A00000003001")); }),
         0},
        {"SelectByFid",
         {{FromHex("00A4000002 3F00"), {}}},
         NoOut([](DeviceHandle d) { return SelectByFid(d, 0x3F00); }),
         0},
        {"SelectChildEfKeyFile",
         {{FromHex("00A4020002 001A"), {}}},
         NoOut([](DeviceHandle d) { return SelectChildEf(d, 0x001A); }),
         0},
        {"SelectParent",
         {{FromHex("00A4030000"), {}}},
         NoOut([](DeviceHandle d) { return SelectParent(d); }),
         0},
        {"ReadBinaryOffset",
         {{FromHex("00B001E214"), Seq(20, 7)}},
         Into(20, [](DeviceHandle d,
                     std::span<uint8_t> o) { return ReadBinary(d, 0x00, 0x01E2, 0x14, o); }),
         20,
         Seq(20, 7)},
        {"UpdateBinaryOffset",
         {{FromHex("00D600F203 010203"), {}}},
         NoOut([](DeviceHandle d) { return UpdateBinary(d, 0x00, 0x00F2, FromHex("010203")); }),
         0},
        {"CreateMasterFile",
         {{FromHex("80E0000009 3F00300000080000 00"), {}}},
         NoOut([](DeviceHandle d) { return CreateFile(d, kCreateMasterFile, MasterFileData()); }),
         0},
        {"CreateFormattingDirectory",
         {{FromHex("80E0000107 DDF1300008 0000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateDirectory, DirectoryData(0xDDF1, true, {}));
         }),
         0},
        {"CreateApplicationShortName",
         {{FromHex("80E000010D DF01000008 0000 617070 000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateDirectory, DirectoryData(0xDF01, false, Name("app")));
         }),
         0},
        {"CreateApplicationLongName",
         {{FromHex("80E000010E DF02000008 0000 6170706C696361"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateDirectory, DirectoryData(0xDF02, false, Name("applica")));
         }),
         0},
        {"CreateContainer",
         {{FromHex("80E000020C AF01 00 08 0000 6331 00000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateContainer, ContainerData(0xAF01, Name("c1")));
         }),
         0},
        {"CreateLabelFile",
         {{FromHex("80E000030E EF01 0000 0050 0000000000000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateBinaryFile, BinaryFileData(0xEF01, 0x50, {}));
         }),
         0},
        {"CreateNamedBinaryFile",
         {{FromHex("80E0000314 EF03 0000 00A4 0000000000000000 66 0000000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateBinaryFile, BinaryFileData(0xEF03, 164, Name("f")));
         }),
         0},
        {"CreateRsa2048PublicKeyFile",
         {{FromHex("80E000100D 001A 01 00000000000000000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateRsaPublicKeyFile,
                               KeyFileData(kRsaExchangePublicFile, false, 0x01));
         }),
         0},
        {"CreateRsa1024PrivateKeyFile",
         {{FromHex("80E000110A 001D 00 01000001000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateRsaPrivateKeyFile,
                               KeyFileData(kRsaSigningPrivateFile, true, 0x00));
         }),
         0},
        {"CreateSm2PublicKeyFile",
         {{FromHex("80E000180D 000C 01 00000000000000000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateSm2PublicKeyFile,
                               KeyFileData(kSm2SigningPublicFile, false, 0x01));
         }),
         0},
        {"CreateSm2PrivateKeyFile",
         {{FromHex("80E000190A 000B 01 01000001000000"), {}}},
         NoOut([](DeviceHandle d) {
             return CreateFile(d, kCreateSm2PrivateKeyFile,
                               KeyFileData(kSm2ExchangePrivateFile, true, 0x01));
         }),
         0},
        {"DeleteByFid",
         {{FromHex("80E4000002 EF01"), {}}},
         NoOut([](DeviceHandle d) { return DeleteFile(d, kDeleteByFid, 0x00, FidBytes(0xEF01)); }),
         0},
        {"DeleteByName5Bytes",
         {{FromHex("80E4010006 6162636465 00"), {}}},
         NoOut([](DeviceHandle d) { return DeleteFile(d, kDeleteByName, 0x00, Name("abcde")); }),
         0},
        {"DeleteByName6Bytes",
         {{FromHex("80E4010006 616263646566"), {}}},
         NoOut([](DeviceHandle d) { return DeleteFile(d, kDeleteByName, 0x00, Name("abcdef")); }),
         0},
        {"ListDirectory",
         {{FromHex("80A5000000"), FromHex("01DF0100 01DF0200 00000000")}},
         Into(256, [](DeviceHandle d,
                      std::span<uint8_t> o) { return ListDirectory(d, 0x00, 0x00, 0x00, o); }),
         12,
         FromHex("01DF0100 01DF0200 00000000")},
        {"GetFileInfoByName2Bytes",
         {{FromHex("80A6030006 6162 00000000 48"), Seq(72)}},
         Into(0x48,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return GetFileInfo(d, kInfoByName, 0x00, Name("ab"), 0x48, o);
              }),
         72,
         Seq(72)},
        {"GetFileInfoByFid",
         {{FromHex("80A6010002 001A 50"), Seq(80)}},
         Into(0x50,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return GetFileInfo(d, kInfoByFid, 0x00, FidBytes(0x001A), 0x50, o);
              }),
         80,
         Seq(80)},
        {"GetCardInfo",
         {{FromHex("BFC800000F"), Seq(15)}},
         Into(kCardInfoLength,
              [](DeviceHandle d, std::span<uint8_t> o) { return GetCardInfo(d, o); }),
         15,
         Seq(15)},
        {"GetCardSerial",
         {{FromHex("80FB000106"), FromHex("112233445566")}},
         [](DeviceHandle d, Bytes& out) {
             out.assign(6, 0);
             // The serial builder has no status word: its result alone.
             return Response{GetCardSerial(d, out), 0};
         },
         0,
         FromHex("112233445566"),
         0},
        {"GetCardDataProbe",
         {{FromHex("80FB000000"), {}}},
         NoOut([](DeviceHandle d) { return GetCardDataProbe(d); }),
         0},
        {"CloseNotify",
         {{FromHex("80FE000000"), {}}},
         NoOut([](DeviceHandle d) { return CloseNotify(d); }),
         0},
    };
}

std::vector<BuilderCase> AccessCases() {
    return {
        {"GetChallenge8",
         {{FromHex("0084000008"), Seq(8, 0x40)}},
         Into(8, [](DeviceHandle d, std::span<uint8_t> o) { return GetChallenge(d, 0x08, o); }),
         8,
         Seq(8, 0x40)},
        {"GetChallenge16",
         {{FromHex("0084000010"), Seq(16, 0x40)}},
         Into(16, [](DeviceHandle d, std::span<uint8_t> o) { return GetChallenge(d, 0x10, o); }),
         16,
         Seq(16, 0x40)},
        {"ExternalAuthenticate",
         {{Cat({FromHex("0082000008"), Seq(8, 0xC0)}), {}}},
         NoOut([](DeviceHandle d) {
             const Bytes c = Seq(8, 0xC0);
             return ExternalAuthenticate(d, 0x00, std::span<const uint8_t, 8>(c.data(), 8));
         }),
         0},
        {"VerifyPin",
         {{Cat({FromHex("0020000110"), Seq(16, 0x50)}), {}}},
         NoOut([](DeviceHandle d) { return VerifyPin(d, kUserPin, Seq(16, 0x50)); }),
         0},
        {"ChangeAdminPin",
         {{Cat({FromHex("805E000220"), Seq(32, 0x50)}), {}}},
         NoOut([](DeviceHandle d) { return ChangePin(d, kAdminPin, Seq(32, 0x50)); }),
         0},
        {"UnblockPin",
         {{Cat({FromHex("845E010124"), Seq(36, 0x50)}), {}}},
         NoOut([](DeviceHandle d) { return UnblockPin(d, 0x84, Seq(36, 0x50)); }),
         0},
        {"InstallPin",
         {{Cat({FromHex("844C010A14"), Seq(20, 0x50)}), {}}},
         NoOut([](DeviceHandle d) { return InstallPin(d, kUserPin, 0x0A, Seq(20, 0x50)); }),
         0},
        {"GetPinInfo",
         {{FromHex("80301F0202"), FromHex("0306")}},
         Into(2, [](DeviceHandle d,
                    std::span<uint8_t> o) { return GetPinInfo(d, 0x1F, kAdminPin, 0x02, o); }),
         2,
         FromHex("0306")},
        {"ResetSecurityState",
         {{FromHex("8031000100"), {}}},
         NoOut([](DeviceHandle d) { return ResetSecurityState(d, 0x00, 0x01); }),
         0},
        {"WriteKeyShortKey",
         {{Cat({FromHex("80D4010013 000000"), Seq(10, 0xA0), Zeros(6)}), {}}},
         NoOut([](DeviceHandle d) {
             return WriteKey(d, 0x80, 0x01, 0x00, WriteKeyRecord(Seq(10, 0xA0)));
         }),
         0},
        {"WriteKeyFullKey",
         {{Cat({FromHex("80D4010013 000000"), kKey}), {}}},
         NoOut([](DeviceHandle d) { return WriteKey(d, 0x80, 0x01, 0x00, WriteKeyRecord(kKey)); }),
         0},
        {"ReaderAuthenticateShortAuthData",
         {{Cat({FromHex("804A0000D6"), Seq(150, 0x01), Seq(40, 0x90), Zeros(24)}), {}}},
         NoOut([](DeviceHandle d) { return ReaderAuthenticate(d, Seq(150, 0x01), Seq(40, 0x90)); }),
         0},
        {"ReaderAuthenticateLongCertificate",
         {{Cat({FromHex("804A0000D6"), Seq(150, 0x01), Seq(64, 0x90)}), {}}},
         NoOut([](DeviceHandle d) { return ReaderAuthenticate(d, Seq(200, 0x01), Seq(64, 0x90)); }),
         0},
        {"ReaderAuthenticateAuthDataTooLong",
         {},
         NoOut([](DeviceHandle d) { return ReaderAuthenticate(d, Seq(150, 0x01), Seq(65, 0x90)); }),
         kBadArgument},
    };
}

std::vector<BuilderCase> RsaCases() {
    return {
        {"GenerateSigningPair2048",
         {{FromHex("80D05C1D00"), {}}},
         NoOut([](DeviceHandle d) { return RsaGenerateKeyPair(d, 0x5C, 0x1D); }),
         0},
        {"GenerateExchangePair1024",
         {{FromHex("80D01A1B00"), {}}},
         NoOut([](DeviceHandle d) { return RsaGenerateKeyPair(d, 0x1A, 0x1B); }),
         0},
        {"GenerateTemporary2048",
         {{FromHex("80D0C08000"), {}}},
         NoOut([](DeviceHandle d) { return RsaGenerateKeyPair(d, 0xC0, 0x80); }),
         0},
        {"ReadModulus1024Reversed",
         {{FromHex("80D8200280"), Rev(kModulus1024)}},
         Into(128,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaReadKeyComponent(d, 0x20, kRsaModulus, 0x80, o);
              }),
         128,
         kModulus1024},
        {"ReadModulus2048Reversed",
         {{FromHex("80D8000200"), Rev(kBlock2048)}},
         Into(256,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaReadKeyComponent(d, 0x00, kRsaModulus, 0x00, o);
              }),
         256,
         kBlock2048},
        {"ReadExponent",
         {{FromHex("80D8200104"), FromHex("01000100")}},
         Into(4,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaReadKeyComponent(d, 0x20, kRsaExponent, 0x04, o);
              }),
         4,
         FromHex("00010001")},
        {"ReadOneByteUnchanged",
         {{FromHex("80D8000604"), FromHex("5A")}},
         Into(4,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaReadKeyComponent(d, 0x00, kRsaExponentP, 0x04, o);
              }),
         1,
         FromHex("5A")},
        {"WriteExponentReversed",
         {{FromHex("80D2000104 01000100"), {}}},
         NoOut([](DeviceHandle d) {
             return RsaWriteKeyComponent(d, 0x00, kRsaExponent, FromHex("00010001"));
         }),
         0},
        {"WritePrimeReversed",
         {{Cat({FromHex("80D2A00340"), Rev(Seq(64, 0x01))}), {}}},
         NoOut([](DeviceHandle d) {
             return RsaWriteKeyComponent(d, 0xA0, kRsaPrimeP, Seq(64, 0x01));
         }),
         0},
        {"WriteModulus1024",
         {{Cat({FromHex("80D2200280"), Rev(kModulus1024)}), {}}},
         NoOut([](DeviceHandle d) { return RsaWriteModulus(d, 0x20, kModulus1024); }),
         0},
        {"WriteModulus2048InTwoHalves",
         {{Cat({FromHex("80D2000280"), Rev(ByteView(kBlock2048).subspan(128))}), {}},
          {Cat({FromHex("80D2000880"), Rev(ByteView(kBlock2048).first(128))}), {}}},
         NoOut([](DeviceHandle d) { return RsaWriteModulus(d, 0x00, kBlock2048); }),
         0},
        {"PrivateOperation1024",
         {{Cat({FromHex("80F8400080"), Rev(kModulus1024)}), Rev(Seq(128, 0x33))}},
         Into(128,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaPrivateKeyBlock(d, 0x40, kModulus1024, o);
              }),
         128,
         Seq(128, 0x33)},
        {"PrivateOperation2048TwoCommands",
         {{Cat({FromHex("80F8000080"), Rev(ByteView(kBlock2048).subspan(128))}), {}},
          {Cat({FromHex("80F8000180"), Rev(ByteView(kBlock2048).first(128))}),
           Rev(Seq(256, 0x55))}},
         Into(256, [](DeviceHandle d,
                      std::span<uint8_t> o) { return RsaPrivateKeyBlock(d, 0x00, kBlock2048, o); }),
         256,
         Seq(256, 0x55)},
        {"PublicOperation1024",
         {{Cat({FromHex("80F6000080"), Rev(kModulus1024)}), Rev(Seq(128, 0x33))}},
         Into(128, [](DeviceHandle d,
                      std::span<uint8_t> o) { return RsaPublicKeyBlock(d, kModulus1024, o); }),
         128,
         Seq(128, 0x33)},
        {"PublicOperation2048TwoCommands",
         {{Cat({FromHex("80F6000080"), Rev(ByteView(kBlock2048).subspan(128))}), {}},
          {Cat({FromHex("80F6000180"), Rev(ByteView(kBlock2048).first(128))}),
           Rev(Seq(256, 0x55))}},
         Into(256, [](DeviceHandle d,
                      std::span<uint8_t> o) { return RsaPublicKeyBlock(d, kBlock2048, o); }),
         256,
         Seq(256, 0x55)},
        {"SinglePrivateHalfCommand",
         {{Cat({FromHex("80F8400180"), Rev(kModulus1024)}), {}}},
         Into(256,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaPrivateKeyOperation(d, 0x40, 0x01, kModulus1024, o);
              }),
         0},
        {"SinglePublicHalfCommand",
         {{Cat({FromHex("80F6000080"), Rev(kModulus1024)}), {}}},
         Into(256,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return RsaPublicKeyOperation(d, 0x00, kModulus1024, o);
              }),
         0},
        {"BlockOfOtherLengthRefused",
         {},
         Into(256, [](DeviceHandle d,
                      std::span<uint8_t> o) { return RsaPrivateKeyBlock(d, 0x40, Seq(200), o); }),
         kBadArgument},
    };
}

std::vector<BuilderCase> EccCases() {
    const Bytes digest = Seq(32, 0x70);
    const Bytes rs = Seq(64, 0x90);
    const Bytes id1 = Seq(16, 0x01);
    const Bytes id2 = Seq(16, 0x21);
    const Bytes peerTemp = Seq(64, 0x40);
    const Bytes peerStatic = Seq(64, 0x80);
    const Bytes ownX = Seq(32, 0xC0);
    const Bytes ownD = Seq(32, 0xE0);
    return {
        {"GenerateSigningPair",
         {{FromHex("80324C0D00"), {}}},
         NoOut([](DeviceHandle d) { return EccGenerateKeyPair(d, 0x4C, 0x0D); }),
         0},
        {"GenerateTemporaryPair",
         {{FromHex("8032C08000"), {}}},
         NoOut([](DeviceHandle d) { return EccGenerateKeyPair(d, 0xC0, 0x80); }),
         0},
        {"ReadPublicKey",
         {{FromHex("8034200040"), kXY}},
         Into(64, [](DeviceHandle d,
                     std::span<uint8_t> o) { return EccReadKey(d, 0x20, 0x00, 0x40, o); }),
         64,
         kXY},
        {"ReadTemporaryPrivateKey",
         {{FromHex("8034000120"), kX}},
         Into(32, [](DeviceHandle d,
                     std::span<uint8_t> o) { return EccReadKey(d, 0x00, 0x01, 0x20, o); }),
         32,
         kX},
        {"WriteTemporaryPublicKey",
         {{Cat({FromHex("8036000040"), kXY}), {}}},
         NoOut([](DeviceHandle d) { return EccWriteKey(d, 0x00, 0x00, kXY); }),
         0},
        {"WriteTemporaryPrivateKey",
         {{Cat({FromHex("8036800120"), kY}), {}}},
         NoOut([](DeviceHandle d) { return EccWriteKey(d, 0x80, 0x01, kY); }),
         0},
        {"Encrypt16",
         {{Cat({FromHex("8038000010"), Seq(16), FromHex("70")}), Seq(112)}},
         Into(112, [](DeviceHandle d, std::span<uint8_t> o) { return EccEncrypt(d, Seq(16), o); }),
         112,
         Seq(112)},
        {"Encrypt159",
         {{Cat({FromHex("803800009F"), Seq(159), FromHex("FF")}), Seq(255)}},
         Into(255, [](DeviceHandle d, std::span<uint8_t> o) { return EccEncrypt(d, Seq(159), o); }),
         255,
         Seq(255)},
        {"Encrypt160Refused",
         {},
         Into(256, [](DeviceHandle d, std::span<uint8_t> o) { return EccEncrypt(d, Seq(160), o); }),
         kBadArgument},
        {"Decrypt112",
         {{Cat({FromHex("803A400070"), Seq(112), FromHex("10")}), Seq(16, 0x61)}},
         Into(16, [](DeviceHandle d,
                     std::span<uint8_t> o) { return EccDecrypt(d, 0x40, Seq(112), o); }),
         16,
         Seq(16, 0x61)},
        {"Decrypt255",
         {{Cat({FromHex("803A0000FF"), Seq(255), FromHex("9F")}), Seq(159)}},
         Into(159, [](DeviceHandle d,
                      std::span<uint8_t> o) { return EccDecrypt(d, 0x00, Seq(255), o); }),
         159,
         Seq(159)},
        {"DecryptShorterThanOverheadWraps",
         {{Cat({FromHex("803A000050"), Seq(80), FromHex("F0")}), {}}},
         Into(16,
              [](DeviceHandle d, std::span<uint8_t> o) { return EccDecrypt(d, 0x00, Seq(80), o); }),
         0},
        {"Decrypt256Refused",
         {},
         Into(256, [](DeviceHandle d,
                      std::span<uint8_t> o) { return EccDecrypt(d, 0x40, Seq(256), o); }),
         kBadArgument},
        {"SignWithFileKey",
         {{Cat({FromHex("803C400020"), digest, FromHex("40")}), rs}},
         Into(64, [digest](DeviceHandle d,
                           std::span<uint8_t> o) { return EccSign(d, 0x40, digest, o); }),
         64,
         rs},
        {"SignWithTemporaryKey",
         {{Cat({FromHex("803C000020"), digest, FromHex("40")}), rs}},
         Into(64, [digest](DeviceHandle d,
                           std::span<uint8_t> o) { return EccSign(d, 0x00, digest, o); }),
         64,
         rs},
        {"VerifyDigestThenRS",
         {{Cat({FromHex("803E000060"), digest, rs}), {}}},
         NoOut([digest, rs](DeviceHandle d) { return EccVerify(d, digest, rs); }),
         0},
        {"VerifyTooLongRefused",
         {},
         NoOut([rs](DeviceHandle d) { return EccVerify(d, Seq(192), rs); }),
         kBadArgument},
        {"KeyAgreementExtendedLength",
         {{Cat({FromHex("80420C0D 0000E7 01 0010 0010 00 10"), id1, id2, peerTemp, peerStatic, ownX,
                ownD}),
           Seq(16, 0x99)}},
         Into(16,
              [=](DeviceHandle d, std::span<uint8_t> o) {
                  const EccAgreementInput in{kAgreementInitiator,
                                             id1,
                                             id2,
                                             std::span<const uint8_t, 64>(peerTemp.data(), 64),
                                             std::span<const uint8_t, 64>(peerStatic.data(), 64),
                                             std::span<const uint8_t, 32>(ownX.data(), 32),
                                             std::span<const uint8_t, 32>(ownD.data(), 32)};
                  return EccKeyAgreement(d, in, o);
              }),
         16,
         Seq(16, 0x99)},
        {"KeyAgreementResponderUnequalIds",
         {{Cat({FromHex("80420C0D 0000CE 01 0003 0004 01 10"), Seq(3, 0x01), Seq(4, 0x21), peerTemp,
                peerStatic, ownX, ownD}),
           Seq(16, 0x99)}},
         Into(16,
              [=](DeviceHandle d, std::span<uint8_t> o) {
                  const Bytes own = Seq(3, 0x01);
                  const Bytes peer = Seq(4, 0x21);
                  const EccAgreementInput in{kAgreementResponder,
                                             own,
                                             peer,
                                             std::span<const uint8_t, 64>(peerTemp.data(), 64),
                                             std::span<const uint8_t, 64>(peerStatic.data(), 64),
                                             std::span<const uint8_t, 32>(ownX.data(), 32),
                                             std::span<const uint8_t, 32>(ownD.data(), 32)};
                  return EccKeyAgreement(d, in, o);
              }),
         16,
         Seq(16, 0x99)},
    };
}

std::vector<BuilderCase> DigestCases() {
    return {
        {"HashIdentity16ByteId",
         {{Cat({FromHex("8048000750"), Seq(16, 0x31), kXY}), Seq(32, 0xD0)}},
         Into(32,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return HashIdentity(d, Seq(16, 0x31),
                                      std::span<const uint8_t, 64>(kXY.data(), 64), o);
              }),
         32,
         Seq(32, 0xD0)},
        {"HashIdentityTooLongIdRefused",
         {},
         Into(32,
              [](DeviceHandle d, std::span<uint8_t> o) {
                  return HashIdentity(d, Seq(33), std::span<const uint8_t, 64>(kXY.data(), 64), o);
              }),
         kBadArgument},
        {"HashInit",
         {{FromHex("8048000000"), {}}},
         NoOut([](DeviceHandle d) { return HashInit(d); }),
         0},
        {"HashUpdateEmpty",
         {{FromHex("8048000100"), {}}},
         NoOut([](DeviceHandle d) { return HashUpdate(d, {}); }),
         0},
        {"HashUpdate240",
         {{Cat({FromHex("80480001F0"), Seq(240)}), {}}},
         NoOut([](DeviceHandle d) { return HashUpdate(d, Seq(240)); }),
         0},
        {"HashUpdate241Refused",
         {},
         NoOut([](DeviceHandle d) { return HashUpdate(d, Seq(241)); }),
         kBadArgument},
        {"HashFinal",
         {{FromHex("8048000220"), Seq(32, 0xB0)}},
         Into(32, [](DeviceHandle d, std::span<uint8_t> o) { return HashFinal(d, o); }),
         32,
         Seq(32, 0xB0)},
    };
}

// WithParamInterface is added to the existing fixture because WireTest is also used
// unparameterised with TEST_F.
class BuilderWire : public WireTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(BuilderWire, SendsExactBytesAndHandsBackTheResponse) {
    const BuilderCase& c = GetParam();
    Script(c.wire);
    Bytes out;
    const Response response = c.call(kDev, out);
    EXPECT_EQ(response.result, c.result);
    EXPECT_EQ(response.sw, c.result >= 0 ? c.sw : 0) << "a failed call brings no status word";
    EXPECT_EQ(Hex(out), Hex(c.out));
    EXPECT_EQ(Sent(), c.wire.size());
    ExpectWire();
}

// The prefix keeps the five tables apart in the test names, so two tables may use the same row
// name.
INSTANTIATE_TEST_SUITE_P(FileSystem, BuilderWire, ::testing::ValuesIn(FileSystemCases()),
                         CaseName<BuilderCase>);
INSTANTIATE_TEST_SUITE_P(Access, BuilderWire, ::testing::ValuesIn(AccessCases()),
                         CaseName<BuilderCase>);
INSTANTIATE_TEST_SUITE_P(Rsa, BuilderWire, ::testing::ValuesIn(RsaCases()), CaseName<BuilderCase>);
INSTANTIATE_TEST_SUITE_P(Ecc, BuilderWire, ::testing::ValuesIn(EccCases()), CaseName<BuilderCase>);
INSTANTIATE_TEST_SUITE_P(Digest, BuilderWire, ::testing::ValuesIn(DigestCases()),
                         CaseName<BuilderCase>);

// The agreement command is the one that outgrows the short form: with two 16-byte identifiers
// it is 238 bytes, and its length field says 231.
TEST_F(WireTest, KeyAgreementCommandLength) {
    const Bytes id = Seq(16);
    const Bytes pub = Seq(64);
    const Bytes half = Seq(32);
    Card().SetFallback([](ByteView) { return Answer(Seq(16), 0); });
    Bytes key(16);
    const EccAgreementInput in{kAgreementInitiator,
                               id,
                               id,
                               std::span<const uint8_t, 64>(pub.data(), 64),
                               std::span<const uint8_t, 64>(pub.data(), 64),
                               std::span<const uint8_t, 32>(half.data(), 32),
                               std::span<const uint8_t, 32>(half.data(), 32)};
    ASSERT_EQ(EccKeyAgreement(kDev, in, key).result, 16);
    const auto commands = Card().Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].size(), 238u);
    EXPECT_EQ(Hex(ByteView(commands[0]).subspan(4, 3)), "00 00 E7");
}

}  // namespace
}  // namespace orv::cardcmd::test
