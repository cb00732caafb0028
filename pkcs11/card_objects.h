// The objects a token shows for what its card holds, built from the card's blobs and files.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "pkcs11/module.h"

namespace orv::p11 {

// DER of the SM2 curve's object identifier: CKA_EC_PARAMS of SM2 keys.
std::span<const uint8_t> Sm2CurveOid();
// CKA_EC_POINT of an SM2 public key: the DER OCTET STRING of 04 | X | Y.
Bytes Sm2EcPoint(const ECCPUBLICKEYBLOB& blob);

std::shared_ptr<Object> CertificateObject(const std::string& container, KeyUse use,
                                          const Bytes& der);
std::shared_ptr<Object> PublicKeyObject(const std::string& container, KeyUse use,
                                        ULONG containerType, const Bytes& blob);
std::shared_ptr<Object> PrivateKeyObject(const std::string& container, KeyUse use,
                                         ULONG containerType, const Bytes& blob);
// `value` null: the contents are not readable now.
std::shared_ptr<Object> DataObject(const std::string& file, bool isPrivate, const Bytes* value);

// What a card object stands for ("pub:sign:<container>", "file:<name>"), the key of its handle.
std::string Identity(const Object& o);
// The handle of the card object `pattern` describes (source, container, use or file), or
// CK_INVALID_HANDLE when the token does not show it.
CK_OBJECT_HANDLE HandleOf(const Token& token, const Object& pattern);

// The whole contents of an application file.
CK_RV ReadFileValue(const Edge& edge, HAPPLICATION app, const std::string& file, Bytes& out);

}  // namespace orv::p11
