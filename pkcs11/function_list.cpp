// The CK_FUNCTION_LIST of the module: every function of PKCS#11 2.40, in the order of its
// CK_FUNCTION_LIST.
#include "pkcs11/functions.h"
#include "pkcs11/module.h"

#include <new>

namespace orv::p11 {

namespace {

// Each entry runs its function behind one guard: nothing thrown inside (an allocation that
// fails) ever crosses into the application's C code.
template <auto F>
struct Guarded;
// Matches a pointer to a function that returns CK_RV and deduces its parameter list as A. The
// primary template has no definition, so a function with another return type fails to compile
// here.
template <class... A, CK_RV (*F)(A...)>
struct Guarded<F> {
    // Run has the same parameters as F, so its address fits the typed slot in CK_FUNCTION_LIST. F
    // is a template argument, which gives each function its own Run and needs no lookup at run
    // time.
    static CK_RV Run(A... args) noexcept {
        try {
            return F(args...);
        } catch (const std::bad_alloc&) {
            // This handler has to come before the catch-all, or a failed allocation would be
            // reported as a general error.
            return CKR_HOST_MEMORY;
        } catch (...) {
            // Catches whatever is left. Run is noexcept, so an exception that got past this point
            // would end the process.
            return CKR_GENERAL_ERROR;
        }
    }
};

}  // namespace

// Returns the same static list on each call, so the pointer stays valid while the module is loaded
// and the caller must not free it.
CK_FUNCTION_LIST* FunctionList() {
    // The initialiser is positional: the version comes first, then one pointer per slot in the
    // order of the struct. An entry moved to a slot of another type does not compile, but two
    // functions with equal parameters can be swapped unnoticed. EncryptInit and DecryptInit are
    // such a pair, and so are EncryptUpdate and DecryptUpdate.
    static CK_FUNCTION_LIST list = {
        {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
        &Guarded<&fn::Initialize>::Run,
        &Guarded<&fn::Finalize>::Run,
        &Guarded<&fn::GetInfo>::Run,
        &Guarded<&fn::GetFunctionList>::Run,
        &Guarded<&fn::GetSlotList>::Run,
        &Guarded<&fn::GetSlotInfo>::Run,
        &Guarded<&fn::GetTokenInfo>::Run,
        &Guarded<&fn::GetMechanismList>::Run,
        &Guarded<&fn::GetMechanismInfo>::Run,
        &Guarded<&fn::InitToken>::Run,
        &Guarded<&fn::InitPIN>::Run,
        &Guarded<&fn::SetPIN>::Run,
        &Guarded<&fn::OpenSession>::Run,
        &Guarded<&fn::CloseSession>::Run,
        &Guarded<&fn::CloseAllSessions>::Run,
        &Guarded<&fn::GetSessionInfo>::Run,
        &Guarded<&fn::GetOperationState>::Run,
        &Guarded<&fn::SetOperationState>::Run,
        &Guarded<&fn::Login>::Run,
        &Guarded<&fn::Logout>::Run,
        &Guarded<&fn::CreateObject>::Run,
        &Guarded<&fn::CopyObject>::Run,
        &Guarded<&fn::DestroyObject>::Run,
        &Guarded<&fn::GetObjectSize>::Run,
        &Guarded<&fn::GetAttributeValue>::Run,
        &Guarded<&fn::SetAttributeValue>::Run,
        &Guarded<&fn::FindObjectsInit>::Run,
        &Guarded<&fn::FindObjects>::Run,
        &Guarded<&fn::FindObjectsFinal>::Run,
        &Guarded<&fn::EncryptInit>::Run,
        &Guarded<&fn::Encrypt>::Run,
        &Guarded<&fn::EncryptUpdate>::Run,
        &Guarded<&fn::EncryptFinal>::Run,
        &Guarded<&fn::DecryptInit>::Run,
        &Guarded<&fn::Decrypt>::Run,
        &Guarded<&fn::DecryptUpdate>::Run,
        &Guarded<&fn::DecryptFinal>::Run,
        &Guarded<&fn::DigestInit>::Run,
        &Guarded<&fn::Digest>::Run,
        &Guarded<&fn::DigestUpdate>::Run,
        &Guarded<&fn::DigestKey>::Run,
        &Guarded<&fn::DigestFinal>::Run,
        &Guarded<&fn::SignInit>::Run,
        &Guarded<&fn::Sign>::Run,
        &Guarded<&fn::SignUpdate>::Run,
        &Guarded<&fn::SignFinal>::Run,
        &Guarded<&fn::SignRecoverInit>::Run,
        &Guarded<&fn::SignRecover>::Run,
        &Guarded<&fn::VerifyInit>::Run,
        &Guarded<&fn::Verify>::Run,
        &Guarded<&fn::VerifyUpdate>::Run,
        &Guarded<&fn::VerifyFinal>::Run,
        &Guarded<&fn::VerifyRecoverInit>::Run,
        &Guarded<&fn::VerifyRecover>::Run,
        &Guarded<&fn::DigestEncryptUpdate>::Run,
        &Guarded<&fn::DecryptDigestUpdate>::Run,
        &Guarded<&fn::SignEncryptUpdate>::Run,
        &Guarded<&fn::DecryptVerifyUpdate>::Run,
        &Guarded<&fn::GenerateKey>::Run,
        &Guarded<&fn::GenerateKeyPair>::Run,
        &Guarded<&fn::WrapKey>::Run,
        &Guarded<&fn::UnwrapKey>::Run,
        &Guarded<&fn::DeriveKey>::Run,
        &Guarded<&fn::SeedRandom>::Run,
        &Guarded<&fn::GenerateRandom>::Run,
        &Guarded<&fn::GetFunctionStatus>::Run,
        &Guarded<&fn::CancelFunction>::Run,
        &Guarded<&fn::WaitForSlotEvent>::Run,
    };
    // The list is not const because PKCS#11 hands it out through a pointer to non-const.
    return &list;
}

}  // namespace orv::p11
