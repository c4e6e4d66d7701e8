// The ZooKeeper store's change journal and change signal, through the store
// interface, on the standalone server of the test run: the entries of each
// kind with their writers in commit order, none for what was not
// committed, one for a large staged sub-tree, trimming told to a reader
// behind it, and the signal woken by another client's commits and after a
// new session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/store.h"
#include "registry/zookeeper/zk_store.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

// The link seam: the listings and the reads that this process asks of the
// servers, counted while g_counting is set.
std::atomic<bool> g_counting{false};
std::atomic<int> g_listings{0}, g_reads{0};

extern "C" int __real_zoo_get_children2(zhandle_t *, const char *, int, String_vector *, Stat *);
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_get_children2(
    zhandle_t *zh, const char *path, int watch, String_vector *names, Stat *stat) {
  if (g_counting) ++g_listings;
  return __real_zoo_get_children2(zh, path, watch, names, stat);
}
extern "C" int __real_zoo_aget_children2(zhandle_t *, const char *, int, strings_stat_completion_t,
                                         const void *);
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_aget_children2(
    zhandle_t *zh, const char *path, int watch, strings_stat_completion_t done, const void *data) {
  if (g_counting) ++g_listings;
  return __real_zoo_aget_children2(zh, path, watch, done, data);
}
extern "C" int __real_zoo_aget(zhandle_t *, const char *, int, data_completion_t, const void *);
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_aget(zhandle_t *zh,
                                                                      const char *path, int watch,
                                                                      data_completion_t done,
                                                                      const void *data) {
  if (g_counting) ++g_reads;
  return __real_zoo_aget(zh, path, watch, done, data);
}

namespace {

using kvt::registry::change;
using kvt::registry::change_signal;
using kvt::registry::journal_query;
using kvt::registry::key_record;
using kvt::registry::store;
using kvt::registry::transaction;
using kvt::registry::writer_guard;
using kvt::testing::own_security;
using clock_type = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether fd becomes readable within ms.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    location = "zk://" + kvt::testing::zk_hosts() + kvt::testing::fresh_chroot("journal");
  }
  void TearDown() override {
    unsetenv("KVT_JOURNAL_ENTRIES");
    unsetenv("KVT_JOURNAL_DAYS");
    unsetenv("KVT_ZK_MAX_REQUEST");
    unsetenv("KVT_ZK_SECRET_FILE");
  }
  std::unique_ptr<store> open() {
    return kvt::registry::open_zookeeper_store(location, own_security(),
                                               kvt::registry::open_options{});
  }

  static key_record find(store &s, const std::string &path) {
    return s.get(store::read, [&](transaction &t) {
      auto r = t.find(path, true);
      if (!r) throw std::runtime_error("no key " + path);
      return *r;
    });
  }
  // The key, which exists: in a write a name not cached may be taken as
  // absent, and the store then runs the transaction again on a read.
  static key_record need(transaction &t, const std::string &path) {
    auto k = t.find(path, false);
    if (!k) throw kvt::registry::store_conflict{};
    return *k;
  }
  // A new key with a text value below its parent (which exists).
  static void make(store &s, const std::string &path, const std::string &value = "v") {
    s.run(store::write, [&](transaction &t) {
      auto parent = need(t, std::string(kvt::registry::parent_path(path)));
      std::string_view v = value;
      t.insert(parent, path, own_security(), 3, &v);
    });
  }
  static void set(store &s, const std::string &path, const std::string &value) {
    s.run(store::write, [&](transaction &t) { t.set_value(need(t, path), 3, value); });
  }
  static uint64_t head(store &s) {
    return s.get(store::read, [](transaction &t) { return t.journal_head(); });
  }
  static std::vector<change> read(store &s, journal_query q, bool *trimmed = nullptr) {
    bool t = false;
    auto out = s.get(store::read, [&](transaction &tx) { return tx.journal(q, &t); });
    if (trimmed) *trimmed = t;
    return out;
  }
  static std::vector<change> after(store &s, uint64_t seq, bool *trimmed = nullptr) {
    journal_query q;
    q.after = seq;
    return read(s, q, trimmed);
  }

  // The journal's counter of sequential names (its generation node's
  // cversion), as the servers show it to a plain client.
  int32_t child_counter() {
    kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
    Stat st{};
    char buf[32];
    int len = sizeof buf;
    std::string root = location.substr(location.find('/', 5));
    EXPECT_EQ(zoo_get(raw.get(), (root + "/%-j/0").c_str(), 0, buf, &len, &st), ZOK);
    return st.cversion;
  }
  std::string location;
};

TEST_F(Journal, EachKindIsJournaledWithItsWriterInCommitOrder) {
  auto s = open();
  auto other = open();  // another client reads the same journal
  uint64_t start = head(*s);
  int64_t t0 = now_ms();
  {
    writer_guard as("alice");
    make(*s, "SYSTEM.a");
    set(*s, "SYSTEM.a", "2");
    s->run(store::write, [&](transaction &t) {
      t.set_security(need(t, "SYSTEM.a"), kvt::testing::security("root", "root", 63, 63, 1));
    });
    make(*s, "SYSTEM.a.b");
    s->run(store::write,
           [&](transaction &t) { t.move(need(t, "SYSTEM.a"), need(t, "SYSTEM"), "SYSTEM.c"); });
  }
  {
    writer_guard as("bob");
    s->run(store::write, [&](transaction &t) { t.remove_subtree(need(t, "SYSTEM.c")); });
  }
  int64_t t1 = now_ms();
  struct expected {
    int32_t kind;
    const char *path, *new_path, *writer;
  };
  const expected table[] = {
      {PRKVT_EVENT_CREATED, "SYSTEM.a", "", "alice"},
      {PRKVT_EVENT_CHANGED, "SYSTEM.a", "", "alice"},
      {PRKVT_EVENT_SECURITY, "SYSTEM.a", "", "alice"},
      {PRKVT_EVENT_CREATED, "SYSTEM.a.b", "", "alice"},
      {PRKVT_EVENT_MOVED, "SYSTEM.a", "SYSTEM.c", "alice"},
      {PRKVT_EVENT_DELETED, "SYSTEM.c", "", "bob"},
  };
  for (store *reader : {s.get(), other.get()}) {
    bool trimmed = true;
    auto got = after(*reader, start, &trimmed);
    EXPECT_FALSE(trimmed);
    ASSERT_EQ(got.size(), std::size(table));
    uint64_t last = start;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, table[i].kind);
      EXPECT_EQ(got[i].path, table[i].path);
      EXPECT_EQ(got[i].new_path, table[i].new_path);
      EXPECT_EQ(got[i].writer, table[i].writer);
      EXPECT_GT(got[i].seq, last);
      last = got[i].seq;
      // The servers' commit time (the same machine's clock).
      EXPECT_GE(got[i].time_ms, t0 - 1000);
      EXPECT_LE(got[i].time_ms, t1 + 1000);
    }
    EXPECT_EQ(head(*reader), last);
    EXPECT_TRUE(after(*reader, last).empty());
  }
  // The queries: by key with its sub-tree (a move counts at both names),
  // the newest few, and by time.
  journal_query q;
  q.after = start;
  q.key = "SYSTEM.c";
  q.subtree = true;
  auto by_key = read(*other, q);
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key[0].kind, PRKVT_EVENT_MOVED);
  EXPECT_EQ(by_key[1].kind, PRKVT_EVENT_DELETED);
  q = {};
  q.newest = true;
  q.limit = 2;
  auto newest = read(*other, q);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].kind, PRKVT_EVENT_MOVED);
  EXPECT_EQ(newest[1].kind, PRKVT_EVENT_DELETED);
  q = {};
  q.after = start;
  q.since_ms = t1 + 60000;
  EXPECT_TRUE(read(*other, q).empty());
  // A reader far behind (no guess reaches it) lists the journal instead.
  for (int i = 0; i < 40; ++i) set(*s, "SYSTEM", std::to_string(i));
  auto all = after(*other, start);
  ASSERT_EQ(all.size(), std::size(table) + 40);
  EXPECT_EQ(all.back().path, "SYSTEM");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i].seq, all[i - 1].seq);
}

TEST_F(Journal, NothingIsJournaledForWhatWasNotCommitted) {
  auto s = open();
  auto other = open();
  make(*s, "SYSTEM.k", "0");
  uint64_t start = head(*s);
  // An abandoned scope, and a transaction whose function fails.
  s->begin_scope();
  make(*s, "SYSTEM.abandoned");
  set(*s, "SYSTEM.k", "abandoned");
  s->abandon_scope();
  EXPECT_THROW(s->run(store::write,
                      [&](transaction &t) {
                        t.set_value(need(t, "SYSTEM.k"), 3, "failed");
                        throw std::runtime_error("fails");
                      }),
               std::runtime_error);
  EXPECT_EQ(head(*s), start);
  // A multi that fails its check (another client changed the key between
  // the read and the write) and then runs again: one entry per commit.
  int runs = 0;
  s->run(store::write, [&](transaction &t) {
    auto k = need(t, "SYSTEM.k");
    if (++runs == 1) set(*other, "SYSTEM.k", "other");
    t.set_value(k, 3, "mine");
  });
  EXPECT_EQ(runs, 2);
  auto got = after(*s, start);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, PRKVT_EVENT_CHANGED);
  EXPECT_EQ(got[1].kind, PRKVT_EVENT_CHANGED);
  EXPECT_EQ(find(*s, "SYSTEM.k").value, "mine");
}

// A scope's entries ride in its final multi, in the order of its writes,
// the keys it makes one after another as one entry; a scope too large for
// one request journals its new sub-tree as one "created" entry for the
// sub-tree's top.
TEST_F(Journal, CallScopesJournalTheirWritesAndCoalesceAStagedSubtree) {
  setenv("KVT_ZK_MAX_REQUEST", "16384", 1);
  auto s = open();
  make(*s, "SYSTEM.old", "0");
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    std::string top = large ? "SYSTEM.large" : "SYSTEM.small";
    uint64_t start = head(*s);
    s->begin_scope();
    make(*s, top);
    int below = large ? 300 : 2;
    for (int i = 0; i < below; ++i) make(*s, top + ".k" + std::to_string(i), std::string(60, 'v'));
    set(*s, "SYSTEM.old", top);
    EXPECT_EQ(head(*s), start) << "nothing before the scope's end";
    s->end_scope();
    auto got = after(*s, start);
    std::vector<std::pair<int32_t, std::string>> seen, want;
    for (const auto &c : got) seen.emplace_back(c.kind, c.path);
    want.emplace_back(PRKVT_EVENT_CREATED, top);
    if (!large)
      for (int i = 0; i < below; ++i)
        want.emplace_back(PRKVT_EVENT_CREATED, top + ".k" + std::to_string(i));
    want.emplace_back(PRKVT_EVENT_CHANGED, "SYSTEM.old");
    EXPECT_EQ(seen, want);
    // The keys made one after another are one entry (one seq), the set
    // after them another.
    ASSERT_EQ(got.size(), want.size());
    if (!large) {
      for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].seq, got[0].seq);
      EXPECT_GT(got.back().seq, got[0].seq);
      journal_query q;
      q.after = start;
      q.limit = 1;
      EXPECT_EQ(read(*s, q).size(), got.size() - 1) << "an entry of several changes comes whole";
    }
  }
}

// An entry as a writer two days ago made it (the documented layout): a
// sequential node below the journal's generation node.
void make_aged_entry(const std::string &root, const std::string &path) {
  int64_t then = now_ms() - 2 * 86400000LL;
  std::string data = "KVJ1";
  data.push_back(static_cast<char>(PRKVT_EVENT_CHANGED));
  for (int i = 0; i < 8; ++i)
    data.push_back(static_cast<char>(static_cast<uint64_t>(then) >> (8 * i)));
  for (const std::string &field : {path, std::string(), std::string("elder")}) {
    data.push_back(static_cast<char>(field.size() & 0xff));
    data.push_back(static_cast<char>(field.size() >> 8));
    data += field;
  }
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  ASSERT_EQ(
      zoo_create(raw.get(), (root + "/%-j/0/e").c_str(), data.data(), static_cast<int>(data.size()),
                 &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT_SEQUENTIAL, nullptr, 0),
      ZOK);
}

// KVT_JOURNAL_ENTRIES and KVT_JOURNAL_DAYS: the writers trim (after at
// most 64 of one client's entries, or the limit when smaller), and a reader
// behind what was trimmed is told so; one at the head is not. Settings that are not whole numbers
// in range are refused, as by the SQLite store.
TEST_F(Journal, WritersTrimByCountAndAgeAndReadersBehindAreTold) {
  struct limits {
    const char *entries, *days;
    int aged;  // entries two days old, made first
  };
  for (limits l : {limits{"10", nullptr, 0}, limits{nullptr, "1", 5}}) {
    SCOPED_TRACE(l.entries ? "by count" : "by age");
    std::string root = kvt::testing::fresh_chroot("trim");
    location = "zk://" + kvt::testing::zk_hosts() + root;
    if (l.entries) setenv("KVT_JOURNAL_ENTRIES", l.entries, 1);
    if (l.days) setenv("KVT_JOURNAL_DAYS", l.days, 1);
    auto s = open();
    uint64_t start = head(*s);
    for (int i = 0; i < l.aged; ++i) make_aged_entry(root, "SYSTEM.t");
    ASSERT_EQ(after(*s, start).size(), static_cast<size_t>(l.aged));
    make(*s, "SYSTEM.t", "0");
    // Enough that every client trims at least twice.
    for (int i = 0; i < 150; ++i) set(*s, "SYSTEM.t", std::to_string(i));
    uint64_t last = head(*s);
    bool trimmed = false;
    std::vector<change> kept;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (!trimmed && clock_type::now() < deadline) {
      kept = after(*s, start, &trimmed);
      if (!trimmed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(trimmed);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().seq, last);
    if (l.entries)
      EXPECT_LE(kept.size(), 10u) << "one writer: never more than the limit";
    else
      EXPECT_GT(kept.front().seq, start + l.aged) << "the aged entries are gone";
    // Behind the oldest kept: told; at it or later: not.
    after(*s, kept.front().seq - 1, &trimmed);
    EXPECT_FALSE(trimmed);
    after(*s, last, &trimmed);
    EXPECT_FALSE(trimmed);
    EXPECT_GE(head(*s), last);
    unsetenv("KVT_JOURNAL_ENTRIES");
    unsetenv("KVT_JOURNAL_DAYS");
  }
  for (const char *bad : {"0", "1.5", "36501", "x"}) {
    setenv("KVT_JOURNAL_DAYS", bad, 1);
    try {
      open();
      ADD_FAILURE() << bad << " was taken";
    } catch (const kvt::registry::store_error &e) {
      EXPECT_EQ(e.code, PRKVT_E_OPEN) << bad;
      EXPECT_EQ(e.message, "KVT_JOURNAL_DAYS must be a whole number from 1 to 36500") << bad;
    }
  }
}

// A reader that keeps up, long after more entries were trimmed than a read
// looks ahead (the counter then runs far past the newest name): each read
// gives every new entry in order with a few reads, and never a listing.
TEST_F(Journal, AReaderThatKeepsUpNeverListsAfterManyTrims) {
  setenv("KVT_JOURNAL_ENTRIES", "10", 1);
  auto writer = open();
  auto reader = open();
  make(*writer, "SYSTEM.k", "0");
  uint64_t pos = head(*reader);
  constexpr int kWrites = 400;
  int listings = 0, most_reads = 0;
  for (int i = 0; i < kWrites; ++i) {
    int batch = 1 + i % 3;  // one to three entries a read
    for (int j = 0; j < batch; ++j)
      set(*writer, "SYSTEM.k", std::to_string(i) + "." + std::to_string(j));
    g_listings = 0;
    g_reads = 0;
    g_counting = true;
    bool trimmed = false;
    auto got = after(*reader, pos, &trimmed);
    g_counting = false;
    ASSERT_FALSE(trimmed) << "read " << i;
    ASSERT_EQ(got.size(), static_cast<size_t>(batch)) << "read " << i;
    for (int j = 0; j < batch; ++j) {
      EXPECT_GT(got[j].seq, pos);
      pos = got[j].seq;
    }
    // Past the warm-up: counted once far more than a look-ahead was trimmed.
    if (i >= kWrites / 2) {
      listings += g_listings;
      most_reads = std::max(most_reads, g_reads.load());
    }
  }
  EXPECT_EQ(listings, 0);
  // The generation node, the entry after and at the position, the rest and
  // the name after them.
  EXPECT_LE(most_reads, 3 + 3 + 1);
  int32_t counter = child_counter();
  EXPECT_GT(static_cast<uint64_t>(counter), pos + 256) << "the counter ran ahead of the names";
}

// The head asked on its own (a watch's start, by a client that read
// nothing of the journal) long after the counter ran ahead of the names:
// the newest entry's seq, found without a listing.
TEST_F(Journal, TheHeadIsFoundWithoutAListingAfterManyTrims) {
  setenv("KVT_JOURNAL_ENTRIES", "10", 1);
  auto writer = open();
  auto other = open();
  make(*writer, "SYSTEM.k", "0");
  constexpr int kWrites = 400, kEvery = 25;
  for (int i = 1; i <= kWrites; ++i) {
    set(*writer, "SYSTEM.k", std::to_string(i));
    if (i % kEvery) continue;
    journal_query q;
    q.newest = true;
    q.limit = 1;
    auto newest = read(*other, q);
    ASSERT_EQ(newest.size(), 1u) << "write " << i;
    g_listings = 0;
    g_counting = true;
    uint64_t got = head(*other);
    g_counting = false;
    EXPECT_EQ(got, newest[0].seq) << "write " << i;
    EXPECT_EQ(g_listings, 0) << "write " << i;
  }
  int32_t counter = child_counter();
  EXPECT_GT(static_cast<uint64_t>(counter), head(*other) + 256)
      << "the counter ran ahead of the names";
}

// The bound of trimming by count: writers taking turns (each one's view of
// the count includes the others' entries, from the names its own entries
// got) never leave more than the limit when a write returns, and each pass
// that cuts removes more than a batch (a tenth of the limit) at once.
TEST_F(Journal, TrimmingKeepsTheLimitAcrossWritersAndCutsABatchAtOnce) {
  constexpr size_t kLimit = 40, kBatch = 4, kWrites = 240;
  for (size_t writers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::string root = kvt::testing::fresh_chroot("bound");
    location = "zk://" + kvt::testing::zk_hosts() + root;
    setenv("KVT_JOURNAL_ENTRIES", std::to_string(kLimit).c_str(), 1);
    std::vector<std::unique_ptr<store>> clients;
    for (size_t i = 0; i < writers; ++i) clients.push_back(open());
    make(*clients[0], "SYSTEM.b", "0");
    kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
    const std::string gen = root + "/%-j/0";
    uint64_t marker = 0;
    size_t cuts = 0;
    for (size_t i = 0; i < kWrites; ++i) {
      set(*clients[i % writers], "SYSTEM.b", std::to_string(i));
      char buf[32];
      int len = sizeof buf;
      Stat st{};
      ASSERT_EQ(zoo_get(raw.get(), gen.c_str(), 0, buf, &len, &st), ZOK);
      ASSERT_LE(static_cast<size_t>(st.numChildren), kLimit) << "after write " << i;
      uint64_t now = std::stoull(std::string(buf, static_cast<size_t>(std::max(len, 0))));
      if (now != marker) {
        EXPECT_GT(now - marker, kBatch) << "after write " << i;
        ++cuts;
      }
      marker = now;
    }
    EXPECT_GE(cuts, 1u);
    EXPECT_LE(cuts, kWrites / (kBatch + 1));
  }
}

// After trims (whose deletes the entries' names do not follow) the signal
// still wakes for every commit.
TEST_F(Journal, SignalWakesForEveryCommitAfterTrims) {
  setenv("KVT_JOURNAL_ENTRIES", "10", 1);
  auto watcher = open();
  auto writer = open();
  make(*writer, "SYSTEM.s", "0");
  auto signal = watcher->watch_changes();
  for (int i = 0; i < 40; ++i) {
    signal->drain();
    set(*writer, "SYSTEM.s", std::to_string(i));
    ASSERT_TRUE(readable(signal->fd(), 10000)) << "commit " << i;
    // The watches set again before the next commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // And quiet when nothing changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  signal->drain();
  EXPECT_FALSE(readable(signal->fd(), 1000));
}

// The signal: woken by each commit of another client (its watch set again
// each time), quiet when nothing changed, never sleeping through a commit.
TEST_F(Journal, SignalWakesForEveryCommitOfAnotherClient) {
  auto watcher = open();
  auto writer = open();
  make(*writer, "SYSTEM.w", "0");
  auto signal = watcher->watch_changes();
  uint64_t pos = head(*watcher);
  EXPECT_FALSE(readable(signal->fd(), 200)) << "nothing changed";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    set(*writer, "SYSTEM.w", std::to_string(i));
    ASSERT_TRUE(readable(signal->fd(), 10000));
    signal->drain();
    auto got = after(*watcher, pos);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "SYSTEM.w");
    pos = got[0].seq;
  }
  EXPECT_FALSE(signal->lost());
  // Commits as fast as one writer makes them: the watcher that reads after
  // each wake sees every one, within a bounded time.
  constexpr int kCommits = 200;
  std::thread t([&] {
    for (int i = 0; i < kCommits; ++i) set(*writer, "SYSTEM.w", "fast" + std::to_string(i));
  });
  int seen = 0;
  auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (seen < kCommits && clock_type::now() < deadline) {
    if (!readable(signal->fd(), 1000)) continue;
    signal->drain();
    for (const auto &c : after(*watcher, pos)) {
      EXPECT_EQ(c.kind, PRKVT_EVENT_CHANGED);
      pos = c.seq;
      ++seen;
    }
  }
  t.join();
  EXPECT_EQ(seen, kCommits);
  // Two signals of one store, and one closed: the other still wakes.
  auto second = watcher->watch_changes();
  signal.reset();
  set(*writer, "SYSTEM.w", "last");
  EXPECT_TRUE(readable(second->fd(), 10000));
}

// A new session (the old one expired): lost() once, and the signal wakes
// again for the commits after it.
TEST_F(Journal, SignalAfterAnExpiredSessionTellsOfItAndWakesAgain) {
  auto watcher = open();
  auto writer = open();
  make(*writer, "SYSTEM.e", "0");
  auto signal = watcher->watch_changes();
  uint64_t pos = head(*watcher);
  kvt::testing::expire_session(kvt::testing::zk_hosts(),
                               kvt::registry::zookeeper_session_id(*watcher));
  bool lost = false;
  auto deadline = clock_type::now() + std::chrono::seconds(30);
  while (!lost && clock_type::now() < deadline) {
    if (readable(signal->fd(), 200)) signal->drain();
    lost = signal->lost();
  }
  EXPECT_TRUE(lost);
  EXPECT_FALSE(signal->lost()) << "told once";
  // Changed while the watcher had no session: the journal has it. (Generous
  // waits: the watcher makes a new session first, slowly on a loaded machine.)
  set(*writer, "SYSTEM.e", "1");
  bool woke = readable(signal->fd(), 30000);
  EXPECT_TRUE(woke);
  signal->drain();
  auto got = after(*watcher, pos);
  ASSERT_EQ(got.size(), 1u);
  pos = got[0].seq;
  set(*writer, "SYSTEM.e", "2");
  EXPECT_TRUE(readable(signal->fd(), 30000));
  signal->drain();
  EXPECT_EQ(after(*watcher, pos).size(), 1u);
}

// A store made before the journal (its journal nodes missing) gains them
// when opened, with the store's ACL as every other bookkeeping node: with a
// secret, a client without it reads no entry.
TEST_F(Journal, StoreMadeBeforeTheJournalGainsItOnOpenUnderItsAcl) {
  kvt::testing::temp_dir dir;
  std::string secret = dir.path() + "/secret";
  std::ofstream(secret) << "journal secret\n";
  chmod(secret.c_str(), 0600);
  setenv("KVT_ZK_SECRET_FILE", secret.c_str(), 1);
  std::string root = location.substr(location.find('/', 5));
  open().reset();
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  std::string cert = "kvt:journal secret";
  zoo_add_auth(raw.get(), "digest", cert.data(), static_cast<int>(cert.size()), nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the auth's answer
  ASSERT_EQ(zoo_delete(raw.get(), (root + "/%-j/0").c_str(), -1), ZOK);
  ASSERT_EQ(zoo_delete(raw.get(), (root + "/%-j").c_str(), -1), ZOK);
  auto s = open();
  EXPECT_EQ(head(*s), 0u);
  make(*s, "SYSTEM.after");
  auto got = after(*s, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "SYSTEM.after");
  for (const char *node : {"/%-j", "/%-j/0"}) {
    ACL_vector acl{};
    Stat st{};
    ASSERT_EQ(zoo_get_acl(raw.get(), (root + node).c_str(), &acl, &st), ZOK) << node;
    ASSERT_EQ(acl.count, 1) << node;
    EXPECT_STREQ(acl.data[0].id.scheme, "digest") << node;
    deallocate_ACL_vector(&acl);
  }
  kvt::testing::raw_zk stranger(kvt::testing::zk_hosts());
  String_vector names{};
  EXPECT_EQ(zoo_get_children(stranger.get(), (root + "/%-j/0").c_str(), 0, &names), ZNOAUTH);
}

}  // namespace
