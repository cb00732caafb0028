// The built libORV_Reader.so, loaded by path the way the libraries load it, with its ten
// functions bound by name. Unloading makes the next load start from fresh settings.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orv/reader.h"

namespace orv::test {

// Opens the reader driver at run time and lets a test call it through typed function pointers. The
// constructor loads the library and binds the pointers, List and Send wrap calls that need buffers
// and in/out lengths, and Admit runs the authentication exchange on a handle through both. Load
// and bind failures are recorded as non-fatal gtest failures, so a test has to check ok() before
// calling anything. The pointers are valid only while the LoadedDriver lives.
inline constexpr uint16_t kSw9000 = 0;

// Bytes as the settings take them: hex digits, no spaces ("module_key = '1f0a…'").
inline std::string SettingsHex(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

class LoadedDriver {
  public:
    explicit LoadedDriver(const std::string& path) {
        // RTLD_NOW makes unresolved symbols fail here rather than at the first call; RTLD_LOCAL
        // keeps the driver's symbols from resolving references in libraries loaded later.
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
            return;
        }
        // The chain stops at the first name that is not found: later pointers stay null and ok_
        // stays false.
        ok_ = Bind(ListReaders, "ORV_ICC_Reader_ListReaders") &&
              Bind(GetInfo, "ORV_ICC_Reader_GetInfo") &&
              Bind(CardPowerOn, "ORV_ICC_Reader_CardPowerOn") &&
              Bind(CardPowerOff, "ORV_ICC_Reader_CardPowerOff") &&
              Bind(GetStatus, "ORV_ICC_Reader_GetStatus") &&
              Bind(Connect, "ORV_ICC_Reader_Connect") &&
              Bind(DisConnect, "ORV_ICC_Reader_DisConnect") &&
              Bind(Transmit, "ORV_ICC_Reader_Transmit") &&
              Bind(ComputeAuthenticateData, "ORV_ICC_Reader_ESAM_ComputeAuthenticateData") &&
              Bind(ExportCert, "ORV_ICC_Reader_ESAM_ExportCert");
    }
    ~LoadedDriver() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    // One object owns the handle; a copy would close it a second time.
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    bool ok() const { return ok_; }

    // The readers the driver lists, with room for `capacity` records.
    std::vector<ReaderRecord> List(uint32_t capacity = 6, uint32_t present = 1) {
        std::vector<ReaderRecord> records(capacity);
        uint32_t count = capacity;
        // count goes in as the capacity and comes back as the number of records. A failed call
        // gives an empty list, just as no readers would.
        if (ListReaders(present, records.data(), &count) != 0) return {};
        records.resize(count);
        return records;
    }

    // One APDU; the result as the driver gives it, the data in `data`.
    int32_t Send(uint32_t handle, const std::vector<uint8_t>& command,
                 std::vector<uint8_t>* data = nullptr, uint32_t capacity = 258) {
        std::vector<uint8_t> area(capacity);
        uint32_t length = capacity;
        int32_t rc = Transmit(handle, command.data(), static_cast<uint16_t>(command.size()),
                              area.data(), &length);
        // Filled whatever rc is, so check the result before trusting the bytes.
        if (data != nullptr) data->assign(area.begin(), area.begin() + length);
        return rc;
    }

    PFN_ORV_ICC_Reader_ListReaders ListReaders = nullptr;
    PFN_ORV_ICC_Reader_GetInfo GetInfo = nullptr;
    PFN_ORV_ICC_Reader_CardPowerOn CardPowerOn = nullptr;
    PFN_ORV_ICC_Reader_CardPowerOff CardPowerOff = nullptr;
    PFN_ORV_ICC_Reader_GetStatus GetStatus = nullptr;
    PFN_ORV_ICC_Reader_Connect Connect = nullptr;
    PFN_ORV_ICC_Reader_DisConnect DisConnect = nullptr;
    PFN_ORV_ICC_Reader_Transmit Transmit = nullptr;
    PFN_ORV_ICC_Reader_ESAM_ComputeAuthenticateData ComputeAuthenticateData = nullptr;
    PFN_ORV_ICC_Reader_ESAM_ExportCert ExportCert = nullptr;

  private:
    template <class F>
    bool Bind(F& f, const char* name) {
        // The cast takes its type from the member passed in; nothing checks it against the
        // exported function, so name and member must match.
        f = reinterpret_cast<F>(::dlsym(handle_, name));
        if (f == nullptr) ADD_FAILURE() << "the driver does not export " << name;
        return f != nullptr;
    }

    void* handle_ = nullptr;
    bool ok_ = false;
};

// Selects the token application, fetches a 16-byte challenge and sends ReaderAuthenticate with
// the module's certificate and answer; the result of 80 4A (0 when admitted).
inline int32_t Admit(LoadedDriver& driver, ReaderRecord& reader, uint32_t handle) {
    const std::vector<uint8_t> select = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0,
                                         0x00, 0x00, 0x00, 0x30, 0x01};
    // Any nonzero result ends the sequence, so the value returned may come from a step before 80
    // 4A.
    if (int32_t rc = driver.Send(handle, select); rc != 0) return rc;
    std::vector<uint8_t> challenge;
    if (int32_t rc = driver.Send(handle, {0x00, 0x84, 0x00, 0x00, 0x10}, &challenge); rc != 0)
        return rc;
    uint8_t cert[256] = {};
    uint32_t certLen = sizeof cert;
    if (int32_t rc = driver.ExportCert(&reader, cert, &certLen); rc != 0) return rc;
    uint8_t auth[256] = {};
    uint32_t authLen = 64;
    if (int32_t rc = driver.ComputeAuthenticateData(
            &reader, challenge.data(), static_cast<uint32_t>(challenge.size()), auth, &authLen);
        rc != 0)
        return rc;
    // The length byte 0xD6 is 214, the 150 certificate bytes plus the 64 answer bytes; with the
    // header the command is 219 bytes. Changing either size means changing this byte.
    std::vector<uint8_t> command = {0x80, 0x4A, 0x00, 0x00, 0xD6};
    command.insert(command.end(), cert, cert + 150);
    command.insert(command.end(), auth, auth + 64);
    return driver.Send(handle, command);
}

}  // namespace orv::test
