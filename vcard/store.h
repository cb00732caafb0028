// The card's persistent memory: one SQLite database. Statements are parameterised. Several
// programs may have one card open at once: SQLite's file locks keep their transactions apart,
// and a lock held by another program is waited for up to kBusyWait before the store reports
// StoreBusy. A command's changes form one transaction that the dispatcher commits (or rolls
// back) as a whole; everything a command reads, it reads inside that transaction.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/secure.h"

namespace orv::vcard {

// How long a transaction waits for another program's before the store gives up: far longer than
// any one command holds the card, short enough for a person waiting on a command.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

// A failure of the store itself (disk, corruption): the card stops answering.
struct StoreFailure {
    std::string what;
};

// Another program held the store past kBusyWait. Nothing of the transaction was kept; the card
// itself is fine and the next attempt may succeed.
struct StoreBusy {};

// Why a store could not be opened or made.
struct StoreError {
    std::string what;   // one line for a person
    bool busy = false;  // another program held the store past kBusyWait
};

class Store;

// Syncs that this process's cards asked of the disk so far: of their write-ahead logs and of
// their files (tests count what a command costs).
struct SyncCount {
    uint64_t log = 0;
    uint64_t file = 0;
};
SyncCount SyncsSoFar();

// One SQL statement on a connection. A statement of a Store is prepared once and kept by it for
// the next use (a command runs a handful of the same statements every time, and preparing them
// cost more than running them); the Store finalizes them when it closes.
class Statement {
  public:
    Statement(Store& store, std::string_view sql);
    Statement(sqlite3* db, std::string_view sql);  // prepared for this use only
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, ByteView value);
    Statement& BindText(int index, std::string_view value);
    Statement& BindNull(int index);
    // Next row: true while there is one; false when done.
    bool Step();
    void Run();  // steps to the end

    int64_t Int(int column) const;
    bool IsNull(int column) const;
    Bytes Blob(int column) const;
    SecureBytes SecretBlob(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    Store* store_ = nullptr;  // keeps the statement after use, when there is one
    std::string sql_;
};

enum class NodeKind : uint8_t {
    kTop = 0,          // the instance's root: holds the instance's device key
    kMf = 1,           // 3F00
    kFormatDf = 2,     // directory made by formatting (DDF1, DDF2)
    kApplication = 3,  // application directory
    kContainer = 4,    // container directory
    kBinary = 5,       // transparent file
    kKeyFile = 6,      // key file (attributes in key_kind and attrs)
};

inline bool IsDirectory(NodeKind k) {
    return k == NodeKind::kTop || k == NodeKind::kMf || k == NodeKind::kFormatDf ||
           k == NodeKind::kApplication || k == NodeKind::kContainer;
}

struct Node {
    int64_t id = 0;
    int64_t instance = 0;
    std::optional<int64_t> parent;
    NodeKind kind = NodeKind::kTop;
    uint16_t fid = 0;
    Bytes name;            // without zero padding; empty when the object has none
    uint32_t size = 0;     // binary files: content size
    uint8_t key_kind = 0;  // key files: the CreateFile P2 (10, 11, 18, 19)
    Bytes attrs;           // key files: the creation data after the FID
    uint32_t cost = 0;     // bytes of card space the object takes
};

struct PinRecord {
    SecureBytes verifier;  // 16 bytes: H[i] ^ H[i + 16] of SHA-256 of the PIN
    uint8_t limit = 0;
    uint8_t left = 0;
};

struct InstanceRow {
    int64_t id = 0;
    Bytes aid;
    uint8_t kind = 0;
};

class Store {
  public:
    // Starts a new card for `path`: the schema, in an open transaction, in a private file beside
    // `path`, so that no other program sees the card before Publish puts it in place whole.
    static std::unique_ptr<Store> Create(const std::filesystem::path& path, StoreError& error);
    // Opens an existing card; another program may have it open too.
    static std::unique_ptr<Store> Open(const std::filesystem::path& path, StoreError& error);
    // Closes or removes a card made by Create that was not published.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Commits the new card and moves it to the path given to Create; refuses (and removes the
    // new card) when a card appeared there meanwhile. The store is closed afterwards: open the
    // card at its path to use it.
    bool Publish(StoreError& error);

    // A command's transaction: takes the write lock at once (waiting up to kBusyWait), so that
    // it never has to upgrade a read lock, which SQLite refuses at once while another program
    // waits to write. A command that changes nothing is rolled back and writes nothing.
    void Begin();
    // A transaction that only reads (opening, card information, the commands that change
    // nothing): others may read alongside, and it never raises its lock to write.
    void BeginRead();
    // Durable once it returns. When the transaction replaced or removed a secret and the card
    // uses a write-ahead log, the log is then copied into the file and emptied, so that the old
    // bytes are left in neither (secure_delete zeroes what SQLite frees).
    void Commit();
    void Rollback();
    // Called by whatever overwrites or deletes a secret (PIN verifier, key) in the open
    // transaction: Commit then removes the old bytes from the store's files.
    void NoteSecretGone() { secret_gone_ = true; }
    bool InTransaction() const;
    // Whether the open transaction changed anything.
    bool Dirty() const;

    // Card-wide values (serial, keys, capacity).
    std::optional<SecureBytes> Meta(std::string_view name);
    void SetMeta(std::string_view name, ByteView value);
    uint32_t MetaNumber(std::string_view name, uint32_t fallback);

    std::vector<InstanceRow> Instances();
    std::optional<InstanceRow> InstanceByAid(ByteView aid);
    int64_t AddInstance(ByteView aid, uint8_t kind);

    std::optional<Node> GetNode(int64_t id);
    std::optional<Node> Top(int64_t instance);
    std::vector<Node> Children(int64_t parent);  // creation order
    int64_t AddNode(const Node& node, ByteView content, ByteView device_key);
    void DeleteNode(int64_t id);  // with everything below it
    void DeleteChildren(int64_t parent);
    bool Exists(int64_t id);

    Bytes ReadContent(int64_t node, uint32_t offset, uint32_t count);
    void WriteContent(int64_t node, uint32_t offset, ByteView data);
    std::optional<SecureBytes> DeviceKey(int64_t node);
    void SetDeviceKey(int64_t node, ByteView key);

    std::optional<PinRecord> Pin(int64_t node, uint8_t ref);
    void SetPin(int64_t node, uint8_t ref, const PinRecord& pin);
    void SetPinLeft(int64_t node, uint8_t ref, uint8_t left);

    uint64_t UsedSpace();

    sqlite3* Handle() { return db_; }

  private:
    friend class Statement;
    explicit Store(sqlite3* db);
    // Opens the file; the callers set it up as a new or an existing card.
    static std::unique_ptr<Store> Attach(const std::filesystem::path& path, StoreError& error);
    static int WaitWhileBusy(void* store, int attempt);
    void Exec(const char* sql);
    void Control(const char* sql);  // BEGIN, COMMIT, ROLLBACK
    void Close();
    sqlite3* db_;
    // Prepared statements not in use, by their text. One in use is out of its slot, so a second
    // of the same text (a nested query) is prepared anew and finalized after use.
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
    // Copies the log into the file and empties it; false when other programs kept it in use.
    bool Checkpoint();
    int64_t changes_at_begin_ = 0;
    bool secret_gone_ = false;  // the open transaction replaced or removed a secret
    bool scrub_owed_ = false;   // a checkpoint after such a commit did not finish yet
    std::chrono::steady_clock::time_point busy_since_;
    // A new card until Publish: the private file it is made in, and where it goes.
    std::filesystem::path staging_;
    std::filesystem::path destination_;
};

}  // namespace orv::vcard
