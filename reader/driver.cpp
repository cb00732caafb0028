// The ten exports of the reader driver. Each takes the driver lock, checks its pointers, hands
// the work to the backend of the settings and turns the outcome into the interface's results:
// 0 for success, an Error code otherwise, and for a transmit 0 (90 00), the status word, or
// 0xFF00 + code when no answer came back. Every length (and the connection handle) that an
// export gives back is 0 after a failure. No exception leaves an export.
#include <cstring>
#include <map>
#include <mutex>

#include "frame/export_guard.h"
#include "frame/trace.h"
#include "orv/reader.h"
#include "reader/backend.h"
#include "reader/security_module.h"

namespace orv::reader {
namespace {

// Bytes of a record after the name: a tag, so a record from elsewhere is easy to spot in a dump.
constexpr char kRecordTag[4] = {'O', 'R', 'V', 'R'};

class Driver {
  public:
    std::mutex mutex;

    // The backend named by the settings, made at first need. The settings are read once per
    // load, so a backend that could not be made (pcsc-lite missing, no store directory) is not
    // tried again: the reason is traced once, and every call answers Unavailable.
    Backend* backend() {
        if (!tried_) {
            tried_ = true;
            backend_ = MakeConfiguredBackend();
        }
        return backend_.get();
    }

    uint32_t Add(std::unique_ptr<Connection> connection) {
        // Handles are never 0 and not reused while open.
        do {
            ++next_;
        } while (next_ == 0 || connections_.contains(next_));
        connections_.emplace(next_, std::move(connection));
        return next_;
    }
    Connection* Find(uint32_t handle) {
        auto it = connections_.find(handle);
        return it == connections_.end() ? nullptr : it->second.get();
    }
    bool Remove(uint32_t handle) { return connections_.erase(handle) != 0; }

  private:
    bool tried_ = false;
    std::unique_ptr<Backend> backend_;
    std::map<uint32_t, std::unique_ptr<Connection>> connections_;
    uint32_t next_ = 0;
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

// The name a record carries, or false when it holds no NUL-terminated name.
bool RecordName(const ReaderRecord* record, std::string_view& name) {
    if (record == nullptr) return false;
    const size_t length = strnlen(record->name, sizeof record->name);
    if (length == 0 || length == sizeof record->name) return false;
    name = std::string_view(record->name, length);
    return true;
}

void FillRecord(ReaderRecord& record, const std::string& name) {
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, name.data(), name.size());
    std::memcpy(record.driverData, kRecordTag, sizeof kRecordTag);
}

// Whether the backend has a reader of that name: the security module answers only for them.
Error KnownReader(std::string_view name) {
    Backend* backend = TheDriver().backend();
    if (backend == nullptr) return Error::Unavailable;
    std::vector<std::string> names;
    if (Error e = backend->List(false, names); e != Error::None) return e;
    for (const std::string& n : names)
        if (n == name) return Error::None;
    return Error::NoReader;
}

// Runs an export's body under the driver lock; anything thrown becomes `onError`.
template <class Body>
int32_t Run(const char* name, int32_t onError, Body&& body) noexcept {
    return static_cast<int32_t>(
        frame::Guard(name, static_cast<frame::Status>(onError), [&]() -> frame::Status {
            std::lock_guard lock(TheDriver().mutex);
            int32_t result = body();
            if (result != 0) trace::Text("%s end, result %x", name, static_cast<unsigned>(result));
            return static_cast<frame::Status>(result);
        }));
}

// The capacity an in/out length brings, which is set to 0 at once: whatever fails afterwards,
// the caller reads that nothing was written.
uint32_t TakeCapacity(uint32_t* length) {
    if (length == nullptr) return 0;
    const uint32_t capacity = *length;
    *length = 0;
    return capacity;
}

int32_t TransportFailure(Error e) {
    return static_cast<int32_t>(ORV_READER_TRANSPORT_MIN) + Code(e);
}

}  // namespace
}  // namespace orv::reader

using orv::reader::Code;
using orv::reader::Error;
using orv::reader::Run;
using orv::reader::TakeCapacity;
using orv::reader::TheDriver;

extern "C" {

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ListReaders(uint32_t present,
                                                                    ReaderRecord* readers,
                                                                    uint32_t* count) {
    const uint32_t capacity = TakeCapacity(count);
    return Run("ORV_ICC_Reader_ListReaders", Code(Error::Internal), [&] {
        if (count == nullptr || (readers == nullptr && capacity != 0))
            return Code(Error::BadArgument);
        orv::reader::Backend* backend = TheDriver().backend();
        if (backend == nullptr) return Code(Error::Unavailable);
        std::vector<std::string> names;
        if (Error e = backend->List(present != 0, names); e != Error::None) return Code(e);
        uint32_t written = 0;
        for (const std::string& name : names) {
            // Readers beyond the caller's room are left out; so are names that do not fit.
            if (written == capacity) break;
            if (name.empty() || name.size() >= ORV_READER_NAME_MAX) continue;
            orv::reader::FillRecord(readers[written++], name);
        }
        *count = written;
        return 0;
    });
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetInfo(void) {
    return 0;
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOn(ReaderRecord* reader,
                                                                    uint8_t* atr,
                                                                    uint32_t* atrLen) {
    const uint32_t capacity = TakeCapacity(atrLen);
    return Run("ORV_ICC_Reader_CardPowerOn", Code(Error::Internal), [&] {
        std::string_view name;
        if (!orv::reader::RecordName(reader, name) || atr == nullptr || atrLen == nullptr)
            return Code(Error::BadArgument);
        orv::reader::Backend* backend = TheDriver().backend();
        if (backend == nullptr) return Code(Error::Unavailable);
        orv::Bytes answer;
        if (Error e = backend->PowerOn(name, answer); e != Error::None) return Code(e);
        if (answer.size() > capacity) return Code(Error::AreaTooSmall);
        std::memcpy(atr, answer.data(), answer.size());
        *atrLen = static_cast<uint32_t>(answer.size());
        return 0;
    });
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOff(void) {
    return 0;
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetStatus(void) {
    return 0;
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Connect(ReaderRecord* reader,
                                                                uint32_t* handle) {
    if (handle != nullptr) *handle = 0;  // never a connection's handle
    return Run("ORV_ICC_Reader_Connect", Code(Error::Internal), [&] {
        std::string_view name;
        if (!orv::reader::RecordName(reader, name) || handle == nullptr)
            return Code(Error::BadArgument);
        orv::reader::Backend* backend = TheDriver().backend();
        if (backend == nullptr) return Code(Error::Unavailable);
        std::unique_ptr<orv::reader::Connection> connection;
        if (Error e = backend->Connect(name, connection); e != Error::None) return Code(e);
        *handle = TheDriver().Add(std::move(connection));
        return 0;
    });
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_DisConnect(uint32_t handle) {
    return Run("ORV_ICC_Reader_DisConnect", Code(Error::Internal),
               [&] { return TheDriver().Remove(handle) ? 0 : Code(Error::NoConnection); });
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Transmit(uint32_t handle,
                                                                 const uint8_t* command,
                                                                 uint16_t commandLen,
                                                                 uint8_t* response,
                                                                 uint32_t* responseLen) {
    using orv::reader::TransportFailure;
    const uint32_t capacity = TakeCapacity(responseLen);
    return Run("ORV_ICC_Reader_Transmit", TransportFailure(Error::Internal), [&] {
        // A command has at least its four header bytes.
        if (command == nullptr || commandLen < 4 || responseLen == nullptr ||
            (response == nullptr && capacity != 0))
            return TransportFailure(Error::BadArgument);
        orv::reader::Connection* connection = TheDriver().Find(handle);
        if (connection == nullptr) return TransportFailure(Error::NoConnection);
        orv::Bytes data;
        uint16_t sw = 0;
        Error e = connection->Transmit(orv::ByteView(command, commandLen), data, sw);
        int32_t result;
        if (e != Error::None) {
            result = TransportFailure(e);
        } else if (data.size() > capacity) {
            result = TransportFailure(Error::AreaTooSmall);
        } else {
            if (!data.empty()) std::memcpy(response, data.data(), data.size());
            *responseLen = static_cast<uint32_t>(data.size());
            result = sw == 0x9000 ? 0 : static_cast<int32_t>(sw);
        }
        orv::Wipe(data.data(), data.size());  // responses may carry key material
        return result;
    });
}

ORV_READER_EXPORT int32_t ORV_READER_API
ORV_ICC_Reader_ESAM_ComputeAuthenticateData(ReaderRecord* reader, const uint8_t* challenge,
                                            uint32_t challengeLen, uint8_t* out, uint32_t* outLen) {
    const uint32_t capacity = TakeCapacity(outLen);
    return Run("ORV_ICC_Reader_ESAM_ComputeAuthenticateData", Code(Error::Internal), [&] {
        std::string_view name;
        if (!orv::reader::RecordName(reader, name) || challenge == nullptr || challengeLen == 0 ||
            challengeLen > 256 || out == nullptr || outLen == nullptr)
            return Code(Error::BadArgument);
        if (Error e = orv::reader::KnownReader(name); e != Error::None) return Code(e);
        orv::Bytes answer;
        Error e = orv::reader::ModuleAuthenticate(orv::ByteView(challenge, challengeLen), answer);
        if (e != Error::None) return Code(e);
        orv::ScopedWipe wipe(answer.data(), answer.size());
        if (answer.size() > capacity) return Code(Error::AreaTooSmall);
        std::memcpy(out, answer.data(), answer.size());
        *outLen = static_cast<uint32_t>(answer.size());
        return 0;
    });
}

ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ESAM_ExportCert(ReaderRecord* reader,
                                                                        uint8_t* out,
                                                                        uint32_t* outLen) {
    const uint32_t capacity = TakeCapacity(outLen);
    return Run("ORV_ICC_Reader_ESAM_ExportCert", Code(Error::Internal), [&] {
        std::string_view name;
        if (!orv::reader::RecordName(reader, name) || out == nullptr || outLen == nullptr)
            return Code(Error::BadArgument);
        if (Error e = orv::reader::KnownReader(name); e != Error::None) return Code(e);
        orv::Bytes certificate;
        if (Error e = orv::reader::ModuleCertificate(certificate); e != Error::None) return Code(e);
        if (certificate.size() > capacity) return Code(Error::AreaTooSmall);
        std::memcpy(out, certificate.data(), certificate.size());
        *outLen = static_cast<uint32_t>(certificate.size());
        return 0;
    });
}

}  // extern "C"
