// Sessions, login and PINs, and the card's random numbers. The login state belongs to the
// token (every session of it shares it), as the card's verified PIN belongs to the application.
#include <cstring>

#include "pkcs11/functions.h"
#include "pkcs11/module.h"
#include "pkcs11/object_meta.h"

namespace orv::p11 {

namespace {

constexpr CK_USER_TYPE kNobody = static_cast<CK_USER_TYPE>(-1);

// A PIN the card can take: 1 to 16 bytes of text. A NUL inside would end it early on its way
// to the card, which would then check only the part before it.
CK_RV CheckPin(const CK_UTF8CHAR* pin, CK_ULONG len, CK_RV whenNul) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (len < kMinPinLen || len > kMaxPinLen) return CKR_PIN_LEN_RANGE;
    if (std::memchr(pin, 0, len) != nullptr) return whenNul;
    return CKR_OK;
}

// The card's answer to a PIN: a wrong PIN with no tries left is a blocked one.
CK_RV PinResult(ULONG sar, ULONG retries) {
    if (sar == SAR_PIN_INCORRECT && retries == 0) return CKR_PIN_LOCKED;
    return FromSar(sar);
}

CK_STATE SessionState(const Session& s) {
    switch (s.token->login) {
        case CKU_SO:
            return CKS_RW_SO_FUNCTIONS;
        case CKU_USER:
            return s.ReadWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        default:
            return s.ReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    (void)application;  // no callbacks are made: nothing runs in parallel with the caller
    (void)notify;
    if (session == nullptr) return CKR_ARGUMENTS_BAD;
    Token* token = FindToken(call.state(), slot_id);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!token->present) return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_RW_SESSION) == 0 && token->login == CKU_SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    State& st = call.state();
    auto s = std::make_shared<Session>();
    s->handle = st.nextSession++;
    s->slot = slot_id;
    s->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    s->token = st.slots.at(slot_id);
    st.sessions.emplace(s->handle, s);
    *session = s->handle;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    Call call;
    CK_RV rv = call.EnterSession(session);
    if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED) return rv;
    State& st = call.state();
    Token& token = call.token();
    call.session().op.reset();
    DropSessionObjects(token, session);
    st.sessions.erase(session);
    bool others = false;
    for (const auto& [h, s] : st.sessions)
        others = others || s->token.get() == &token;
    if (!others) EndLogin(call, token);
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot_id) {
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    Token* token = FindToken(call.state(), slot_id);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    CloseTokenSessions(call, *token);
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->slotID = call.session().slot;
    info->state = SessionState(call.session());
    info->flags = call.session().flags;
    info->ulDeviceError = 0;
    return CKR_OK;
}

// The card keeps the state of its operations itself; it cannot be saved and put back.
CK_RV GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
                        CK_ULONG_PTR operation_state_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)operation_state;
    if (operation_state_len == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
                        CK_ULONG operation_state_len, CK_OBJECT_HANDLE encryption_key,
                        CK_OBJECT_HANDLE authentiation_key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)operation_state_len;
    (void)encryption_key;
    (void)authentiation_key;
    if (operation_state == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_BYTE_PTR pin, CK_ULONG pin_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Token& token = call.token();
    // No key asks for its PIN again before each use.
    if (user_type == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user_type != CKU_USER && user_type != CKU_SO) return CKR_USER_TYPE_INVALID;
    if (token.login == user_type) return CKR_USER_ALREADY_LOGGED_IN;
    if (token.login != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (user_type == CKU_SO) {
        for (const auto& [h, s] : call.state().sessions)
            if (s->token.get() == &token && !s->ReadWrite()) return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (CK_RV rv = CheckPin(pin, pin_len, CKR_PIN_INCORRECT); rv != CKR_OK) return rv;
    if (user_type == CKU_USER && UserPinUnset(call.edge(), token))
        return CKR_USER_PIN_NOT_INITIALIZED;  // C_InitToken left it so
    auto text = std::make_unique<SecretText>(pin, pin_len);
    ULONG retries = 0;
    const ULONG type = user_type == CKU_SO ? ADMIN_TYPE : USER_TYPE;
    const ULONG sar = call.edge().VerifyPIN(token.happ, type, text->text(), &retries);
    if (sar != SAR_OK) return PinResult(sar, retries);
    token.login = user_type;
    token.objectsRead = false;  // the private objects show now
    if (user_type == CKU_SO) token.soPin = std::move(text);
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (!call.token().LoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    EndLogin(call, call.token());
    return CKR_OK;
}

// The SO sets a new user PIN: the card takes it together with the administrator PIN, and
// unblocks the user PIN as it sets it.
CK_RV InitPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR pin, CK_ULONG pin_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Token& token = call.token();
    if (!call.session().ReadWrite()) return CKR_SESSION_READ_ONLY;
    if (token.login != CKU_SO || token.soPin == nullptr) return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = CheckPin(pin, pin_len, CKR_PIN_INVALID); rv != CKR_OK) return rv;
    SecretText text(pin, pin_len);
    ULONG retries = 0;
    const ULONG sar =
        call.edge().UnblockPIN(token.happ, token.soPin->text(), text.text(), &retries);
    if (sar == SAR_PIN_INCORRECT) return CKR_PIN_INCORRECT;  // the kept SO PIN no longer holds
    if (sar != SAR_OK) return FromSar(sar);
    // The user PIN is set now: its note goes, written with the user's rights, then the SO is
    // the one logged in again.
    if (CK_RV rv = RefreshObjects(call, token); rv != CKR_OK) return rv;
    auto it = token.meta.find(kUserPinUnset);
    if (it == token.meta.end()) return CKR_OK;
    std::map<std::string, ObjectMeta> next = token.meta;
    next.erase(kUserPinUnset);
    const Edge& edge = call.edge();
    CK_RV rv = FromSar(edge.VerifyPIN(token.happ, USER_TYPE, text.text(), &retries));
    if (rv == CKR_OK) rv = WriteMeta(edge, token, std::move(next));
    edge.ClearSecureState(token.happ);
    edge.VerifyPIN(token.happ, ADMIN_TYPE, token.soPin->text(), &retries);
    return rv;
}

// The PIN of whoever is logged in: the SO's in an SO session, else the user's.
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR old_pin, CK_ULONG old_len, CK_BYTE_PTR new_pin,
             CK_ULONG new_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Token& token = call.token();
    if (!call.session().ReadWrite()) return CKR_SESSION_READ_ONLY;
    if (CK_RV rv = CheckPin(old_pin, old_len, CKR_PIN_INCORRECT); rv != CKR_OK) return rv;
    if (CK_RV rv = CheckPin(new_pin, new_len, CKR_PIN_INVALID); rv != CKR_OK) return rv;
    const bool so = token.login == CKU_SO;
    auto oldText = std::make_unique<SecretText>(old_pin, old_len);
    auto newText = std::make_unique<SecretText>(new_pin, new_len);
    ULONG retries = 0;
    const ULONG sar = call.edge().ChangePIN(token.happ, so ? ADMIN_TYPE : USER_TYPE,
                                            oldText->text(), newText->text(), &retries);
    if (sar != SAR_OK) return PinResult(sar, retries);
    if (so) token.soPin = std::move(newText);
    return CKR_OK;
}

// The card's generator is its own; seeding it is not offered.
CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (seed == nullptr && seed_len != 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR random_data, CK_ULONG random_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (random_data == nullptr && random_len != 0) return CKR_ARGUMENTS_BAD;
    if (random_len == 0) return CKR_OK;
    if (random_len > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    const ULONG sar = call.edge().GenRandom(call.token().device->dev, random_data,
                                            static_cast<ULONG>(random_len));
    return FromSar(sar);
}

}  // namespace orv::p11::fn
