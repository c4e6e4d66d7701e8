// Writers killed with SIGKILL at every step of a large call scope and of a
// recursive delete, on the 3-server ensemble: each change is found whole or
// not at all, and what the dead clients left (staged nodes, trash items,
// fence markers) is reclaimed by the next client, so that the count of
// nodes below the chroot returns to the keys and the fixed bookkeeping.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/subprocess.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {

// The multi (counted from 1) at which this process kills itself: before it
// is sent when kill_before, else just after.
int g_kill_at = 0;
bool g_kill_before = true;
int g_multis = 0;
// The reclaiming write (a multi of deletes or a single delete, counted
// from 1, on any thread) at which this process kills itself, before it is
// sent when g_kill_before, else just after: in the middle of a reclamation.
int g_kill_at_delete = 0;
std::atomic<int> g_deletes{0};
// The synchronous multi that is not all deletes (the migration's lock, its
// parts and its last multi; counted from 1) at which this process kills
// itself, before it is sent when g_kill_before, else just after.
int g_kill_at_sync = 0;
int g_syncs = 0;
// Only the thread that runs the scope counts (not the reclaiming thread).
pthread_t g_counted = pthread_self();
// The multi (counted as g_kill_at) whose reply is lost: never sent, its
// completion told of a lost connection.
int g_lose_at = 0;

}  // namespace

// The client library's zoo_amulti, interposed: this executable's
// definition comes first for every caller (libprkvt.so included).
extern "C" __attribute__((visibility("default"))) int zoo_amulti(zhandle_t *zh, int count,
                                                                 const zoo_op_t *ops,
                                                                 zoo_op_result_t *results,
                                                                 void_completion_t done,
                                                                 const void *data) {
  using real_fn = int (*)(zhandle_t *, int, const zoo_op_t *, zoo_op_result_t *, void_completion_t,
                          const void *);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "zoo_amulti"));
  bool counted = pthread_equal(pthread_self(), g_counted);
  int number = counted ? ++g_multis : 0;
  if (counted && number == g_lose_at) {
    done(ZCONNECTIONLOSS, data);
    return ZOK;
  }
  bool now = counted && number == g_kill_at;
  if (now && g_kill_before) raise(SIGKILL);
  int rc = real(zh, count, ops, results, done, data);
  if (now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // on its way
    raise(SIGKILL);
  }
  return rc;
}

extern "C" __attribute__((visibility("default"))) int zoo_multi(zhandle_t *zh, int count,
                                                                const zoo_op_t *ops,
                                                                zoo_op_result_t *results) {
  using real_fn = int (*)(zhandle_t *, int, const zoo_op_t *, zoo_op_result_t *);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "zoo_multi"));
  bool deletes = count > 0 && std::all_of(ops, ops + count, [](const zoo_op_t &op) {
                   return op.type == ZOO_DELETE_OP;
                 });
  bool now = deletes && g_kill_at_delete > 0 && ++g_deletes == g_kill_at_delete;
  if (!deletes) now = ++g_syncs == g_kill_at_sync;
  if (now && g_kill_before) raise(SIGKILL);
  int rc = real(zh, count, ops, results);
  if (now) raise(SIGKILL);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int zoo_adelete(zhandle_t *zh, const char *path,
                                                                  int version,
                                                                  void_completion_t done,
                                                                  const void *data) {
  using real_fn = int (*)(zhandle_t *, const char *, int, void_completion_t, const void *);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "zoo_adelete"));
  if (g_kill_at_delete > 0 && ++g_deletes == g_kill_at_delete) raise(SIGKILL);
  return real(zh, path, version, done, data);
}

namespace {

using kvt::testing::context;
using kvt::testing::fresh_chroot;
using kvt::testing::own_security;
using kvt::testing::zk_hosts;

constexpr int kKeys = 240;

// A tree of keys keys below SYSTEM.<name>, made in one call scope; flat:
// SYSTEM.<name> made before the scope, the scope's keys directly below it
// (each new key then a top of its own, as in a copy into an existing key).
prkvt_rc make_tree(prkvt_ctx ctx, const std::string &name, int keys = kKeys, bool flat = false) {
  prkvt_key system, k;
  if (prkvt_rc rc = prkvt_open_key(ctx, &system, "SYSTEM")) return rc;
  std::string value(100, 'v');
  if (flat) {
    prkvt_rc rc = prkvt_create_n_set_key(ctx, system, ("SYSTEM." + name).c_str(), own_security(),
                                         &k, nullptr, 3, value.c_str(), 1);
    if (rc) return rc;
    prkvt_close_key(ctx, k);
  }
  prkvt_begin_batch(ctx);
  for (int i = 0; i < keys; ++i) {
    std::string key =
        "SYSTEM." + name +
        (flat     ? ".k" + std::to_string(i)
         : i == 0 ? ""
                  : ".k" + std::to_string(i % 15 + 1) + (i < 16 ? "" : ".l" + std::to_string(i)));
    if (prkvt_rc rc =
            prkvt_create_n_set_key(ctx, system, key.c_str(), own_security(), &k, nullptr, 3,
                                   value.c_str(), static_cast<int32_t>(value.size()))) {
      prkvt_abort_batch(ctx);
      return rc;
    }
    prkvt_close_key(ctx, k);
  }
  prkvt_close_key(ctx, system);
  return prkvt_end_batch(ctx);
}

// A copy of the sub-tree at from as to, in one call scope, as kvt cp makes
// it: each key read, then made below the copy with its value.
prkvt_rc copy_tree(prkvt_ctx ctx, const std::string &from, const std::string &to) {
  prkvt_key system;
  if (prkvt_rc rc = prkvt_open_key(ctx, &system, "SYSTEM")) return rc;
  std::function<prkvt_rc(const std::string &, const std::string &)> copy =
      [&](const std::string &src, const std::string &dst) -> prkvt_rc {
    prkvt_key k, made;
    if (prkvt_rc rc = prkvt_open_key(ctx, &k, src.c_str())) return rc;
    std::string value(PRKVT_MAX_VALUE, '\0');
    int32_t type = 0;
    uint32_t size = static_cast<uint32_t>(value.size());
    prkvt_rc rc = prkvt_get_value(ctx, k, &type, value.data(), &size);
    std::vector<std::string> names;
    char buf[300];
    uint32_t len = sizeof buf;
    int32_t remaining = 0;
    while (rc == 0 && prkvt_enum_subkey(ctx, k, buf, &len, &remaining) == 0) {
      names.push_back(buf);
      len = sizeof buf;
    }
    prkvt_close_key(ctx, k);
    if (rc == 0)
      rc = prkvt_create_n_set_key(ctx, system, dst.c_str(), own_security(), &made, nullptr, type,
                                  value.data(), static_cast<int32_t>(size));
    if (rc) return rc;
    prkvt_close_key(ctx, made);
    for (const auto &n : names)
      if (prkvt_rc sub = copy(src + "." + n, dst + "." + n)) return sub;
    return 0;
  };
  prkvt_begin_batch(ctx);
  prkvt_rc rc = copy(from, to);
  prkvt_close_key(ctx, system);
  if (rc) {
    prkvt_abort_batch(ctx);
    return rc;
  }
  return prkvt_end_batch(ctx);
}

// The sub-tree at from moved to SYSTEM.<to>.
prkvt_rc move_tree(prkvt_ctx ctx, const std::string &from, const std::string &to) {
  prkvt_key k, system, moved;
  if (prkvt_rc rc = prkvt_open_key(ctx, &k, from.c_str())) return rc;
  prkvt_rc rc = prkvt_open_key(ctx, &system, "SYSTEM");
  if (rc == 0) rc = prkvt_move_key(ctx, k, system, to.c_str(), &moved, 0);
  if (rc == 0) prkvt_close_key(ctx, moved);
  prkvt_close_key(ctx, k);
  prkvt_close_key(ctx, system);
  return rc;
}

// The keys of the sub-tree at name (0 when there is none).
int count_keys(prkvt_ctx ctx, const std::string &name) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) return 0;
  int n = 1;
  char buf[300];
  uint32_t len = sizeof buf;
  int32_t remaining = 0;
  std::vector<std::string> names;
  while (prkvt_enum_subkey(ctx, k, buf, &len, &remaining) == 0) {
    names.push_back(buf);
    len = sizeof buf;
  }
  prkvt_close_key(ctx, k);
  for (const auto &c : names) n += count_keys(ctx, name + "." + c);
  return n;
}

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Nodes below (and with) path, through a plain handle, the journal's
// entries left out (they stay until trimmed); the paths of those not of
// keys into others.
int count_nodes(zhandle_t *zh, const std::string &path,
                std::vector<std::string> *others = nullptr) {
  String_vector v{};
  if (zoo_get_children(zh, path.c_str(), 0, &v) != ZOK) return 0;
  int n = 1;
  if (others && path.find("/%-k/") == std::string::npos) others->push_back(path);
  if (!ends_with(path, "/%-j/0"))
    for (int i = 0; i < v.count; ++i) n += count_nodes(zh, path + "/" + v.data[i], others);
  deallocate_String_vector(&v);
  return n;
}

// The keys of the journal's entries of kind below the chroot root (an
// entry's data: "KVJ1", the kind, the time in 8 bytes, then the key's name
// after two length bytes; a group of created keys: "KVJ2", the kind, the
// time, the writer and the names' common base after two length bytes each,
// the count in 4 bytes, then each name below the base after two length
// bytes and 4 bytes of time).
std::vector<std::string> journaled(zhandle_t *zh, const std::string &root,
                                   int kind = PRKVT_EVENT_CREATED) {
  std::vector<std::string> keys;
  String_vector v{};
  std::string dir = root + "/%-j/0";
  if (zoo_get_children(zh, dir.c_str(), 0, &v) != ZOK) return keys;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < v.count; ++i) {
    int len = static_cast<int>(buf.size());
    if (zoo_get(zh, (dir + "/" + v.data[i]).c_str(), 0, buf.data(), &len, nullptr) != ZOK ||
        len < 15 || buf[4] != kind)
      continue;
    std::string_view in(buf.data(), static_cast<size_t>(len));
    auto field = [&](size_t at, std::string *out) {
      if (at + 2 > in.size()) return std::string::npos;
      size_t n = static_cast<uint8_t>(in[at]) |
                 (static_cast<size_t>(static_cast<uint8_t>(in[at + 1])) << 8);
      if (at + 2 + n > in.size()) return std::string::npos;
      out->assign(in.substr(at + 2, n));
      return at + 2 + n;
    };
    std::string name, writer, base;
    if (in.substr(0, 4) == "KVJ1") {
      if (field(13, &name) != std::string::npos) keys.push_back(name);
      continue;
    }
    size_t at = field(13, &writer);
    if (at != std::string::npos) at = field(at, &base);
    if (at == std::string::npos || at + 4 > in.size()) continue;
    size_t count = 0;
    for (int b = 0; b < 4; ++b)
      count |= static_cast<size_t>(static_cast<uint8_t>(in[at + b])) << (8 * b);
    at += 4;
    for (size_t k = 0; k < count && at != std::string::npos; ++k) {
      at = field(at, &name);
      if (at == std::string::npos) break;
      keys.push_back(base.empty() ? name : base + "." + name);
      at += 4;
    }
  }
  deallocate_String_vector(&v);
  return keys;
}

int count_of(const std::vector<std::string> &all, const std::string &one) {
  return static_cast<int>(std::count(all.begin(), all.end(), one));
}

// Runs body in a child process killed at its multi number at (before or
// after sending it); its exit status.
int killed_at(int at, bool before, const std::function<int()> &body, int delete_at = 0,
              int sync_at = 0) {
  kvt::testing::subprocess child([&] {
    g_kill_at_delete = delete_at;
    g_kill_at_sync = sync_at;
    g_syncs = 0;
    g_multis = 0;
    g_counted = pthread_self();
    g_kill_at = at;
    g_kill_before = before;
    return body();
  });
  int status = 0;
  child.wait(&status);
  return status;
}

class Kill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    root = fresh_chroot("kill");
    location = "zk://" + zk_hosts() + root;
    // Parts of at most 16 KiB: a scope of a few hundred keys needs several.
    setenv("KVT_ZK_MAX_REQUEST", "16384", 1);
    setenv("KVT_ZK_SESSION_TIMEOUT_MS", "1500", 1);
  }
  void TearDown() override {
    unsetenv("KVT_ZK_MAX_REQUEST");
    unsetenv("KVT_ZK_SESSION_TIMEOUT_MS");
  }
  // The nodes of the store that no test's keys make: all but SYSTEM (2
  // nodes) and the lease of the client that counts them.
  void count_fixed(int *fixed) {
    context c(location);
    ASSERT_EQ(c.rc, 0u) << c.text;
    kvt::testing::raw_zk raw(zk_hosts());
    *fixed = count_nodes(raw.get(), root) - 2 - 1;
  }
  // Waits (bounded) until the nodes below the chroot are expected, opening
  // a new client each time (each looks for what dead ones left).
  int settle(int expected) {
    kvt::testing::raw_zk raw(zk_hosts());
    int n = 0;
    // Generous: on a loaded machine expired sessions and their leftovers take
    // a while to be found.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        context c(location);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      n = count_nodes(raw.get(), root);
      if (n == expected) return n;
    }
    std::vector<std::string> others;
    count_nodes(raw.get(), root, &others);
    for (const auto &o : others) ADD_FAILURE() << "left: " << o;
    return n;
  }
  std::string root, location;
};

TEST_F(Kill, ScopeKilledAtEveryStepLeavesAllOrNothingAndNoRemnant) {
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  // Scopes too large for one request (their new sub-trees staged at the
  // end), and scopes of more new keys than a part of the stream that sends
  // them while the calls run (with an end of one request, or of several),
  // a tree below a new top or keys below an existing one.
  struct shape {
    const char *max_request;  // null: the default
    int keys;
    bool flat;
  };
  const shape shapes[] = {
      {"16384", kKeys, false},
      {nullptr, 600, false},
      {nullptr, 600, true},
      {"65536", 600, false},
  };
  int expected = fixed + 2;
  for (const shape &sh : shapes) {
    if (sh.max_request)
      setenv("KVT_ZK_MAX_REQUEST", sh.max_request, 1);
    else
      unsetenv("KVT_ZK_MAX_REQUEST");
    std::string label = std::string(sh.max_request ? sh.max_request : "default") + "/" +
                        std::to_string(sh.keys) + (sh.flat ? "/flat" : "");
    const std::string tag = std::to_string(&sh - shapes);
    // A whole run, counted: how many multis its commit takes.
    int steps = 0;
    {
      g_multis = 0;
      context c(location);
      ASSERT_EQ(make_tree(c.ctx, "whole" + tag, sh.keys, sh.flat), 0u) << label;
      steps = g_multis;
      ASSERT_EQ(count_keys(c.ctx, "SYSTEM.whole" + tag), sh.keys + (sh.flat ? 1 : 0)) << label;
    }
    expected += 2 * sh.keys + (sh.flat ? 2 : 0);
    ASSERT_GE(steps, 3) << label << ": the scope should need several requests";
    // Killed before and after each multi, until one runs to its end (ids
    // grow longer, so a commit may take a part more than the one counted).
    // The journal has an entry for the first key of a tree made whole, none
    // for one not made. (A plain handle only between the children: no
    // client threads when one is forked.)
    auto journaled_now = [&](const std::string &name) {
      kvt::testing::raw_zk raw(zk_hosts());
      return count_of(journaled(raw.get(), root), "SYSTEM." + name + (sh.flat ? ".k0" : ""));
    };
    EXPECT_EQ(journaled_now("whole" + tag), 1) << label;
    int whole = 1, none = 0;
    bool finished = false;
    for (int at = 1; at <= steps + 4 && !finished; ++at) {
      for (bool before : {true, false}) {
        std::string name = "t" + tag + "x" + std::to_string(at) + (before ? "b" : "a");
        int status = killed_at(at, before, [&] {
          context c(location);
          return c.rc == 0 && make_tree(c.ctx, name, sh.keys, sh.flat) == 0 ? 0 : 1;
        });
        finished = !WIFSIGNALED(status);
        context check(location);
        int n = count_keys(check.ctx, "SYSTEM." + name) - (sh.flat ? 1 : 0);
        EXPECT_EQ(journaled_now(name), n > 0 ? 1 : 0) << label << " " << name;
        // A flat tree's top was made before the scope (when the kill came
        // after its own multi).
        if (sh.flat && n >= 0) expected += 2;
        if (finished) {
          EXPECT_EQ(WEXITSTATUS(status), 0) << label << " " << name;
          EXPECT_EQ(n, sh.keys) << label << " " << name;
          expected += 2 * sh.keys;
          break;
        }
        EXPECT_TRUE(n <= 0 || n == sh.keys) << label << " " << name << ": " << n << " keys";
        if (n > 0) expected += 2 * sh.keys;
        (n > 0 ? whole : none) += 1;
      }
    }
    EXPECT_TRUE(finished) << label;
    EXPECT_GT(none, 0) << label;
    EXPECT_GT(whole, 1) << label << ": a kill after the last multi was sent leaves it whole";
  }
  // Nothing left of the killed ones once their sessions are gone.
  EXPECT_EQ(settle(expected), expected);
}

// A reply lost at any multi of a streamed scope (a part, or the end's):
// the scope still commits whole, once (a part's nodes taken back and sent
// again with the end, the end settled by its fence), and leaves nothing.
TEST_F(Kill, StreamedScopeWithALostReplyCommitsWholeAndLeavesNothing) {
  unsetenv("KVT_ZK_MAX_REQUEST");
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  constexpr int kStreamed = 600;
  int steps = 0;
  {
    g_multis = 0;
    context c(location);
    ASSERT_EQ(make_tree(c.ctx, "whole", kStreamed), 0u);
    steps = g_multis;
  }
  ASSERT_GE(steps, 3) << "the scope should stream parts before its end";
  int trees = 1;
  for (int at = 1; at <= steps; ++at) {
    std::string name = "lost" + std::to_string(at);
    {
      context c(location);
      ASSERT_EQ(c.rc, 0u) << c.text;
      g_multis = 0;
      g_lose_at = at;
      prkvt_rc rc = make_tree(c.ctx, name, kStreamed);
      g_lose_at = 0;
      EXPECT_EQ(rc, 0u) << name << ": " << c.text;
      EXPECT_EQ(count_keys(c.ctx, "SYSTEM." + name), kStreamed) << name;
    }
    ++trees;
    kvt::testing::raw_zk raw(zk_hosts());
    EXPECT_EQ(count_of(journaled(raw.get(), root), "SYSTEM." + name), 1) << name;
  }
  EXPECT_EQ(settle(fixed + 2 + 2 * kStreamed * trees), fixed + 2 + 2 * kStreamed * trees);
}

TEST_F(Kill, RecursiveDeleteKilledAtEveryStepLeavesTheTreeOrNothingOfIt) {
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  // At its one multi (the unlink), before and after; then before and after
  // the first multi that reclaims the unlinked nodes.
  int kept = 0;
  for (int at = 1; at <= 2; ++at) {
    for (bool before : {true, false}) {
      std::string name = "d" + std::to_string(at) + (before ? "b" : "a");
      int delete_at = at == 2 ? 1 : 0;
      {
        context c(location);
        ASSERT_EQ(make_tree(c.ctx, name), 0u);
      }
      int status = killed_at(
          at == 1 ? 1 : 0, before,
          [&] {
            context c(location);
            prkvt_key k;
            if (prkvt_open_key(c.ctx, &k, ("SYSTEM." + name).c_str()) != 0) return 1;
            prkvt_rc rc = prkvt_delete_key(c.ctx, k, 1);
            std::this_thread::sleep_for(std::chrono::seconds(2));  // its reclamation
            return static_cast<int>(rc);
          },
          delete_at);
      EXPECT_TRUE(WIFSIGNALED(status)) << name;
      context check(location);
      int n = count_keys(check.ctx, "SYSTEM." + name);
      EXPECT_TRUE(n == 0 || n == kKeys) << name << ": " << n << " keys, status " << status;
      kvt::testing::raw_zk raw(zk_hosts());
      EXPECT_EQ(count_of(journaled(raw.get(), root, PRKVT_EVENT_DELETED), "SYSTEM." + name),
                n ? 0 : 1)
          << name;
      kept += n ? 1 : 0;
    }
  }
  EXPECT_EQ(settle(fixed + 2 + 2 * kKeys * kept), fixed + 2 + 2 * kKeys * kept);
}

// A copy (a call scope of several requests) and a move (one multi),
// killed before and after each of their multis: the copy is whole or
// absent, the source untouched; the moved tree is whole at one of its two
// names, never both, never neither; nothing is left once the sessions end.
TEST_F(Kill, CopyAndMoveKilledAtEveryStepLeaveTheTreeWholeInOnePlace) {
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  {
    context c(location);
    ASSERT_EQ(make_tree(c.ctx, "src"), 0u);
    ASSERT_EQ(make_tree(c.ctx, "m0"), 0u);
  }
  int copies = 0;
  std::string moved = "m0";  // where the moved tree is
  int moves = 0;
  for (bool copying : {true, false}) {
    bool finished = false;
    for (int at = 1; at <= 64 && !finished; ++at) {
      for (bool before : {true, false}) {
        std::string name = (copying ? "c" : "m") + std::to_string(at) + (before ? "b" : "a");
        int status = killed_at(at, before, [&] {
          context c(location);
          if (c.rc) return 1;
          prkvt_rc rc = copying ? copy_tree(c.ctx, "SYSTEM.src", "SYSTEM." + name)
                                : move_tree(c.ctx, "SYSTEM." + moved, name);
          return rc == 0 ? 0 : 1;
        });
        finished = !WIFSIGNALED(status);
        if (finished) {
          EXPECT_EQ(WEXITSTATUS(status), 0) << name;
        }
        context check(location);
        int n = count_keys(check.ctx, "SYSTEM." + name);
        if (copying) {
          EXPECT_TRUE(n == 0 || n == kKeys) << name << ": " << n << " keys";
          EXPECT_EQ(count_keys(check.ctx, "SYSTEM.src"), kKeys) << name;
          copies += n ? 1 : 0;
        } else {
          int left = count_keys(check.ctx, "SYSTEM." + moved);
          EXPECT_TRUE((n == kKeys && left == 0) || (n == 0 && left == kKeys))
              << name << ": " << n << " keys moved, " << left << " left";
          if (n) moved = name, ++moves;
        }
        if (finished) break;
      }
    }
    EXPECT_TRUE(finished) << (copying ? "copy" : "move");
  }
  EXPECT_GT(copies, 1) << "a kill after the copy's last multi was sent leaves it whole";
  EXPECT_GT(moves, 1) << "a kill after the move's multi was sent leaves it moved";
  int trees = 2 + copies;
  EXPECT_EQ(settle(fixed + 2 + 2 * kKeys * trees), fixed + 2 + 2 * kKeys * trees);
}

// A store of the first layout at root: SYSTEM and keys sub-keys below it
// (ids 1030 on), one client of that layout's fence marker.
void make_first_layout(zhandle_t *zh, const std::string &root, int keys) {
  // A loaded machine may time a create out or drop the connection under it:
  // it is sent again, and then finding the node made is its success.
  auto put = [&](const std::string &path, const std::string &data) {
    int rc = ZOK;
    for (int tries = 0; tries < 20; ++tries) {
      rc = zoo_create(zh, (root + path).c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc == ZNODEEXISTS && tries > 0) rc = ZOK;
      if (rc != ZOPERATIONTIMEOUT && rc != ZCONNECTIONLOSS) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(rc, ZOK) << path;
  };
  zoo_create(zh, "/kvt-test", nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  std::string user = kvt::testing::process_user(), group = kvt::testing::process_group();
  put("", "");
  put("/%-meta", "kvt-registry zookeeper 1");
  put("/%-next", "4096");
  put("/%-fence", "");
  put("/%-fence/0123456789abcdef0123456789abcdef", "w 1");
  put("/%-ids", "");
  put("/SYSTEM", kvt::testing::first_layout_key(1, std::string("sys", 4), user, group));
  put("/%-ids/1", "/SYSTEM");
  for (int i = 0; i < keys; ++i) {
    std::string path = "/SYSTEM/k" + std::to_string(i), value = "value " + std::to_string(i);
    put(path, kvt::testing::first_layout_key(1030 + i, value + '\0', user, group));
    put("/%-ids/" + std::to_string(1030 + i), path);
  }
}

// A client migrating a store of the first layout, killed before and after
// each of its multis: the store is then the old layout untouched or the
// new one whole, and the next client migrates what is left, nothing of
// the old layout or of the killed try staying behind.
TEST_F(Kill, MigrationKilledAtEveryStepLeavesTheOldLayoutOrTheNewWhole) {
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  constexpr int kOld = 300;
  // The multis of a whole migration.
  int steps = 0;
  {
    root = fresh_chroot("migrate");
    location = "zk://" + zk_hosts() + root;
    kvt::testing::raw_zk raw(zk_hosts());
    ASSERT_NO_FATAL_FAILURE(make_first_layout(raw.get(), root, kOld));
    g_syncs = 0;
    context c(location);
    ASSERT_EQ(c.rc, 0u) << c.text;
    steps = g_syncs;
    EXPECT_EQ(count_keys(c.ctx, "SYSTEM"), kOld + 1);
  }
  ASSERT_GE(steps, 4) << "the migration should write in several parts";
  int old_left = 0, migrated = 0;
  for (int at = 1; at <= steps; ++at) {
    for (bool before : {true, false}) {
      std::string name = std::to_string(at) + (before ? "b" : "a");
      root = fresh_chroot("migrate");
      location = "zk://" + zk_hosts() + root;
      {
        kvt::testing::raw_zk raw(zk_hosts());
        ASSERT_NO_FATAL_FAILURE(make_first_layout(raw.get(), root, kOld));
      }
      int status = killed_at(
          0, before, [&] { return context(location).rc ? 1 : 0; }, 0, at);
      bool killed = WIFSIGNALED(status);
      std::string marker(64, '\0');
      int len = static_cast<int>(marker.size());
      Stat st{};
      {
        kvt::testing::raw_zk raw(zk_hosts());
        ASSERT_EQ(zoo_get(raw.get(), (root + "/%-meta").c_str(), 0, marker.data(), &len, nullptr),
                  ZOK);
        marker.resize(static_cast<size_t>(len));
        int old = count_nodes(raw.get(), root + "/SYSTEM");
        bool fence = zoo_exists(raw.get(), (root + "/%-fence").c_str(), 0, &st) == ZOK;
        if (marker == "kvt-registry zookeeper 1") {
          EXPECT_EQ(old, kOld + 1) << name;
          EXPECT_TRUE(fence) << name;
          ++old_left;
        } else {
          EXPECT_EQ(marker, "kvt-registry zookeeper 2") << name;
          EXPECT_FALSE(fence) << name << ": a client of the first layout could still write";
          ++migrated;
        }
      }
      EXPECT_TRUE(killed || marker != "kvt-registry zookeeper 1") << name;
      // The next client finishes (once the killed one's lock is gone).
      {
        context c(location);
        ASSERT_EQ(c.rc, 0u) << name << ": " << c.text;
        EXPECT_EQ(count_keys(c.ctx, "SYSTEM"), kOld + 1) << name;
        prkvt_key k;
        ASSERT_EQ(prkvt_open_key(c.ctx, &k, "SYSTEM.k299"), 0u) << name;
        char buf[32];
        int32_t type = 0;
        uint32_t size = sizeof buf;
        EXPECT_EQ(prkvt_get_value(c.ctx, k, &type, buf, &size), 0u) << name;
        EXPECT_STREQ(buf, "value 299") << name;
        prkvt_close_key(c.ctx, k);
      }
      EXPECT_EQ(settle(fixed + 2 * (kOld + 1)), fixed + 2 * (kOld + 1)) << name;
    }
  }
  EXPECT_GT(old_left, 0);
  EXPECT_GT(migrated, 0);
}

// Many clients killed in the middle of their work: their fence markers and
// staged nodes go once their sessions have ended.
TEST_F(Kill, ManyKilledClientsLeaveNothingBehind) {
  int fixed = 0;
  ASSERT_NO_FATAL_FAILURE(count_fixed(&fixed));
  constexpr int kClients = 200;
  std::vector<kvt::testing::subprocess> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Killed in the third request of its scope's commit: staged nodes
      // and a fence marker stay behind.
      g_multis = 0;
      g_counted = pthread_self();
      g_kill_at = 3 + i % 3;
      context c(location);
      prkvt_rc rc = c.rc ? c.rc : make_tree(c.ctx, "c" + std::to_string(i));
      if (rc) std::fprintf(stderr, "client %d: code %u: %s\n", i, rc, c.text.c_str());
      return rc ? 1 : 0;
    });
  }
  for (int i = 0; i < kClients; ++i) {
    int status = 0;
    clients[i].wait(&status);
    EXPECT_TRUE(WIFSIGNALED(status)) << "client " << i << ": exit status " << WEXITSTATUS(status);
  }
  context check(location);
  int whole = 0;
  kvt::testing::raw_zk raw(zk_hosts());
  auto creates = journaled(raw.get(), root);
  for (int i = 0; i < kClients; ++i) {
    int n = count_keys(check.ctx, "SYSTEM.c" + std::to_string(i));
    EXPECT_TRUE(n == 0 || n == kKeys) << i << ": " << n;
    EXPECT_EQ(count_of(creates, "SYSTEM.c" + std::to_string(i)), n ? 1 : 0) << i;
    whole += n ? 1 : 0;
  }
  // check's own lease counts too.
  EXPECT_EQ(settle(fixed + 2 + 1 + 2 * kKeys * whole), fixed + 2 + 1 + 2 * kKeys * whole);
}

}  // namespace
