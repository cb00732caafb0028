// A hostile card behind the token interface: every transmission is answered from the fuzz
// input, and the exports that read card data (device information, listings, file and
// certificate reads, PIN information) and those that change it (creation, writes, PINs) must
// come back with a status, never read or write out of bounds.
//
// Input: a stream of answers, each SW1 SW2 LEN DATA[LEN]; once it runs dry the card answers
// 6F 00. The device handle stays usable even when the open sequence is refused, so every
// export reaches the card.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/config.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"

namespace {

using orv::Bytes;
using orv::ByteView;
using orv::test::Reply;
using orv::test::ScopedScriptedDriver;
using orv::test::ScriptedDriver;
using orv::test::ScriptedReader;

constexpr uint32_t kHandle = 0x77;

class Answers {
  public:
    Answers(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    Reply Next() {
        Reply reply;
        if (pos_ + 3 > size_) {
            reply.result = 0x6F00;
            return reply;
        }
        const uint16_t sw = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        size_t len = data_[pos_ + 2];
        pos_ += 3;
        if (len > size_ - pos_) len = size_ - pos_;
        reply.data.assign(data_ + pos_, data_ + pos_ + len);
        pos_ += len;
        reply.result = sw == 0x9000 ? 0 : sw;
        return reply;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A size query, then the listing into an area of the size the library asked for.
template <class Enum>
void List(Enum&& call) {
    ULONG size = 0;
    if (call(nullptr, &size) != SAR_OK || size == 0 || size > (1u << 20)) return;
    std::vector<char> area(size);
    call(area.data(), &size);
}

void ExerciseApplication(DEVHANDLE dev) {
    HAPPLICATION app = nullptr;
    if (ORV_OpenApplication(dev, const_cast<char*>("APP"), &app) != SAR_OK) return;
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    ORV_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault);
    ORV_VerifyPIN(app, USER_TYPE, const_cast<char*>("123456"), &left);
    List([&](char* names, ULONG* size) { return ORV_EnumFiles(app, names, size); });
    FILEATTRIBUTE info{};
    ORV_GetFileInfo(app, const_cast<char*>("FILE"), &info);
    std::vector<BYTE> data(600);
    ULONG got = static_cast<ULONG>(data.size());
    ORV_ReadFile(app, const_cast<char*>("FILE"), 0, got, data.data(), &got);
    List([&](char* names, ULONG* size) { return ORV_EnumContainer(app, names, size); });
    HCONTAINER con = nullptr;
    if (ORV_OpenContainer(app, const_cast<char*>("CON"), &con) == SAR_OK) {
        ULONG type = 0;
        ORV_GetContainerType(con, &type);
        ULONG certLen = 0;
        if (ORV_ExportCertificate(con, TRUE, nullptr, &certLen) == SAR_OK && certLen > 0 &&
            certLen < (1u << 20)) {
            std::vector<BYTE> cert(certLen);
            ORV_ExportCertificate(con, TRUE, cert.data(), &certLen);
        }
        ORV_CloseContainer(con);
    }
    ORV_CloseApplication(app);
}

// The paths that change the card: creation, writing, PIN changes. A hostile answer here must
// not make the library write past an area or leave a record it cannot release.
void ExerciseChanges(DEVHANDLE dev) {
    BYTE auth[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ORV_DevAuth(dev, auth, sizeof auth);
    ORV_ChangeDevAuthKey(dev, auth, sizeof auth);
    ORV_SetLabel(dev, const_cast<char*>("LABEL"));
    HAPPLICATION app = nullptr;
    if (ORV_CreateApplication(dev, const_cast<char*>("NEW"), const_cast<char*>("admin"), 5,
                              const_cast<char*>("user"), 5, 0, &app) != SAR_OK)
        return;
    ULONG left = 0;
    ORV_ChangePIN(app, USER_TYPE, const_cast<char*>("user"), const_cast<char*>("user2"), &left);
    ORV_UnblockPIN(app, const_cast<char*>("admin"), const_cast<char*>("user3"), &left);
    ORV_CreateFile(app, const_cast<char*>("F"), 500, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
    std::vector<BYTE> data(500, 0x5A);
    ORV_WriteFile(app, const_cast<char*>("F"), 0, data.data(), static_cast<ULONG>(data.size()));
    HCONTAINER con = nullptr;
    if (ORV_CreateContainer(app, const_cast<char*>("C"), &con) == SAR_OK) {
        ORV_ImportCertificate(con, TRUE, data.data(), static_cast<ULONG>(data.size()));
        ORV_CloseContainer(con);
    }
    ORV_DeleteContainer(app, const_cast<char*>("C"));
    ORV_DeleteFile(app, const_cast<char*>("F"));
    ORV_ClearSecureState(app);
    ORV_CloseApplication(app);
    ORV_DeleteApplication(dev, const_cast<char*>("NEW"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool configured = orv::config::SetFromText(
        "[token]\nexternal_auth_key = \"0123456789ABCDEF\"\n"
        "pin_install_key = \"00112233445566778899AABBCCDDEEFF\"\n");
    (void)configured;

    ScopedScriptedDriver driver;
    driver->AddReader(ScriptedReader{"Token", ScriptedDriver::MarkedAtr(), 0, 0, kHandle});
    Answers answers(data, size);
    driver->SetFallback([&](ByteView) { return answers.Next(); });

    ULONG listSize = 0;
    ORV_EnumDev(TRUE, nullptr, &listSize);
    DEVHANDLE dev = nullptr;
    if (ORV_ConnectDev(const_cast<char*>("Token"), &dev) != SAR_OK)
        dev = reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(kHandle));

    DEVINFO info{};
    ORV_GetDevInfo(dev, &info);
    BYTE random[20];
    ORV_GenRandom(dev, random, sizeof random);
    List([&](char* names, ULONG* sz) { return ORV_EnumApplication(dev, names, sz); });
    ExerciseApplication(dev);
    ExerciseChanges(dev);
    ORV_DisConnectDev(dev);
    return 0;
}
