// Files of an application on a virtual token through the public interface: sizes around the
// 240-byte pieces written and read back, their information and the name list, and what the
// card refuses while the user PIN is not verified.
#include <cstring>
#include <string>
#include <vector>

#include "token/application_token.h"

namespace orv::test {
namespace {

// Drives the ORV_ file calls against a token that keeps state, so a test judges a call by what
// later calls read back, list or refuse. The tests work on app_, the open application from the
// fixture, and call VerifyUser() before steps that change files, because creating, writing and
// deleting are refused without it while reading and listing go through. Files stay for the rest of
// a test, so the later expectations depend on the exact order of the earlier steps.
class FileE2e : public ApplicationToken {
  protected:
    // The list's NUL bytes show up as bars in the expected strings: two names give "A|B||", the
    // last bar being the NUL that ends the list, and an application without files gives an empty
    // string.
    std::string FileNames() {
        return Names([&](char* list, ULONG* size) { return ORV_EnumFiles(app_, list, size); });
    }
};

TEST_F(FileE2e, SizesAroundThePiecesComeBackWhole) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    // 239, 240 and 241 lie around one full piece, 480 and 481 around two. 1000 takes four full
    // pieces and one of 40 bytes, and 4099 takes seventeen and one of 19.
    const ULONG sizes[] = {0, 1, 239, 240, 241, 480, 481, 1000, 4099};
    for (ULONG size : sizes) {
        SCOPED_TRACE(size);
        // The files are not deleted between rounds, so the size in the name keeps them apart.
        const std::string name = "F" + std::to_string(size);
        ASSERT_EQ(ORV_CreateFile(app_, Str(name.c_str()), size, 0xFF, 0x11), SAR_OK);
        FILEATTRIBUTE info{};
        ASSERT_EQ(ORV_GetFileInfo(app_, Str(name.c_str()), &info), SAR_OK);
        EXPECT_EQ(info.FileSize, size);
        EXPECT_EQ(std::string(info.FileName), name);

        std::vector<BYTE> data = Pattern(size + 1, size);  // one spare byte: never a null area
        ASSERT_EQ(ORV_WriteFile(app_, Str(name.c_str()), 0, data.data(), size), SAR_OK);
        // The extra 0xCC byte shows a read that runs past its end. got starts at a wrong value so
        // that a size of 0 must be written by the call; in that round the comparison of the data
        // covers an empty range and proves nothing.
        std::vector<BYTE> back(size + 1, 0xCC);
        ULONG got = 0xDEAD;
        ASSERT_EQ(ORV_ReadFile(app_, Str(name.c_str()), 0, size, back.data(), &got), SAR_OK);
        EXPECT_EQ(got, size);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + size, data.begin()));
        EXPECT_EQ(back[size], 0xCC);
    }
}

TEST_F(FileE2e, WritesAndReadsAtOffsets) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    ASSERT_EQ(ORV_CreateFile(app_, Str("DATA"), 1000, 0, 0), SAR_OK);
    std::vector<BYTE> whole = Pattern(1000, 3);
    ASSERT_EQ(ORV_WriteFile(app_, Str("DATA"), 0, whole.data(), 1000), SAR_OK);
    std::vector<BYTE> patch = Pattern(241, 99);
    // 0x123 is 291, so the patch covers bytes 291 to 531 and begins and ends away from the
    // multiples of 240. The copy into whole repeats the change locally to give the expected
    // content.
    ASSERT_EQ(ORV_WriteFile(app_, Str("DATA"), 0x123, patch.data(), 241), SAR_OK);
    std::copy(patch.begin(), patch.end(), whole.begin() + 0x123);

    std::vector<BYTE> back(481);
    ULONG got = 0;
    // Reads bytes 240 to 720, which holds the whole patch with old data on both sides, so a patch
    // that lands a byte off or damages its neighbours is noticed.
    ASSERT_EQ(ORV_ReadFile(app_, Str("DATA"), 0xF0, 481, back.data(), &got), SAR_OK);
    EXPECT_EQ(got, 481u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), whole.begin() + 0xF0));
}

// The card keeps reads inside the file: the pieces before the one that leaves it arrive.
// The card keeps 64 bytes behind every file's data; neither a read nor a write reaches them.
TEST_F(FileE2e, TransfersStayInsideTheFile) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    ASSERT_EQ(ORV_CreateFile(app_, Str("SHORT"), 100, 0, 0), SAR_OK);
    std::vector<BYTE> data(64, 0x5A);
    // 50 + 51 is 101, one byte over the file's 100. The next write starts exactly at the end, and
    // the third ends there and is the largest that fits from offset 50.
    EXPECT_EQ(ORV_WriteFile(app_, Str("SHORT"), 50, data.data(), 51), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_WriteFile(app_, Str("SHORT"), 100, data.data(), 1), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_WriteFile(app_, Str("SHORT"), 50, data.data(), 50), SAR_OK);
    std::vector<BYTE> back(200, 0xCC);
    ULONG got = 0;
    EXPECT_EQ(ORV_ReadFile(app_, Str("SHORT"), 0, 101, back.data(), &got), SAR_INVALIDPARAMERR);
    // The refused read has delivered nothing, not even the 100 bytes that do exist.
    EXPECT_EQ(back[0], 0xCC);
    ASSERT_EQ(ORV_ReadFile(app_, Str("SHORT"), 0, 100, back.data(), &got), SAR_OK);
    EXPECT_EQ(got, 100u);
    // The first half was never written and reads as zeros; the second half holds the one accepted
    // write.
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + 50), std::vector<BYTE>(50, 0));
    EXPECT_EQ(std::vector<BYTE>(back.begin() + 50, back.begin() + 100),
              std::vector<BYTE>(50, 0x5A));
}

// Names of 32 to 64 bytes are the card's own: they are listed, so they can be used.
TEST_F(FileE2e, LongNamesWorkLikeShortOnes) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    const std::string name40(40, 'L');
    const std::string name64(64, 'M');
    for (const std::string& name : {name40, name64}) {
        SCOPED_TRACE(name.size());
        ASSERT_EQ(ORV_CreateFile(app_, Str(name.c_str()), 8, 0, 0), SAR_OK);
        BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(ORV_WriteFile(app_, Str(name.c_str()), 0, data, 8), SAR_OK);
        BYTE back[8] = {};
        ULONG got = 0;
        ASSERT_EQ(ORV_ReadFile(app_, Str(name.c_str()), 0, 8, back, &got), SAR_OK);
        EXPECT_EQ(std::memcmp(back, data, 8), 0);
        FILEATTRIBUTE info{};
        ASSERT_EQ(ORV_GetFileInfo(app_, Str(name.c_str()), &info), SAR_OK);
        EXPECT_EQ(info.FileSize, 8u);
        // The record's field holds 31 characters and a NUL, so the information cuts both names,
        // while the list below gives them in full.
        EXPECT_EQ(std::string(info.FileName), name.substr(0, 31));
    }
    EXPECT_EQ(FileNames(), name40 + "|" + name64 + "||");
    for (const std::string& name : {name40, name64})
        EXPECT_EQ(ORV_DeleteFile(app_, Str(name.c_str())), SAR_OK);
    EXPECT_EQ(FileNames(), "");
}

TEST_F(FileE2e, ListsNamesAndForgetsDeletedOnes) {
    EXPECT_EQ(FileNames(), "");
    ASSERT_EQ(VerifyUser(), SAR_OK);
    for (const char* name : {"A", "BC", "LONGEST-FILE-NAME-OF-31-CHARS.."})
        ASSERT_EQ(ORV_CreateFile(app_, Str(name), 10, 0, 0), SAR_OK) << name;
    HCONTAINER con = nullptr;
    // A container lives in the same application as the files, and its name must not turn up in the
    // list of files.
    ASSERT_EQ(ORV_CreateContainer(app_, Str("NOT-A-FILE"), &con), SAR_OK);
    EXPECT_EQ(ORV_CloseContainer(con), SAR_OK);
    EXPECT_EQ(FileNames(), "A|BC|LONGEST-FILE-NAME-OF-31-CHARS..||");

    ASSERT_EQ(ORV_DeleteFile(app_, Str("BC")), SAR_OK);
    ASSERT_EQ(ORV_CreateFile(app_, Str("D"), 10, 0, 0), SAR_OK);
    // The new file comes last and does not take the place that the deleted "BC" left in the
    // middle.
    EXPECT_EQ(FileNames(), "A|LONGEST-FILE-NAME-OF-31-CHARS..|D||");
    EXPECT_EQ(ORV_CreateFile(app_, Str("D"), 10, 0, 0), SAR_FILEERR);  // the card's 6A 89
    EXPECT_EQ(ORV_DeleteFile(app_, Str("BC")), SAR_FILEERR);
}

TEST_F(FileE2e, WithoutTheUserPinTheCardRefusesChanges) {
    // This refused creation must leave nothing behind, or the creation of the same name after the
    // PIN check would fail as a duplicate.
    EXPECT_EQ(ORV_CreateFile(app_, Str("F"), 10, 0, 0), SAR_FILEERR);
    ASSERT_EQ(VerifyUser(), SAR_OK);
    ASSERT_EQ(ORV_CreateFile(app_, Str("F"), 10, 0, 0), SAR_OK);
    BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(ORV_WriteFile(app_, Str("F"), 0, data, 10), SAR_OK);
    ASSERT_EQ(ORV_ClearSecureState(app_), SAR_OK);

    // The write fails at the data step and has its own status, unlike the refused creation and
    // deletion, which give SAR_FILEERR.
    EXPECT_EQ(ORV_WriteFile(app_, Str("F"), 0, data, 10), SAR_WRITEFILEERR);
    EXPECT_EQ(ORV_DeleteFile(app_, Str("F")), SAR_FILEERR);
    BYTE back[10] = {};
    ULONG got = 0;
    EXPECT_EQ(ORV_ReadFile(app_, Str("F"), 0, 10, back, &got), SAR_OK);  // reading needs nothing
    EXPECT_EQ(std::vector<BYTE>(back, back + 10), std::vector<BYTE>(data, data + 10));
    EXPECT_EQ(FileNames(), "F||");
}

TEST_F(FileE2e, MissingFilesAndApplications) {
    BYTE buf[4] = {};
    ULONG got = 0;
    FILEATTRIBUTE info{};
    // The user PIN is not verified here, yet the write also reports SAR_FILEERR and not
    // SAR_WRITEFILEERR: the missing file is noticed before any data is sent.
    EXPECT_EQ(ORV_ReadFile(app_, Str("NONE"), 0, 4, buf, &got), SAR_FILEERR);
    EXPECT_EQ(ORV_WriteFile(app_, Str("NONE"), 0, buf, 4), SAR_FILEERR);
    EXPECT_EQ(ORV_GetFileInfo(app_, Str("NONE"), &info), SAR_FILEERR);

    // Deleting an application looks in the current directory: the listing of files ends in the
    // token's directory, where the failed reads left the application current.
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumFiles(app_, nullptr, &size), SAR_OK);
    ASSERT_EQ(ORV_DeleteApplication(dev_, Str("APP")), SAR_OK);
    // The handle itself is still open, so the calls report the missing application and not a bad
    // handle.
    EXPECT_EQ(ORV_ReadFile(app_, Str("NONE"), 0, 4, buf, &got), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(ORV_CreateFile(app_, Str("F"), 1, 0, 0), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(ORV_EnumFiles(app_, nullptr, &size), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(FileE2e, ArgumentsBeyondTheAreasAreRefused) {
    ASSERT_EQ(VerifyUser(), SAR_OK);
    const std::string name65(65, 'N');
    BYTE buf[4] = {};
    ULONG got = 0;
    EXPECT_EQ(ORV_CreateFile(app_, Str(name65.c_str()), 1, 0, 0), SAR_INVALIDPARAMERR);
    // With the 64 bytes the card keeps behind the data, 65472 becomes 65536, which no longer fits
    // the 16-bit size; 65471 is the largest size that does.
    EXPECT_EQ(ORV_CreateFile(app_, Str("BIG"), 65472, 0, 0), SAR_INVALIDPARAMERR);
    // No file "F" exists here, so this status shows that the range 0xFFFF + 2 is refused before
    // the file is looked for.
    EXPECT_EQ(ORV_ReadFile(app_, Str("F"), 0xFFFF, 2, buf, &got), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_EnumFiles(app_, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ORV_CloseApplication(app_), SAR_OK);
    EXPECT_EQ(ORV_CreateFile(app_, Str("F"), 1, 0, 0), SAR_INVALIDHANDLEERR);  // closed
    // The handle was closed above, so it is cleared to keep later code from using it again.
    app_ = nullptr;
}

}  // namespace
}  // namespace orv::test
