// The provider's binding to the token library: the exports it reaches (one table, as the
// PKCS#11 module has), and the open containers that keys and certificates come from. A
// container holds its own connection to the device, its application and container handles;
// the calls on one connection are serialised.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/secure.h"
#include "orv/skf.h"
#include "provider/uri.h"

namespace orv::prov {

struct Edge {
    decltype(&ORV_EnumDev) EnumDev = nullptr;
    decltype(&ORV_ConnectDev) ConnectDev = nullptr;
    decltype(&ORV_DisConnectDev) DisConnectDev = nullptr;
    decltype(&ORV_GetDevInfo) GetDevInfo = nullptr;
    decltype(&ORV_EnumApplication) EnumApplication = nullptr;
    decltype(&ORV_OpenApplication) OpenApplication = nullptr;
    decltype(&ORV_CloseApplication) CloseApplication = nullptr;
    decltype(&ORV_VerifyPIN) VerifyPIN = nullptr;
    decltype(&ORV_EnumContainer) EnumContainer = nullptr;
    decltype(&ORV_OpenContainer) OpenContainer = nullptr;
    decltype(&ORV_CloseContainer) CloseContainer = nullptr;
    decltype(&ORV_GetContainerType) GetContainerType = nullptr;
    decltype(&ORV_ExportPublicKey) ExportPublicKey = nullptr;
    decltype(&ORV_ExportCertificate) ExportCertificate = nullptr;
    decltype(&ORV_RSASignData) RSASignData = nullptr;
    decltype(&ORV_ECCSignData) ECCSignData = nullptr;
    decltype(&ORV_PrvKeyDecrypt) PrvKeyDecrypt = nullptr;
    // Looked up at run time: a library without it still serves everything else.
    decltype(&ORV_ExtRSASignPSS) ExtRSASignPSS = nullptr;
};

// The table of the shipped provider: the library's exports.
const Edge& LibraryEdge();

// A short, PIN-free description of a status of the token library.
std::string StatusText(ULONG sar);

struct Device;

class Container {
  public:
    // Opens the container that `uri` names (token, application, container), or nullptr with
    // the reason in `error`.
    static std::shared_ptr<Container> Open(const Uri& uri, std::string* error);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Verifies the user PIN of the container's application; the card keeps it verified for the
    // device's session.
    ULONG Login(const SecureBytes& pin);
    ULONG type() const { return type_; }  // CONTAINER_TYPE_RSA or CONTAINER_TYPE_SM2
    const std::string& serial() const;
    const std::string& app() const { return app_; }
    const std::string& name() const { return name_; }

    // The public key blob (RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB) of the pair, and the DER
    // certificate; a status other than SAR_OK when there is none.
    ULONG PublicKeyBlob(KeyPair pair, Bytes& blob);
    ULONG Certificate(KeyPair pair, Bytes& der);

    ULONG SignRsaPkcs1(ByteView data, Bytes& sig);
    ULONG SignRsaPss(ULONG hashId, ULONG saltLen, ByteView digest, Bytes& sig);
    ULONG SignSm2(ByteView e, ECCSIGNATUREBLOB& sig);
    ULONG DecryptSm2(KeyPair pair, ECCCIPHERBLOB* cipher, SecureBytes& plain);

  private:
    Container() = default;
    std::shared_ptr<Device> device_;
    HAPPLICATION app_handle_ = nullptr;
    HCONTAINER handle_ = nullptr;
    ULONG type_ = CONTAINER_TYPE_EMPTY;
    std::string app_;
    std::string name_;
};

}  // namespace orv::prov
