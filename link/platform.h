// The few operating-system services the device layer and the services above it use: loading the
// reader driver and heap work areas, one POSIX and one Windows side (nothing else in the tree
// calls the operating system for these); and the host SHA-1, OpenSSL's on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv::platform {

using LibraryHandle = void*;

// The reader driver's file name, found through the system's library search path.
#if defined(_WIN32)
inline constexpr const char* kReaderLibrary = "ORV_Reader.dll";
#else
inline constexpr const char* kReaderLibrary = "libORV_Reader.so";
#endif

// Loads a library by its bare name; null when it cannot be loaded.
LibraryHandle LoadLibraryByName(const char* name);
// The address of an exported function; null when the library does not export it.
void* ResolveSymbol(LibraryHandle library, const char* name);
void UnloadLibrary(LibraryHandle library);

// A zero-filled work area from the process heap; null when none is left. Released with
// FreeWorkArea, which wipes it first (work areas hold key material and plaintext).
void* AllocWorkArea(size_t size);
void FreeWorkArea(void* area, size_t size);

inline constexpr size_t kSha1Length = 20;
// SHA-1 of `data` on the host. 0 with the 20-byte value in `out` and its length in *outLen;
// -1 when `out` is shorter than 20 bytes or the hash provider fails.
int32_t HostSha1(std::span<const uint8_t> data, std::span<uint8_t> out, uint32_t* outLen);

// A SHA-1 over data that come in parts. The running state lives until Final or the object's
// end, and is wiped when it goes.
class Sha1Stream {
  public:
    Sha1Stream();  // ok() is false when the hash provider gave no state
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    bool ok() const { return state_ != nullptr; }
    // Absorbs more data; false when the stream has ended or the provider fails.
    bool Update(std::span<const uint8_t> data);
    // The value of everything absorbed. Ends the stream, whatever the outcome: from then on
    // ok(), Update and Final are false.
    bool Final(std::span<uint8_t, kSha1Length> out);

  private:
    void* state_ = nullptr;
};

}  // namespace orv::platform
