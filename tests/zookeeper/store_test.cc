// The ZooKeeper store through the client's C API on the standalone server of
// the test run: requests too large for the server, and reads that see what
// other clients acknowledged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {

using kvt::testing::context;
using kvt::testing::fresh_chroot;
using kvt::testing::last_error;
using kvt::testing::own_security;
using kvt::testing::security;

prkvt_rc make(prkvt_ctx ctx, prkvt_key parent, const std::string &name, const std::string &value) {
  prkvt_key k;
  prkvt_rc rc = prkvt_create_n_set_key(ctx, parent, name.c_str(), own_security(), &k, nullptr, 3,
                                       value.c_str(), static_cast<int32_t>(value.size() + 1));
  if (rc == 0) prkvt_close_key(ctx, k);
  return rc;
}

std::string value_of(prkvt_ctx ctx, const std::string &name) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) return "<missing>";
  std::string buf(PRKVT_MAX_VALUE, '\0');
  int32_t type = 0;
  uint32_t size = static_cast<uint32_t>(buf.size());
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf.data(), &size);
  prkvt_close_key(ctx, k);
  return rc ? "<error>" : std::string(buf.data(), size ? size - 1 : 0);
}

std::vector<std::string> subkeys(prkvt_ctx ctx, const std::string &name) {
  std::vector<std::string> names;
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) return names;
  char buf[265];
  uint32_t len = sizeof buf;
  int32_t remaining = 0;
  while (prkvt_enum_subkey(ctx, k, buf, &len, &remaining) == 0) {
    names.push_back(buf);
    len = sizeof buf;
  }
  prkvt_close_key(ctx, k);
  return names;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    location = "zk://" + kvt::testing::zk_hosts() + fresh_chroot("store");
  }
  void TearDown() override { unsetenv("KVT_ZK_READS"); }
  std::string location;
};

TEST_F(Store, LargestValuesFitAndTheirTreeMovesInOneSmallRequest) {
  context c(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  std::string big(PRKVT_MAX_VALUE, 'v');
  for (const char *name : {"SYSTEM.big.a", "SYSTEM.big.b"}) {
    ASSERT_EQ(prkvt_create_n_set_key(c.ctx, system, name, own_security(), &k, nullptr, 3,
                                     big.data(), PRKVT_MAX_VALUE),
              0u)
        << name << ": " << last_error(c.ctx);
    prkvt_close_key(c.ctx, k);
  }
  // Twice the request limit below SYSTEM.big: its move changes two entries
  // and one record.
  prkvt_key source, moved;
  ASSERT_EQ(prkvt_open_key(c.ctx, &source, "SYSTEM.big"), 0u);
  EXPECT_EQ(prkvt_move_key(c.ctx, source, system, "moved", &moved, 0), 0u) << last_error(c.ctx);
  EXPECT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.big"), PRKVT_E_NO_KEY);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.moved.b"), 0u);
  int32_t type = 0;
  uint32_t size = PRKVT_MAX_VALUE;
  std::string back(PRKVT_MAX_VALUE, '\0');
  EXPECT_EQ(prkvt_get_value(c.ctx, k, &type, back.data(), &size), 0u);
  EXPECT_EQ(back, big);
  prkvt_close_key(c.ctx, k);
  // Deleting them is small too.
  EXPECT_EQ(prkvt_delete_key(c.ctx, moved, 1), 0u) << last_error(c.ctx);
  prkvt_close_key(c.ctx, source);
  prkvt_close_key(c.ctx, system);
}

// A reader never sees a value older than the last one another client had
// acknowledged when the read began (KVT_ZK_READS=sync: strictly; the
// default cache leaves the delivery time of an event, see docs).
TEST_F(Store, ReadsSeeWhatOtherClientsAcknowledged) {
  setenv("KVT_ZK_READS", "sync", 1);
  context writer(location), reader(location);
  ASSERT_EQ(writer.rc, 0u) << writer.text;
  ASSERT_EQ(reader.rc, 0u) << reader.text;
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(writer.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(prkvt_create_n_set_key(writer.ctx, system, "SYSTEM.seq", own_security(), &k, nullptr, 1,
                                   "\0\0\0\0", 4),
            0u);
  std::atomic<int32_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread w([&] {
    for (int32_t i = 1; !stop; ++i) {
      ASSERT_EQ(prkvt_set_value(writer.ctx, k, 1, &i, 4), 0u) << last_error(writer.ctx);
      acknowledged = i;
    }
  });
  prkvt_key r;
  ASSERT_EQ(prkvt_open_key(reader.ctx, &r, "SYSTEM.seq"), 0u);
  int reads = 0, stale = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < end) {
    int32_t before = acknowledged, seen = -1, type = 0;
    uint32_t size = 4;
    ASSERT_EQ(prkvt_get_value(reader.ctx, r, &type, &seen, &size), 0u);
    ++reads;
    if (seen < before) ++stale;
  }
  stop = true;
  w.join();
  EXPECT_EQ(stale, 0) << "of " << reads << " reads";
  EXPECT_GT(acknowledged, 10);
  prkvt_close_key(reader.ctx, r);
  prkvt_close_key(writer.ctx, k);
  prkvt_close_key(writer.ctx, system);
}

// Two clients writing one key in turn, each through a call scope as the
// natives open one: every read sees the other's acknowledged write, and
// every write goes over it (a write leaves what it wrote in its cache before
// the watch on it is set again; that entry serves later writes, whose
// versions the servers check, never a read that could miss a change).
TEST_F(Store, WritesInTurnWithAnotherClientSeeAndReplaceItsValues) {
  setenv("KVT_ZK_READS", "sync", 1);
  context a(location), b(location);
  ASSERT_EQ(a.rc, 0u) << a.text;
  ASSERT_EQ(b.rc, 0u) << b.text;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(a.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(make(a.ctx, system, "SYSTEM.turns", "start"), 0u);
  prkvt_close_key(a.ctx, system);
  auto write = [](prkvt_ctx ctx, const std::string &value) {
    prkvt_rc rc = prkvt_begin_batch(ctx);
    prkvt_key k = 0;
    if (rc == 0) rc = prkvt_open_key(ctx, &k, "SYSTEM.turns");
    if (rc == 0)
      rc = prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
    if (k) prkvt_close_key(ctx, k);
    prkvt_rc end = prkvt_end_batch(ctx);
    return rc ? rc : end;
  };
  for (int i = 0; i < 100; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(write(a.ctx, "a" + n), 0u) << i << ": " << last_error(a.ctx);
    ASSERT_EQ(write(b.ctx, "b" + n), 0u) << i << ": " << last_error(b.ctx);
    // No read between: a's cache still holds its own write.
    ASSERT_EQ(write(a.ctx, "c" + n), 0u) << i << ": " << last_error(a.ctx);
    ASSERT_EQ(value_of(b.ctx, "SYSTEM.turns"), "c" + n) << i;
    ASSERT_EQ(write(b.ctx, "d" + n), 0u) << i << ": " << last_error(b.ctx);
    ASSERT_EQ(value_of(a.ctx, "SYSTEM.turns"), "d" + n) << i;
  }
  EXPECT_EQ(value_of(a.ctx, "SYSTEM.turns"), "d99");
}

// In a call scope the writes go out together at its end; the scope's own
// calls see them before, other clients after (reading with the sync: the
// other client's cache would otherwise answer from its watched entries until
// the commit's events reach it, which takes a while on a loaded machine).
TEST_F(Store, CallScopeBatchesItsWritesAndSeesThem) {
  setenv("KVT_ZK_READS", "sync", 1);
  context c(location), other(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, tree, k;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.t", "root"), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &tree, "SYSTEM.t"), 0u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(make(c.ctx, tree, "k" + std::to_string(i), "v"), 0u);
  ASSERT_EQ(make(c.ctx, tree, "k7.deep.er", "x"), 0u);
  EXPECT_EQ(value_of(c.ctx, "SYSTEM.t.k7.deep.er"), "x") << "the scope reads its own writes";
  EXPECT_EQ(subkeys(c.ctx, "SYSTEM.t").size(), 200u);
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.t"), "<missing>") << "not committed yet";
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.t.k3"), 0u);
  ASSERT_EQ(prkvt_delete_key(c.ctx, k, 0), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.t.k7"), 0u);
  EXPECT_EQ(prkvt_delete_key(c.ctx, k, 0), PRKVT_E_HAS_SUBKEYS);
  prkvt_key moved;
  ASSERT_EQ(prkvt_move_key(c.ctx, k, system, "moved", &moved, 0), 0u) << last_error(c.ctx);
  prkvt_close_key(c.ctx, moved);
  prkvt_close_key(c.ctx, k);
  EXPECT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
  auto names = subkeys(other.ctx, "SYSTEM.t");
  EXPECT_EQ(names.size(), 198u);
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.t.k3"), "<missing>");
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.moved.deep.er"), "x");
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.t.k199"), "v");
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.t"), "root");
  prkvt_close_key(c.ctx, tree);
  prkvt_close_key(c.ctx, system);
}

// A scope that deletes a key and makes another of the same name: the end
// commits both (the new key's entry taken where the old one went).
TEST_F(Store, CallScopeRemakesAKeyItDeleted) {
  context c(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.again", "old"), 0u);
  EXPECT_EQ(value_of(c.ctx, "SYSTEM.again"), "old");  // cached
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.again"), 0u);
  ASSERT_EQ(prkvt_delete_key(c.ctx, k, 0), 0u);
  EXPECT_EQ(make(c.ctx, system, "SYSTEM.again", "new"), 0u) << last_error(c.ctx);
  EXPECT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
  context fresh(location);
  EXPECT_EQ(value_of(fresh.ctx, "SYSTEM.again"), "new");
  prkvt_close_key(c.ctx, system);
}

// What the scope's writes relied on was changed by another client: the
// scope's end fails with the code that asks for its calls to run again, and
// none of them is applied.
TEST_F(Store, CallScopeEndingOnAConflictAppliesNoneOfItsDeferredWrites) {
  context c(location), other(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.p", "1"), 0u);
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.first", "1"), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.p"), 0u);
  ASSERT_EQ(make(c.ctx, k, "SYSTEM.p.child", "c"), 0u);  // relies on SYSTEM.p's rights
  prkvt_key o;
  ASSERT_EQ(prkvt_open_key(other.ctx, &o, "SYSTEM.p"), 0u);
  ASSERT_EQ(prkvt_set_key_security(other.ctx, o, security("root", "root", 63, 63, 0)), 0u);
  prkvt_close_key(other.ctx, o);
  EXPECT_EQ(prkvt_end_batch(c.ctx), PRKVT_E_RERUN);
  EXPECT_EQ(last_error(c.ctx).rfind("PRKV-31: ", 0), 0u) << last_error(c.ctx);
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.first"), "<missing>") << "nothing before the end";
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.p.child"), "<missing>");
  prkvt_close_key(c.ctx, k);
  prkvt_close_key(c.ctx, system);
}

// A scope's value write of an existing key, and another client's change of
// that key between the write and the scope's end: a change of the value
// alone leaves the scope's write valid (its end writes over it, as the
// scope's call run again would), and a change of the key's security fails
// the end.
TEST_F(Store, CallScopeEndTakesAnotherClientsValueChangeButNotItsSecurityChange) {
  struct round {
    const char *name;
    bool other_secures;  // the other client changes the security, not the value
    prkvt_rc end;
    const char *left;
  };
  const round rounds[] = {
      {"value", false, PRKVT_OK, "mine"},
      {"security", true, PRKVT_E_RERUN, "0"},
  };
  context c(location), other(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  for (const round &r : rounds) {
    SCOPED_TRACE(r.name);
    std::string name = std::string("SYSTEM.") + r.name;
    ASSERT_EQ(make(c.ctx, system, name, "0"), 0u);
    prkvt_key k, o;
    ASSERT_EQ(prkvt_open_key(c.ctx, &k, name.c_str()), 0u);
    ASSERT_EQ(prkvt_open_key(other.ctx, &o, name.c_str()), 0u);
    ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
    ASSERT_EQ(prkvt_set_value(c.ctx, k, 3, "mine", 5), 0u);
    if (r.other_secures)  // still the test's own user's, so that it can read it
      ASSERT_EQ(prkvt_set_key_security(other.ctx, o,
                                       security(kvt::testing::process_user().c_str(),
                                                kvt::testing::process_group().c_str(), 63, 63, 1)),
                0u);
    else
      ASSERT_EQ(prkvt_set_value(other.ctx, o, 3, "theirs", 7), 0u);
    EXPECT_EQ(prkvt_end_batch(c.ctx), r.end) << last_error(c.ctx);
    context fresh(location);  // nothing cached
    EXPECT_EQ(value_of(fresh.ctx, name), r.left);
    prkvt_close_key(c.ctx, k);
    prkvt_close_key(other.ctx, o);
  }
  prkvt_close_key(c.ctx, system);
}

// A name that a scope's call gives a key (a create, a move) goes out with
// the scope's end: when another client made a key of that name meanwhile,
// the end asks for the calls to run again (PRKVT_E_RERUN) and nothing of the
// scope is applied; run again in a new scope, the calls give their outcome
// on the key the other client made.
TEST_F(Store, ANameTakenBeforeTheScopesEndRunsItsCallsAgain) {
  context c(location), other(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, from;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.from", "mine"), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &from, "SYSTEM.from"), 0u);
  auto move = [&](const char *name) {
    prkvt_key moved = 0;
    prkvt_rc rc = prkvt_move_key(c.ctx, from, system, name, &moved, 0);
    if (rc == 0) prkvt_close_key(c.ctx, moved);
    return rc;
  };
  struct round {
    const char *label;
    const char *taken;  // by the other client, with the value "theirs"
    std::function<prkvt_rc()> call;
    prkvt_rc again;   // the call's result when run again
    const char *key;  // and then this key's value
    const char *value;
  };
  const round rounds[] = {
      {"create", "SYSTEM.to1", [&] { return make(c.ctx, system, "SYSTEM.to1", "mine"); },
       PRKVT_E_EXISTS, "SYSTEM.to1", "theirs"},
      {"create below it", "SYSTEM.to2",
       [&] { return make(c.ctx, system, "SYSTEM.to2.deep", "mine"); }, PRKVT_OK, "SYSTEM.to2.deep",
       "mine"},
      {"move", "SYSTEM.to3", [&] { return move("to3"); }, PRKVT_E_EXISTS, "SYSTEM.from", "mine"},
  };
  for (const round &r : rounds) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
    ASSERT_EQ(r.call(), 0u) << last_error(c.ctx);
    prkvt_key o;
    ASSERT_EQ(prkvt_open_key(other.ctx, &o, "SYSTEM"), 0u);
    ASSERT_EQ(make(other.ctx, o, r.taken, "theirs"), 0u);
    prkvt_close_key(other.ctx, o);
    EXPECT_EQ(prkvt_end_batch(c.ctx), PRKVT_E_RERUN) << last_error(c.ctx);
    EXPECT_EQ(last_error(c.ctx).rfind("PRKV-31: ", 0), 0u) << last_error(c.ctx);
    {
      context fresh(location);
      EXPECT_EQ(value_of(fresh.ctx, r.taken), "theirs") << "nothing of the scope";
      EXPECT_EQ(value_of(fresh.ctx, "SYSTEM.from"), "mine");
    }
    ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
    EXPECT_EQ(r.call(), r.again) << last_error(c.ctx);
    EXPECT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
    context fresh(location);
    EXPECT_EQ(value_of(fresh.ctx, r.key), r.value);
  }
  prkvt_close_key(c.ctx, from);
  prkvt_close_key(c.ctx, system);
}

// Deferred writes that would not fit in one request go out in several.
TEST_F(Store, CallScopeLargerThanOneRequestIsCommittedInParts) {
  context c(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  std::string big(400000, 'b');
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(make(c.ctx, system, "SYSTEM.big" + std::to_string(i), big), 0u) << i;
  EXPECT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
  context other(location);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(value_of(other.ctx, "SYSTEM.big" + std::to_string(i)).size(), big.size()) << i;
  prkvt_close_key(c.ctx, system);
}

// The nodes below (and with) path, the journal's entries left out.
int count_nodes(zhandle_t *zh, const std::string &path) {
  String_vector v{};
  if (zoo_get_children(zh, path.c_str(), 0, &v) != ZOK) return 0;
  int n = 1;
  if (path.size() < 6 || path.compare(path.size() - 6, 6, "/%-j/0") != 0)
    for (int i = 0; i < v.count; ++i) n += count_nodes(zh, path + "/" + v.data[i]);
  deallocate_String_vector(&v);
  return n;
}

// A scope of more new keys than its stream holds back (sent while its
// calls run), below an existing key and below a new one: its later calls
// change keys already sent (a value, a delete and the name made again, a
// move), see their own changes, and the end commits exactly that; an
// abandoned one leaves not a node behind.
TEST_F(Store, StreamedScopeCommitsItsLaterChangesToTheKeysItSent) {
  constexpr int kKeys = 300;
  context c(location), other(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system, k, t;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.s", "top"), 0u);
  const std::string root = location.substr(location.find('/', 5));
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  const int before = count_nodes(raw.get(), root);
  auto make_keys = [&] {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(make(c.ctx, system, "SYSTEM.s.a" + std::to_string(i), "a"), 0u) << i;
      ASSERT_EQ(make(c.ctx, system, "SYSTEM.s.t.k" + std::to_string(i), "k"), 0u) << i;
    }
  };
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  ASSERT_NO_FATAL_FAILURE(make_keys());
  prkvt_abort_batch(c.ctx);
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.s.a0"), "<missing>");
  int n = 0;
  for (int i = 0; i < 100 && (n = count_nodes(raw.get(), root)) != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(n, before) << "an abandoned scope's streamed nodes are reclaimed";

  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  ASSERT_NO_FATAL_FAILURE(make_keys());
  EXPECT_EQ(prkvt_set_value_by_name(c.ctx, "SYSTEM.s.a0", 3, "changed", 8), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.s.a1"), 0u);
  EXPECT_EQ(prkvt_delete_key(c.ctx, k, 0), 0u) << last_error(c.ctx);
  prkvt_close_key(c.ctx, k);
  EXPECT_EQ(make(c.ctx, system, "SYSTEM.s.a1", "again"), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.s.a2"), 0u);
  ASSERT_EQ(prkvt_open_key(c.ctx, &t, "SYSTEM.s.t"), 0u);
  prkvt_key moved;
  EXPECT_EQ(prkvt_move_key(c.ctx, k, t, "moved", &moved, 0), 0u) << last_error(c.ctx);
  prkvt_close_key(c.ctx, moved);
  prkvt_close_key(c.ctx, k);
  prkvt_close_key(c.ctx, t);
  EXPECT_EQ(value_of(c.ctx, "SYSTEM.s.a0"), "changed");
  EXPECT_EQ(value_of(other.ctx, "SYSTEM.s.a0"), "<missing>");
  ASSERT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
  prkvt_close_key(c.ctx, system);
  for (auto [name, value] : {std::pair{"SYSTEM.s.a0", "changed"},
                             {"SYSTEM.s.a1", "again"},
                             {"SYSTEM.s.a2", "<missing>"},
                             {"SYSTEM.s.t.moved", "a"},
                             {"SYSTEM.s.a299", "a"},
                             {"SYSTEM.s.t.k299", "k"}}) {
    // The other client's cache learns of the commit by its watch events,
    // which a loaded machine may deliver a little after the end returned.
    std::string seen;
    for (int i = 0; i < 100 && (seen = value_of(other.ctx, name)) != value; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, value) << name;
  }
  EXPECT_EQ(subkeys(other.ctx, "SYSTEM.s").size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(subkeys(other.ctx, "SYSTEM.s.t").size(), static_cast<size_t>(kKeys + 1));
  // Two nodes a key (the one deleted gone whole), nothing of the stream.
  for (int i = 0; i < 100 && (n = count_nodes(raw.get(), root)) != before + 2 * (2 * kKeys + 1);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(n, before + 2 * (2 * kKeys + 1));
}

// The one limit left: a call scope's changes to keys that existed before it
// (values, and the entries that link its new sub-trees) go in its last
// multi, so more than one request of them cannot commit. The call that
// takes them past the limit fails at once with code 25, the scope then
// holding nothing (its later writes and its end fail the same way); a
// scope just under the limit commits. As many new keys below one new key
// commit.
TEST_F(Store, ScopeChangingMoreExistingKeysThanOneRequestTakesFailsAtTheCrossingCall) {
  setenv("KVT_ZK_MAX_REQUEST", "16384", 1);
  context c(location);
  unsetenv("KVT_ZK_MAX_REQUEST");
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  constexpr int kKeys = 400;
  ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(make(c.ctx, system, "SYSTEM.many.k" + std::to_string(i), "old"), 0u) << i;
  ASSERT_EQ(make(c.ctx, system, "SYSTEM.links", "old"), 0u);
  ASSERT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
  // fewer: how many calls fewer than the failing scope's still commit. A
  // new sub-tree's link is known to its end down to the few bytes of its
  // journal's group entry: one call fewer may still be within them.
  struct round {
    const char *label;
    std::string (*name)(int i);  // the key the i-th call writes
    int fewer;
  };
  const round rounds[] = {
      {"values of existing keys", [](int i) { return "SYSTEM.many.k" + std::to_string(i); }, 1},
      {"new sub-trees below an existing key",
       [](int i) { return "SYSTEM.links.n" + std::to_string(i); }, 2},
  };
  for (const round &r : rounds) {
    SCOPED_TRACE(r.label);
    // Writes "new" to the first n keys (making those that are not there),
    // up to the call that fails: its index, or n.
    std::string failure;
    auto write_all = [&](int n) {
      for (int i = 0; i < n; ++i) {
        prkvt_key k;
        prkvt_rc rc = 0;
        if (prkvt_open_key(c.ctx, &k, r.name(i).c_str()) == 0) {
          rc = prkvt_set_value(c.ctx, k, 3, "new", 4);
          failure = last_error(c.ctx);
          prkvt_close_key(c.ctx, k);
        } else {
          rc = make(c.ctx, system, r.name(i), "new");
          failure = last_error(c.ctx);
        }
        if (rc != 0) {
          EXPECT_EQ(rc, PRKVT_E_TOO_LARGE) << failure;
          return i;
        }
      }
      return n;
    };
    ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
    const int crossing = write_all(kKeys);
    ASSERT_LT(crossing, kKeys);
    ASSERT_GT(crossing, 10);
    EXPECT_EQ(failure.rfind("PRKV-25: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("nothing was applied"), std::string::npos) << failure;
    EXPECT_EQ(write_all(1), 0) << "the scope stays doomed";
    EXPECT_NE(value_of(c.ctx, r.name(0)), "new") << "it holds nothing";
    EXPECT_EQ(prkvt_end_batch(c.ctx), PRKVT_E_TOO_LARGE);
    {
      context other(location);
      for (int i = 0; i < crossing; i += 37) EXPECT_NE(value_of(other.ctx, r.name(i)), "new") << i;
    }
    // Just under the limit: it commits.
    const int under = crossing + 1 - r.fewer;
    ASSERT_EQ(prkvt_begin_batch(c.ctx), 0u);
    EXPECT_EQ(write_all(under), under);
    EXPECT_EQ(prkvt_end_batch(c.ctx), 0u) << last_error(c.ctx);
    context other(location);
    EXPECT_EQ(value_of(other.ctx, r.name(0)), "new");
    EXPECT_EQ(value_of(other.ctx, r.name(under - 1)), "new");
    EXPECT_NE(value_of(other.ctx, r.name(under)), "new");
  }
  prkvt_close_key(c.ctx, system);
}

// A key deleted and made again by another client between a handle's open
// and its write, or between a call scope's write and its end: the write
// fails with code 4 (in a call scope the write or the scope's end) and the
// new key keeps its value (in a context's first write, and in a call
// scope), and the new key and its parent can be deleted afterwards.
TEST_F(Store, WriteToAKeyMadeAgainByAnotherClientFailsWithNoKey) {
  enum when { before_write, before_scoped_write, before_end };
  for (when w : {before_write, before_scoped_write, before_end}) {
    SCOPED_TRACE(w);
    context a(location), b(location);
    ASSERT_EQ(a.rc, 0u) << a.text;
    prkvt_key system, k;
    ASSERT_EQ(prkvt_open_key(b.ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(make(b.ctx, system, "SYSTEM.r.x", "old"), 0u);
    ASSERT_EQ(prkvt_open_key(a.ctx, &k, "SYSTEM.r.x"), 0u);
    EXPECT_EQ(value_of(a.ctx, "SYSTEM.r.x"), "old");  // a has it cached
    auto make_again = [&] {
      prkvt_key gone;
      ASSERT_EQ(prkvt_open_key(b.ctx, &gone, "SYSTEM.r.x"), 0u);
      ASSERT_EQ(prkvt_delete_key(b.ctx, gone, 0), 0u);
      ASSERT_EQ(make(b.ctx, system, "SYSTEM.r.x", "new"), 0u);
    };
    if (w != before_end) {
      ASSERT_NO_FATAL_FAILURE(make_again());
    }
    if (w != before_write) {
      ASSERT_EQ(prkvt_begin_batch(a.ctx), 0u);
    }
    prkvt_rc set = prkvt_set_value(a.ctx, k, 3, "mine", 5);
    if (w == before_end) {
      // The write read the key as it was, and only the end meets the change.
      EXPECT_EQ(set, 0u) << last_error(a.ctx);
      ASSERT_NO_FATAL_FAILURE(make_again());
    }
    if (w != before_write) {
      // The scope's write goes with its end: it fails there when a's cache
      // had not yet heard of the delete.
      prkvt_rc end = prkvt_end_batch(a.ctx);
      EXPECT_EQ(set == 0 ? end : set, PRKVT_E_NO_KEY) << last_error(a.ctx);
      if (set != 0) {
        EXPECT_EQ(end, 0u);
      }
    } else {
      EXPECT_EQ(set, PRKVT_E_NO_KEY);
    }
    prkvt_close_key(a.ctx, k);
    EXPECT_EQ(value_of(b.ctx, "SYSTEM.r.x"), "new");
    EXPECT_EQ(value_of(a.ctx, "SYSTEM.r.x"), "new");
    ASSERT_EQ(prkvt_open_key(a.ctx, &k, "SYSTEM.r"), 0u);
    EXPECT_EQ(prkvt_delete_key(a.ctx, k, 1), 0u) << last_error(a.ctx);
    prkvt_close_key(b.ctx, system);
  }
}

// Every path below (and with) path, through a handle that may read it.
void all_nodes(zhandle_t *zh, const std::string &path, std::vector<std::string> *out) {
  out->push_back(path);
  String_vector v{};
  if (zoo_get_children(zh, path.c_str(), 0, &v) != ZOK) return;
  for (int i = 0; i < v.count; ++i) all_nodes(zh, path + "/" + v.data[i], out);
  deallocate_String_vector(&v);
}

// With a secret, no node of a store in use (keys, entries, the journal,
// the id block, fences and leases of a live client) can be read, listed,
// changed, deleted or given a child by a client without it; what exists
// shows stays visible.
TEST_F(Store, WithASecretNoNodeOfTheStoreYieldsToAClientWithoutIt) {
  kvt::testing::temp_dir dir;
  std::string secret = dir.path() + "/secret";
  std::ofstream(secret) << "store secret\n";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  setenv("KVT_ZK_SECRET_FILE", secret.c_str(), 1);
  context c(location);
  unsetenv("KVT_ZK_SECRET_FILE");
  ASSERT_EQ(c.rc, 0u) << c.text;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(c.ctx, &system, "SYSTEM"), 0u);
  for (const char *name : {"SYSTEM.s.a", "SYSTEM.s.a.b", "SYSTEM.s.c", "SYSTEM.gone.x"})
    ASSERT_EQ(make(c.ctx, system, name, "v"), 0u) << name;
  prkvt_key gone;
  ASSERT_EQ(prkvt_open_key(c.ctx, &gone, "SYSTEM.gone"), 0u);
  ASSERT_EQ(prkvt_delete_key(c.ctx, gone, 1), 0u);
  prkvt_close_key(c.ctx, system);

  std::string root = location.substr(location.find('/', 5));
  kvt::testing::raw_zk owner(kvt::testing::zk_hosts()), stranger(kvt::testing::zk_hosts());
  std::string credential = "kvt:store secret";
  ASSERT_EQ(zoo_add_auth(owner.get(), "digest", credential.data(),
                         static_cast<int>(credential.size()), nullptr, nullptr),
            ZOK);
  Stat st{};
  char buf[64];
  int len = sizeof buf;
  // Sent after the credentials, so answered with them.
  ASSERT_EQ(zoo_get(owner.get(), root.c_str(), 0, buf, &len, &st), ZOK);
  std::vector<std::string> nodes;
  all_nodes(owner.get(), root, &nodes);
  for (const char *kind :
       {"/%-meta", "/%-next", "/%-k/0/SYSTEM", "/%-j/0", "/%-fences/", "/%-leases/"})
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const std::string &n) {
      return n.find(kind) != std::string::npos;
    })) << kind;
  for (const auto &node : nodes) {
    len = sizeof buf;
    EXPECT_EQ(zoo_get(stranger.get(), node.c_str(), 0, buf, &len, &st), ZNOAUTH) << node;
    String_vector v{};
    EXPECT_EQ(zoo_get_children(stranger.get(), node.c_str(), 0, &v), ZNOAUTH) << node;
    ACL_vector acl{};
    EXPECT_EQ(zoo_get_acl(stranger.get(), node.c_str(), &acl, &st), ZNOAUTH) << node;
    EXPECT_EQ(zoo_set(stranger.get(), node.c_str(), "x", 1, -1), ZNOAUTH) << node;
    EXPECT_EQ(zoo_create(stranger.get(), (node + "/x").c_str(), "x", 1, &ZOO_OPEN_ACL_UNSAFE, 0,
                         nullptr, 0),
              ZNOAUTH)
        << node;
    // The chroot itself: its parent is open, but it is never empty.
    EXPECT_EQ(zoo_delete(stranger.get(), node.c_str(), -1), node == root ? ZNOTEMPTY : ZNOAUTH)
        << node;
    EXPECT_EQ(zoo_exists(stranger.get(), node.c_str(), 0, &st), ZOK) << node;
  }
  EXPECT_EQ(value_of(c.ctx, "SYSTEM.s.a.b"), "v");
}

// A key's node of the first layout, owned by this process's user.
std::string v1_key(uint64_t id, const std::string &value) {
  return kvt::testing::first_layout_key(id, value, kvt::testing::process_user(),
                                        kvt::testing::process_group());
}

// A store of the first layout is turned into this one when opened: its
// keys, values and ids kept, its clients' markers gone (so that none of
// them writes again), its old nodes reclaimed.
TEST_F(Store, StoreOfTheFirstLayoutIsMigratedWhole) {
  std::string root = location.substr(location.find('/', 5));
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  auto put = [&](const std::string &path, const std::string &data) {
    return zoo_create(raw.get(), (root + path).c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  };
  zoo_create(raw.get(), "/kvt-test", nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  put("", "");
  ASSERT_EQ(put("/%-meta", "kvt-registry zookeeper 1"), ZOK);
  put("/%-next", "2050");
  put("/%-fence", "");
  put("/%-fence/0123456789abcdef0123456789abcdef", "w 1");
  put("/%-ids", "");
  for (auto [id, path] : {std::pair{1, "/SYSTEM"}, {1030, "/SYSTEM/a"}, {1031, "/SYSTEM/a/b%2Fc"}})
    put("/%-ids/" + std::to_string(id), path);
  put("/SYSTEM", v1_key(1, std::string("sys", 4)));
  put("/SYSTEM/a", v1_key(1030, std::string("va", 3)));
  put("/SYSTEM/a/b%2Fc", v1_key(1031, std::string("vb", 3)));
  {
    context c(location);
    ASSERT_EQ(c.rc, 0u) << c.text;
    EXPECT_EQ(value_of(c.ctx, "SYSTEM"), "sys");
    EXPECT_EQ(value_of(c.ctx, "SYSTEM.a"), "va");
    EXPECT_EQ(value_of(c.ctx, "SYSTEM.a.b/c"), "vb");
    EXPECT_EQ(make(c.ctx, 0, "SYSTEM.a.new", "n"), PRKVT_E_HANDLE);
    prkvt_key a;
    ASSERT_EQ(prkvt_open_key(c.ctx, &a, "SYSTEM.a"), 0u);
    EXPECT_EQ(make(c.ctx, a, "SYSTEM.a.new", "n"), 0u) << last_error(c.ctx);
    prkvt_close_key(c.ctx, a);
  }
  Stat st{};
  EXPECT_EQ(zoo_exists(raw.get(), (root + "/%-k/1031").c_str(), 0, &st), ZOK) << "the id is kept";
  EXPECT_EQ(zoo_exists(raw.get(), (root + "/%-fence").c_str(), 0, &st), ZNONODE);
  // The old nodes go (bounded wait: a client reclaims them in the background).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    context c(location);
    gone = zoo_exists(raw.get(), (root + "/SYSTEM").c_str(), 0, &st) == ZNONODE &&
           zoo_exists(raw.get(), (root + "/%-ids").c_str(), 0, &st) == ZNONODE;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  context c(location);
  EXPECT_EQ(value_of(c.ctx, "SYSTEM.a.new"), "n");
}

}  // namespace
