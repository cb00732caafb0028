#include "tools/orvtool/sm2_forms.h"
#include "base/der.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/openssl.h"
#include "tools/orvtool/blob_numbers.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
using namespace blob;

namespace {

// An unsigned big-endian number as a DER INTEGER: no leading zero bytes but one that keeps it
// positive.
void AppendDerInteger(Bytes& out, ByteView number) {
    size_t skip = 0;
    while (skip + 1 < number.size() && number[skip] == 0)
        ++skip;
    Bytes content;
    if (number.empty() || (number[skip] & 0x80) != 0) content.push_back(0x00);
    content.insert(content.end(), number.begin() + static_cast<std::ptrdiff_t>(skip), number.end());
    der::Append(out, V_ASN1_INTEGER, content);
}

// An INTEGER of an ASN.1 sequence as exactly 32 bytes; false when it is negative or longer.
bool IntegerValue(const ASN1_TYPE* item, uint8_t* out) {
    if (item == nullptr || item->type != V_ASN1_INTEGER) return false;
    openssl::Bignum bn(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
    return PutNumber(bn.get(), out, kField);
}

}  // namespace

Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB& signature) {
    Bytes body;
    AppendDerInteger(body, ByteView(signature.r + kFieldAt, kField));
    AppendDerInteger(body, ByteView(signature.s + kFieldAt, kField));
    Bytes out;
    der::Append(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body);
    return out;
}

Bytes Sm2SignatureRaw(const ECCSIGNATUREBLOB& signature) {
    Bytes out(signature.r + kFieldAt, signature.r + kFieldAt + kField);
    out.insert(out.end(), signature.s + kFieldAt, signature.s + kFieldAt + kField);
    return out;
}

ECCSIGNATUREBLOB ReadSm2Signature(ByteView input) {
    ECCSIGNATUREBLOB out{};
    const unsigned char* p = input.data();
    openssl::Asn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(input.size())));
    ERR_clear_error();
    if (seq && p == input.data() + input.size() && sk_ASN1_TYPE_num(seq.get()) == 2 &&
        IntegerValue(sk_ASN1_TYPE_value(seq.get(), 0), out.r + kFieldAt) &&
        IntegerValue(sk_ASN1_TYPE_value(seq.get(), 1), out.s + kFieldAt))
        return out;
    if (input.size() == 2 * kField) {
        out = ECCSIGNATUREBLOB{};
        std::memcpy(out.r + kFieldAt, input.data(), kField);
        std::memcpy(out.s + kFieldAt, input.data() + kField, kField);
        return out;
    }
    throw Failure("the signature is neither DER (SEQUENCE of r and s) nor 64 bytes of r and s");
}

Bytes WriteSm2Ciphertext(const Sm2Ciphertext& c, Sm2Form form) {
    Bytes out;
    if (form == Sm2Form::Der) {
        Bytes body;
        AppendDerInteger(body, ByteView(c.x, kField));
        AppendDerInteger(body, ByteView(c.y, kField));
        der::Append(body, V_ASN1_OCTET_STRING, ByteView(c.hash, kField));
        der::Append(body, V_ASN1_OCTET_STRING, c.cipher);
        der::Append(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body);
        return out;
    }
    out.push_back(kUncompressed);
    out.insert(out.end(), c.x, c.x + kField);
    out.insert(out.end(), c.y, c.y + kField);
    if (form == Sm2Form::C1C3C2) out.insert(out.end(), c.hash, c.hash + kField);
    out.insert(out.end(), c.cipher.begin(), c.cipher.end());
    if (form == Sm2Form::C1C2C3) out.insert(out.end(), c.hash, c.hash + kField);
    return out;
}

Sm2Ciphertext ReadSm2Ciphertext(ByteView input, Sm2Form form) {
    Sm2Ciphertext c;
    if (form == Sm2Form::Der) {
        const unsigned char* p = input.data();
        openssl::Asn1Sequence seq(
            d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(input.size())));
        ERR_clear_error();
        const ASN1_TYPE* hash = seq ? sk_ASN1_TYPE_value(seq.get(), 2) : nullptr;
        const ASN1_TYPE* cipher = seq ? sk_ASN1_TYPE_value(seq.get(), 3) : nullptr;
        if (!seq || p != input.data() + input.size() || sk_ASN1_TYPE_num(seq.get()) != 4 ||
            !IntegerValue(sk_ASN1_TYPE_value(seq.get(), 0), c.x) ||
            !IntegerValue(sk_ASN1_TYPE_value(seq.get(), 1), c.y) || hash == nullptr ||
            hash->type != V_ASN1_OCTET_STRING ||
            ASN1_STRING_length(hash->value.octet_string) != static_cast<int>(kField) ||
            cipher == nullptr || cipher->type != V_ASN1_OCTET_STRING)
            throw Failure(
                "the ciphertext is not GM/T 0009 DER (SEQUENCE of x, y, a 32-byte hash and the "
                "cipher text); see --format for the raw forms");
        std::memcpy(c.hash, ASN1_STRING_get0_data(hash->value.octet_string), kField);
        const unsigned char* text = ASN1_STRING_get0_data(cipher->value.octet_string);
        c.cipher.assign(text, text + ASN1_STRING_length(cipher->value.octet_string));
        return c;
    }
    const size_t fixed = 1 + 3 * kField;
    if (input.size() < fixed || input[0] != kUncompressed)
        throw Failure("the ciphertext is not " +
                      std::string(form == Sm2Form::C1C3C2 ? "C1C3C2" : "C1C2C3") +
                      ": it starts with C1 as 04, x and y, and has at least 97 bytes");
    std::memcpy(c.x, input.data() + 1, kField);
    std::memcpy(c.y, input.data() + 1 + kField, kField);
    const size_t cipherLen = input.size() - fixed;
    const size_t hashAt = form == Sm2Form::C1C3C2 ? 1 + 2 * kField : input.size() - kField;
    const size_t cipherAt = form == Sm2Form::C1C3C2 ? fixed : 1 + 2 * kField;
    std::memcpy(c.hash, input.data() + hashAt, kField);
    c.cipher.assign(input.begin() + static_cast<std::ptrdiff_t>(cipherAt),
                    input.begin() + static_cast<std::ptrdiff_t>(cipherAt + cipherLen));
    return c;
}

CipherBlob::CipherBlob(size_t maxCipher) : capacity_(maxCipher) {
    const size_t bytes = offsetof(ECCCIPHERBLOB, Cipher) + maxCipher;
    area_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
}

Sm2Ciphertext CipherBlob::Parts() const {
    const ECCCIPHERBLOB* blob = get();
    if (blob->CipherLen > capacity_)
        throw Failure("the token's ciphertext claims " + std::to_string(blob->CipherLen) +
                      " bytes of cipher text, more than it can hold");
    Sm2Ciphertext c;
    std::memcpy(c.x, blob->XCoordinate + kFieldAt, kField);
    std::memcpy(c.y, blob->YCoordinate + kFieldAt, kField);
    std::memcpy(c.hash, blob->HASH, kField);
    c.cipher.assign(blob->Cipher, blob->Cipher + blob->CipherLen);
    return c;
}

void CipherBlob::Fill(const Sm2Ciphertext& c) {
    if (c.cipher.size() > capacity_)
        throw Failure("the token decrypts SM2 cipher texts of at most " +
                      std::to_string(capacity_) + " bytes (got " + std::to_string(c.cipher.size()) +
                      ")");
    std::fill(area_.begin(), area_.end(), 0);
    ECCCIPHERBLOB* blob = get();
    std::memcpy(blob->XCoordinate + kFieldAt, c.x, kField);
    std::memcpy(blob->YCoordinate + kFieldAt, c.y, kField);
    std::memcpy(blob->HASH, c.hash, kField);
    blob->CipherLen = static_cast<ULONG>(c.cipher.size());
    std::copy(c.cipher.begin(), c.cipher.end(), blob->Cipher);
}

}  // namespace orv::tool
