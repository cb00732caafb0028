/*
 * Keeps one process-wide map from each live record's address to its kind and deleter. Register
 * fills it, Find and IsLive only read it, and Release takes the entry out before running the
 * deleter. From that moment the address is refused, so a second Release returns false and frees
 * nothing.
 */
#include "frame/handles.h"

#include <unordered_map>

namespace orv::frame {
namespace {

struct Entry {
    HandleKind kind;
    void (*destroy)(void*);
};

// Every record handed out and not yet released. Callers serialise calls into the library, so
// the table takes no lock.
std::unordered_map<const void*, Entry>& Table() {
    static auto* table = new std::unordered_map<const void*, Entry>();  // outlives exit-time users
    return *table;
}

}  // namespace

namespace detail {

void Register(void* record, HandleKind kind, void (*destroy)(void*)) {
    Table()[record] = Entry{kind, destroy};
}

void* Find(const void* handle, HandleKind kind) {
    if (handle == nullptr) return nullptr;
    auto it = Table().find(handle);
    // A live record of another kind gives the same null as an unknown address.
    if (it == Table().end() || it->second.kind != kind) return nullptr;
    return const_cast<void*>(handle);
}

bool IsLive(const void* handle) {
    return handle != nullptr && Table().contains(handle);
}

bool Unregister(void* handle, std::initializer_list<HandleKind> kinds, void (**destroy)(void*)) {
    if (handle == nullptr) return false;
    auto it = Table().find(handle);
    if (it == Table().end()) return false;
    for (HandleKind k : kinds) {
        // When no kind matches, the entry stays and *destroy is left unset.
        if (k == it->second.kind) {
            *destroy = it->second.destroy;
            Table().erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace detail

bool Release(void* handle, std::initializer_list<HandleKind> kinds) {
    void (*destroy)(void*) = nullptr;
    if (!detail::Unregister(handle, kinds, &destroy)) return false;
    destroy(handle);
    return true;
}

size_t LiveCount() {
    return Table().size();
}

}  // namespace orv::frame
