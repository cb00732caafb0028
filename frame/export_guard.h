// The edge between the C exports and the C++ inside: argument checks in the interface's order
// and a guard that keeps every exception from crossing an export.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>

#include "frame/trace.h"
#include "orv/skf.h"

namespace orv::frame {

using Status = ULONG;
using Result = int32_t;  // internal: >= 0 success (a byte count), < 0 failure

// The first argument check that fails, in the order every export follows:
// required pointers and record handles (SAR_INVALIDPARAMERR), value ranges and preconditions
// (SAR_INVALIDPARAMERR), then the device handle (SAR_INVALIDHANDLEERR).
class ArgCheck {
  public:
    ArgCheck& pointers(std::initializer_list<const void*> ptrs) {
        for (const void* p : ptrs)
            if (status_ == SAR_OK && p == nullptr) status_ = SAR_INVALIDPARAMERR;
        return *this;
    }
    ArgCheck& range(bool ok) {
        if (status_ == SAR_OK && !ok) status_ = SAR_INVALIDPARAMERR;
        return *this;
    }
    ArgCheck& device(uint32_t hDev) {
        if (status_ == SAR_OK && hDev == 0) status_ = SAR_INVALIDHANDLEERR;
        return *this;
    }
    // A record handle that is not null but not live, or of another kind.
    ArgCheck& live(bool ok) {
        if (status_ == SAR_OK && !ok) status_ = SAR_INVALIDHANDLEERR;
        return *this;
    }
    Status status() const { return status_; }
    bool ok() const { return status_ == SAR_OK; }

  private:
    Status status_ = SAR_OK;
};

// Runs an export's body; anything thrown becomes `onError` (SAR_FAIL for the token interface,
// 0xFF16 for the management one) with a trace line naming the export.
template <class Body>
Status Guard(const char* exportName, Status onError, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            trace::Text("%s end, internal error: %s", exportName, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            trace::Text("%s end, internal error", exportName);
        } catch (...) {
        }
    }
    return onError;
}

}  // namespace orv::frame
