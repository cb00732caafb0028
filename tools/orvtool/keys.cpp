#include "tools/orvtool/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace orv::tool {
namespace {

constexpr size_t kField = 32;    // SM2 values; they sit in bytes 32 to 63 of a blob's field
constexpr size_t kFieldAt = 32;  // where in a 64-byte field
constexpr size_t kModulusMax = 256;
constexpr size_t kExponent = 4;
constexpr uint8_t kUncompressed = 0x04;

// BN_clear_free wipes the digits before it gives the memory back, which plain BN_free does not
// promise.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// OpenSSL keeps the reasons of what failed; orvtool says its own, so they go.
template <class T>
T Quiet(T value) {
    // The argument is evaluated before this body runs, so errors raised while making it are
    // dropped too. That is why it can wrap both a return value and a thrown Failure.
    ERR_clear_error();
    return value;
}

// With bn null on entry OpenSSL allocates the number, and the caller owns it through BnPtr. A
// missing parameter gives a null pointer, which PutNumber later turns into false, so callers need
// no check of their own.
BnPtr BigParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Quiet(BnPtr());
    return BnPtr(bn);
}

// A number into exactly `size` bytes, most significant first; false when it does not fit.
bool PutNumber(const BIGNUM* bn, uint8_t* out, size_t size) {
    // BN_bn2binpad pads with zeros on the left and returns -1 when the number is too long. The
    // exponent 65537 into 4 bytes becomes 00 01 00 01. It writes the magnitude without the sign,
    // hence the separate test for negative numbers.
    return bn != nullptr && !BN_is_negative(bn) &&
           BN_bn2binpad(bn, out, static_cast<int>(size)) == static_cast<int>(size);
}

// A key on this curve can be held under the type name SM2 or under EC with the group SM2, so both
// are accepted. An EC key whose group has no readable name counts as not SM2.
bool IsSm2(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return Quiet(false);
    return std::strcmp(group, "SM2") == 0;
}

std::string CurveName(const EVP_PKEY* key) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return Quiet(std::string("an unnamed curve"));
    return std::string("the curve ") + group;
}

// Builds a key from public parts alone. The params stay the caller's, and whatever they point to
// must live until this returns. The result is null when OpenSSL refuses the values, and each
// caller words its own error for that.
PkeyPtr FromData(const char* type, OSSL_PARAM* params) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return Quiet(PkeyPtr());
    return PkeyPtr(key);
}

// Lengths below 128 are their own single byte; longer ones get a first byte that tells how many
// length bytes follow. So 100 is 64, 200 is 81 C8 and 300 is 82 01 2C. DER demands the shortest
// form, hence the middle case.
void AppendDerLength(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

void AppendDer(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    AppendDerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// An unsigned big-endian number as a DER INTEGER: no leading zero bytes but one that keeps it
// positive.
void AppendDerInteger(Bytes& out, ByteView number) {
    // Comparing skip + 1 with the size keeps the last byte even when the whole number is zero, and
    // does not wrap around for an empty view.
    size_t skip = 0;
    while (skip + 1 < number.size() && number[skip] == 0)
        ++skip;
    Bytes content;
    // A set top bit would make the INTEGER negative, so a zero byte goes in front: 00 00 80 is
    // written as 02 02 00 80, while 00 00 7F becomes 02 01 7F. An empty number is written as zero;
    // testing for it first also keeps number[skip] in range.
    if (number.empty() || (number[skip] & 0x80) != 0) content.push_back(0x00);
    content.insert(content.end(), number.begin() + static_cast<std::ptrdiff_t>(skip), number.end());
    AppendDer(out, V_ASN1_INTEGER, content);
}

// An INTEGER of an ASN.1 sequence as exactly 32 bytes; false when it is negative or longer.
bool IntegerValue(const ASN1_TYPE* item, uint8_t* out) {
    if (item == nullptr || item->type != V_ASN1_INTEGER) return false;
    BnPtr bn(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
    // The digits go straight into the caller's buffer, so a caller that reads two numbers may be
    // left with the first one written when the second fails.
    return PutNumber(bn.get(), out, kField);
}

// Frees the elements together with the stack that holds them; freeing just the stack would leak
// the ASN1_TYPE items.
struct SequenceFree {
    void operator()(ASN1_SEQUENCE_ANY* seq) const { sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free); }
};

}  // namespace

// ---- Public keys ----------------------------------------------------------------------------

std::string PublicKey::name() const {
    return sm2 ? "SM2" : "RSA " + std::to_string(rsa.BitLen);
}

ByteView PublicKey::modulus() const {
    // Short moduli sit at the end of the 256-byte array, so a 1024-bit key is the last 128 bytes.
    // The min keeps the offset below from wrapping around when the blob claims more bits than the
    // array holds. The view points into this key and must not outlive it.
    const size_t k = std::min(rsaBytes(), kModulusMax);
    return ByteView(rsa.Modulus + (kModulusMax - k), k);
}

// Turns a token key into an OpenSSL key and throws when the blob's values do not make one. Callers
// therefore never get a null key.
PkeyPtr ToOpenSsl(const PublicKey& key) {
    if (key.sm2) {
        // The uncompressed form of a point: the byte 04, then x and y, 65 bytes in all. OpenSSL
        // checks that it lies on the curve when it imports it.
        uint8_t point[1 + 2 * kField] = {kUncompressed};
        std::memcpy(point + 1, key.ecc.XCoordinate + kFieldAt, kField);
        std::memcpy(point + 1 + kField, key.ecc.YCoordinate + kFieldAt, kField);
        // The params array holds pointers and no copies, so group and point must stay in scope
        // until FromData is done. The group is a writable array because OpenSSL takes a char*, and
        // the size 0 makes it measure the string itself.
        char group[] = "SM2";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
            OSSL_PARAM_construct_end()};
        PkeyPtr made = FromData("SM2", params);
        if (!made) throw Failure("the SM2 public key is not a point of the SM2 curve");
        return made;
    }
    const ByteView n = key.modulus();
    BnPtr modulus(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BnPtr exponent(BN_bin2bn(key.rsa.PublicExponent, kExponent, nullptr));
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (build != nullptr && modulus && exponent &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1)
        params = OSSL_PARAM_BLD_to_param(build);
    // The key takes its own copies of the numbers, so params and the builder can be freed before
    // the result is checked. Both free functions accept null, which covers each way the block
    // above can fail.
    PkeyPtr made = params != nullptr ? FromData("RSA", params) : PkeyPtr();
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // The top bit of the first byte must be set, or the modulus is shorter than BitLen claims: a
    // blob that says 1024 bits but holds a 1016-bit number is refused. The order matters, since a
    // made key proves that exponent is not null and n.empty() guards n[0].
    if (!made || BN_is_zero(exponent.get()) || n.empty() || (n[0] & 0x80) == 0)
        throw Failure("the RSA public key is not a " + std::to_string(key.rsa.BitLen) + "-bit key");
    return made;
}

// The opposite of ToOpenSsl, and the one place that decides which keys the token takes. Numbers
// land right-aligned in the blob, where modulus() and the SM2 code expect them.
PublicKey FromOpenSsl(EVP_PKEY* key) {
    PublicKey out;
    if (EVP_PKEY_is_a(key, "RSA")) {
        const int bits = EVP_PKEY_get_bits(key);
        // OpenSSL counts the bits of the modulus itself, so a 2047-bit key is refused although it
        // fills 256 bytes. This also means that the division by 8 below leaves no remainder and k
        // is at most 256.
        if (bits != 1024 && bits != 2048)
            throw Failure("the token takes RSA keys of 1024 or 2048 bits, not " +
                          std::to_string(bits));
        const size_t k = static_cast<size_t>(bits) / 8;
        BnPtr n = BigParam(key, OSSL_PKEY_PARAM_RSA_N);
        BnPtr e = BigParam(key, OSSL_PKEY_PARAM_RSA_E);
        out.rsa.AlgID = SGD_RSA;
        out.rsa.BitLen = static_cast<ULONG>(bits);
        if (!PutNumber(n.get(), out.rsa.Modulus + (kModulusMax - k), k))
            throw Failure("cannot read the RSA modulus");
        if (!PutNumber(e.get(), out.rsa.PublicExponent, kExponent))
            throw Failure("the token takes RSA public exponents of at most 4 bytes");
        return out;
    }
    // This has to come before the plain EC test below, because an SM2 key may also answer to the
    // type name EC and would be refused there.
    if (IsSm2(key)) {
        BnPtr x = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
        BnPtr y = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        out.sm2 = true;
        out.ecc.BitLen = 256;
        if (!PutNumber(x.get(), out.ecc.XCoordinate + kFieldAt, kField) ||
            !PutNumber(y.get(), out.ecc.YCoordinate + kFieldAt, kField))
            throw Failure("cannot read the SM2 public key");
        return out;
    }
    if (EVP_PKEY_is_a(key, "EC"))
        throw Failure("the key is an EC key on " + CurveName(key) +
                      "; the token takes SM2 keys (and RSA 1024 or 2048)");
    const char* type = EVP_PKEY_get0_type_name(key);
    throw Failure(std::string("the key is of the type ") + (type != nullptr ? type : "unknown") +
                  "; the token takes RSA 1024 or 2048 and SM2 keys");
}

// Starting from a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied out and
// must be released with OPENSSL_free.
Bytes PublicKeyDer(const PublicKey& key) {
    PkeyPtr pkey = ToOpenSsl(key);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(pkey.get(), &der);
    if (len <= 0) throw Quiet(Failure("cannot encode the public key"));
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string PublicKeyPem(const PublicKey& key) {
    PkeyPtr pkey = ToOpenSsl(key);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1)
        throw Quiet(Failure("cannot encode the public key"));
    char* text = nullptr;
    // The pointer leads into the BIO's own memory and the text has no closing zero, so it is
    // copied by length while bio is still alive.
    const long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(len));
}

// The digest covers the DER form of the rebuilt key, not the bytes of an input file. The same key
// therefore has the same fingerprint whether it came from PEM, DER or a container.
std::string PublicKeyFingerprint(const PublicKey& key) {
    const Bytes der = PublicKeyDer(key);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw Quiet(Failure("SHA-256 is not available in this OpenSSL"));
    return Hex(ByteView(digest, len));
}

PublicKey ReadPublicKey(const Bytes& input) {
    BioPtr bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        // d2i_PUBKEY moves the pointer it is given, hence a copy of it.
        const unsigned char* p = input.data();
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(input.size())));
    }
    // A DER file first fails as PEM and leaves an error behind even though the key was then read,
    // so the queue is cleared on success as well.
    ERR_clear_error();
    if (!key)
        throw Failure("the file is neither a PEM nor a DER public key (SubjectPublicKeyInfo)");
    return FromOpenSsl(key.get());
}

// ---- Private keys ---------------------------------------------------------------------------

namespace {
// Never a prompt for a pass phrase: an encrypted key is refused instead.
int NoPassPhrase(char*, int, int, void*) {
    return -1;
}
}  // namespace

PkeyPtr ReadPrivateKey(const Bytes& input) {
    BioPtr bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    // Without a callback OpenSSL would ask for a pass phrase on the terminal. NoPassPhrase answers
    // -1, so the read fails and the search below can explain why.
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
    if (!key) {
        const unsigned char* p = input.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(input.size())));
    }
    ERR_clear_error();
    if (key) return key;
    // Reached when neither form could be read. PEM files spell this word in their header when the
    // key is encrypted, and sizeof minus 1 leaves the string's closing zero out of the search.
    static constexpr char kEncrypted[] = "ENCRYPTED";
    if (std::search(input.begin(), input.end(), kEncrypted, kEncrypted + sizeof kEncrypted - 1) !=
        input.end())
        throw Failure(
            "the private key is encrypted: write it out plain first (openssl pkey -in FILE -out "
            "PLAIN)");
    throw Failure("the file is neither a PEM nor a DER private key");
}

// ---- The token's keys -----------------------------------------------------------------------

std::optional<PublicKey> ContainerPublicKey(Container& container, bool sign) {
    const std::string what = std::string("cannot read the ") + KeyUse(sign) + " public key of \"" +
                             container.name() + "\"";
    ULONG len = 0;
    Check(ORV_ExportPublicKey(container.handle(), sign ? TRUE : FALSE, nullptr, &len), what);
    PublicKey key;
    key.sm2 = len == sizeof(ECCPUBLICKEYBLOB);
    if (!key.sm2 && len != sizeof(RSAPUBLICKEYBLOB))
        throw Failure(what + ": the token reports a blob of " + std::to_string(len) + " bytes");
    ULONG got = len;
    BYTE* area = key.sm2 ? reinterpret_cast<BYTE*>(&key.ecc) : reinterpret_cast<BYTE*>(&key.rsa);
    const ULONG status = ORV_ExportPublicKey(container.handle(), sign ? TRUE : FALSE, area, &got);
    // The key file cannot be read when the container holds no key of that kind.
    if (status == SAR_FAIL) return std::nullopt;
    Check(status, what);
    if (key.sm2) {
        static constexpr uint8_t kZero[2 * kField] = {};
        if (std::memcmp(key.ecc.XCoordinate + kFieldAt, kZero, kField) == 0 &&
            std::memcmp(key.ecc.YCoordinate + kFieldAt, kZero, kField) == 0)
            return std::nullopt;
        return key;
    }
    // A key file made for a key but never given one reads as zeros.
    if (key.rsa.BitLen != 1024 && key.rsa.BitLen != 2048)
        throw Failure(what + ": the token reports " + std::to_string(key.rsa.BitLen) + " bits");
    if (key.modulus()[0] == 0) return std::nullopt;
    return key;
}

// CLI11 writes into choice while parsing, so choice must outlive cmd's parse. With file set,
// neither source is required here, since the parser cannot express "one of the two";
// RequireKeyChoice makes up for that afterwards.
void AddKeyChoice(CLI::App* cmd, KeyChoice& choice, bool file, bool exchange) {
    CLI::Option* app = cmd->add_option("--app", choice.token.app,
                                       "Application of the container (see 'orvtool app list')")
                           ->type_name("NAME");
    CLI::Option* container =
        cmd->add_option("--container", choice.container, "Container of the key")->type_name("NAME");
    CLI::Option* use = exchange ? cmd->add_flag("--exchange", choice.exchange,
                                                "The container's exchange key instead of its "
                                                "signing key")
                                : nullptr;
    if (file) {
        // Naming a container calls for its application too, but --app alone passes the parser.
        container->needs(app);
        CLI::Option* pubkey =
            cmd->add_option("--pubkey", choice.pubkey,
                            "Public key file (PEM or DER SubjectPublicKeyInfo) instead of a "
                            "container")
                ->type_name("FILE")
                ->excludes(container)
                ->excludes(app);
        // A key file holds a single key, so there is nothing for --exchange to choose. Without the
        // exchange flag, use is null and must not be passed on.
        if (use != nullptr) pubkey->excludes(use);
    } else {
        app->required();
        container->required();
    }
    cmd->add_option("--device", choice.token.device,
                    "Token to use, by its name in 'orvtool list' (default: the first listed)")
        ->type_name("NAME");
}

void RequireKeyChoice(const KeyChoice& choice) {
    if (choice.container.empty() && choice.pubkey.empty())
        throw Failure("name the key: --app APP --container NAME, or --pubkey FILE", 2);
}

PublicKey ChosenPublicKey(KeyChoice& choice, Device& device) {
    // A key file wins and the container is not opened at all. Otherwise container is declared
    // after app, so it is destroyed first, while its application still exists.
    if (!choice.pubkey.empty()) return ReadPublicKey(ReadInput(choice.pubkey));
    Application app(device, choice.token.app);
    Container container(app, choice.container);
    const bool sign = !choice.exchange;
    auto key = ContainerPublicKey(container, sign);
    if (!key)
        throw Failure("no " + std::string(KeyUse(sign)) + " key pair in \"" + choice.container +
                      "\"");
    return *key;
}

// ---- Digests before signing -----------------------------------------------------------------

namespace {

// Hashes a followed by b as one message; an empty b adds nothing. The context is freed before the
// result is tested, so the throw does not leak it.
Bytes Sm3(ByteView a, ByteView b = {}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw Quiet(Failure("SM3 is not available in this OpenSSL"));
    return Bytes(digest, digest + len);
}

// a, b, xG and yG of the SM2 curve, 32 bytes each, as OpenSSL knows them.
Bytes Sm2CurveValues() {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    Bytes out(4 * kField);
    // The steps run in order and stop at the first failure, so the group and context are tested
    // before they are used. p is fetched with the others but not written, as the digest below does
    // not include it.
    const bool ok = group != nullptr && ctx != nullptr &&
                    EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx) == 1 &&
                    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x.get(),
                                                    y.get(), ctx) == 1 &&
                    PutNumber(a.get(), out.data(), kField) &&
                    PutNumber(b.get(), out.data() + kField, kField) &&
                    PutNumber(x.get(), out.data() + 2 * kField, kField) &&
                    PutNumber(y.get(), out.data() + 3 * kField, kField);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    if (!ok) throw Quiet(Failure("the SM2 curve is not available in this OpenSSL"));
    return out;
}

}  // namespace

// Computes the value that an SM2 signature covers: SM3 of Z and the message, where Z is SM3 of the
// ID's length, the ID, the curve values and the signer's public key. Signer and verifier must use
// the same ID and key, or the digests differ.
Bytes Sm2Digest(const ECCPUBLICKEYBLOB& key, const std::string& id, ByteView message) {
    // ENTL, the ID's length in bits, has two bytes.
    if (id.size() > 0x1FFF) throw Failure("an SM2 signer ID has at most 8191 bytes");
    // The limit above keeps this within 16 bits: 8191 bytes are 65528 bits, or FF F8. A 16-byte ID
    // gives 128, written as 00 80, and makes z 2 + 16 + 128 + 64 = 210 bytes long.
    const size_t bits = id.size() * 8;
    Bytes z = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    z.insert(z.end(), id.begin(), id.end());
    const Bytes curve = Sm2CurveValues();
    z.insert(z.end(), curve.begin(), curve.end());
    z.insert(z.end(), key.XCoordinate + kFieldAt, key.XCoordinate + kFieldAt + kField);
    z.insert(z.end(), key.YCoordinate + kFieldAt, key.YCoordinate + kFieldAt + kField);
    return Sm3(Sm3(z), message);
}

namespace {
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// FindRsaHash hands out pointers to these entries, so the table has to last as long as the
// program. Names are matched exactly, including case, and an unknown one gives null.
const RsaHash kRsaHashes[] = {
    {"sha256", EVP_sha256, kSha256Prefix},
    {"sha1", EVP_sha1, kSha1Prefix},
};
}  // namespace

const RsaHash* FindRsaHash(const std::string& name) {
    for (const RsaHash& hash : kRsaHashes)
        if (name == hash.name) return &hash;
    return nullptr;
}

Bytes RsaDigestInfo(const RsaHash& hash, ByteView message) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &len, hash.md(), nullptr) != 1)
        throw Quiet(Failure(std::string(hash.name) + " is not available in this OpenSSL"));
    // The prefix goes in front of the digest without padding: 19 + 32 = 51 bytes for sha256 and 15
    // + 20 = 35 for sha1.
    Bytes out(hash.prefix.begin(), hash.prefix.end());
    out.insert(out.end(), digest, digest + len);
    return out;
}

// ---- SM2 signatures and ciphertexts ---------------------------------------------------------

Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB& signature) {
    Bytes body;
    AppendDerInteger(body, ByteView(signature.r + kFieldAt, kField));
    AppendDerInteger(body, ByteView(signature.s + kFieldAt, kField));
    Bytes out;
    AppendDer(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body);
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
    std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> seq(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(input.size())));
    ERR_clear_error();
    // DER counts when it uses up the whole input and holds exactly two numbers. Otherwise 64 raw
    // bytes that happen to start like a SEQUENCE still get their chance below.
    if (seq && p == input.data() + input.size() && sk_ASN1_TYPE_num(seq.get()) == 2 &&
        IntegerValue(sk_ASN1_TYPE_value(seq.get(), 0), out.r + kFieldAt) &&
        IntegerValue(sk_ASN1_TYPE_value(seq.get(), 1), out.s + kFieldAt))
        return out;
    if (input.size() == 2 * kField) {
        // The DER attempt may have stored r before it failed on s, so the blob is cleared before
        // the raw halves are copied in.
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
        AppendDer(body, V_ASN1_OCTET_STRING, ByteView(c.hash, kField));
        AppendDer(body, V_ASN1_OCTET_STRING, c.cipher);
        AppendDer(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body);
        return out;
    }
    out.push_back(kUncompressed);
    out.insert(out.end(), c.x, c.x + kField);
    out.insert(out.end(), c.y, c.y + kField);
    // The two raw forms differ in where the hash stands: before the cipher text or after it. These
    // two tests around the cipher text make up the whole difference.
    if (form == Sm2Form::C1C3C2) out.insert(out.end(), c.hash, c.hash + kField);
    out.insert(out.end(), c.cipher.begin(), c.cipher.end());
    if (form == Sm2Form::C1C2C3) out.insert(out.end(), c.hash, c.hash + kField);
    return out;
}

Sm2Ciphertext ReadSm2Ciphertext(ByteView input, Sm2Form form) {
    Sm2Ciphertext c;
    if (form == Sm2Form::Der) {
        const unsigned char* p = input.data();
        std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> seq(
            d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(input.size())));
        ERR_clear_error();
        // Asking for an index beyond the end of the stack gives null, so these lookups are
        // harmless for a short sequence; the count and the null tests below then refuse it.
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
    // The byte 04, x, y and the hash take 97 bytes, whatever their order. An input of just that
    // length passes with an empty cipher text, and the check keeps the subtraction for cipherLen
    // from wrapping around.
    const size_t fixed = 1 + 3 * kField;
    if (input.size() < fixed || input[0] != kUncompressed)
        throw Failure("the ciphertext is not " +
                      std::string(form == Sm2Form::C1C3C2 ? "C1C3C2" : "C1C2C3") +
                      ": it starts with C1 as 04, x and y, and has at least 97 bytes");
    std::memcpy(c.x, input.data() + 1, kField);
    std::memcpy(c.y, input.data() + 1 + kField, kField);
    const size_t cipherLen = input.size() - fixed;
    // For an input of 107 bytes the cipher text has 10. C1C3C2 puts the hash at 65 and the cipher
    // text at 97; C1C2C3 puts the cipher text at 65 and the hash at 107 - 32 = 75.
    const size_t hashAt = form == Sm2Form::C1C3C2 ? 1 + 2 * kField : input.size() - kField;
    const size_t cipherAt = form == Sm2Form::C1C3C2 ? fixed : 1 + 2 * kField;
    std::memcpy(c.hash, input.data() + hashAt, kField);
    c.cipher.assign(input.begin() + static_cast<std::ptrdiff_t>(cipherAt),
                    input.begin() + static_cast<std::ptrdiff_t>(cipherAt + cipherLen));
    return c;
}

CipherBlob::CipherBlob(size_t maxCipher) : capacity_(maxCipher) {
    // The cipher text runs on past the end of the struct's fixed fields, so the room is counted
    // from the offset of Cipher. The size is then rounded up to whole 8-byte units: 101 bytes need
    // 13 of them.
    const size_t bytes = offsetof(ECCCIPHERBLOB, Cipher) + maxCipher;
    area_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
}

Sm2Ciphertext CipherBlob::Parts() const {
    const ECCCIPHERBLOB* blob = get();
    // CipherLen was filled in by the token, so it is compared with the room set aside before it is
    // used to copy. The limit is the size asked for in the constructor, not the rounded one.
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
    // The size is tested before anything is changed, so a refused cipher text leaves the previous
    // contents in place.
    if (c.cipher.size() > capacity_)
        throw Failure("the token decrypts SM2 cipher texts of at most " +
                      std::to_string(capacity_) + " bytes (got " + std::to_string(c.cipher.size()) +
                      ")");
    // Clears the unused first half of the coordinate fields and whatever a longer cipher text left
    // behind from an earlier use.
    std::fill(area_.begin(), area_.end(), 0);
    ECCCIPHERBLOB* blob = get();
    std::memcpy(blob->XCoordinate + kFieldAt, c.x, kField);
    std::memcpy(blob->YCoordinate + kFieldAt, c.y, kField);
    std::memcpy(blob->HASH, c.hash, kField);
    blob->CipherLen = static_cast<ULONG>(c.cipher.size());
    std::copy(c.cipher.begin(), c.cipher.end(), blob->Cipher);
}

// ---- RSA encryption blocks ------------------------------------------------------------------

SecureBytes RandomBytes(size_t n) {
    SecureBytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw Quiet(Failure("OpenSSL has no random bytes"));
    return out;
}

// Takes the data out of a block laid out as 00 02, nonzero filler, 00, data. The smallest block is
// 2 + 8 + 1 = 11 bytes and yields empty data, which differs from the empty optional for a
// malformed block.
std::optional<SecureBytes> Pkcs1EncryptionData(ByteView block) {
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
    size_t zero = 2;
    while (zero < block.size() && block[zero] != 0)
        ++zero;
    // At least 8 filler bytes, then the zero that ends them.
    if (zero < 10 || zero == block.size()) return std::nullopt;
    return SecureBytes(block.subspan(zero + 1));
}

}  // namespace orv::tool
