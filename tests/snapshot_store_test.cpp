// Snapshot store: the records and a new store.
#include "snapshot_store.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace qorvex {
namespace {

TEST(SnapshotStore, NewStore) {
  const std::string epoch(64, 'a');
  const SnapshotStore store = snapshot_store_new(epoch);
  EXPECT_EQ(store.scope, epoch);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.retention, std::chrono::seconds(60));
  EXPECT_FALSE(store.last_capture);
  EXPECT_EQ(store.capacity, 4u);
  EXPECT_EQ(store.scope_number, 0u);
  EXPECT_EQ(store.sequence, 0u);
}

}  // namespace
}  // namespace qorvex
