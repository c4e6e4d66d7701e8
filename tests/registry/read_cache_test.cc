// The read cache on its own: bounded by the bytes its entries take, keeps
// the keys read again and again when it evicts, answers for absent keys and
// ids, and holds one file state at a time.
#include "registry/sqlite/read_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvt::registry::file_state;
using kvt::registry::key_record;
using kvt::registry::read_cache;

key_record record(kvt::registry::key_id id, const std::string &path, size_t value_bytes) {
  key_record k;
  k.id = id;
  k.path = path;
  k.type = 3;
  k.has_value = true;
  k.value.assign(value_bytes, 'v');
  return k;
}

file_state state(uint32_t n) {
  file_state s;
  s.words[0] = n;
  return s;
}

TEST(ReadCache, BoundedByBytesKeepingTheKeysReadAgain) {
  read_cache cache;
  const file_state s = state(1);
  constexpr int kHot = 500;
  key_record out;
  for (int i = 0; i < kHot; ++i)
    cache.put(s, "hot." + std::to_string(i), record(i + 1, "hot." + std::to_string(i), 1000), true);
  // Far more cold keys than fit, the hot ones read between them.
  const size_t cold_bytes = 16 * 1024;
  const int cold = static_cast<int>(3 * read_cache::kMaxBytes / cold_bytes);
  for (int i = 0; i < cold; ++i) {
    std::string path = "cold." + std::to_string(i);
    cache.put(s, path, record(100000 + i, path, cold_bytes), true);
    ASSERT_LE(cache.bytes(), read_cache::kMaxBytes);
    if (i % 64 != 0) continue;
    for (int h = 0; h < kHot; ++h) {
      ASSERT_EQ(cache.find(s, "hot." + std::to_string(h), true, &out), read_cache::found)
          << "hot key " << h << " evicted after " << i << " cold keys";
    }
  }
  EXPECT_GT(cache.bytes(), read_cache::kMaxBytes / 2) << "the budget is used";
  EXPECT_LT(cache.entries(), static_cast<size_t>(cold)) << "cold keys went";
  EXPECT_EQ(cache.find_id(s, 1, true, &out, "hot.0"), read_cache::found);
  EXPECT_EQ(out.path, "hot.0");
  EXPECT_EQ(out.value, std::string(1000, 'v'));
}

TEST(ReadCache, AbsentKeysAndIdsAreAnsweredAndAStateChangeEmptiesIt) {
  read_cache cache;
  const file_state s = state(1);
  key_record out;
  cache.put(s, "gone", std::nullopt, true);
  cache.put_id_absent(s, 77);
  cache.put(s, "here", record(5, "here", 3), false);
  EXPECT_EQ(cache.find(s, "gone", true, &out), read_cache::absent);
  EXPECT_EQ(cache.find_id(s, 77, false, &out), read_cache::absent);
  EXPECT_EQ(cache.find(s, "here", false, &out), read_cache::found);
  EXPECT_EQ(cache.find(s, "here", true, &out), read_cache::miss) << "its value is not held";
  EXPECT_EQ(cache.find(s, "else", false, &out), read_cache::miss);
  // A handle's key is found at the path it was opened by; by its id alone
  // only once a read by its id put it.
  EXPECT_EQ(cache.find_id(s, 5, false, &out, "here"), read_cache::found);
  EXPECT_EQ(out.path, "here");
  EXPECT_EQ(cache.find_id(s, 5, false, &out), read_cache::miss);
  EXPECT_EQ(cache.find_id(s, 77, false, &out, "here"), read_cache::absent)
      << "another key at the path seen last";
  // In another state nothing of the first is served. The key moved: a read
  // by its id found it at its new path, where the id then leads.
  const file_state moved = state(2);
  EXPECT_EQ(cache.find(moved, "here", false, &out), read_cache::miss);
  cache.put(moved, "here", std::nullopt, true);
  EXPECT_EQ(cache.find_id(moved, 5, true, &out, "here"), read_cache::miss);
  cache.put(moved, cache.prepare_id(5, record(5, "moved", 3)));
  for (const char *where : {"here", "gone", "moved", "else", ""}) {
    EXPECT_EQ(cache.find_id(moved, 5, true, &out, where), read_cache::found) << where;
    EXPECT_EQ(out.path, "moved") << where;
  }
  EXPECT_EQ(cache.find(moved, "moved", true, &out), read_cache::found);
  // Read again by its path, it stays found by its id (one entry of it).
  cache.put(moved, "moved", record(5, "moved", 4), true);
  EXPECT_EQ(cache.find_id(moved, 5, true, &out, "here"), read_cache::found);
  EXPECT_EQ(out.value, "vvvv");
  EXPECT_EQ(cache.entries(), 2u);
  cache.put(moved, cache.prepare_id(6, std::nullopt));
  EXPECT_EQ(cache.find_id(moved, 6, false, &out, "gone"), read_cache::absent);
  EXPECT_EQ(cache.find(s, "moved", false, &out), read_cache::miss);
}

}  // namespace
