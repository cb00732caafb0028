// The module's state: the slots (one per reader and application the token library lists), their
// tokens, the sessions and the objects a token shows, and the one lock that keeps the token
// library to one caller at a time.
//
// Every C_ function runs as one Call: it takes the module lock for the whole call (the token
// library keeps process-wide state without synchronisation, so calls on different devices must
// not overlap either), checks that the module is initialised in this process, and finds the
// session, its token and the edge from the handle it was given.
#pragma once

#include <p11-kit/pkcs11.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/secure.h"
#include "orv/orv-pkcs11.h"
#include "orv/skf.h"
#include "pkcs11/edge.h"

namespace orv::p11 {

// Bytes that are wiped when they go, and kept out of swap meanwhile where the system allows:
// PINs on their way to the card, and the SO PIN kept during the SO's login.
class SecretText {
  public:
    SecretText(const CK_UTF8CHAR* text, CK_ULONG len);
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    LPSTR text() { return reinterpret_cast<LPSTR>(bytes_.data()); }
    size_t size() const { return bytes_.size() - 1; }

  private:
    SecureBytes bytes_;  // the text and a closing NUL; never resized, so mlock holds
    bool locked_ = false;
};

// ---- Locking ----------------------------------------------------------------------------

// The locking the application chose in C_Initialize: the operating system's (also when it
// named none, as an application with one thread may), or its own mutex callbacks.
struct Locking {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
    bool callbacks() const { return create != nullptr; }
};

class Mutex {
  public:
    explicit Mutex(const Locking& locking);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    bool ok() const { return !locking_.callbacks() || app_ != nullptr; }
    void lock();
    void unlock();

  private:
    Locking locking_;
    std::mutex os_;
    void* app_ = nullptr;  // the application's mutex, with callbacks
};

// ---- Objects ----------------------------------------------------------------------------

// What an object stands for on the card; a refresh finds the same object again by it, so the
// handle stays while the card keeps the object.
enum class Source {
    Certificate,  // the certificate of a container's key pair
    PublicKey,    // a container's public key, read with ORV_ExportPublicKey
    PrivateKey,   // a container's private key: a name only, never its value
    File,         // an application file as CKO_DATA
    Session,      // a session object (secret keys made by secret_key.cpp)
};

// Which key pair of a container: the signing pair or the exchange (encryption) pair.
enum class KeyUse { Signature, Exchange };

// Data that the operations keep with an object (an SM4 key's card handle, ...). Its
// destructor releases what it holds; it runs with the module lock held.
struct ObjectPayload {
    virtual ~ObjectPayload() = default;
};

struct Object {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Source source = Source::File;
    std::string container;  // Certificate, PublicKey, PrivateKey: the container's name
    KeyUse use = KeyUse::Signature;
    std::string file;             // File: the file's name
    ULONG containerType = 0;      // CONTAINER_TYPE_RSA or _SM2 for keys
    bool isPrivate = false;       // seen only after the user's login
    CK_SESSION_HANDLE owner = 0;  // Session: the session it lives and dies with
    // Attribute values as PKCS#11 returns them (CK_ULONG and CK_BBOOL values in host form).
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
    std::shared_ptr<ObjectPayload> payload;

    bool Has(CK_ATTRIBUTE_TYPE type) const { return attrs.count(type) != 0; }
    CK_ULONG Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback = 0) const;
    bool Bool(CK_ATTRIBUTE_TYPE type) const;
    void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void SetBool(CK_ATTRIBUTE_TYPE type, bool value);
    void SetBytes(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value);
    void SetText(CK_ATTRIBUTE_TYPE type, const std::string& value);
};

// CKA_ID of a container's key pair: the container's name, '#', then "sign" or "exch". The
// certificate and the public and private key of one pair share it.
Bytes KeyPairId(const std::string& container, KeyUse use);
// The container and use a CKA_ID names; false when it is not such an identifier.
bool ParseKeyPairId(std::span<const uint8_t> id, std::string& container, KeyUse& use);

// What the caller chose for a card object and the card cannot hold itself: its CKA_ID and
// CKA_LABEL (unset: the ones derived from the card), and a public key destroyed while its
// private key stays. Kept on the card in the file kMetaFile (object_meta.h), by Identity().
struct ObjectMeta {
    std::optional<Bytes> id, label;
    bool hidden = false;
    bool Empty() const { return !id && !label && !hidden; }
};

// ---- Slots, tokens, sessions ------------------------------------------------------------

// A reader holding a card, connected once for all of its applications.
struct Device {
    std::string reader;
    DEVHANDLE dev = nullptr;
    DEVINFO info{};  // as read when connected
};

// One slot: an application of a card in a reader. The token is present while the reader lists
// the card and the card has the application.
struct Token {
    CK_SLOT_ID slot = 0;
    std::string reader;
    std::string app;
    std::shared_ptr<Device> device;  // null while the token is not present
    HAPPLICATION happ = nullptr;
    CK_USER_TYPE login = static_cast<CK_USER_TYPE>(-1);  // CKU_USER, CKU_SO or none
    // While the SO is logged in: the card sets a new user PIN only together with the
    // administrator PIN (ORV_UnblockPIN), so C_InitPIN needs it. Wiped at logout.
    std::unique_ptr<SecretText> soPin;
    bool present = false;
    bool event = false;  // the token came or went since C_WaitForSlotEvent last told
    // The card's objects as last enumerated, and the session objects, by handle.
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<Object>> objects;
    std::map<std::string, CK_OBJECT_HANDLE> handleOf;  // identity of a card object -> handle
    bool objectsRead = false;                          // objects enumerated since the last change
    // The names the card listed at the last reading (kept up to date by the module's own
    // changes): the application's directory lists at most kMaxEntries of them together.
    std::set<std::string> containerNames, fileNames;
    // The ids and labels kept in the metadata file, and that file's size on the card (0: none).
    std::map<std::string, ObjectMeta> meta;
    ULONG metaSize = 0;

    bool LoggedIn() const { return login == CKU_USER || login == CKU_SO; }
    bool UserIn() const { return login == CKU_USER; }
};

// An operation in progress on a session: operation.h derives one per kind of operation and
// keeps it in Session::op between the Init call and the last call. Its destructor releases the
// card's handles it holds (it runs with the module lock held).
struct CryptoOp {
    enum class Kind { Encrypt, Decrypt, Digest, Sign, Verify };
    explicit CryptoOp(Kind k) : kind(k) {}
    virtual ~CryptoOp() = default;
    Kind kind;
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;  // CKF_SERIAL_SESSION, CKF_RW_SESSION
    std::shared_ptr<Token> token;
    // C_FindObjects* in progress.
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t foundNext = 0;
    // The one cryptographic operation in progress, or null.
    std::unique_ptr<CryptoOp> op;

    bool ReadWrite() const { return (flags & CKF_RW_SESSION) != 0; }
};

struct State {
    explicit State(const Locking& l) : locking(l), mu(l) {}
    pid_t pid = 0;  // the process that initialised the module; a child must initialise again
    Locking locking;
    Mutex mu;  // held by every call, for the tables below and every call into the token library
    bool finalized = false;
    // ORV_PKCS11_HIDE_SM2=1 at C_Initialize: the SM2 containers' keys and certificates are not
    // shown, for programs that give up on a key type they do not know.
    bool hideSm2 = false;
    // The slots have been listed once: from then on a token that comes or goes is an event.
    bool slotsListed = false;
    const Edge* edge = nullptr;
    std::map<CK_SLOT_ID, std::shared_ptr<Token>> slots;
    std::map<std::string, std::shared_ptr<Device>> devices;  // by reader name, the present ones
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    CK_SLOT_ID nextSlot = 1;
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 1;
};

// ---- Calls ------------------------------------------------------------------------------

// One C_ function's hold on the module. Enter() takes the lock and checks that the module is
// initialised in this process; EnterSession() also finds the session and its token (present).
class Call {
  public:
    Call() = default;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    CK_RV Enter();
    CK_RV EnterSession(CK_SESSION_HANDLE handle);

    State& state() { return *state_; }
    const Edge& edge() { return *state_->edge; }
    Session& session() { return *session_; }
    Token& token() { return *session_->token; }
    std::shared_ptr<Session> sessionRef() { return session_; }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Session> session_;
    bool locked_ = false;
};

// The token library's status values as PKCS#11 return values.
CK_RV FromSar(ULONG sar);

// Copies `value` to a caller's buffer with PKCS#11's two-call convention: a null buffer asks
// for the length; a short one gives CKR_BUFFER_TOO_SMALL with the length needed.
CK_RV PutBytes(std::span<const uint8_t> value, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

// A fixed-width PKCS#11 text field: padded with blanks, never NUL-terminated.
void PadField(CK_UTF8CHAR* field, size_t width, const std::string& text);

// The module's function table.
CK_FUNCTION_LIST* FunctionList();

// The edge the next C_Initialize takes: the module's entry sets the library's unless one is set;
// unit tests set a fake one.
void UseEdge(const Edge* edge);
void UseLibraryEdgeUnlessSet(const Edge* edge);

// True once the module's static state is being destroyed: the program ended (or unloaded the
// module) without C_Finalize. What is left then only wipes and frees its memory; it calls
// neither the token library nor the application's mutex callbacks, whose libraries may be gone
// by then (at a process's exit Windows detaches a DLL loaded later, as the reader driver, first).
bool ModuleExiting();

// ---- Slots (slots.cpp) -------------------------------------------------------------------

// Lists the readers and their applications again: new ones become slots, gone ones leave their
// slot without a token (and its sessions closed). With the module lock held.
void RefreshSlots(Call& call);
// The token of a slot the module has listed, or null.
Token* FindToken(State& state, CK_SLOT_ID slot);
// Closes every session of a token: their operations, find states and session objects go, and
// the token is logged out when the last one closes.
void CloseTokenSessions(Call& call, Token& token);
// Ends the token's login: the card forgets its verified PINs, the kept SO PIN is wiped and the
// private objects are hidden again.
void EndLogin(Call& call, Token& token);

// Buffers handed to exports that do not check their size: a name list of the card's at most 32
// entries of 64 bytes, and a certificate (a card file of at most 64 KiB).
constexpr size_t kNameListRoom = 4096;
constexpr size_t kCertificateRoom = 65536;
// The containers and files together that the token library lists of an application: one made
// beyond them would stay on the card where no listing shows it.
constexpr size_t kMaxEntries = 32;

// The smallest and largest PIN the card takes.
constexpr CK_ULONG kMinPinLen = 1;
constexpr CK_ULONG kMaxPinLen = 16;

// ---- Objects of a token (objects.cpp) ---------------------------------------------------

// Reads the card's containers and files into token.objects when not read since the last
// change; keeps the handles of the objects still there. With the module lock held.
CK_RV RefreshObjects(Call& call, Token& token);
// After the module's own change of one container or file: reads that one again (its objects
// gone when the card no longer has it), the other objects stay as they are. `con`: the
// container as the caller has it open, else null.
CK_RV UpdateContainer(Call& call, Token& token, const std::string& container,
                      HCONTAINER con = nullptr);
CK_RV UpdateFile(Call& call, Token& token, const std::string& file);
// The data object of a file the module has just written, as it wrote it.
void PutFileObject(Call& call, Token& token, std::shared_ptr<Object> object);
// The object behind a handle that the session may see, or null.
Object* FindObject(Call& call, CK_OBJECT_HANDLE handle);
// Drops the session objects of a session (closing it) or of every session of a token.
void DropSessionObjects(Token& token, CK_SESSION_HANDLE owner);
// Adds a session object made by secret_key.cpp; returns its handle.
CK_OBJECT_HANDLE AddSessionObject(Call& call, std::shared_ptr<Object> object);

// A caller's template, checked once: values with a null pointer and a length, or a type given
// twice, make it CKR_ATTRIBUTE_VALUE_INVALID / CKR_TEMPLATE_INCONSISTENT.
class Template {
  public:
    CK_RV Parse(CK_ATTRIBUTE_PTR attrs, CK_ULONG count);
    const Bytes* Get(CK_ATTRIBUTE_TYPE type) const;
    bool Has(CK_ATTRIBUTE_TYPE type) const { return Get(type) != nullptr; }
    // CKR_ATTRIBUTE_VALUE_INVALID when the value has the wrong size.
    CK_RV Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG& out) const;
    CK_RV Bool(CK_ATTRIBUTE_TYPE type, bool& out) const;
    std::string Text(CK_ATTRIBUTE_TYPE type) const;
    const std::map<CK_ATTRIBUTE_TYPE, Bytes>& all() const { return attrs_; }

  private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs_;
};

// The attributes whose values are CK_BBOOL: a template's true is any non-zero byte.
bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type);

// Opens a container of the session's application by name; closes it when it goes.
class OpenedContainer {
  public:
    OpenedContainer(const Edge& edge, HAPPLICATION app, const std::string& name);
    ~OpenedContainer();
    OpenedContainer(const OpenedContainer&) = delete;
    OpenedContainer& operator=(const OpenedContainer&) = delete;
    ULONG status() const { return status_; }
    HCONTAINER handle() const { return con_; }

  private:
    const Edge& edge_;
    HCONTAINER con_ = nullptr;
    ULONG status_ = SAR_FAIL;
};

}  // namespace orv::p11
