#include "tools/orvtool/key_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "tools/orvtool/blob_numbers.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
namespace {

// A key read as PEM, else as DER; null when it is neither (OpenSSL's reasons dropped).
template <class Pem, class Der>
openssl::Pkey PemOrDer(const Bytes& input, Pem pem, Der der) {
    openssl::Bio bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    openssl::Pkey key(pem(bio.get()));
    if (!key) {
        const unsigned char* p = input.data();
        key.reset(der(&p, static_cast<long>(input.size())));
    }
    ERR_clear_error();
    return key;
}

}  // namespace

Bytes PublicKeyDer(const PublicKey& key) {
    openssl::Pkey pkey = ToOpenSsl(key);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(pkey.get(), &der);
    if (len <= 0) throw Quiet(Failure("cannot encode the public key"));
    openssl::Buffer owned(der);
    return Bytes(der, der + len);
}

std::string PublicKeyPem(const PublicKey& key) {
    openssl::Pkey pkey = ToOpenSsl(key);
    openssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1)
        throw Quiet(Failure("cannot encode the public key"));
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(len));
}

std::string PublicKeyFingerprint(const PublicKey& key) {
    const Bytes der = PublicKeyDer(key);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw Quiet(Failure("SHA-256 is not available in this OpenSSL"));
    return Hex(ByteView(digest, len));
}

PublicKey ReadPublicKey(const Bytes& input) {
    openssl::Pkey key = PemOrDer(
        input, [](BIO* bio) { return PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr); },
        [](const unsigned char** p, long len) { return d2i_PUBKEY(nullptr, p, len); });
    if (!key)
        throw Failure("the file is neither a PEM nor a DER public key (SubjectPublicKeyInfo)");
    return FromOpenSsl(key.get());
}

namespace {
// Never a prompt for a pass phrase: an encrypted key is refused instead.
int NoPassPhrase(char*, int, int, void*) {
    return -1;
}
}  // namespace

openssl::Pkey ReadPrivateKey(const Bytes& input) {
    openssl::Pkey key = PemOrDer(
        input,
        [](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, NoPassPhrase, nullptr); },
        [](const unsigned char** p, long len) { return d2i_AutoPrivateKey(nullptr, p, len); });
    if (key) return key;
    static constexpr char kEncrypted[] = "ENCRYPTED";
    if (std::search(input.begin(), input.end(), kEncrypted, kEncrypted + sizeof kEncrypted - 1) !=
        input.end())
        throw Failure(
            "the private key is encrypted: write it out plain first (openssl pkey -in FILE -out "
            "PLAIN)");
    throw Failure("the file is neither a PEM nor a DER private key");
}

}  // namespace orv::tool
