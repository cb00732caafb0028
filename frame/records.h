// The records behind application and container handles. Both begin with the same three fields,
// so code that only needs the directory's name and device can take either.
#pragma once

#include <cstdint>

#include "base/secure.h"
#include "frame/handles.h"

namespace orv::frame {

constexpr size_t kRecordNameSize = 256;  // the name and its terminating NUL

struct ApplicationRecord {
    static constexpr HandleKind kKind = HandleKind::Application;
    uint32_t fid = 0;  // DF01 and up when made by create; 0 when made by open
    char name[kRecordNameSize] = {};
    DeviceHandle device = 0;
};

// Key types a container can hold.
enum ContainerKeyType : uint32_t {
    kNoKeyPair = 0,
    kRsa1024 = 1,
    kRsa2048 = 2,
    kSm2 = 3,
};

struct ContainerRecord {
    static constexpr HandleKind kKind = HandleKind::Container;
    uint32_t fid = 0;  // AF01 and up when made by create; 0 when made by open
    char name[kRecordNameSize] = {};
    DeviceHandle device = 0;  // copied from the application record; no link to the application
    uint32_t keyType = kNoKeyPair;
};

// The record behind a session-key handle. The card keeps no symmetric key: every cipher command
// carries the first 16 bytes of `key` (and the chaining value) from here. The cipher state from
// `paddingType` on belongs to the encryption and decryption calls; one key carries one stream.
constexpr size_t kSessionKeyMax = 256;
constexpr size_t kSessionIvMax = 32;
constexpr size_t kSessionPendingMax = 256;  // at most one block (16 bytes) is ever held back

struct SessionKeyRecord {
    static constexpr HandleKind kKind = HandleKind::SessionKey;
    uint32_t algId = 0;        // never validated when the key is made; it picks mode and cipher
    uint32_t paddingType = 0;  // 0 no padding, anything else PKCS#7-style padding
    uint8_t key[kSessionKeyMax] = {};
    uint32_t keyLen = 0;  // bytes stored in `key` (16, or what an unwrap returned)
    uint32_t ivLen = 0;   // from the last Init; only 1 to 32 make `iv` count
    uint8_t iv[kSessionIvMax] = {};
    uint32_t pendingLen = 0;  // 0 to 16
    uint32_t finished = 0;    // 1 once EncryptFinal ran, until the next Init
    uint8_t pending[kSessionPendingMax] = {};
    DeviceHandle device = 0;

    SessionKeyRecord() = default;
    SessionKeyRecord(const SessionKeyRecord&) = delete;
    SessionKeyRecord& operator=(const SessionKeyRecord&) = delete;
    // The key, the chaining value and held-back plain text never outlive the handle.
    ~SessionKeyRecord() { Wipe(this, sizeof(*this)); }
};

}  // namespace orv::frame
