// Certificates as orvtool reads and writes them, with OpenSSL: PEM or DER in, DER on the
// token, DER or PEM out; and a self-signed test certificate for the demo.
#pragma once

#include <string>

#include "frame/secure.h"

namespace orv::tool {

// DER of the first certificate in PEM text or of a DER certificate; Failure when it is neither.
Bytes CertificateDer(const Bytes& input);
// PEM text of a DER certificate; Failure when the bytes are not one.
std::string CertificatePem(const Bytes& der);
// One line naming the certificate: "CN=..., valid until ...", or empty when not parseable.
std::string CertificateSummary(const Bytes& der);
// A fresh self-signed certificate (P-256 key, one day) with the given common name, as DER.
Bytes SelfSignedCertificate(const std::string& commonName);

}  // namespace orv::tool
