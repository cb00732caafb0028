// Raw RSA with keys the caller supplies: the public-key operation (an input shorter than the
// modulus is first put in a PKCS#1 v1.5 type 02 block) and the private-key operation that undoes
// it, each through the card's temporary key, which keeps the caller's key until the next
// operation on an external key.
//
// Decrypted data and private keys reach no trace.
#include <algorithm>

#include "token/rsa_transform.h"
#include "token/support.h"

using orv::ByteView;
using orv::frame::ToDevice;
using orv::token::ArgCheck;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::RsaKey;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                  ULONG* pulOutputLen) {
    static constexpr const char* kExport = "ORV_ExtRSAPubKeyOperation";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ExtRSAPubKeyOperation begin, hDev=%x, ulInputLen=%x", ToDevice(hDev),
                    ulInputLen);
        const DeviceHandle dev = token::OpenDevice(hDev);
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pRSAPubKeyBlob, pbInput, pulOutputLen}).ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        RsaKey key;
        if (!token::RsaPublicFromBlob(*pRSAPubKeyBlob, key))
            return Exit(kExport, "err2", SAR_RSAENCERR);
        if (!token::OutputFits(pbOutput, pulOutputLen, key.k()))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const auto result = token::RsaPublicTransform(dev, key, ByteView(pbInput, ulInputLen));
        if (!result) return Exit(kExport, "err2", SAR_RSAENCERR);
        token::CopyOut(result->view(), pbOutput, pulOutputLen);
        trace::Data(result->view());
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                  ULONG* pulOutputLen) {
    static constexpr const char* kExport = "ORV_ExtRSAPriKeyOperation";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ExtRSAPriKeyOperation begin, hDev=%x, ulInputLen=%x", ToDevice(hDev),
                    ulInputLen);
        const DeviceHandle dev = token::OpenDevice(hDev);
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pRSAPriKeyBlob, pbInput, pulOutputLen}).ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        RsaKey key;
        if (!token::RsaPrivateFromBlob(*pRSAPriKeyBlob, key))
            return Exit(kExport, "err2", SAR_RSADECERR);

        const auto data = token::RsaPrivateTransform(dev, key, ByteView(pbInput, ulInputLen));
        if (!data) return Exit(kExport, "err2", SAR_RSADECERR);
        // The data's length is known only now; an area too small for it gets nothing.
        if (!token::OutputFits(pbOutput, pulOutputLen, data->size()))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);
        token::CopyOut(data->view(), pbOutput, pulOutputLen);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
