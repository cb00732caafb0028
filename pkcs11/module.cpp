// The module's life: C_Initialize with the application's choice of locking, C_Finalize, the
// state a forked child must not use, the one lock every call holds, and the helpers that every
// part shares (status values, output buffers, text fields).
#if defined(_WIN32)
// Before the PKCS#11 header: its CreateMutex field and windows.h's macro of that name then
// agree throughout this file.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "pkcs11/functions.h"
#include "pkcs11/module.h"

namespace orv::p11 {

SecretText::SecretText(const CK_UTF8CHAR* text, CK_ULONG len)
    : bytes_(static_cast<size_t>(len) + 1) {
#if defined(_WIN32)
    locked_ = ::VirtualLock(bytes_.data(), bytes_.size()) != 0;  // best effort, as mlock
#else
    locked_ = ::mlock(bytes_.data(), bytes_.size()) == 0;  // best effort: limits may refuse
#endif
    if (text != nullptr && len != 0) std::memcpy(bytes_.data(), text, len);
}

SecretText::~SecretText() {
    const size_t size = bytes_.size();
    void* const data = bytes_.data();
    bytes_.clear();  // wiped before the pages are unlocked
#if defined(_WIN32)
    if (locked_) ::VirtualUnlock(data, size);
#else
    if (locked_) ::munlock(data, size);
#endif
}

Mutex::Mutex(const Locking& locking) : locking_(locking) {
    if (locking_.callbacks() && locking_.create(&app_) != CKR_OK) app_ = nullptr;
}

Mutex::~Mutex() {
    if (app_ != nullptr && !ModuleExiting()) locking_.destroy(app_);
}

void Mutex::lock() {
    if (locking_.callbacks())
        locking_.lock(app_);
    else
        os_.lock();
}

void Mutex::unlock() {
    if (locking_.callbacks())
        locking_.unlock(app_);
    else
        os_.unlock();
}

namespace {

// g_guard keeps the pointer to the state; a call copies it and then takes the state's lock, so
// that C_Finalize may drop the state while a call that started before it still holds it.
std::mutex g_guard;
std::shared_ptr<State> g_state;
// Defined after g_state, so destroyed before it: a state the program left initialised is torn
// down knowing that the process (or the module) is going.
std::atomic<bool> g_exiting{false};
struct ExitMark {
    ~ExitMark() { g_exiting = true; }
} g_exitMark;
const Edge* g_edge = nullptr;
// States of a parent process that a forked child left behind: never touched again, since
// another thread of the parent may have held their locks at the fork.
std::vector<std::shared_ptr<State>>* g_abandoned = nullptr;

#if !defined(_WIN32)
// A fork while another thread holds g_guard would leave it locked in the child for good.
void LockGuardForFork() {
    g_guard.lock();
}
void UnlockGuardAfterFork() {
    g_guard.unlock();
}
#endif

#if !defined(_WIN32)
std::once_flag g_forkHandlers;
#endif

}  // namespace

bool ModuleExiting() {
    return g_exiting;
}

void UseEdge(const Edge* edge) {
    std::lock_guard<std::mutex> hold(g_guard);
    g_edge = edge;
}

void UseLibraryEdgeUnlessSet(const Edge* edge) {
    std::lock_guard<std::mutex> hold(g_guard);
    if (g_edge == nullptr) g_edge = edge;
}

Call::~Call() {
    if (locked_) state_->mu.unlock();
}

CK_RV Call::Enter() {
    {
        std::lock_guard<std::mutex> hold(g_guard);
        state_ = g_state;
    }
    if (state_ == nullptr || state_->pid != ::getpid()) {
        state_.reset();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    state_->mu.lock();
    locked_ = true;
    if (state_->finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
}

CK_RV Call::EnterSession(CK_SESSION_HANDLE handle) {
    if (CK_RV rv = Enter(); rv != CKR_OK) return rv;
    auto it = state_->sessions.find(handle);
    if (it == state_->sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    session_ = it->second;
    if (!session_->token->present) return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

CK_RV FromSar(ULONG sar) {
    switch (sar) {
        case SAR_OK:
            return CKR_OK;
        case SAR_PIN_INCORRECT:
            return CKR_PIN_INCORRECT;
        case SAR_PIN_LOCKED:
            return CKR_PIN_LOCKED;
        case SAR_PIN_INVALID:
            return CKR_PIN_INVALID;
        case SAR_PIN_LEN_RANGE:
            return CKR_PIN_LEN_RANGE;
        case SAR_USER_NOT_LOGGED_IN:
            return CKR_USER_NOT_LOGGED_IN;
        case SAR_USER_ALREADY_LOGGED_IN:
            return CKR_USER_ALREADY_LOGGED_IN;
        case SAR_USER_PIN_NOT_INITIALIZED:
            return CKR_USER_PIN_NOT_INITIALIZED;
        case SAR_USER_TYPE_INVALID:
            return CKR_USER_TYPE_INVALID;
        case SAR_DEVICE_REMOVED:
            return CKR_DEVICE_REMOVED;
        case SAR_MEMORYERR:
            return CKR_HOST_MEMORY;
        case SAR_BUFFER_TOO_SMALL:
            return CKR_BUFFER_TOO_SMALL;
        case SAR_NO_ROOM:
        case SAR_REACH_MAX_CONTAINER_COUNT:
            return CKR_DEVICE_MEMORY;
        case SAR_INDATALENERR:
            return CKR_DATA_LEN_RANGE;
        case SAR_INDATAERR:
            return CKR_DATA_INVALID;
        case SAR_DECRYPTPADERR:
            return CKR_ENCRYPTED_DATA_INVALID;
        case SAR_HASHNOTEQUALERR:
            return CKR_SIGNATURE_INVALID;
        case SAR_MODULUSLENERR:
        case SAR_RSAMODULUSLENERR:
            return CKR_KEY_SIZE_RANGE;
        case SAR_KEYUSAGEERR:
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        case SAR_NOTSUPPORTYETERR:
            return CKR_FUNCTION_NOT_SUPPORTED;
        case SAR_INVALIDPARAMERR:
            return CKR_ARGUMENTS_BAD;
        default:
            return CKR_DEVICE_ERROR;
    }
}

CK_RV PutBytes(std::span<const uint8_t> value, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (out == nullptr) {
        *outLen = value.size();
        return CKR_OK;
    }
    if (*outLen < value.size()) {
        *outLen = value.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    *outLen = value.size();
    return CKR_OK;
}

void PadField(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV Initialize(CK_VOID_PTR init_args) {
    Locking locking;
    if (init_args != nullptr) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
        if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
        const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        // With CKF_OS_LOCKING_OK the module may lock as the system does even when callbacks
        // are given; the callbacks alone must be used as they are.
        if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
            locking.create = args->CreateMutex;
            locking.destroy = args->DestroyMutex;
            locking.lock = args->LockMutex;
            locking.unlock = args->UnlockMutex;
        }
    }
#if !defined(_WIN32)  // Windows has no fork
    std::call_once(g_forkHandlers, [] {
        ::pthread_atfork(LockGuardForFork, UnlockGuardAfterFork, UnlockGuardAfterFork);
    });
#endif

    std::lock_guard<std::mutex> hold(g_guard);
    if (g_state != nullptr) {
        if (g_state->pid == ::getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        if (g_abandoned == nullptr) g_abandoned = new std::vector<std::shared_ptr<State>>;
        g_abandoned->push_back(std::move(g_state));
    }
    if (g_edge == nullptr) return CKR_GENERAL_ERROR;
    auto state = std::make_shared<State>(locking);
    if (!state->mu.ok()) return CKR_CANT_LOCK;
    state->pid = ::getpid();
    state->edge = g_edge;
    const char* hide = std::getenv("ORV_PKCS11_HIDE_SM2");
    state->hideSm2 = hide != nullptr && std::strcmp(hide, "1") == 0;
    g_state = std::move(state);
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    State& st = call.state();
    const Edge& edge = call.edge();
    for (auto& [handle, session] : st.sessions)
        session->op.reset();
    st.sessions.clear();
    for (auto& [slot, token] : st.slots) {
        token->objects.clear();
        token->handleOf.clear();
        if (token->happ != nullptr) {
            // The PINs verified through the module do not stay verified after it.
            if (token->LoggedIn()) edge.ClearSecureState(token->happ);
            edge.CloseApplication(token->happ);
            token->happ = nullptr;
        }
    }
    for (auto& [reader, device] : st.devices)
        if (device->dev != nullptr) edge.DisConnectDev(device->dev);
    st.devices.clear();
    st.slots.clear();
    st.finalized = true;
    std::lock_guard<std::mutex> hold(g_guard);
    if (g_state.get() == &st) g_state.reset();
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    PadField(info->manufacturerID, sizeof info->manufacturerID, "ORV");
    PadField(info->libraryDescription, sizeof info->libraryDescription, "ORV token PKCS#11 module");
    info->libraryVersion = {ORV_PKCS11_VERSION_MAJOR, ORV_PKCS11_VERSION_MINOR};
    info->flags = 0;
    return CKR_OK;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR function_list) {
    if (function_list == nullptr) return CKR_ARGUMENTS_BAD;
    *function_list = FunctionList();
    return CKR_OK;
}

// Functions do not run in parallel with the application, so there is nothing to ask or cancel.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV CancelFunction(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
}

}  // namespace orv::p11::fn
