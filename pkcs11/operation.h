// The cryptographic operation a session runs between its Init call and its last call, and what
// every family of operations (sign.cpp, verify.cpp, encrypt.cpp, decrypt.cpp, digest.cpp,
// secret_key.cpp) shares: starting one, finding it again, ending it, and the checks of their
// arguments. Each Init call checks the mechanism and the key and leaves an operation in the
// session; the later calls run it.
//
// Private-key work (signatures, SM2 decryption) and SM4 run on the card through the token
// library; digests and signature checks use only public values and run on the host. Output
// follows the two-call convention: a null buffer asks for the length and a short one gives
// CKR_BUFFER_TOO_SMALL with the length, both leaving the operation active; every other outcome
// of a single-part or final call ends it, as does any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/secure.h"
#include "pkcs11/host_crypto.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"

namespace orv::p11 {

constexpr size_t kSm4KeyLen = 16;
constexpr size_t kSm4Block = 16;
// The card's SM2 decryption and encryption carry at most this much plaintext.
constexpr size_t kSm2MaxPlain = 159;

// An SM4 key's value, kept with its session object.
struct SecretKeyPayload final : ObjectPayload {
    explicit SecretKeyPayload(ByteView v) : value(v) {}
    SecureBytes value;
};

using Kind = CryptoOp::Kind;

// The operation a session runs between its Init call and its last call.
struct Op final : CryptoOp {
    Op(Kind k, const Mechanism& m, const Edge& library) : CryptoOp(k), mech(m), edge(library) {}
    ~Op() override {
        if (symKey != nullptr && !ModuleExiting()) edge.CloseHandle(symKey);
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    const Mechanism& mech;
    const Edge& edge;
    bool multipart = false;  // an Update call came: the single-part call is no longer open

    // Signatures and decryption with a container's private key.
    HCONTAINER con = nullptr;  // owned by the key object's ContainerPayload
    std::shared_ptr<ObjectPayload> keepContainer;
    KeyUse use = KeyUse::Signature;
    size_t modulusLen = 0;  // RSA: k
    // RSA-PSS: the hash of the digest and of MGF1, and the salt length, from the parameter.
    HashAlg pssHash = HashAlg::kSha256;
    size_t pssSalt = 0;

    // Public values: signature checks and SM2 encryption.
    Bytes n, e;
    Sm2Point point;

    // Digests: the hash-and-sign mechanisms, SM3 with Z, and C_Digest.
    HostDigest digest;

    // SM4: the token's session key for this operation alone (a key handle of the token library
    // carries one stream at a time), and the bytes the token holds back between updates.
    HANDLE symKey = nullptr;
    size_t pending = 0;

    // SM2 encryption is randomised: a result the caller had no room for is kept for its retry.
    std::optional<Bytes> result;
};

// ---- Starting, finding and ending operations (operation.cpp) --------------------------------

// The Init call of every kind: checks the mechanism (and the key, but for digests) and leaves
// the operation in the session. A null mechanism cancels a running operation of that kind.
CK_RV InitOp(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
             Kind kind);

// The session's operation when it is of that kind, or null.
Op* ActiveOp(Call& call, Kind kind);

// The start of every call on a running operation: the session, and its operation of that kind.
CK_RV EnterOp(Call& call, CK_SESSION_HANDLE session, Kind kind, Op*& op);

// The opening of a single-part call (C_Encrypt, C_Decrypt, C_Digest, C_Sign, C_Verify): the
// session's operation of that kind, data the call may read, an output length where the call
// gives one back, and no update before it. Any other answer ends the call, and the operation
// with it when there was one.
CK_RV EnterSinglePart(Call& call, CK_SESSION_HANDLE session, Kind kind, const void* data,
                      CK_ULONG len, bool outLenGiven, Op*& op);

// Ends the session's operation unless the outcome keeps it.
CK_RV Finish(Call& call, CK_RV rv, bool keep = false);

// The calls this module does not offer still tell a caller whose session is no session so.
CK_RV NotOffered(CK_SESSION_HANDLE session);

// Finds the mechanism and checks that it does `flag` and that its parameter is well formed.
CK_RV CheckMechanism(CK_MECHANISM_PTR m, CK_FLAGS flag, const Mechanism*& out);

// The key object behind a handle, or why there is none: a private object is there but hidden
// until the user logs in.
CK_RV FindKey(Call& call, CK_OBJECT_HANDLE handle, Object*& key);

// ---- Arguments and outputs (operation.cpp) ---------------------------------------------------

// The two-call convention before any work: `need` bytes are to come. Returns true when the
// call ends here (a length query or a short buffer), with `rv` its result.
bool AnsweredLength(size_t need, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_RV& rv);

bool InputOk(const void* data, CK_ULONG len);

// The token library counts in 32 bits, and the output of a cipher may be two blocks longer
// than its input.
bool FitsUlong(CK_ULONG len);

// A pointer the token library may read zero bytes from: it refuses null ones.
BYTE* Readable(CK_BYTE_PTR data);

// A status of the token library for a call whose output buffers are the module's own: that
// the token finds one too small is the token's fault, never the caller's short buffer.
CK_RV FromCard(ULONG sar);

// Output of a card call that must be exactly `expect` bytes.
CK_RV CardOutput(ULONG sar, ULONG got, size_t expect);

// ---- Signatures (sign.cpp), shared with verify.cpp -------------------------------------------

// The mechanisms that sign what the caller gives, with no host digest to feed in parts.
bool SingleShotOnly(const Mechanism& m);

// Sign and verify updates feed the host digest that the final call signs or checks.
CK_RV HashUpdate(CK_SESSION_HANDLE session, Kind kind, CK_BYTE_PTR part, CK_ULONG part_len);

size_t SignatureLen(const Op& op);

bool IsPss(const Mechanism& m);

// The CK_RSA_PKCS_PSS_PARAMS of a PSS mechanism: SHA-1 or a SHA-2 hash (the mechanism's own for
// the hash-and-sign ones), MGF1 with that same hash, and the salt length, which the Init call
// checks against the key. CKR_MECHANISM_PARAM_INVALID for anything else or no parameter.
CK_RV PssParameter(const CK_MECHANISM& m, const Mechanism& mech, HashAlg& hash, size_t& salt);

// The block the card formats and signs (RSA) or the value e (SM2) of the data given to a
// single-part call, or of the digest running in the operation.
CK_RV ToBeSigned(Op& op, std::optional<ByteSpan> data, Bytes& tbs);

}  // namespace orv::p11
