// orvtool's key, sign, verify, encrypt and decrypt commands run as a user runs them, on a virtual
// token that orvtool vcard init made, with every result checked by OpenSSL: in this process,
// and where a user would, through the openssl command line.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "frame/temp_dir.h"
#include "tools/json_reader.h"
#include "tools/openssl_side.h"
#include "tools/run_tool.h"
#include "tools/token_fixture.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Checks orvtool's key commands by letting OpenSSL do the other half of each operation: what the
// token signs or encrypts, OpenSSL verifies or decrypts, and the other way round. The helpers
// first convert between the forms both sides use, namely PEM and DER keys, DER and raw signatures,
// and SM2 ciphertexts as DER or in two raw orders. The KeyCommands fixture then makes a token for
// each test and runs the tool on containers of app1. Tables of rows repeat the tests over key
// types, file forms and ciphers, and a last table lists the refusals with their exit status and
// reason.
const std::string kSm2DefaultId = "1234567812345678";
// 32 bytes with the line break, short enough to be encrypted in one piece by SM2 (at most 159) and
// by RSA 1024 with PKCS#1 v1.5 padding (at most 117). The tests therefore use it as plain text
// too.
const std::string kMessage = "a message for the token to sign\n";

// ---- OpenSSL, on its own ---------------------------------------------------------------------

std::string Str(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}
// Takes over the BIO and frees it. The pointer from BIO_get_mem_data leads into the BIO's own
// buffer, so the text is copied first.
std::string BioText(BIO* bio) {
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

// The private key as a user's file: PEM or DER, PKCS#8 or the RSA / EC forms.
std::string PrivateKeyFile(EVP_PKEY* key, bool pem, bool pkcs8) {
    // No cipher or passphrase is given to any of the four writers, so the private key is written
    // unencrypted.
    BIO* bio = BIO_new(BIO_s_mem());
    if (pem && pkcs8)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else if (pem)
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else if (pkcs8)
        i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        i2d_PrivateKey_bio(bio, key);
    return BioText(bio);
}

// The public key as SubjectPublicKeyInfo, the form that key export --der is compared with byte for
// byte. With a null pointer passed in, i2d_PUBKEY allocates the buffer, which is freed here after
// the copy.
std::string PublicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string out = len > 0 ? Str(der, static_cast<size_t>(len)) : std::string();
    OPENSSL_free(der);
    return out;
}

std::string PublicPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    return BioText(bio);
}

// Accepts both ways OpenSSL may present such a key: as a key of type SM2, or as an EC key whose
// group is SM2.
bool IsSm2(EVP_PKEY* key) {
    char group[32] = {};
    size_t len = 0;
    return EVP_PKEY_is_a(key, "SM2") ||
           (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           &len) == 1 &&
            std::string(group) == "SM2");
}

// A digest-and-sign context; for SM2 with the signer ID, so that OpenSSL computes Z itself.
struct DigestSign {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkey = nullptr;
    DigestSign(EVP_PKEY* key, const std::string& id) {
        // The signer ID is set on a key context made beforehand, because SM2 hashes Z, which
        // contains the ID, ahead of the message. Other keys don't take an ID, and for them the
        // argument is ignored.
        pkey = EVP_PKEY_CTX_new(key, nullptr);
        if (IsSm2(key)) EVP_PKEY_CTX_set1_id(pkey, id.data(), id.size());
        // The digest context uses the key context without owning it, which is why the destructor
        // frees both.
        EVP_MD_CTX_set_pkey_ctx(md, pkey);
    }
    ~DigestSign() {
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pkey);
    }
};

// True only for a return value of 1. OpenSSL reports a signature that doesn't match as 0 and
// errors as other values, and both count as not verified.
bool VerifyMessage(EVP_PKEY* key, const EVP_MD* md, const std::string& id, const std::string& msg,
                   const std::string& sig) {
    DigestSign ctx(key, id);
    return EVP_DigestVerifyInit(ctx.md, nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.md, U(sig), sig.size(), U(msg), msg.size()) == 1;
}

// Asks OpenSSL for the greatest length first and signs in a second call. An empty string means
// that the preparation failed.
std::string SignMessage(EVP_PKEY* key, const EVP_MD* md, const std::string& id,
                        const std::string& msg) {
    DigestSign ctx(key, id);
    size_t len = 0;
    if (EVP_DigestSignInit(ctx.md, nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.md, nullptr, &len, U(msg), msg.size()) != 1)
        return {};
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.md, reinterpret_cast<unsigned char*>(sig.data()), &len, U(msg), msg.size());
    // The DER form of an SM2 signature varies in length with r and s, so the buffer is cut to what
    // was written.
    sig.resize(len);
    return sig;
}

// A signature over a digest the caller computed (SM2: e; RSA: PKCS#1 v1.5 with that hash).
bool VerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest,
                  const std::string& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1;
    // A null md stands for SM2, where the 32 bytes are verified as they are. For RSA the hash has
    // to be named, since it is part of the padded block.
    if (md != nullptr)
        ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    ok = ok && EVP_PKEY_verify(ctx, U(sig), sig.size(), U(digest), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// r || s of a DER signature, 32 bytes each, and back, with OpenSSL's ASN.1 code.
std::string RawSignature(const std::string& der) {
    // d2i moves the pointer it is given, so it works on a copy of the start address.
    const unsigned char* p = U(der);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr) return {};
    unsigned char raw[64];
    // DER drops leading zero bytes of a number, and the padding puts them back: an r of 31 bytes
    // becomes 00 and those 31, so that s still starts at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return Str(raw, 64);
}

// The reverse of RawSignature. It expects exactly 64 bytes and doesn't check the length.
std::string DerSignature(const std::string& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(U(raw), 32, nullptr), BN_bin2bn(U(raw) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    std::string out = Str(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// SM2 ciphertexts between GM/T 0009 DER (what OpenSSL reads and writes) and the raw forms, with
// OpenSSL's ASN.1 code.
struct Sm2Parts {
    // x and y are the coordinates of the ciphertext's point and take 32 bytes each, as does hash;
    // cipher is as long as the plain text.
    std::string x, y, hash, cipher;
};

// Reads the ciphertext as a plain sequence and takes its members by position: x, y, hash, cipher.
// Text that doesn't parse, or that has another number of members, gives four empty parts.
Sm2Parts PartsOfDer(const std::string& der) {
    const unsigned char* p = U(der);
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    Sm2Parts parts;
    if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4) return parts;
    // Brings a coordinate back to its fixed 32 bytes, because the DER integer may be shorter after
    // leading zeros or longer by a sign byte.
    auto number = [&](int i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        unsigned char out[32];
        BN_bn2binpad(bn, out, 32);
        BN_free(bn);
        return Str(out, 32);
    };
    auto octets = [&](int i) {
        const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
        return Str(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
    };
    parts = {number(0), number(1), octets(2), octets(3)};
    // The parts are copies by now, so the sequence and its members can go.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return parts;
}

// Builds the same four-member sequence that PartsOfDer takes apart. The coordinates go through
// BIGNUM so that OpenSSL writes them as minimal integers: 32 bytes starting with 0x80 get a 00 in
// front, while leading zeros are dropped.
std::string DerOfParts(const Sm2Parts& parts) {
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    for (const std::string* n : {&parts.x, &parts.y}) {
        BIGNUM* bn = BN_bin2bn(U(*n), static_cast<int>(n->size()), nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        // ASN1_TYPE_set takes over the integer, and the sequence in turn takes over the type, so
        // the one pop_free at the end releases them all.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
        BN_free(bn);
        sk_ASN1_TYPE_push(seq, t);
    }
    for (const std::string* s : {&parts.hash, &parts.cipher}) {
        ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
        // Copies the bytes, so the string may be changed or freed later without harm to the
        // sequence.
        ASN1_OCTET_STRING_set(o, U(*s), static_cast<int>(s->size()));
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
        sk_ASN1_TYPE_push(seq, t);
    }
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    std::string out = Str(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// C1 is the byte 04 followed by x and y, 65 bytes in all. A form other than c1c3c2 is written as
// c1c2c3, so the caller must not pass "der".
std::string RawOfParts(const Sm2Parts& p, const std::string& form) {
    const std::string c1 = "\x04" + p.x + p.y;
    return form == "c1c3c2" ? c1 + p.hash + p.cipher : c1 + p.cipher + p.hash;
}

// Needs at least 97 bytes: 1 for the 04, 64 for the point and 32 for the hash. A shorter input
// would make the subtraction below wrap around.
Sm2Parts PartsOfRaw(const std::string& raw, const std::string& form) {
    Sm2Parts p;
    p.x = raw.substr(1, 32);
    p.y = raw.substr(33, 32);
    // What remains is the cipher text. For 129 bytes that is 32, so in c1c2c3 the cipher takes
    // bytes 65 to 96 and the hash 97 to 128.
    const size_t cipher = raw.size() - 97;
    if (form == "c1c3c2") {
        p.hash = raw.substr(65, 32);
        p.cipher = raw.substr(97);
    } else {
        p.cipher = raw.substr(65, cipher);
        p.hash = raw.substr(65 + cipher);
    }
    return p;
}

// ---- The fixture -----------------------------------------------------------------------------

class KeyCommands : public VirtualTokenTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeToken()); }

    // A command that must succeed; its standard output.
    std::string Ok(const std::vector<std::string>& args, const std::string& input = {}) const {
        // Expects success without ending the test on a failure. The message names the first two
        // words of the command and leaves out the rest, where the PIN would be.
        ToolRun run = Tool(args, input);
        EXPECT_EQ(run.code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                               << run.err;
        return run.out;
    }
    std::optional<JsonNode> Json(std::vector<std::string> args) const {
        // The option goes in front of the command's name. args is a copy, so the caller's list
        // stays as it was.
        args.insert(args.begin(), "--json");
        return JsonReader::Parse(Ok(args));
    }
    // The arguments that name a container of app1 (and the PIN, for the commands that need it).
    static std::vector<std::string> In(const std::string& container, std::vector<std::string> args,
                                       bool pin = false) {
        // Appends after the command's own words, so a row of arguments can be written without the
        // container. The PIN is left out unless asked for, which lets the tests show which
        // commands work without one.
        args.insert(args.end(), {"--app", "app1", "--container", container});
        if (pin) args.insert(args.end(), {"--pin", kUserPin});
        return args;
    }
    void MakeContainer(const std::string& name) const {
        Ok({"container", "create", name, "--app", "app1", "--pin", kUserPin});
    }
    // A new container with a key pair of `type` made on the token; its public key PEM.
    std::string Generate(const std::string& container, const std::string& type,
                         bool exchange = false) const {
        // The container has to be new: it is created here, before the key pair. Tests that want a
        // second pair in it call key gen themselves.
        MakeContainer(container);
        std::vector<std::string> args = {"key", "gen", "--type", type};
        if (exchange) args.push_back("--exchange");
        return Ok(In(container, args, true));
    }
    fs::path File(const std::string& name, const std::string& content) {
        return temp_.Write(name, content);
    }
};

// ---- Key pairs made on the token, and their signatures -------------------------------------

struct KeyRow {
    const char* type;  // --type
    // The key size. For RSA it also gives the signature length, bits / 8.
    int bits;
    // Only the RSA rows hand it to the tool; the SM2 row varies the signer ID instead.
    const char* other_hash;  // a second hash for --hash
};

void PrintTo(const KeyRow& row, std::ostream* os) {
    *os << row.type;
}

class TokenKeyPairs : public KeyCommands, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(TokenKeyPairs, PublicKeysAndSignaturesAreWhatOpenSslReads) {
    const KeyRow& row = GetParam();
    const bool sm2 = std::string(row.type) == "sm2";
    const std::string pem = Generate("keys", row.type);
    Pkey pub = ReadPublic(pem);
    ASSERT_TRUE(pub) << pem;
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), row.bits);
    EXPECT_EQ(IsSm2(pub.get()), sm2);

    // Exported again, as DER, and described with the same fingerprint.
    const std::string der = Ok(In("keys", {"key", "export", "--der"}));
    EXPECT_EQ(der, PublicDer(pub.get()));
    // With --json, the DER as hex under der_hex (and no PEM beside it).
    auto exported = Json(In("keys", {"key", "export", "--der"}));
    ASSERT_TRUE(exported);
    ASSERT_NE((*exported)["der_hex"], nullptr);
    EXPECT_EQ((*exported)["der_hex"]->text, HexOf(PublicDer(pub.get())));
    EXPECT_EQ((*exported)["pem"], nullptr);
    auto info = Json(In("keys", {"key", "info"}));
    ASSERT_TRUE(info);
    ASSERT_NE((*info)["signing"], nullptr);
    EXPECT_EQ((*(*info)["signing"])["fingerprint"]->text, HexOf(Digest(EVP_sha256(), der)));
    EXPECT_EQ((*(*info)["signing"])["bits"]->number, row.bits);
    EXPECT_EQ((*info)["exchange"]->kind, JsonNode::Kind::Null);

    // The default: the message from standard input, the signature to standard output.
    const std::string sig = Ok(In("keys", {"sign"}, true), kMessage);
    if (sm2) {
        EXPECT_TRUE(VerifyMessage(pub.get(), EVP_sm3(), kSm2DefaultId, kMessage, sig));
        EXPECT_FALSE(VerifyMessage(pub.get(), EVP_sm3(), "another id", kMessage, sig));
    } else {
        EXPECT_EQ(sig.size(), static_cast<size_t>(row.bits / 8));
        EXPECT_TRUE(VerifyMessage(pub.get(), EVP_sha256(), "", kMessage, sig));
    }
    EXPECT_FALSE(VerifyMessage(pub.get(), sm2 ? EVP_sm3() : EVP_sha256(), kSm2DefaultId,
                               kMessage + "!", sig));

    // The other hash (SM2: another signer ID), through files.
    const fs::path msgFile = File("msg", kMessage);
    std::vector<std::string> other = {"sign", "-i", msgFile.string(), "-o", Path("sig2")};
    if (sm2)
        other.insert(other.end(), {"--id", "alice@example"});
    else
        other.insert(other.end(), {"--hash", row.other_hash});
    Ok(In("keys", other, true));
    const std::string sig2 = ReadAll(Path("sig2"));
    if (sm2)
        EXPECT_TRUE(VerifyMessage(pub.get(), EVP_sm3(), "alice@example", kMessage, sig2));
    else
        EXPECT_TRUE(VerifyMessage(pub.get(), EVP_sha1(), "", kMessage, sig2));

    // A digest of the caller's own: SM2 signs e as it is, here as raw r || s; RSA formats the
    // DigestInfo handed in.
    const std::string digest = Digest(sm2 ? EVP_sm3() : EVP_sha256(), kMessage);
    std::string raw;
    if (sm2) {
        raw = Ok(In("keys", {"sign", "--hash", "none", "--format", "raw"}, true), digest);
        ASSERT_EQ(raw.size(), 64u);
        EXPECT_TRUE(VerifyDigest(pub.get(), nullptr, digest, DerSignature(raw)));
    } else {
        const std::string info256 = std::string(
                                        "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03"
                                        "\x04\x02\x01\x05\x00\x04\x20",
                                        19) +
                                    digest;
        raw = Ok(In("keys", {"sign", "--hash", "none"}, true), info256);
        EXPECT_TRUE(VerifyDigest(pub.get(), EVP_sha256(), digest, raw));
    }

    // orvtool verify, on the token, with the container's key and with the PEM file.
    const fs::path pemFile = File("pub.pem", pem);
    const fs::path sigFile = File("sig", sig);
    Ok(In("keys", {"verify", "-s", sigFile.string()}), kMessage);
    Ok({"verify", "--pubkey", pemFile.string(), "-s", sigFile.string(), "-i", msgFile.string()});
    if (sm2)  // r || s as well as DER
        Ok({"verify", "--pubkey", pemFile.string(), "-s",
            File("sig.raw", RawSignature(sig)).string(), "-i", msgFile.string()});
    ToolRun changed =
        Tool({"verify", "--pubkey", pemFile.string(), "-s", sigFile.string()}, kMessage + "!");
    EXPECT_EQ(changed.code, 1);
    EXPECT_NE(changed.err.find("not valid"), std::string::npos) << changed.err;
    // With --json the verdict is printed, and the exit status still says it.
    for (const auto& [message, valid] :
         {std::pair{kMessage, true}, std::pair{std::string("x"), false}}) {
        ToolRun run = Tool(
            {"--json", "verify", "--pubkey", pemFile.string(), "-s", sigFile.string()}, message);
        EXPECT_EQ(run.code, valid ? 0 : 1) << run.err;
        auto verdict = JsonReader::Parse(run.out);
        ASSERT_TRUE(verdict) << run.out;
        EXPECT_EQ((*verdict)["valid"]->flag, valid);
    }

    // A signature that OpenSSL made with a key of its own, checked on the token.
    Pkey own = NewKey(row.type);
    const std::string ownSig =
        SignMessage(own.get(), sm2 ? EVP_sm3() : EVP_sha256(), kSm2DefaultId, kMessage);
    const fs::path ownPub = File("own.pem", PublicPem(own.get()));
    Ok({"verify", "--pubkey", ownPub.string(), "-s", File("own.sig", ownSig).string(), "-i",
        msgFile.string()});
    // A new pair in place of the old, when asked for: the old signature no longer verifies.
    const std::string replaced =
        Ok(In("keys", {"key", "gen", "--type", row.type, "--replace"}, true));
    EXPECT_NE(replaced, pem);
    EXPECT_EQ(Tool(In("keys", {"verify", "-s", sigFile.string()}), kMessage).code, 1);

    std::string forged = ownSig;
    forged[forged.size() / 2] ^= 0x01;
    EXPECT_EQ(Tool({"verify", "--pubkey", ownPub.string(), "-s", File("forged", forged).string(),
                    "-i", msgFile.string()})
                  .code,
              1);
}

// The type doubles as the test's name, which works because it has letters and digits only.
INSTANTIATE_TEST_SUITE_P(Rows, TokenKeyPairs,
                         ::testing::Values(KeyRow{"sm2", 256, "sm3"},
                                           KeyRow{"rsa1024", 1024, "sha1"},
                                           KeyRow{"rsa2048", 2048, "sha1"}),
                         [](const ::testing::TestParamInfo<KeyRow>& row) {
                             return std::string(row.param.type);
                         });

// ---- Key pairs that OpenSSL made, imported -------------------------------------------------

struct ImportRow {
    const char* name;
    const char* type;
    // Together with pkcs8 this selects one of the four forms that PrivateKeyFile writes.
    bool pem;
    bool pkcs8;
    // The value handed to key import --cipher.
    const char* cipher;
};

void PrintTo(const ImportRow& row, std::ostream* os) {
    *os << row.name;
}

class KeyImports : public KeyCommands, public ::testing::WithParamInterface<ImportRow> {};

// Imports a pair made by OpenSSL and recognises it by its public key, then checks that a second
// import needs --replace.
TEST_P(KeyImports, ArriveAsTheExchangeKeyPair) {
    const ImportRow& row = GetParam();
    const bool sm2 = std::string(row.type) == "sm2";
    // A signing key pair of the same type has to be there first: the import is refused in a
    // container without one, and in one with keys of the other type.
    Generate("keys", row.type);
    Pkey key = NewKey(row.type);
    const std::string file = PrivateKeyFile(key.get(), row.pem, row.pkcs8);
    ASSERT_FALSE(file.empty());
    ToolRun run = Tool(In("keys", {"key", "import", "--cipher", row.cipher}, true), file);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Ok(In("keys", {"key", "export", "--exchange", "--der"})), PublicDer(key.get()));

    // Only SM2 is tried here, since the tool decrypts RSA with the signing key only.
    if (sm2) {
        // Only the imported private key decrypts what OpenSSL encrypted for its public key.
        const std::string ciphertext = Crypt(key.get(), true, 0, kMessage);
        EXPECT_EQ(Ok(In("keys", {"decrypt", "--exchange"}, true), ciphertext), kMessage);
    }
    // A second import replaces the pair only when asked to.
    ToolRun again = Tool(In("keys", {"key", "import"}, true), file);
    EXPECT_EQ(again.code, 1);
    // The reason names the option that would allow the import, so that the user knows what to do
    // next.
    EXPECT_NE(again.err.find("--replace"), std::string::npos) << again.err;
    // A different pair, so that the export below shows whether the replacement took place.
    Pkey next = NewKey(row.type);
    // Without --cipher, so the tool's default is covered as well.
    Ok(In("keys", {"key", "import", "--replace"}, true),
       PrivateKeyFile(next.get(), row.pem, row.pkcs8));
    EXPECT_EQ(Ok(In("keys", {"key", "export", "--exchange", "--der"})), PublicDer(next.get()));
}

// For both key types the rows go through the four file forms and the four ciphers side by side.
// That takes eight rows instead of the 32 of every combination.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyImports,
    ::testing::Values(ImportRow{"Rsa2048Pkcs8PemSm4", "rsa2048", true, true, "sm4"},
                      ImportRow{"Rsa1024DerTwoKeyDes", "rsa1024", false, false, "3des"},
                      ImportRow{"Rsa2048PemThreeKeyDes", "rsa2048", true, false, "3des3"},
                      ImportRow{"Rsa1024Pkcs8DerDes", "rsa1024", false, true, "des"},
                      ImportRow{"Sm2Pkcs8PemSm4", "sm2", true, true, "sm4"},
                      ImportRow{"Sm2DerTwoKeyDes", "sm2", false, false, "3des"},
                      ImportRow{"Sm2PemThreeKeyDes", "sm2", true, false, "3des3"},
                      ImportRow{"Sm2Pkcs8DerDes", "sm2", false, true, "des"}),
    [](const ::testing::TestParamInfo<ImportRow>& row) { return std::string(row.param.name); });

// ---- Encryption both ways ------------------------------------------------------------------

class Sm2Forms : public KeyCommands, public ::testing::WithParamInterface<const char*> {};

// Encrypts in both directions for one ciphertext form. OpenSSL handles DER only, so the raw forms
// are converted on the test's side and the tool sees the form under test.
TEST_P(Sm2Forms, CiphertextsGoBothWaysWithOpenSsl) {
    const std::string form = GetParam();
    auto toDer = [&](const std::string& c) {
        return form == "der" ? c : DerOfParts(PartsOfRaw(c, form));
    };
    auto fromDer = [&](const std::string& c) {
        return form == "der" ? c : RawOfParts(PartsOfDer(c), form);
    };
    // The token encrypts for OpenSSL's key; OpenSSL decrypts. Lengths up to one command's 159.
    Pkey own = NewKey("sm2");
    const fs::path ownPub = File("own.pem", PublicPem(own.get()));
    for (size_t size : {1u, 32u, 159u}) {
        // The fill letter depends on the size: 1 gives 'b', 32 gives 'g' and 159 gives 'd'. A
        // result from another round would not match.
        const std::string plain(size, static_cast<char>('a' + size % 26));
        const std::string c = Ok({"encrypt", "--pubkey", ownPub.string(), "--format", form}, plain);
        // A raw ciphertext is 97 bytes longer than its plain text, 256 for 159 bytes. The tags and
        // lengths of DER make it longer still, so the size tells whether --format was followed.
        EXPECT_EQ(c.size() == 96 + 1 + size, form != "der") << size;
        EXPECT_EQ(Crypt(own.get(), false, 0, toDer(c)), plain) << size;
    }
    // OpenSSL encrypts for the container's signing and exchange keys; the token decrypts.
    Generate("keys", "sm2");
    // The container now holds two pairs of the same type, which is what makes a mix-up between
    // them possible.
    Ok(In("keys", {"key", "gen", "--type", "sm2", "--exchange"}, true));
    for (bool exchange : {false, true}) {
        std::vector<std::string> exportArgs = {"key", "export"};
        if (exchange) exportArgs.push_back("--exchange");
        Pkey pub = ReadPublic(Ok(In("keys", exportArgs)));
        ASSERT_TRUE(pub);
        const std::string c = fromDer(Crypt(pub.get(), true, 0, kMessage));
        std::vector<std::string> args = {"decrypt", "--format", form};
        if (exchange) args.push_back("--exchange");
        EXPECT_EQ(Ok(In("keys", args, true), c), kMessage) << exchange;
        // The other key of the container does not decrypt it.
        args = {"decrypt", "--format", form};
        // The flag is the reverse of the one above, so the command picks the container's other
        // key.
        if (!exchange) args.push_back("--exchange");
        EXPECT_EQ(Tool(In("keys", args, true), c).code, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Sm2Forms, ::testing::Values("der", "c1c3c2", "c1c2c3"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

// RSA with PKCS#1 v1.5 padding both ways, then whole blocks without padding.
TEST_F(KeyCommands, RsaEncryptionGoesBothWaysWithOpenSsl) {
    const std::string pem = Generate("keys", "rsa1024");
    Pkey pub = ReadPublic(pem);
    ASSERT_TRUE(pub);
    // OpenSSL's PKCS#1 v1.5 ciphertext for the container's key: the token decrypts.
    EXPECT_EQ(
        Ok(In("keys", {"decrypt"}, true), Crypt(pub.get(), true, RSA_PKCS1_PADDING, kMessage)),
        kMessage);
    // orvtool's for OpenSSL's key, the longest that fits: OpenSSL decrypts.
    Pkey own = NewKey("rsa1024");
    // 117 is the 128 bytes of the modulus less the 11 that the padding needs at least.
    const std::string longest(117, 'z');
    const std::string c =
        Ok({"encrypt", "--pubkey", File("own.pem", PublicPem(own.get())).string()}, longest);
    EXPECT_EQ(Crypt(own.get(), false, RSA_PKCS1_PADDING, c), longest);
    // Whole blocks: raw both ways.
    std::string block(128, '\x5A');
    // Keeps the block below the modulus, whose first byte is at least 0x80 for a 1024-bit key. It
    // also means that the block doesn't begin with the 00 of PKCS#1 v1.5, which the refusal below
    // relies on.
    block[0] = 0x01;
    const std::string rawC = Ok(In("keys", {"encrypt", "--raw"}), block);
    // Without padding RSA has no random part, so both sides must give identical bytes. A padded
    // ciphertext could only be compared after decryption.
    EXPECT_EQ(rawC, Crypt(pub.get(), true, RSA_NO_PADDING, block));
    EXPECT_EQ(Ok(In("keys", {"decrypt", "--raw"}, true), rawC), block);
    // A block that is not PKCS#1 v1.5 after decryption is refused without --raw.
    ToolRun notPadded = Tool(In("keys", {"decrypt"}, true), rawC);
    EXPECT_EQ(notPadded.code, 1);
    EXPECT_NE(notPadded.err.find("not PKCS#1 v1.5"), std::string::npos) << notPadded.err;
}

// A key pair asked for in a container the application lacks makes the container and says so;
// one that exists is used as it is.
TEST_F(KeyCommands, GenMakesTheContainerItNames) {
    ToolRun made =
        Tool(In("fresh", {"key", "gen", "--type", "sm2", "-o", Path("fresh.pem")}, true));
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.err.find("Created the container \"fresh\" in \"app1\""), std::string::npos)
        << made.err;
    EXPECT_NE(Ok({"container", "list", "--app", "app1"}).find("fresh"), std::string::npos);
    ToolRun again = Tool(In("fresh", {"key", "gen", "--type", "sm2", "--exchange"}, true));
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err.find("Created"), std::string::npos) << again.err;
    auto json = Json(In("other", {"key", "gen", "--type", "rsa1024"}, true));
    ASSERT_TRUE(json);
    ASSERT_NE((*json)["container_created"], nullptr);
    EXPECT_TRUE((*json)["container_created"]->flag);
}

// A certificate of `subject`'s public key, issued by a fresh P-256 key, as DER.
std::string CertificateFor(EVP_PKEY* subject) {
    Pkey issuer(EVP_EC_gen("P-256"));
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("key test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, subject);
    X509_sign(cert, issuer.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out = len > 0 ? Str(der, static_cast<size_t>(len)) : std::string();
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// A certificate goes in only beside the key pair it certifies, or with --force.
TEST_F(KeyCommands, CertificatesMustCertifyTheContainersKeyPair) {
    Pkey own = ReadPublic(Generate("sm2", "sm2"));
    Pkey otherSm2 = NewKey("sm2");
    Pkey rsa = NewKey("rsa1024");
    ASSERT_TRUE(own && otherSm2 && rsa);
    struct Row {
        const char* name;
        EVP_PKEY* key;
        bool exchange;
        const char* reason;  // nullptr: stored
    };
    const Row rows[] = {
        {"own", own.get(), false, nullptr},
        {"other-sm2", otherSm2.get(), false, "another SM2 key, not for the signing key pair"},
        {"rsa", rsa.get(), false, "for an RSA key, not for the signing key pair (SM2)"},
        {"rsa-exchange", rsa.get(), true, "holds SM2 keys"},
    };
    for (const Row& row : rows) {
        const std::string der = CertificateFor(row.key);
        ASSERT_FALSE(der.empty()) << row.name;
        const std::string file = File(std::string(row.name) + ".der", der).string();
        std::vector<std::string> args = {"cert", "import", "-i", file};
        if (row.exchange) args.push_back("--exchange");
        ToolRun run = Tool(In("sm2", args, true));
        if (row.reason == nullptr) {
            EXPECT_EQ(run.code, 0) << row.name << ": " << run.err;
        } else {
            EXPECT_EQ(run.code, 1) << row.name;
            EXPECT_NE(run.err.find(row.reason), std::string::npos) << row.name << ": " << run.err;
            EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
            args.push_back("--force");
            EXPECT_EQ(Tool(In("sm2", args, true)).code, 0) << row.name;
        }
        std::vector<std::string> out = {"cert", "export", "--der"};
        if (row.exchange) out.push_back("--exchange");
        EXPECT_EQ(Ok(In("sm2", out)), der) << row.name;
    }
}

// ---- What a user does with the openssl command ---------------------------------------------

TEST_F(KeyCommands, TheOpensslCommandReadsKeysSignaturesAndCiphertexts) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    // Returns the exit status as std::system gives it, with both output streams in one text,
    // because the messages looked for may come on either. The arguments go through the shell
    // unquoted, so they must not contain spaces. The output file is reused from call to call.
    auto openssl = [&](const std::string& args) {
        const std::string out = Path("openssl.out");
        const int code = std::system(("openssl " + args + " >" + out + " 2>&1").c_str());
        return std::make_pair(code, ReadAll(out));
    };
    MakeContainer("sm2");
    Ok(In("sm2", {"key", "gen", "--type", "sm2", "-o", Path("sm2.pem")}, true));
    MakeContainer("rsa");
    Ok(In("rsa", {"key", "gen", "--type", "rsa2048", "-o", Path("rsa.pem")}, true));
    const std::string msg = File("msg", kMessage).string();

    auto [code, text] = openssl("pkey -pubin -in " + Path("sm2.pem") + " -text -noout");
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("ASN1 OID: SM2"), std::string::npos) << text;
    // Assigns to the two variables bound above, so code and text hold the results of the latest
    // call from here on.
    std::tie(code, text) = openssl("pkey -pubin -in " + Path("rsa.pem") + " -text -noout");
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;

    Ok(In("sm2", {"sign", "-i", msg, "-o", Path("sm2.sig")}, true));
    // The ID is given to openssl explicitly, while the tool is left to its default. Both must come
    // to the same Z.
    std::tie(code, text) =
        openssl("dgst -sm3 -verify " + Path("sm2.pem") + " -sigopt distid:" + kSm2DefaultId +
                " -signature " + Path("sm2.sig") + " " + msg);
    EXPECT_NE(text.find("Verified OK"), std::string::npos) << text;
    Ok(In("rsa", {"sign", "-i", msg, "-o", Path("rsa.sig")}, true));
    std::tie(code, text) = openssl("dgst -sha256 -verify " + Path("rsa.pem") + " -signature " +
                                   Path("rsa.sig") + " " + msg);
    EXPECT_NE(text.find("Verified OK"), std::string::npos) << text;

    // pkeyutl checks a signature over a digest computed beforehand.
    const fs::path e = File("e", Digest(EVP_sm3(), kMessage));
    // --hash none signs the 32 bytes as they are, which is what pkeyutl verifies when no digest is
    // named.
    Ok(In("sm2", {"sign", "--hash", "none", "-i", e.string(), "-o", Path("e.sig")}, true));
    std::tie(code, text) = openssl("pkeyutl -verify -pubin -inkey " + Path("sm2.pem") + " -in " +
                                   e.string() + " -sigfile " + Path("e.sig"));
    EXPECT_NE(text.find("Signature Verified Successfully"), std::string::npos) << text;

    // And a ciphertext that openssl made for the token.
    std::tie(code, text) = openssl("pkeyutl -encrypt -pubin -inkey " + Path("sm2.pem") + " -in " +
                                   msg + " -out " + Path("c.der"));
    // Asserted, because without this file the decryption below would have nothing to read.
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(Ok(In("sm2", {"decrypt", "-i", Path("c.der")}, true)), kMessage);
}

// ---- Refusals ------------------------------------------------------------------------------

// A reason starts in lower case; a word in capitals (PIN, SM2, RSA) may start it.
bool StartsLowerCase(const std::string& err) {
    const std::string prefix = "orvtool: ";
    // Finds the prefix at position 0 or not at all; text elsewhere in the message doesn't count.
    if (err.rfind(prefix, 0) != 0) return false;
    std::string rest = err.substr(prefix.size());
    // Removes an option's name, as in "--hash: ", but only where the text starts with a dash and
    // the colon comes before the first space.
    if (!rest.empty() && rest[0] == '-' && rest.find(": ") < rest.find(' '))
        rest = rest.substr(rest.find(": ") + 2);
    // "Wrong" is refused, "PIN" is accepted: the second letter decides.
    return !(rest.size() > 1 && std::isupper(static_cast<unsigned char>(rest[0])) &&
             std::islower(static_cast<unsigned char>(rest[1])));
}

// One row: a command with its standard input, and the status and reason it must end with.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for the test's directory
    std::string input;
    // 2 when the command line is wrong in itself, 1 when the key, the data or the token is the
    // reason.
    int code;
    const char* reason;
};

// Shows a row by its name in GoogleTest's messages.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

// Containers "sm2" and "rsa" (1024 bits) with signing key pairs, "empty" without; the files of
// the rows in the test's directory.
class KeyRefusals : public KeyCommands, public ::testing::WithParamInterface<Refusal> {
  protected:
    void SetUp() override {
        KeyCommands::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only. Without
        // this check the key commands below would run with no token.
        if (IsSkipped() || HasFatalFailure()) return;
        // The public key goes into a file too, so that rows can name it with --pubkey.
        File("sm2.pem", Generate("sm2", "sm2"));
        Generate("rsa", "rsa1024");
        MakeContainer("empty");
        File("msg", kMessage);
        // A valid private key on a curve other than SM2's, for the row that must be refused by the
        // curve's name.
        Pkey p256(EVP_EC_gen("P-256"));
        File("p256.pem", PrivateKeyFile(p256.get(), true, true));
        Pkey rsa(NewKey("rsa1024"));
        File("rsa.pem", PrivateKeyFile(rsa.get(), true, true));
        BIO* bio = BIO_new(BIO_s_mem());
        // With no callback, OpenSSL takes the last argument as the passphrase itself. The
        // parameter isn't const, hence the cast.
        PEM_write_bio_PrivateKey(bio, rsa.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                 const_cast<char*>("secret"));
        File("encrypted.pem", BioText(bio));
        File("junk", "not a key, not a signature");
        // An SM2 ciphertext of 160 bytes of cipher text, more than one command takes.
        File("long.der", DerOfParts({std::string(32, '\x01'), std::string(32, '\x02'),
                                     std::string(32, '\x03'), std::string(160, '\x04')}));
    }
};

TEST_P(KeyRefusals, GiveOneLineReasonsAndTheirExitStatus) {
    const Refusal& r = GetParam();
    std::vector<std::string> args;
    for (std::string a : r.args) {
        // Replaces one placeholder in an argument; 5 is its length. The rows are written before
        // the directory exists, so its path can be filled in only here.
        if (const size_t at = a.find("{dir}"); at != std::string::npos)
            a.replace(at, 5, temp_.path().string());
        args.push_back(a);
    }
    ToolRun run = Tool(args, r.input);
    EXPECT_EQ(run.code, r.code) << run.err;
    EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(StartsLowerCase(run.err)) << run.err;
    // The PIN is among the arguments of many rows and must not be repeated in an error message.
    EXPECT_EQ(run.err.find(kUserPin), std::string::npos);
}

// Does what In does with the PIN, but as a free function, because the rows are built outside the
// fixture, where its protected members can't be reached.
std::vector<std::string> At(const std::string& container, std::vector<std::string> args) {
    args.insert(args.end(), {"--app", "app1", "--container", container, "--pin", kUserPin});
    return args;
}

// 11 bytes where SM2 needs a digest of 32; the expected reason quotes this length.
const std::string kDigestOf11(11, 'd');

// Sizes lie just past the limits where there is one: 118 bytes against 117, 160 against 159, 127
// against a block of 128. A block of 128 bytes FF is larger than any 1024-bit modulus. An unknown
// hash such as md5 ends with 2, while sm3 with an RSA key, a real hash that doesn't suit the
// container, ends with 1. The nine tries left after a wrong PIN hold because each row gets a token
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyRefusals,
    ::testing::Values(
        Refusal{"WrongPin",
                {"sign", "--app", "app1", "--container", "sm2", "--pin", "999999"},
                kMessage,
                1,
                "wrong PIN, 9 tries left"},
        Refusal{"SignWithoutKey", At("empty", {"sign"}), kMessage, 1, "no signing key pair"},
        Refusal{"RsaExchangeGen", At("empty", {"key", "gen", "--type", "rsa1024", "--exchange"}),
                "", 2, "RSA signing key pairs only"},
        Refusal{"UnknownKeyType", At("empty", {"key", "gen", "--type", "dsa"}), "", 2, "--type"},
        Refusal{"Sm2InRsaContainer", At("rsa", {"key", "gen", "--type", "sm2"}), "", 1,
                "holds RSA keys"},
        Refusal{"RsaInSm2Container", At("sm2", {"key", "gen", "--type", "rsa1024"}), "", 1,
                "holds SM2 keys"},
        Refusal{"OtherRsaSize", At("rsa", {"key", "gen", "--type", "rsa2048"}), "", 1,
                "holds RSA 1024 keys"},
        Refusal{"KeyPairExists", At("sm2", {"key", "gen", "--type", "sm2"}), "", 1,
                "--replace makes a new one"},
        Refusal{"ExportMissingExchange",
                {"key", "export", "--exchange", "--app", "app1", "--container", "sm2"},
                "",
                1,
                "no exchange key pair in \"sm2\""},
        Refusal{"MissingContainer", {"key", "info", "--app", "app1"}, "", 2, "--container"},
        Refusal{"UnknownHash", At("sm2", {"sign", "--hash", "md5"}), kMessage, 2, "--hash"},
        Refusal{"Sm3WithRsa", At("rsa", {"sign", "--hash", "sm3"}), kMessage, 1,
                "RSA signatures are over SHA-256 or SHA-1"},
        Refusal{"Sha256WithSm2", At("sm2", {"sign", "--hash", "sha256"}), kMessage, 1,
                "SM2 signatures are over SM3"},
        Refusal{"IdWithRsa", At("rsa", {"sign", "--id", "alice"}), kMessage, 1, "--id is the"},
        Refusal{"Sm2DigestOfOtherLength", At("sm2", {"sign", "--hash", "none"}), kDigestOf11, 1,
                "the 32-byte digest e (got 11 bytes)"},
        Refusal{"RsaBlockTooLong", At("rsa", {"sign", "--hash", "none"}), std::string(118, 'b'), 1,
                "at most 117 bytes"},
        Refusal{"VerifyWithoutKey", {"verify", "-s", "{dir}/junk"}, kMessage, 2, "name the key"},
        Refusal{"VerifyBothFromStdin",
                {"verify", "--pubkey", "{dir}/sm2.pem", "-s", "-"},
                kMessage,
                2,
                "both come from standard input"},
        Refusal{"VerifyFileAndContainer",
                {"verify", "--pubkey", "{dir}/sm2.pem", "--app", "app1", "--container", "sm2", "-s",
                 "{dir}/junk"},
                kMessage,
                2,
                "excludes"},
        Refusal{"VerifyJunkSignature",
                {"verify", "--pubkey", "{dir}/sm2.pem", "-s", "{dir}/junk"},
                kMessage,
                1,
                "neither DER"},
        Refusal{"VerifyRsaSignatureLength",
                {"verify", "--app", "app1", "--container", "rsa", "-s", "{dir}/junk"},
                kMessage,
                1,
                "an RSA 1024 signature has 128"},
        Refusal{"NotAPublicKey",
                {"verify", "--pubkey", "{dir}/junk", "-s", "{dir}/junk"},
                kMessage,
                1,
                "neither a PEM nor a DER public key"},
        Refusal{"Sm2PlainTextTooLong",
                {"encrypt", "--pubkey", "{dir}/sm2.pem"},
                std::string(160, 'p'),
                1,
                "at most 159 bytes"},
        Refusal{"RsaPlainTextTooLong",
                {"encrypt", "--app", "app1", "--container", "rsa"},
                std::string(118, 'p'),
                1,
                "at most 117 bytes"},
        Refusal{"RsaRawBlockSize",
                {"encrypt", "--raw", "--app", "app1", "--container", "rsa"},
                std::string(127, 'p'),
                1,
                "a whole block of 128 bytes"},
        Refusal{"RsaRawBlockAboveModulus",
                {"encrypt", "--raw", "--app", "app1", "--container", "rsa"},
                std::string(128, '\xFF'),
                1,
                "not below the key's modulus"},
        Refusal{"UnknownCiphertextForm",
                {"encrypt", "--pubkey", "{dir}/sm2.pem", "--format", "c2c1c3"},
                kMessage,
                2,
                "--format"},
        Refusal{"DecryptRsaExchange", At("rsa", {"decrypt", "--exchange"}),
                std::string(128, '\x01'), 1, "signing key only"},
        Refusal{"DecryptJunk", At("sm2", {"decrypt"}), "junk", 1, "not GM/T 0009 DER"},
        Refusal{"DecryptShortRaw", At("sm2", {"decrypt", "--format", "c1c3c2"}), "\x04short", 1,
                "at least 97 bytes"},
        Refusal{"DecryptTooLong", At("sm2", {"decrypt", "-i", "{dir}/long.der"}), "", 1,
                "at most 159 bytes (got 160)"},
        Refusal{"DecryptRsaLength", At("rsa", {"decrypt"}), std::string(100, 'c'), 1,
                "has 128 bytes (got 100)"},
        Refusal{"ImportJunk", At("sm2", {"key", "import"}), "junk", 1,
                "neither a PEM nor a DER private key"},
        Refusal{"ImportOtherCurve", At("sm2", {"key", "import", "-i", "{dir}/p256.pem"}), "", 1,
                "prime256v1"},
        Refusal{"ImportEncryptedKey", At("rsa", {"key", "import", "-i", "{dir}/encrypted.pem"}), "",
                1, "the private key is encrypted"},
        Refusal{"ImportWithoutSigningKey", At("empty", {"key", "import", "-i", "{dir}/rsa.pem"}),
                "", 1, "no signing key pair"},
        Refusal{"ImportRsaIntoSm2", At("sm2", {"key", "import", "-i", "{dir}/rsa.pem"}), "", 1,
                "holds SM2 keys"},
        Refusal{"ImportUnknownCipher",
                At("rsa", {"key", "import", "--cipher", "rc4", "-i", "{dir}/rsa.pem"}), "", 2,
                "--cipher"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orv::test
