// Certificates as orvtool reads and writes them, with OpenSSL: PEM or DER in, DER on the
// token, DER or PEM out; and a self-signed test certificate for the demo.
#pragma once

#include <optional>
#include <string>

#include "base/secure.h"

namespace orv::tool {

// DER of the first certificate in PEM text or of a DER certificate; Failure when it is neither.
Bytes CertificateDer(const Bytes& input);
// PEM text of a DER certificate; Failure when the bytes are not one.
std::string CertificatePem(const Bytes& der);
// One line naming the certificate: "CN=..., valid until ...", or empty when not parseable.
std::string CertificateSummary(const Bytes& der);

// What --json tells of a certificate, each value on its own: names in RFC 2253 form
// ("CN=token test,O=Example"), the serial number as lower-case hex, times as
// "2026-12-24T09:00:00Z".
struct CertificateFields {
    std::string subject;
    std::string issuer;
    std::string serial;
    std::string not_before;
    std::string not_after;
};
// Nullopt when the bytes are not one DER certificate.
std::optional<CertificateFields> ReadCertificateFields(const Bytes& der);
// The SubjectPublicKeyInfo (DER) of the key a DER certificate certifies; nullopt when the bytes
// are not one certificate.
std::optional<Bytes> CertifiedPublicKey(const Bytes& der);
// A fresh self-signed certificate (P-256 key, one day) with the given common name, as DER.
Bytes SelfSignedCertificate(const std::string& commonName);

}  // namespace orv::tool
