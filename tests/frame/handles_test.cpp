/*
 * Checks the registry that hands out opaque handles for records. Issue takes ownership of a
 * record, Resolve gives it back only for its own kind, and Release destroys it if its kind is
 * among those listed. The registry outlives a single test, so each test releases what it issues.
 */
#include "frame/handles.h"

#include <gtest/gtest.h>

namespace orv::frame {
namespace {

struct AppRecord {
    static constexpr HandleKind kKind = HandleKind::Application;
    int value = 0;
};
struct HashRecord {
    static constexpr HandleKind kKind = HandleKind::Hash;
    static inline int destroyed = 0;
    ~HashRecord() { ++destroyed; }
};

TEST(Handles, LiveRecordsResolveOnlyAsTheirKind) {
    void* app = Issue(std::make_unique<AppRecord>());
    void* hash = Issue(std::make_unique<HashRecord>());
    EXPECT_NE(Resolve<AppRecord>(app), nullptr);
    EXPECT_EQ(Resolve<HashRecord>(app), nullptr);
    EXPECT_EQ(Resolve<AppRecord>(hash), nullptr);
    EXPECT_EQ(Resolve<AppRecord>(nullptr), nullptr);
    // An address that Issue never returned must give null, not be read as a record.
    int notARecord = 0;
    EXPECT_EQ(Resolve<AppRecord>(&notARecord), nullptr);
    EXPECT_TRUE(Release(app, {HandleKind::Application}));
    EXPECT_TRUE(Release(hash, {HandleKind::SessionKey, HandleKind::Hash}));
}

TEST(Handles, StaleDoubleClosedAndWrongKindHandlesAreRefused) {
    const size_t before = LiveCount();
    // The counter is static and the other test also destroys a HashRecord, so it is set to zero
    // here.
    HashRecord::destroyed = 0;
    void* hash = Issue(std::make_unique<HashRecord>());
    EXPECT_FALSE(Release(hash, {HandleKind::Application}));  // wrong kind: kept
    EXPECT_NE(Resolve<HashRecord>(hash), nullptr);
    EXPECT_TRUE(Release(hash, {HandleKind::Hash}));
    EXPECT_EQ(HashRecord::destroyed, 1);
    EXPECT_FALSE(Release(hash, {HandleKind::Hash}));  // double close: nothing happens
    EXPECT_EQ(HashRecord::destroyed, 1);
    EXPECT_EQ(Resolve<HashRecord>(hash), nullptr);  // stale
    EXPECT_FALSE(Release(nullptr, {HandleKind::Hash}));
    EXPECT_EQ(LiveCount(), before);
}

}  // namespace
}  // namespace orv::frame
