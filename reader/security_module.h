// The reader's security module, played in software with the key and certificate of the settings:
//   [reader] module_key  = 32-byte SM2 private key of the module (hex)
//   [reader] module_cert = the module's 150-byte certificate, signed by the reader CA (hex)
// One module serves every reader of the driver.
#pragma once

#include "base/secure.h"
#include "reader/backend.h"

namespace orv::reader {

inline constexpr size_t kModuleCertificateSize = 150;
inline constexpr size_t kModuleAuthenticationSize = 64;

// The module's certificate as configured.
Error ModuleCertificate(Bytes& certificate);
// The module's answer to a card challenge: its SM2 signature r | s.
Error ModuleAuthenticate(ByteView challenge, Bytes& answer);

}  // namespace orv::reader
