// OpenSSL's name of the RSA key type by its object identifier. OpenSSL 3.0 hands a context made
// from the short name "RSA" to an ENGINE that the program set as the default for RSA keys
// (programs signing through the pkcs11 engine do), and such a context cannot make keys from
// parameters; the identifier names the same provider implementation, which no engine claims.
#pragma once

namespace orv::vcard::key_type {

inline constexpr char kRsa[] = "1.2.840.113549.1.1.1";

}  // namespace orv::vcard::key_type
