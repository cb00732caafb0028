#include "link/reader_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/trace.h"
#include "link/platform.h"

namespace orv::link {

namespace {

const DriverLoader kPlatformLoader = {
    [](const char* name) -> void* { return platform::LoadLibraryByName(name); },
    [](void* library, const char* name) -> void* { return platform::ResolveSymbol(library, name); },
    [](void* library) { platform::UnloadLibrary(library); },
};

struct ReaderTable {
    const DriverLoader* loader = &kPlatformLoader;
    void* library = nullptr;
    ReaderFunctions functions;
    std::vector<DeviceHandle> openDevices;
};

ReaderTable& Table() {
    static ReaderTable table;
    return table;
}

ReaderList& List() {
    static ReaderList list;
    return list;
}

void Unload(ReaderTable& t) {
    if (t.library != nullptr) t.loader->unload(t.library);
    t.library = nullptr;
    t.functions = {};
}

template <class Fn>
bool Bind(ReaderTable& t, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(t.loader->resolve(t.library, name));
    return slot != nullptr;
}

}  // namespace

void SetDriverLoader(const DriverLoader* loader) {
    ReaderTable& t = Table();
    Unload(t);
    t.openDevices.clear();
    t.loader = loader != nullptr ? loader : &kPlatformLoader;
}

const ReaderFunctions* BoundDriver() {
    const ReaderTable& t = Table();
    return t.library != nullptr ? &t.functions : nullptr;
}

bool DriverLoaded() {
    return Table().library != nullptr;
}

int32_t BindDriver() {
    ReaderTable& t = Table();
    if (t.library != nullptr) return 0;
    t.library = t.loader->load(platform::kReaderLibrary);
    if (t.library == nullptr) return kTransportFailure;
    ReaderFunctions& f = t.functions;
    const char* const* n = kReaderFunctionNames;
    // Binding stops at the first name the driver does not export.
    bool complete = Bind(t, n[0], f.listReaders) && Bind(t, n[1], f.getInfo) &&
                    Bind(t, n[2], f.cardPowerOn) && Bind(t, n[3], f.cardPowerOff) &&
                    Bind(t, n[4], f.getStatus) && Bind(t, n[5], f.connect) &&
                    Bind(t, n[6], f.disConnect) && Bind(t, n[7], f.transmit) &&
                    Bind(t, n[8], f.computeAuthenticateData) && Bind(t, n[9], f.exportCert);
    if (!complete) {
        Unload(t);
        return kTransportFailure;
    }
    return 0;
}

bool UnloadDriverIfIdle() {
    ReaderTable& t = Table();
    if (!t.openDevices.empty()) return false;
    Unload(t);
    return true;
}

void NoteDeviceOpened(DeviceHandle handle) {
    Table().openDevices.push_back(handle);
}

bool NoteDeviceClosed(DeviceHandle handle) {
    auto& open = Table().openDevices;
    auto it = std::find(open.begin(), open.end(), handle);
    if (it == open.end()) return false;
    open.erase(it);
    return true;
}

bool IsOpenDevice(DeviceHandle handle) {
    const auto& open = Table().openDevices;
    return handle != 0 && std::find(open.begin(), open.end(), handle) != open.end();
}

size_t OpenDeviceCount() {
    return Table().openDevices.size();
}

ReaderList& Readers() {
    return List();
}

int32_t BindAndListReaders(uint32_t present, ReaderRecord* records, uint32_t* count) {
    if (BindDriver() != 0) return kTransportFailure;
    const uint32_t capacity = *count;
    if (Table().functions.listReaders(present, records, count) != 0) {
        // A connected device keeps its driver: its handle must never call an unloaded library.
        UnloadDriverIfIdle();
        return kTransportFailure;
    }
    // A driver that reports more readers than it was given room for wrote at most the room.
    if (*count > capacity) *count = capacity;
    if (records == List().records) List().made = true;
    return 0;
}

void ListReadersIfNeverListed() {
    ReaderList& list = List();
    if (list.made) return;
    trace::Text("QX_ListReaders, first listing of the process");
    list.count = kReaderListCapacity;
    if (BindAndListReaders(0, list.records, &list.count) != 0) list.count = 0;
}

std::string_view RecordName(const ReaderRecord& record) {
    size_t len = strnlen(record.name, sizeof(record.name));
    if (len == sizeof(record.name)) return {};
    return {record.name, len};
}

ReaderRecord* FindReader(std::string_view name) {
    ReaderList& list = List();
    const uint32_t count = std::min(list.count, kReaderListCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view recordName = RecordName(list.records[i]);
        if (recordName.data() != nullptr && recordName == name) return &list.records[i];
    }
    return nullptr;
}

int32_t QX_ReaderStatus(const char* name, uint8_t* atr, uint32_t* atrLen, bool traced) {
    if (traced) trace::Text("QX_ReaderStatus");
    if (name == nullptr || atr == nullptr || atrLen == nullptr) return kTransportFailure;
    ReaderRecord* record = FindReader(name);
    const ReaderFunctions* driver = BoundDriver();
    if (record == nullptr || driver == nullptr) return kTransportFailure;
    const uint32_t capacity = *atrLen;
    if (traced) trace::Text("ICC_Reader_CardPowerOn");
    int32_t r = driver->cardPowerOn(record, atr, atrLen);
    if (r != 0) {
        if (traced) trace::Text("ICC_Reader_CardPowerOn err status = %d", r);
        return kTransportFailure;
    }
    if (*atrLen > capacity) {
        // Nothing past the area is read; such a driver has no usable card.
        *atrLen = capacity;
        return kTransportFailure;
    }
    if (traced) trace::Data({atr, *atrLen});
    return 0;
}

bool HasDeviceMarker(std::span<const uint8_t> atr) {
    static constexpr uint8_t kMarker[5] = {'Q', 'P', 'O', 'R', 'V'};
    for (size_t j = 0; j < atr.size(); ++j) {
        if (j + 10 < atr.size() && std::memcmp(atr.data() + j, kMarker, sizeof(kMarker)) == 0)
            return atr[j + 5] == 0x02;
    }
    return false;
}

void ResetDeviceState() {
    SetDriverLoader(nullptr);
    List() = ReaderList{};
}

}  // namespace orv::link
