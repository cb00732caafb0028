#include "vcard/store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "frame/os.h"

namespace orv::vcard {
namespace {

// Create stores this under the meta name "format" and Open compares it byte for byte, so changing
// it makes existing cards unreadable.
constexpr const char* kFormat = "orv-vcard-1";

constexpr const char* kSchema = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE instance(id INTEGER PRIMARY KEY AUTOINCREMENT, aid BLOB NOT NULL UNIQUE,
                      kind INTEGER NOT NULL);
CREATE TABLE node(id INTEGER PRIMARY KEY AUTOINCREMENT,
                  instance INTEGER NOT NULL REFERENCES instance(id) ON DELETE CASCADE,
                  parent INTEGER REFERENCES node(id) ON DELETE CASCADE,
                  kind INTEGER NOT NULL, fid INTEGER NOT NULL, name BLOB NOT NULL,
                  size INTEGER NOT NULL, key_kind INTEGER NOT NULL, attrs BLOB NOT NULL,
                  cost INTEGER NOT NULL, content BLOB, device_key BLOB);
CREATE INDEX node_parent ON node(parent);
CREATE INDEX node_instance ON node(instance);
CREATE INDEX node_name ON node(name, parent);
CREATE TABLE pin(node INTEGER NOT NULL REFERENCES node(id) ON DELETE CASCADE,
                 ref INTEGER NOT NULL, verifier BLOB NOT NULL, retry_limit INTEGER NOT NULL,
                 retries_left INTEGER NOT NULL, PRIMARY KEY(node, ref));
)sql";

// ReadNode takes these by position, so the two must change together. The content and device_key
// columns are left out, which spares loading file bodies and keys when nodes are only looked up or
// listed.
constexpr const char* kNodeColumns =
    "id, instance, parent, kind, fid, name, size, key_kind, attrs, cost";

Node ReadNode(const Statement& s) {
    Node n;
    n.id = s.Int(0);
    n.instance = s.Int(1);
    // A NULL parent marks the top node of an instance, the one Top searches for.
    if (!s.IsNull(2)) n.parent = s.Int(2);
    n.kind = static_cast<NodeKind>(s.Int(3));
    n.fid = static_cast<uint16_t>(s.Int(4));
    n.name = s.Blob(5);
    n.size = static_cast<uint32_t>(s.Int(6));
    n.key_kind = static_cast<uint8_t>(s.Int(7));
    n.attrs = s.Blob(8);
    n.cost = static_cast<uint32_t>(s.Int(9));
    return n;
}

// Busy (another program holds the lock past the wait) or a failure of the store.
[[noreturn]] void Throw(sqlite3* db, int rc) {
    // Extended codes carry the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is
    // 5, SQLITE_BUSY.
    if ((rc & 0xFF) == SQLITE_BUSY) throw StoreBusy{};
    throw StoreFailure{sqlite3_errmsg(db)};
}

// Makes a new directory entry (a published card) last through a power loss.
void SyncDirectory(const std::filesystem::path& dir) {
    os::SyncDirectory(dir);
}

void RemoveWithJournal(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    for (const char* side : {"-journal", "-wal", "-shm"})
        std::filesystem::remove(path.string() + side, ec);
}

}  // namespace

Statement::Statement(Store& store, std::string_view sql)
    : db_(store.db_), store_(&store), sql_(sql) {
    auto slot = store.kept_.find(sql_);
    // A null slot means another live Statement with the same SQL holds the prepared one, for
    // example in a nested query; this one then prepares its own.
    if (slot != store.kept_.end() && slot->second != nullptr) {
        stmt_ = std::exchange(slot->second, nullptr);
        return;
    }
    // Preparing reads the schema, so it may find the store locked too.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    // A failed prepare leaves stmt_ null, so nothing leaks even though the destructor does not run
    // after this throw.
    if (rc != SQLITE_OK) Throw(db_, rc);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // Preparing reads the schema, so it may find the store locked too.
    const int rc =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) Throw(db, rc);
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    // The store takes the statement back only while its connection is open; reset drops the
    // rows' values and the statement's read of the store, and the bound values go too.
    if (store_ != nullptr && store_->db_ == db_) {
        // Adding a map entry can run out of memory, and an exception must not leave a destructor.
        try {
            sqlite3_stmt*& slot = store_->kept_[sql_];
            // If a second Statement with the same SQL has already filled the slot, this one is
            // surplus and is finalized.
            if (slot == nullptr) {
                sqlite3_reset(stmt_);
                sqlite3_clear_bindings(stmt_);
                slot = stmt_;
                return;
            }
        } catch (...) {
            // No room to keep it: finalized below.
        }
    }
    sqlite3_finalize(stmt_);
}

// Parameter indexes start at 1, as in ?1, while the column indexes of the readers below start at
// 0.
Statement& Statement::Bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        throw StoreFailure{sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::Bind(int index, ByteView value) {
    // A zero-length blob must stay a blob, not NULL.
    static const uint8_t kEmpty = 0;
    // SQLite binds NULL for a null pointer whatever the length, and NOT NULL columns such as name
    // and attrs would then reject an empty value.
    const void* p = value.empty() ? &kEmpty : value.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
    // Step.
    if (sqlite3_bind_blob(stmt_, index, p, static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        throw StoreFailure{sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::BindText(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        throw StoreFailure{sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw StoreFailure{sqlite3_errmsg(db_)};
    return *this;
}

// True means a row is ready to read and false that the statement has finished; everything else
// throws.
bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Throw(db_, rc);
}

void Statement::Run() {
    while (Step()) {
    }
}

int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Bytes Statement::Blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    // NULL and a zero-length blob both come back empty; IsNull tells them apart. The bytes are
    // copied because SQLite's pointer lasts only until the next step or reset.
    if (p == nullptr || n <= 0) return {};
    return Bytes(p, p + n);
}

SecureBytes Statement::SecretBlob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    // The value goes straight from SQLite's buffer into SecureBytes, without passing through an
    // ordinary Bytes.
    return SecureBytes(ByteView(p, static_cast<size_t>(n)));
}

Store::Store(sqlite3* db) : db_(db) {}

namespace {

// The mark on the connection's log, in the file layer, that a checkpoint runs on it; nullptr
// when the log is not open there.
bool* CheckpointMark(sqlite3* db);

// Held while a store runs a checkpoint: the log it copies was synced by each commit
// (synchronous=FULL), so the file layer skips the log's sync then. The mark lives in the
// connection's own log file, not in a thread-local of this loadable library.
class CheckpointingSyncedLog {
  public:
    explicit CheckpointingSyncedLog(sqlite3* db) : mark_(CheckpointMark(db)) {
        if (mark_ != nullptr) *mark_ = true;
    }
    ~CheckpointingSyncedLog() {
        if (mark_ != nullptr) *mark_ = false;
    }
    CheckpointingSyncedLog(const CheckpointingSyncedLog&) = delete;
    CheckpointingSyncedLog& operator=(const CheckpointingSyncedLog&) = delete;
    // The connection closed and took its log file with it.
    void Closed() { mark_ = nullptr; }

  private:
    bool* mark_;
};

}  // namespace

Store::~Store() {
    // The connection must be closed before its file is removed. staging_ is still set only if the
    // card was never published, so an abandoned creation leaves no file behind.
    Close();
    if (!staging_.empty()) RemoveWithJournal(staging_);
}

void Store::Close() {
    if (db_ == nullptr) return;
    if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    for (auto& [sql, stmt] : kept_)
        sqlite3_finalize(stmt);
    kept_.clear();
    // The last connection folds the log into the file as it closes: a checkpoint of a log
    // that every commit synced.
    CheckpointingSyncedLog checkpoint(db_);
    sqlite3_close_v2(db_);
    checkpoint.Closed();
    db_ = nullptr;
}

void Store::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is copied before it is freed, as both throws come afterwards.
        std::string what = message != nullptr ? message : "store failure";
        sqlite3_free(message);
        if ((rc & 0xFF) == SQLITE_BUSY) throw StoreBusy{};
        throw StoreFailure{what};
    }
}

// SQLite's busy handler: polls again after a short pause until kBusyWait has passed since the
// first refusal of this lock request. The pause is short because a command holds the card for
// milliseconds only; a long one would let other programs take the lock in between every time.
int Store::WaitWhileBusy(void* self, int attempt) {
    auto* store = static_cast<Store*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) store->busy_since_ = now;
    // Returning 0 makes SQLite give up with SQLITE_BUSY, which reaches callers as StoreBusy.
    if (now - store->busy_since_ >= kBusyWait) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

namespace {

// The card's files go through SQLite's own file layer with one change: a checkpoint (the one that
// empties the log after a secret was replaced, the one of the last connection to close) does not
// sync the log first. That sync is there for
// commits that return before their log is synced; every commit of a card syncs its log before
// any other connection can see it (synchronous=FULL), so everything a checkpoint copies is
// durable already, and the sync would only flush a clean file (a disk cache flush, about half
// the cost of a sync with data). The file's own sync before the log is emptied stays.
constexpr const char* kVfsName = "orv-card";

std::atomic<uint64_t> g_log_syncs{0};
std::atomic<uint64_t> g_file_syncs{0};

struct CardFile {
    sqlite3_file base;   // what SQLite sees: the methods below
    sqlite3_file* real;  // the underlying layer's file, which follows this struct
    bool log;
    bool checkpointing;  // a log whose connection runs a checkpoint
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<CardFile*>(f)->real;
}

// Emptying the log (the checkpoint after a replaced secret) keeps its first bytes as a zeroed
// header over no frames, which SQLite reads as an empty log. The next commit writes its new
// header over them in place, so the sync after that header need not also write a grown file
// size. A power cut before the zeros or the shortening reach the disk finds either the whole
// old log (all of it already in the card's file, which the checkpoint synced) or no log.
int EmptyLog(sqlite3_file* real) {
    constexpr int kHeader = 32;
    static const uint8_t kZeros[kHeader] = {};
    const sqlite3_io_methods* m = real->pMethods;
    sqlite3_int64 size = 0;
    int rc = m->xFileSize(real, &size);
    if (rc != SQLITE_OK) return rc;
    if (size < kHeader) return m->xTruncate(real, 0);
    rc = m->xWrite(real, kZeros, kHeader, 0);
    return rc == SQLITE_OK ? m->xTruncate(real, kHeader) : rc;
}

const sqlite3_io_methods kCardFileMethods = {
    3,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xRead(Real(f), b, n, at);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xWrite(Real(f), b, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
        return size == 0 && reinterpret_cast<CardFile*>(f)->log
                   ? EmptyLog(Real(f))
                   : Real(f)->pMethods->xTruncate(Real(f), size);
    },
    [](sqlite3_file* f, int flags) {
        const auto* file = reinterpret_cast<CardFile*>(f);
        const bool log = file->log;
        if (log && file->checkpointing) return SQLITE_OK;
        (log ? g_log_syncs : g_file_syncs).fetch_add(1, std::memory_order_relaxed);
        return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
    },
    [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
    [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
    [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return Real(f)->pMethods->xFetch(Real(f), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return Real(f)->pMethods->xUnfetch(Real(f), at, p);
    },
};

sqlite3_vfs* Under(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int OpenCardFile(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                 int* out_flags) {
    auto* file = reinterpret_cast<CardFile*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    file->checkpointing = false;
    const int rc = Under(vfs)->xOpen(Under(vfs), name, file->real, flags, out_flags);
    // SQLite closes a file whose methods are set, also after a failed open; the underlying
    // layer's files have every method these forward to (version 3).
    if (file->real->pMethods != nullptr) {
        if (file->real->pMethods->iVersion < 3) {
            file->real->pMethods->xClose(file->real);
            return SQLITE_CANTOPEN;
        }
        file->base.pMethods = &kCardFileMethods;
    }
    return rc;
}

bool* CheckpointMark(sqlite3* db) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK ||
        f == nullptr || f->pMethods != &kCardFileMethods)
        return nullptr;
    auto* file = reinterpret_cast<CardFile*>(f);
    return file->log ? &file->checkpointing : nullptr;
}

// The layer's name, registered once per process over the default layer; nullptr (SQLite's
// default) when that layer lacks what this one forwards to.
const char* CardVfs() {
    static const char* const name = []() -> const char* {
        sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
        if (under == nullptr || under->iVersion < 2) return nullptr;
        static sqlite3_vfs vfs = {
            2,
            static_cast<int>(sizeof(CardFile)) + under->szOsFile,
            under->mxPathname,
            nullptr,
            kVfsName,
            under,
            OpenCardFile,
            [](sqlite3_vfs* v, const char* n, int sync_dir) {
                return Under(v)->xDelete(Under(v), n, sync_dir);
            },
            [](sqlite3_vfs* v, const char* n, int flags, int* out) {
                return Under(v)->xAccess(Under(v), n, flags, out);
            },
            [](sqlite3_vfs* v, const char* n, int size, char* out) {
                return Under(v)->xFullPathname(Under(v), n, size, out);
            },
            [](sqlite3_vfs* v, const char* n) { return Under(v)->xDlOpen(Under(v), n); },
            [](sqlite3_vfs* v, int size, char* out) { Under(v)->xDlError(Under(v), size, out); },
            [](sqlite3_vfs* v, void* h, const char* sym) {
                return Under(v)->xDlSym(Under(v), h, sym);
            },
            [](sqlite3_vfs* v, void* h) { Under(v)->xDlClose(Under(v), h); },
            [](sqlite3_vfs* v, int size, char* out) {
                return Under(v)->xRandomness(Under(v), size, out);
            },
            [](sqlite3_vfs* v, int us) { return Under(v)->xSleep(Under(v), us); },
            [](sqlite3_vfs* v, double* out) { return Under(v)->xCurrentTime(Under(v), out); },
            [](sqlite3_vfs* v, int size, char* out) {
                return Under(v)->xGetLastError(Under(v), size, out);
            },
            [](sqlite3_vfs* v, sqlite3_int64* out) {
                return Under(v)->xCurrentTimeInt64(Under(v), out);
            },
            nullptr,
            nullptr,
            nullptr,
        };
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
        // The layer lives in this library: it leaves SQLite's list when the library is
        // unloaded (the token library unloads the reader driver), or the program's own use of
        // SQLite would meet it there.
        static const struct Unregister {
            ~Unregister() { sqlite3_vfs_unregister(&vfs); }
        } unregister;
        return kVfsName;
    }();
    return name;
}

sqlite3* OpenDb(const std::filesystem::path& path, StoreError& error) {
    sqlite3* db = nullptr;
    // SQLite takes file names in UTF-8 on every platform.
    const std::u8string name = path.u8string();
    if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, CardVfs()) != SQLITE_OK) {
        error.what = path.string() + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

}  // namespace

SyncCount SyncsSoFar() {
    return {g_log_syncs.load(std::memory_order_relaxed),
            g_file_syncs.load(std::memory_order_relaxed)};
}

std::unique_ptr<Store> Store::Attach(const std::filesystem::path& path, StoreError& error) {
    sqlite3* db = OpenDb(path, error);
    if (db == nullptr) return nullptr;
    std::unique_ptr<Store> store(new Store(db));
    // SQLite keeps this raw pointer, so the Store must stay at its address for as long as the
    // connection is open.
    sqlite3_busy_handler(db, &Store::WaitWhileBusy, store.get());
    return store;
}

std::unique_ptr<Store> Store::Create(const std::filesystem::path& path, StoreError& error) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        error.what = path.string() + ": a card already exists there";
        return nullptr;
    }
    // Owner-only from the first byte (mkstemp's mode), under a name no reader looks at.
    std::string staging =
        (path.parent_path() / ("." + path.filename().string() + ".new-XXXXXX")).string();
    if (std::string why; !os::MakeTempFile(staging, &why)) {
        error.what = path.string() + ": " + why;
        return nullptr;
    }
    auto store = Attach(staging, error);
    if (!store) {
        RemoveWithJournal(staging);
        error.what = path.string() + ": " + error.what;
        return nullptr;
    }
    store->staging_ = staging;
    store->destination_ = path;
    try {
        // The new card is written once, whole: a rollback journal, so that the file alone is
        // the card when it is put in place.
        store->Exec(
            "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
            "PRAGMA journal_mode=DELETE;");
        store->Begin();
        store->Exec(kSchema);
        store->SetMeta("format",
                       ByteView(reinterpret_cast<const uint8_t*>(kFormat), std::strlen(kFormat)));
    } catch (const StoreFailure& f) {
        error.what = path.string() + ": " + f.what;
        return nullptr;
    } catch (const StoreBusy&) {  // nobody else knows the file; only a broken lock gets here
        error.what = path.string() + ": the new card's file stays locked";
        return nullptr;
    }
    return store;  // the caller personalises and publishes
}

bool Store::Publish(StoreError& error) {
    const std::string where = destination_.string() + ": ";
    try {
        Commit();
    } catch (const StoreFailure& f) {
        error.what = where + f.what;
        return false;
    } catch (const StoreBusy&) {
        error.what = where + "the new card's file stays locked";
        return false;
    }
    Close();
    // Side files left behind by a card that was removed without them would be read as this
    // card's log; nobody uses them, as no card file goes with them.
    std::error_code ec;
    if (std::filesystem::symlink_status(destination_, ec).type() ==
        std::filesystem::file_type::not_found) {
        for (const char* side : {"-wal", "-shm"})
            std::filesystem::remove(destination_.string() + side, ec);
    }
    // A link, unlike a rename, refuses a card that another program put there meanwhile.
    bool exists = false;
    if (std::string why; !os::LinkNewName(staging_, destination_, &exists, &why)) {
        error.what = where + (exists ? std::string("a card already exists there") : why);
        return false;  // the destructor removes the new card
    }
    RemoveWithJournal(staging_);
    staging_.clear();
    SyncDirectory(destination_.parent_path());
    return true;
}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& path, StoreError& error) {
    auto store = Attach(path, error);
    if (!store) return nullptr;
    try {
        // synchronous=FULL makes each commit durable when it returns; secure_delete zeroes what
        // SQLite frees, so that a replaced secret lingers in no free page (the rollback journal
        // that held its old page is removed by the commit). A card whose file records the
        // write-ahead log mode is used in that mode; Commit then empties the log after a secret
        // was replaced.
        store->Exec(
            "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
            "PRAGMA journal_mode=WAL;");
        store->BeginRead();
        auto format = store->Meta("format");
        store->Rollback();
        if (!format || std::string(format->begin(), format->end()) != kFormat) {
            error.what = path.string() + " is not a virtual card";
            return nullptr;
        }
    } catch (const StoreBusy&) {
        error.what = path.string() + " is in use by another program";
        error.busy = true;
        return nullptr;
    } catch (const StoreFailure&) {
        error.what = path.string() + " is not a virtual card";
        return nullptr;
    }
    return store;
}

// Every command begins and ends a transaction: kept prepared like the queries, which spares
// parsing the statement each time.
void Store::Control(const char* sql) {
    Statement(*this, sql).Run();
}

void Store::Begin() {
    Control("BEGIN IMMEDIATE");
    changes_at_begin_ = sqlite3_total_changes64(db_);
    secret_gone_ = false;
}

void Store::BeginRead() {
    Control("BEGIN");
    changes_at_begin_ = sqlite3_total_changes64(db_);
    secret_gone_ = false;
}

void Store::Commit() {
    Control("COMMIT");
    if (secret_gone_ || scrub_owed_) {
        secret_gone_ = false;
        scrub_owed_ = !Checkpoint();
    }
}

void Store::Rollback() {
    secret_gone_ = false;
    if (InTransaction()) Control("ROLLBACK");
}

// The old page images that held a replaced secret are in the log (written since its last reset)
// and in the file (until the log is copied over them). Copying the whole log into the file and
// truncating the log leaves the new images only. This waits, like a transaction, for other
// programs' readers to leave the log; when they stay past the wait, the next commit tries again.
bool Store::Checkpoint() {
    CheckpointingSyncedLog checkpoint(db_);
    return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
           SQLITE_OK;
}

bool Store::InTransaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool Store::Dirty() const {
    // Rows touched are counted, not values compared, so an UPDATE that writes the same value still
    // makes the store dirty.
    return sqlite3_total_changes64(db_) != changes_at_begin_;
}

std::optional<SecureBytes> Store::Meta(std::string_view name) {
    Statement s(*this, "SELECT value FROM meta WHERE name = ?1");
    s.BindText(1, name);
    if (!s.Step()) return std::nullopt;
    return s.SecretBlob(0);
}

void Store::SetMeta(std::string_view name, ByteView value) {
    if (name.ends_with("_key")) NoteSecretGone();
    Statement s(*this, "INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)");
    s.BindText(1, name).Bind(2, value).Run();
}

uint32_t Store::MetaNumber(std::string_view name, uint32_t fallback) {
    auto v = Meta(name);
    // Numbers are stored as 1 to 4 bytes, most significant first: 01 00 gives 256. A missing,
    // empty or longer value yields the fallback.
    if (!v || v->empty() || v->size() > 4) return fallback;
    uint32_t n = 0;
    for (uint8_t b : *v)
        n = (n << 8) | b;
    return n;
}

std::vector<InstanceRow> Store::Instances() {
    Statement s(*this, "SELECT id, aid, kind FROM instance ORDER BY id");
    std::vector<InstanceRow> out;
    while (s.Step())
        out.push_back({s.Int(0), s.Blob(1), static_cast<uint8_t>(s.Int(2))});
    return out;
}

std::optional<InstanceRow> Store::InstanceByAid(ByteView aid) {
    Statement s(*this, "SELECT id, aid, kind FROM instance WHERE aid = ?1");
    // Matches the whole AID, not a prefix; the UNIQUE constraint means there is at most one row.
    s.Bind(1, aid);
    if (!s.Step()) return std::nullopt;
    return InstanceRow{s.Int(0), s.Blob(1), static_cast<uint8_t>(s.Int(2))};
}

int64_t Store::AddInstance(ByteView aid, uint8_t kind) {
    Statement s(*this, "INSERT INTO instance(aid, kind) VALUES(?1, ?2)");
    // An AID that is already present breaks the UNIQUE constraint and surfaces as StoreFailure.
    s.Bind(1, aid).Bind(2, int64_t{kind}).Run();
    return sqlite3_last_insert_rowid(db_);
}

std::optional<Node> Store::GetNode(int64_t id) {
    Statement s(*this, std::string("SELECT ") + kNodeColumns + " FROM node WHERE id = ?1");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return ReadNode(s);
}

std::optional<Node> Store::Top(int64_t instance) {
    Statement s(*this, std::string("SELECT ") + kNodeColumns +
                           " FROM node WHERE instance = ?1 AND parent IS NULL ORDER BY id LIMIT 1");
    s.Bind(1, instance);
    if (!s.Step()) return std::nullopt;
    return ReadNode(s);
}

std::vector<Node> Store::Children(int64_t parent) {
    Statement s(*this,
                std::string("SELECT ") + kNodeColumns + " FROM node WHERE parent = ?1 ORDER BY id");
    s.Bind(1, parent);
    std::vector<Node> out;
    while (s.Step())
        out.push_back(ReadNode(s));
    return out;
}

// The id in n is ignored; the database assigns one and it is returned.
int64_t Store::AddNode(const Node& n, ByteView content, ByteView device_key) {
    Statement s(*this,
                "INSERT INTO node(instance, parent, kind, fid, name, size, key_kind, attrs, cost, "
                "content, device_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    s.Bind(1, n.instance);
    if (n.parent) {
        s.Bind(2, *n.parent);
    } else {
        s.BindNull(2);
    }
    s.Bind(3, int64_t{static_cast<uint8_t>(n.kind)})
        .Bind(4, int64_t{n.fid})
        .Bind(5, n.name)
        .Bind(6, int64_t{n.size})
        .Bind(7, int64_t{n.key_kind})
        .Bind(8, n.attrs)
        .Bind(9, int64_t{n.cost});
    // Only binary files get content; for other kinds the argument is dropped and NULL stored.
    if (n.kind == NodeKind::kBinary) {
        s.Bind(10, content);
    } else {
        s.BindNull(10);
    }
    // An empty key is stored as NULL, which DeviceKey reports as no key.
    if (device_key.empty()) {
        s.BindNull(11);
    } else {
        s.Bind(11, device_key);
    }
    s.Run();
    return sqlite3_last_insert_rowid(db_);
}

void Store::DeleteNode(int64_t id) {
    NoteSecretGone();  // key files, PINs and device keys go with their directory
    Statement s(*this, "DELETE FROM node WHERE id = ?1");
    s.Bind(1, id).Run();
}

void Store::DeleteChildren(int64_t parent) {
    NoteSecretGone();
    Statement s(*this, "DELETE FROM node WHERE parent = ?1");
    s.Bind(1, parent).Run();
}

bool Store::Exists(int64_t id) {
    Statement s(*this, "SELECT 1 FROM node WHERE id = ?1");
    s.Bind(1, id);
    return s.Step();
}

Bytes Store::ReadContent(int64_t node, uint32_t offset, uint32_t count) {
    Statement s(*this, "SELECT substr(content, ?2, ?3) FROM node WHERE id = ?1");
    // substr counts from 1, so offset 0 becomes 1; widening first keeps the largest 32-bit offset
    // from wrapping to 0. A range past the end gives fewer bytes or none.
    s.Bind(1, node).Bind(2, int64_t{offset} + 1).Bind(3, int64_t{count});
    if (!s.Step()) return {};
    return s.Blob(0);
}

void Store::WriteContent(int64_t node, uint32_t offset, ByteView data) {
    Statement s(*this, "SELECT content FROM node WHERE id = ?1");
    s.Bind(1, node);
    if (!s.Step()) throw StoreFailure{"file vanished"};
    Bytes content = s.Blob(0);
    // A write never grows the file: with 16 bytes of content, 4 bytes at offset 12 fit and 5 are
    // refused. The whole content is read, patched and written back, so both statements belong in
    // one write transaction.
    if (size_t{offset} + data.size() > content.size()) throw StoreFailure{"write past the file"};
    std::copy(data.begin(), data.end(), content.begin() + offset);
    Statement u(*this, "UPDATE node SET content = ?2 WHERE id = ?1");
    u.Bind(1, node).Bind(2, content).Run();
}

std::optional<SecureBytes> Store::DeviceKey(int64_t node) {
    Statement s(*this, "SELECT device_key FROM node WHERE id = ?1 AND device_key IS NOT NULL");
    s.Bind(1, node);
    if (!s.Step()) return std::nullopt;
    return s.SecretBlob(0);
}

void Store::SetDeviceKey(int64_t node, ByteView key) {
    NoteSecretGone();
    Statement s(*this, "UPDATE node SET device_key = ?2 WHERE id = ?1");
    s.Bind(1, node).Bind(2, key).Run();
}

std::optional<PinRecord> Store::Pin(int64_t node, uint8_t ref) {
    Statement s(*this,
                "SELECT verifier, retry_limit, retries_left FROM pin WHERE node = ?1 AND ref = ?2");
    s.Bind(1, node).Bind(2, int64_t{ref});
    if (!s.Step()) return std::nullopt;
    PinRecord p;
    p.verifier = s.SecretBlob(0);
    p.limit = static_cast<uint8_t>(s.Int(1));
    p.left = static_cast<uint8_t>(s.Int(2));
    return p;
}

void Store::SetPin(int64_t node, uint8_t ref, const PinRecord& pin) {
    NoteSecretGone();  // the verifier it replaces
    Statement s(*this,
                "INSERT OR REPLACE INTO pin(node, ref, verifier, retry_limit, retries_left) "
                "VALUES(?1, ?2, ?3, ?4, ?5)");
    s.Bind(1, node)
        .Bind(2, int64_t{ref})
        .Bind(3, pin.verifier)
        .Bind(4, int64_t{pin.limit})
        .Bind(5, int64_t{pin.left})
        .Run();
}

void Store::SetPinLeft(int64_t node, uint8_t ref, uint8_t left) {
    // Changes only the remaining tries. Without a matching PIN row nothing happens, and the new
    // count lasts only once the transaction commits.
    Statement s(*this, "UPDATE pin SET retries_left = ?3 WHERE node = ?1 AND ref = ?2");
    s.Bind(1, node).Bind(2, int64_t{ref}).Bind(3, int64_t{left}).Run();
}

uint64_t Store::UsedSpace() {
    // sum over no rows is NULL, hence the coalesce. An aggregate without grouping yields exactly
    // one row, so the result of Step needs no check.
    Statement s(*this, "SELECT coalesce(sum(cost), 0) FROM node");
    s.Step();
    return static_cast<uint64_t>(s.Int(0));
}

}  // namespace orv::vcard
