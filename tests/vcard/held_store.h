// Another program holding a card's store locked: a child process that takes SQLite's exclusive
// lock on the file (no card, reader or driver code involved) and keeps it for a while or until
// released, so that a test can see the card wait for it or give up on it.
#pragma once

#if defined(_WIN32)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace orv::vcard::test {

// Windows locks a file per handle, not per process: a thread with a connection of its own
// holds the store as another program would.
class HeldStore {
  public:
    // Returns once the thread holds the lock. A zero `hold` keeps it until Release.
    explicit HeldStore(const std::filesystem::path& store,
                       std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, name = store.string(), hold] {
            sqlite3* db = nullptr;
            const bool locked =
                sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
            std::unique_lock inner(mutex_);
            held_ = locked;
            started_ = true;
            changed_.notify_all();
            if (hold.count() > 0) {
                changed_.wait_for(inner, hold, [this] { return released_; });
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            changed_.wait(inner, [this] { return released_; });
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        changed_.wait(lock, [this] { return started_; });
        EXPECT_TRUE(held_) << "the thread could not lock " << store;
    }
    ~HeldStore() { Release(); }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;

    bool held() const { return held_; }

    // Lets the lock go (at once, or when the hold ends) and waits for the thread.
    void Release() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool started_ = false;
    bool released_ = false;
    bool held_ = false;
};

}  // namespace orv::vcard::test
#else
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace orv::vcard::test {

class HeldStore {
  public:
    // Returns once the child holds the lock. A zero `hold` keeps it until Release.
    explicit HeldStore(const std::filesystem::path& store,
                       std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            sqlite3* db = nullptr;
            char c = 'n';
            if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
                c = 'y';
            (void)!::write(ready[1], &c, 1);
            if (hold.count() > 0) {
                std::this_thread::sleep_for(hold);
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            // Waits for Release either way, so that its write always finds a reader.
            (void)!::read(release_[0], &c, 1);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char c = 0;
        held_ = child_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        EXPECT_TRUE(held_) << "the child could not lock " << store;
    }
    ~HeldStore() { Release(); }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;

    bool held() const { return held_; }

    // Lets the lock go (at once, or when the hold ends) and waits for the child.
    void Release() {
        if (child_ <= 0) return;
        (void)!::write(release_[1], "x", 1);
        ::close(release_[1]);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

  private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace orv::vcard::test
#endif
