// Containers and their certificates on a virtual token through the public interface: made,
// listed, opened, closed and deleted; certificates of sizes around the 240-byte pieces stored,
// read back and replaced; and what the card refuses while the user PIN is not verified.
#include <string>
#include <vector>

#include "token/application_token.h"

namespace orv::test {
namespace {

// Adds two readers to the application fixture, which supplies app_ and the user PIN step. Both
// hide the sizing details of the exports, so the tests compare whole values.
class ContainerE2e : public ApplicationToken {
  protected:
    // In the text compared below, a bar stands for each zero byte, so a filled list ends in two:
    // one closes the last name, the other the list.
    std::string ContainerNames() {
        return Names([&](char* list, ULONG* size) { return ORV_EnumContainer(app_, list, size); });
    }
    // Asks for the length with a null buffer, then fetches the certificate. A failed query gives
    // an empty vector, which looks the same as an empty certificate, so callers have to check
    // status too.
    std::vector<BYTE> Export(HCONTAINER h, BOOL sign, ULONG* status) {
        ULONG length = 0;
        *status = ORV_ExportCertificate(h, sign, nullptr, &length);
        if (*status != SAR_OK) return {};
        // The extra byte is a guard against writing past the certificate. It also keeps data()
        // from being null at length 0, which would turn the second call into another query.
        std::vector<BYTE> cert(length + 1, 0xCC);
        *status = ORV_ExportCertificate(h, sign, cert.data(), &length);
        EXPECT_EQ(cert[length], 0xCC);
        cert.resize(length);
        return cert;
    }
};

TEST_F(ContainerE2e, CreateListOpenCloseDelete) {
    EXPECT_EQ(ContainerNames(), "");
    ASSERT_EQ(VerifyUser(), SAR_OK);
    for (const char* name : {"A", "BC", "A-CONTAINER-WITH-A-LONGER-NAME"}) {
        HCONTAINER h = nullptr;
        ASSERT_EQ(ORV_CreateContainer(app_, Str(name), &h), SAR_OK) << name;
        // Starting at 99, a value no container type has here, shows that the call really wrote its
        // result.
        ULONG type = 99;
        EXPECT_EQ(ORV_GetContianerType(h, &type), SAR_OK);
        EXPECT_EQ(type, CONTAINER_TYPE_EMPTY);
        EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
    }
    // A plain file shares the application with the containers, and the listing has to leave it
    // out.
    ASSERT_EQ(ORV_CreateFile(app_, Str("NOT-A-CONTAINER"), 4, 0, 0), SAR_OK);
    EXPECT_EQ(ContainerNames(), "A|BC|A-CONTAINER-WITH-A-LONGER-NAME||");

    // The odd value marks the handle, so the check after the refused duplicate shows that a failed
    // create does not write its output.
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x77);
    EXPECT_EQ(ORV_CreateContainer(app_, Str("BC"), &h), SAR_APPLICATION_EXISTS);
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x77));
    HCONTAINER first = nullptr;
    HCONTAINER second = nullptr;
    ASSERT_EQ(ORV_OpenContainer(app_, Str("BC"), &first), SAR_OK);
    ASSERT_EQ(ORV_OpenContainer(app_, Str("BC"), &second), SAR_OK);
    EXPECT_NE(first, second);
    ULONG type = 99;
    EXPECT_EQ(ORV_GetContainerType(first, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_TYPE_EMPTY);
    EXPECT_EQ(ORV_CloseContainer(first), SAR_OK);
    EXPECT_EQ(ORV_CloseContainer(first), SAR_OK);  // closed already: nothing happens
    EXPECT_EQ(ORV_GetContianerProperty(first, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(ORV_CloseContainer(second), SAR_OK);

    ASSERT_EQ(ORV_DeleteContainer(app_, Str("BC")), SAR_OK);
    EXPECT_EQ(ContainerNames(), "A|A-CONTAINER-WITH-A-LONGER-NAME||");
    // For the same absent container, opening reports SAR_FILEERR while deleting reports SAR_FAIL.
    EXPECT_EQ(ORV_OpenContainer(app_, Str("BC"), &h), SAR_FILEERR);
    EXPECT_EQ(ORV_DeleteContainer(app_, Str("BC")), SAR_FAIL);
    HCONTAINER again = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("BC"), &again), SAR_OK);
    EXPECT_EQ(ORV_CloseContainer(again), SAR_OK);
    // The new BC comes last instead of taking its old place, since creation goes on from the
    // highest number in use.
    EXPECT_EQ(ContainerNames(), "A|A-CONTAINER-WITH-A-LONGER-NAME|BC||");
}

TEST_F(ContainerE2e, CertificatesOfSizesAroundThePieces) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("CERTS"), &h), SAR_OK);
    // 240 bytes fill one piece, 241 spill a single byte into a second, and 5000 take twenty full
    // pieces and one of 200.
    for (ULONG size : {0u, 1u, 240u, 241u, 5000u}) {
        for (BOOL sign : {FALSE, TRUE}) {
            SCOPED_TRACE(std::to_string(size) + (sign ? " signing" : " exchange"));
            // The spare byte keeps data() non-null at size 0, because a null certificate is
            // refused. The second argument differs by one between the kinds, so a mix-up would
            // show.
            std::vector<BYTE> cert = Pattern(size + 1, size + static_cast<unsigned>(sign));
            ASSERT_EQ(ORV_ImportCertificate(h, sign, cert.data(), size), SAR_OK);
            cert.resize(size);
            ULONG status = 0;
            EXPECT_EQ(Export(h, sign, &status), cert);
            EXPECT_EQ(status, SAR_OK);
        }
    }
    // Each kind kept its own last import.
    ULONG status = 0;
    EXPECT_EQ(Export(h, FALSE, &status), Pattern(5000, 5000));
    EXPECT_EQ(Export(h, TRUE, &status), Pattern(5000, 5001));
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
}

TEST_F(ContainerE2e, CertificatesSurviveReopeningAndGoWithTheContainer) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("KEEP"), &h), SAR_OK);
    std::vector<BYTE> cert = Pattern(700, 1);
    ASSERT_EQ(ORV_ImportCertificate(h, TRUE, cert.data(), 700), SAR_OK);
    ULONG status = 0;
    Export(h, FALSE, &status);
    EXPECT_EQ(status, SAR_READFILEERR);  // no exchange certificate
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);

    ASSERT_EQ(ORV_OpenContainer(app_, Str("KEEP"), &h), SAR_OK);
    EXPECT_EQ(Export(h, TRUE, &status), cert);
    // The container is deleted while h is still open, which leaves a handle that resolves but
    // whose container can no longer be selected.
    ASSERT_EQ(ORV_DeleteContainer(app_, Str("KEEP")), SAR_OK);
    Export(h, TRUE, &status);
    EXPECT_EQ(status, SAR_FILEERR);  // the handle outlives its container
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
}

TEST_F(ContainerE2e, CertificateLargerThanTheExportAreaIsRefused) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("CON"), &h), SAR_OK);
    std::vector<BYTE> cert = Pattern(6501, 0);
    EXPECT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 6501), SAR_INVALIDPARAMERR);
    // 6500 is the largest size accepted, and the import one byte above it leaves the container
    // usable.
    ASSERT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 6500), SAR_OK);
    ULONG status = 0;
    cert.resize(6500);
    EXPECT_EQ(Export(h, FALSE, &status), cert);
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
}

TEST_F(ContainerE2e, WithoutTheUserPinTheCardRefusesChanges) {
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x77);
    EXPECT_EQ(ORV_CreateContainer(app_, Str("CON"), &h), SAR_FAIL);
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x77));
    ASSERT_EQ(VerifyUser(), SAR_OK);
    ASSERT_EQ(ORV_CreateContainer(app_, Str("CON"), &h), SAR_OK);
    std::vector<BYTE> cert = Pattern(300, 7);
    ASSERT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 300), SAR_OK);
    // Dropping the verified state leaves app_ and h valid, so the refusals below come from the
    // card and not from handle checks.
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);

    // An import deletes the old certificate before writing the new one. The refusal must come
    // before that deletion, or the 300 bytes read back below would be gone.
    EXPECT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 10), SAR_WRITEFILEERR);
    EXPECT_EQ(ORV_DeleteContainer(app_, Str("CON")), SAR_FAIL);
    ULONG status = 0;
    EXPECT_EQ(Export(h, FALSE, &status), cert);  // reading needs nothing, and nothing was lost
    EXPECT_EQ(ContainerNames(), "CON||");
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
}

}  // namespace
}  // namespace orv::test
