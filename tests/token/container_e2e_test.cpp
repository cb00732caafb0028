// Containers and their certificates on a virtual token through the public interface: made,
// listed, opened, closed and deleted; certificates of sizes around the 240-byte pieces stored,
// read back and replaced; what the card refuses while the user PIN is not verified; and what an
// import cut off part-way leaves readable.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "token/application_token.h"

namespace orv::test {
namespace {

class ContainerE2e : public ApplicationToken {
  protected:
    std::string ContainerNames() {
        return Names([&](char* list, ULONG* size) { return ORV_EnumContainer(app_, list, size); });
    }
    std::vector<BYTE> Export(HCONTAINER h, BOOL sign, ULONG* status) {
        ULONG length = 0;
        *status = ORV_ExportCertificate(h, sign, nullptr, &length);
        if (*status != SAR_OK) return {};
        std::vector<BYTE> cert(length + 1, 0xCC);
        *status = ORV_ExportCertificate(h, sign, cert.data(), &length);
        EXPECT_EQ(cert[length], 0xCC);
        cert.resize(length);
        return cert;
    }
    ULONG FreeSpace() {
        DEVINFO info{};
        EXPECT_EQ(ORV_GetDevInfo(dev_, &info), SAR_OK);
        return info.FreeSpace;
    }
    // Replaces the bytes of the file `fid` of the test's one container in the card's store,
    // where no card command reaches: the state an import leaves when it is killed between two
    // commands.
    void SetStoredFile(uint16_t fid, const std::vector<BYTE>& content) {
        sqlite3* db = nullptr;
        const std::string path = (dir_.path() / "card0.db").string();
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "UPDATE node SET content = ?2 WHERE fid = ?1 AND kind = 5 AND "
                                     "parent IN (SELECT id FROM node WHERE kind = 4)",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(s, 1, fid);
        sqlite3_bind_blob(s, 2, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(db), 1) << "no single file " << fid;
        sqlite3_finalize(s);
        sqlite3_close(db);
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

// Cut off while the new certificate's pieces went in (its length not yet written), the file is
// refused as it is: nothing of it comes out, nothing is written to the caller's area.
TEST_F(ContainerE2e, CertificateCutOffBeforeItsLengthIsRefused) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("CUT"), &h), SAR_OK);
    std::vector<BYTE> cert = Pattern(1381, 3);
    ASSERT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 1381), SAR_OK);
    // FF FF, the first piece of the new certificate, the rest as the new file was made.
    std::vector<BYTE> torn(1381 + 16, 0);
    torn[0] = torn[1] = 0xFF;
    std::copy_n(Pattern(240, 9).begin(), 240, torn.begin() + 2);
    SetStoredFile(0xEF01, torn);
    std::vector<BYTE> out(1400, 0xCC);
    ULONG length = 77;
    EXPECT_EQ(ORV_ExportCertificate(h, FALSE, out.data(), &length), SAR_READFILEERR);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(out, std::vector<BYTE>(1400, 0xCC));
    EXPECT_EQ(ORV_ExportCertificate(h, FALSE, nullptr, &length), SAR_READFILEERR);
    // A file made for the certificate and cut off before any byte of it: refused too.
    SetStoredFile(0xEF01, std::vector<BYTE>(1381 + 16, 0));
    EXPECT_EQ(ORV_ExportCertificate(h, FALSE, out.data(), &length), SAR_READFILEERR);
    EXPECT_EQ(length, 77u);
    // The next import puts a whole certificate there again.
    ASSERT_EQ(ORV_ImportCertificate(h, FALSE, cert.data(), 1381), SAR_OK);
    ULONG status = 0;
    EXPECT_EQ(Export(h, FALSE, &status), cert);
    EXPECT_EQ(ORV_CloseContainer(h), SAR_OK);
}

// The new certificate is whole in its copy before the old one goes: an import that stops after
// that (here the card has no room left for the new file beside the copy) leaves the new
// certificate readable, and the next import cleans up.
TEST_F(ContainerE2e, ImportStoppedAfterTheCopyLeavesTheNewCertificate) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    HCONTAINER h = nullptr;
    ASSERT_EQ(ORV_CreateContainer(app_, Str("FULL"), &h), SAR_OK);
    const std::vector<BYTE> old = Pattern(300, 1), fresh = Pattern(2000, 2);
    ASSERT_EQ(ORV_ImportCertificate(h, TRUE, const_cast<BYTE*>(old.data()), 300), SAR_OK);
    // Room for the copy (2032) beside the old file, not for the new file beside the copy once
    // the old one is gone (2032 + 2032 - 332); an application file of s bytes takes s + 80.
    const ULONG free = FreeSpace();
    ASSERT_GT(free, 2500u + 80u);
    ASSERT_EQ(ORV_CreateFile(app_, Str("FILLER"), free - 2500 - 80, 0xFF, 0x10), SAR_OK);
    ASSERT_EQ(FreeSpace(), 2500u);
    EXPECT_EQ(ORV_ImportCertificate(h, TRUE, const_cast<BYTE*>(fresh.data()), 2000),
              SAR_WRITEFILEERR);
    ULONG status = 0;
    EXPECT_EQ(Export(h, TRUE, &status), fresh);
    EXPECT_EQ(status, SAR_OK);
    // With room again the copy is removed: all but the certificate file's space comes back.
    ASSERT_EQ(ORV_DeleteFile(app_, Str("FILLER")), SAR_OK);
    const ULONG before = FreeSpace();
    ASSERT_EQ(ORV_ImportCertificate(h, TRUE, const_cast<BYTE*>(old.data()), 300), SAR_OK);
    EXPECT_EQ(Export(h, TRUE, &status), old);
    EXPECT_EQ(FreeSpace(), before + 2032 - 332);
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
