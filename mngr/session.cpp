// Management sessions: the listing of managed cards, the management open and close, and the
// exchange variant this library sends every command through.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/connection.h"
#include "frame/trace.h"
#include "link/reader_table.h"
#include "mngr/management.h"

namespace orv::mngr {

namespace {

constexpr std::array<uint8_t, 6> kManagementApplication = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x00};
constexpr uint32_t kManagementCertArea = 512;
constexpr size_t kNameArea = 4096;
constexpr uint32_t kAtrArea = 32;
}  // namespace

int32_t ManagementExchange(DeviceHandle dev, std::span<const uint8_t> command,
                           std::span<uint8_t> response, uint16_t* sw, link::ResponseTrace mode) {
    const bool secret = mode == link::ResponseTrace::Secret;
    trace::Text("QX_Application_Manager Length_of_Command = %d", command.size());
    if (secret)
        trace::Text("***");
    else
        trace::Data(command);
    // The basic exchange keeps the data of a first answer that came with 61 xx ahead of what
    // GET RESPONSE fetches, where a plain overwrite from offset 0 would drop them; with no such
    // data both readings report the same bytes.
    uint16_t word = 0;
    const int32_t result =
        link::BasicExchange(dev, command, response, &word, link::ResponseTrace::None);
    if (result >= 0) {
        trace::Text("QX_Application_Manager sw = %x", word);
        const auto received = response.first(static_cast<size_t>(result));
        if (secret)
            trace::SecretData(received);
        else
            trace::Data(received);
        if (sw != nullptr) *sw = word;
    }
    return result;
}

void UseManagementExchange() {
    link::SetExchangeVariant(&ManagementExchange);
}

ULONG EnumDev(BOOL present, LPSTR nameList, ULONG* size) {
    trace::Text("ORV_ICC_EnumDev begin, bICCPresent=%x", static_cast<uint32_t>(present));
    UseManagementExchange();
    if (size == nullptr) return ORV_ICC_FAIL;
    std::array<char, kNameArea> names{};
    link::ReaderList& list = link::Readers();
    uint32_t count = link::kReaderListCapacity;
    if (link::BindAndListReaders(static_cast<uint32_t>(present), list.records, &count) != 0)
        return ORV_ICC_FAIL;
    list.count = count;
    list.made = true;
    trace::Text("ORV_ICC_EnumDev, nCount = %d", count);

    size_t used = 0;
    for (uint32_t i = 0; i < count && i < link::kReaderListCapacity; ++i) {
        const std::string_view name = link::RecordName(list.records[i]);
        if (name.empty()) continue;
        const std::string text(name);
        std::array<uint8_t, kAtrArea> atr{};
        uint32_t atrLen = kAtrArea;
        if (link::QX_ReaderStatus(text.c_str(), atr.data(), &atrLen, false) != 0) continue;
        atrLen = std::min(atrLen, kAtrArea);
        trace::Data(std::span<const uint8_t>(atr.data(), atrLen));
        if (!link::HasDeviceMarker(std::span<const uint8_t>(atr.data(), atrLen))) continue;
        // Room for this name, its zero byte and the closing zero byte.
        if (used + name.size() + 2 > names.size()) break;
        std::memcpy(names.data() + used, name.data(), name.size());
        used += name.size() + 1;
    }
    if (used == 0) {
        *size = 0;
    } else {
        const ULONG need = static_cast<ULONG>(used + 1);
        // A card may appear between the size query and the listing: a caller's area whose size
        // is given (non-zero) is never overrun.
        if (nameList != nullptr && *size != 0 && *size < need) {
            *size = need;
            return ORV_ICC_FAIL;
        }
        *size = need;
        if (nameList != nullptr) std::memcpy(nameList, names.data(), need);
    }
    trace::Text("ORV_ICC_EnumDev end, ok");
    return ORV_ICC_OK;
}

ULONG ConnectDev(const char* name, DeviceHandle* dev) {
    trace::Text("ORV_ICC_ConnectDev begin, szName=%s", name);
    if (name == nullptr || dev == nullptr) {
        trace::Text("ORV_ICC_ConnectDev end, parame err");
        return ORV_ICC_FAIL;
    }
    UseManagementExchange();
    static const device::OpenProfile profile{kManagementApplication, kManagementCertArea, true};
    const DeviceHandle handle = device::QX_OpenByPath(name, profile);
    if (handle == 0) {
        trace::Text("ORV_ICC_ConnectDev end, err");
        return ORV_ICC_FAIL;
    }
    *dev = handle;
    return ORV_ICC_OK;
}

ULONG DisConnectDev(DeviceHandle dev) {
    trace::Text("ORV_ICC_DisConnectDev begin, hDev=%x", dev);
    if (dev != 0) {
        try {
            device::QX_Close(dev);
        } catch (...) {
            // A close is best effort: whatever goes wrong in it, the session is over.
        }
    }
    return ORV_ICC_OK;
}

}  // namespace orv::mngr
