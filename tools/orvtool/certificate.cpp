#include "tools/orvtool/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <openssl/bn.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/openssl.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
namespace {

constexpr char kPemMarker[] = "-----BEGIN";

openssl::X509Cert FromDer(const Bytes& der) {
    const unsigned char* at = der.data();
    openssl::X509Cert cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    // The whole input must be the one certificate.
    if (cert && at != der.data() + der.size()) cert.reset();
    return cert;
}

Bytes ToDer(X509* cert) {
    // The first call only measures. The second writes and advances the pointer it is given, hence
    // the separate variable at.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) throw Failure("cannot encode the certificate");
    Bytes der(static_cast<size_t>(len));
    unsigned char* at = der.data();
    i2d_X509(cert, &at);
    return der;
}

}  // namespace

std::optional<Bytes> CertifiedPublicKey(const Bytes& der) {
    openssl::X509Cert cert = FromDer(der);
    if (!cert) return std::nullopt;
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    const int len = spki != nullptr ? i2d_X509_PUBKEY(spki, nullptr) : 0;
    if (len <= 0) return std::nullopt;
    Bytes out(static_cast<size_t>(len));
    unsigned char* at = out.data();
    i2d_X509_PUBKEY(spki, &at);
    return out;
}

Bytes CertificateDer(const Bytes& input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (text.find(kPemMarker) != std::string_view::npos) {
        openssl::Bio bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
        openssl::X509Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
        if (!cert) throw Failure("the PEM text holds no readable certificate");
        return ToDer(cert.get());
    }
    if (!FromDer(input)) throw Failure("the input is neither a PEM nor a DER certificate");
    return input;
}

std::string CertificatePem(const Bytes& der) {
    openssl::X509Cert cert = FromDer(der);
    if (!cert)
        throw Failure(
            "the stored certificate is not valid DER, so it has no PEM form; use --der to get "
            "the bytes as stored");
    openssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        throw Failure("cannot write the certificate as PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string CertificateSummary(const Bytes& der) {
    openssl::X509Cert cert = FromDer(der);
    if (!cert) return {};
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    openssl::Bio bio(BIO_new(BIO_s_mem()));
    std::string until;
    if (bio && ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert.get())) == 1) {
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        until.assign(data, static_cast<size_t>(len));
    }
    return std::string(subject) + (until.empty() ? "" : ", valid until " + until);
}

namespace {

std::string NameText(const X509_NAME* name) {
    openssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    // The null check matters: ASN1_TIME_to_tm converts the current time when given null, which
    // would pass for a date of the certificate. The result is in UTC, which the Z in the format
    // relies on.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
    return text;
}

std::string SerialText(const ASN1_INTEGER* serial) {
    openssl::Bignum n(serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    if (!n) return {};
    std::string text;
    if (char* hex = BN_bn2hex(n.get())) {
        text = hex;
        OPENSSL_free(hex);
    }
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::optional<CertificateFields> ReadCertificateFields(const Bytes& der) {
    openssl::X509Cert cert = FromDer(der);
    if (!cert) return std::nullopt;
    CertificateFields fields;
    fields.subject = NameText(X509_get_subject_name(cert.get()));
    fields.issuer = NameText(X509_get_issuer_name(cert.get()));
    fields.serial = SerialText(X509_get0_serialNumber(cert.get()));
    fields.not_before = TimeText(X509_get0_notBefore(cert.get()));
    fields.not_after = TimeText(X509_get0_notAfter(cert.get()));
    return fields;
}

Bytes SelfSignedCertificate(const std::string& commonName) {
    openssl::Pkey key(EVP_EC_gen("P-256"));
    openssl::X509Cert cert(X509_new());
    if (!key || !cert) throw Failure("cannot make a test key");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        throw Failure("cannot sign the test certificate");
    return ToDer(cert.get());
}

}  // namespace orv::tool
