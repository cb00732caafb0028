// The management library's functions behind its exports, on its own copy of the lower layers:
// its exchange variant (more traces), the management open routine and 128-byte pieces of
// stored objects. Results are those of the exports: ORV_ICC_OK or ORV_ICC_FAIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/handles.h"
#include "link/exchange.h"
#include "orv/mngr.h"

namespace orv::mngr {

using frame::DeviceHandle;

// Stored objects of this library travel in pieces of at most 128 bytes.
inline constexpr size_t kPiece = 128;
// The configuration file EF02 holds 2048 bytes: the length and up to 2046 data bytes. A length
// the card reports above that is not believed.
inline constexpr size_t kConfigFileSize = 2048;
inline constexpr size_t kConfigDataMax = kConfigFileSize - 2;

// The exchange of this library: the basic exchange with the command traced before it is sent
// ("QX_Application_Manager Length_of_Command = %d", then its bytes, or "***" for commands that
// carry a secret) and the status and response bytes after it.
int32_t ManagementExchange(DeviceHandle dev, std::span<const uint8_t> command,
                           std::span<uint8_t> response, uint16_t* sw, link::ResponseTrace mode);
// Puts ManagementExchange in front of this library's exchange (idempotent).
void UseManagementExchange();

ULONG EnumDev(BOOL present, LPSTR nameList, ULONG* size);
ULONG ConnectDev(const char* name, DeviceHandle* dev);
ULONG DisConnectDev(DeviceHandle dev);

ULONG GetInfo(DeviceHandle card, CardManagementInfo* info);
ULONG WriteConfigInfo(DeviceHandle card, const BYTE* data, ULONG length);
ULONG ReadConfigInfo(DeviceHandle card, BYTE* data, ULONG* length);

ULONG ChangeMK(DeviceHandle card, const BYTE* oldKey, ULONG oldLen, const BYTE* newKey,
               ULONG newLen);
ULONG ChangeLogicDeviceMK(DeviceHandle card, ULONG n, const BYTE* oldKey, ULONG oldLen,
                          const BYTE* newKey, ULONG newLen);
ULONG CreateLogicDevice(DeviceHandle card, ULONG n, const BYTE* issuerKey, ULONG issuerLen,
                        const BYTE* deviceKey, ULONG deviceLen);
ULONG DeleteLogicDevice(DeviceHandle card, ULONG n, const BYTE* issuerKey, ULONG issuerLen);

}  // namespace orv::mngr
