#include "token/ecc_key.h"

#include <algorithm>

#include "cardcmd/filesystem.h"

namespace orv::token {

namespace {

constexpr uint8_t kSm2Size = 0x01;  // the key files' size byte

// The array reference fixes the field at 64 bytes at compile time. Bytes 0 to 31 are skipped
// unread, so a non-zero value there goes unnoticed; `out` must have room for 32 bytes.
void FromField(const BYTE (&field)[64], std::span<uint8_t> out) {
    std::copy_n(field + kSm2FieldOffset, kSm2Value, out.begin());
}
void ToField(ByteView value, BYTE (&field)[64]) {
    std::copy_n(value.begin(), kSm2Value, field + kSm2FieldOffset);
}

}  // namespace

Sm2PublicKey PublicKeyBytes(const ECCPUBLICKEYBLOB& blob) {
    Sm2PublicKey xy{};
    FromField(blob.XCoordinate, std::span(xy).first(kSm2Value));
    FromField(blob.YCoordinate, std::span(xy).subspan(kSm2Value));
    return xy;
}

void FillPublicKeyBlob(std::span<const uint8_t, cardcmd::kSm2PublicKeyLength> xy,
                       ECCPUBLICKEYBLOB& blob) {
    blob.BitLen = kSm2Bits;
    ToField(xy.first(kSm2Value), blob.XCoordinate);
    ToField(xy.subspan(kSm2Value), blob.YCoordinate);
}

std::array<uint8_t, cardcmd::kSm2SignatureLength> SignatureBytes(const ECCSIGNATUREBLOB& blob) {
    std::array<uint8_t, cardcmd::kSm2SignatureLength> rs{};
    FromField(blob.r, std::span(rs).first(kSm2Value));
    FromField(blob.s, std::span(rs).subspan(kSm2Value));
    return rs;
}

// Bytes 0 to 31 of r and s keep what the caller left there, so a caller that needs them zero
// clears the blob first.
void FillSignatureBlob(std::span<const uint8_t, cardcmd::kSm2SignatureLength> rs,
                       ECCSIGNATUREBLOB& blob) {
    ToField(rs.first(kSm2Value), blob.r);
    ToField(rs.subspan(kSm2Value), blob.s);
}

// The view points into the blob and copies nothing, so the blob must outlive it.
ByteView PrivateKeyBytes(const ECCPRIVATEKEYBLOB& blob) {
    return ByteView(blob.PrivateKey + kSm2FieldOffset, kSm2Value);
}

std::optional<SecureBytes> CardCiphertext(const ECCCIPHERBLOB& blob) {
    // At the limit of 159 the card's form is 32 + 32 + 159 + 32 = 255 bytes, the most that one
    // length byte can state.
    if (blob.CipherLen > kSm2CipherMax) return std::nullopt;
    SecureBytes card;
    card.append(ByteView(blob.XCoordinate + kSm2FieldOffset, kSm2Value));
    card.append(ByteView(blob.YCoordinate + kSm2FieldOffset, kSm2Value));
    card.append(ByteView(blob.Cipher, blob.CipherLen));
    card.append(ByteView(blob.HASH, sizeof blob.HASH));
    return card;
}

void FillCipherBlob(ByteView card, ECCCIPHERBLOB& blob) {
    // `card` must hold at least 96 bytes, or this unsigned subtraction wraps. With 100 bytes n is
    // 4: Cipher takes bytes 64 to 67 and HASH the last 32, from byte 68.
    const size_t n = card.size() - cardcmd::kSm2CipherOverhead;
    ToField(card.first(kSm2Value), blob.XCoordinate);
    ToField(card.subspan(kSm2Value, kSm2Value), blob.YCoordinate);
    std::copy_n(card.begin() + 2 * kSm2Value, n, blob.Cipher);
    std::copy_n(card.end() - static_cast<std::ptrdiff_t>(sizeof blob.HASH), sizeof blob.HASH,
                blob.HASH);
    blob.CipherLen = static_cast<ULONG>(n);
}

bool LoadEccPublicKey(frame::DeviceHandle dev, const ECCPUBLICKEYBLOB& blob) {
    const Sm2PublicKey xy = PublicKeyBytes(blob);
    return cardcmd::EccWriteKey(dev, 0x00, 0x00, xy).ok();
}

bool EccTempKeyPair(frame::DeviceHandle dev, std::span<uint8_t, cardcmd::kSm2PublicKeyLength> pub,
                    std::span<uint8_t, cardcmd::kSm2PrivateKeyLength> priv) {
    cardcmd::Response r = cardcmd::EccGenerateKeyPair(dev, 0xC0, 0x80);
    if (!r.ok()) return false;
    r = cardcmd::EccReadKey(dev, 0x00, 0x00, cardcmd::kSm2PublicKeyLength, pub);
    if (!r.okWith(pub.size())) return false;
    r = cardcmd::EccReadKey(dev, 0x00, 0x01, cardcmd::kSm2PrivateKeyLength, priv);
    return r.okWith(priv.size());
}

int32_t EccDecryptPlain(frame::DeviceHandle dev, uint8_t p1, ByteView ciphertext,
                        std::span<uint8_t> plain) {
    if (ciphertext.size() < cardcmd::kSm2CipherOverhead ||
        ciphertext.size() > cardcmd::kEccDecryptMax)
        return -1;
    const size_t expected = ciphertext.size() - cardcmd::kSm2CipherOverhead;
    if (plain.size() < expected) return -1;
    // The card's answer goes to an area of the plaintext's size: C2 is as long as the
    // plaintext, and any other answer is a broken one.
    SecureBytes area(std::max<size_t>(expected, 1));
    if (!cardcmd::EccDecrypt(dev, p1, ciphertext, area.span()).okWith(expected)) return -1;
    std::copy_n(area.begin(), expected, plain.begin());
    return static_cast<int32_t>(expected);
}

int32_t EccContainerDecrypt(frame::DeviceHandle dev, uint16_t keyFile, ByteView ciphertext,
                            std::span<uint8_t> plain) {
    // P1 40 below means whichever file is selected, so no other selection may come between the two
    // commands.
    if (!SelectKeyFile(dev, keyFile)) return -1;
    return EccDecryptPlain(dev, 0x40, ciphertext, plain);
}

KeyFileSet EccKeyFiles() {
    return {{cardcmd::kSm2ExchangePublicFile, cardcmd::kSm2ExchangePrivateFile,
             cardcmd::kSm2SigningPublicFile, cardcmd::kSm2SigningPrivateFile},
            cardcmd::kCreateSm2PublicKeyFile,
            cardcmd::kCreateSm2PrivateKeyFile,
            kSm2Size};
}

}  // namespace orv::token
