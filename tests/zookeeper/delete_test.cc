// A recursive delete checked against the rights of its sub-tree, through the
// store interface on the standalone server of the test run: another
// client's change inside the sub-tree between the check's read and the
// delete's multi (a key changed, or a key made, moved or linked into it)
// runs the delete again (or fails a call scope's end), so that the check
// always judges the keys that the delete removes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry/store.h"
#include "registry/zookeeper/zk_store.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {

using kvt::registry::key_record;
using kvt::registry::store;
using kvt::registry::store_error;
using kvt::registry::transaction;
using kvt::testing::own_security;

// The check's caller is one of "others": every key grants them all rights
// until another client takes the delete right away.
sec_attr open_to_others(int32_t other) {
  return kvt::testing::security(kvt::testing::process_user().c_str(),
                                kvt::testing::process_group().c_str(), 63, 63, other);
}

struct refused : std::runtime_error {
  refused() : std::runtime_error("refused") {}
};

class Delete : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    location = "zk://" + kvt::testing::zk_hosts() + kvt::testing::fresh_chroot("delete");
  }
  std::unique_ptr<store> open() {
    return kvt::registry::open_zookeeper_store(location, own_security(),
                                               kvt::registry::open_options{});
  }
  // A client of the servers' smallest request limit: a scope that makes a
  // sub-tree of more than that stages it unlinked and then links it.
  std::unique_ptr<store> open_small() {
    setenv("KVT_ZK_MAX_REQUEST", "16384", 1);
    auto s = open();
    unsetenv("KVT_ZK_MAX_REQUEST");
    return s;
  }
  static key_record need(transaction &t, const std::string &path) {
    auto k = t.find(path, false);
    if (!k) throw kvt::registry::store_conflict{};
    return *k;
  }
  static bool exists(store &s, const std::string &path) {
    return s.get(store::read, [&](transaction &t) { return t.find(path, false).has_value(); });
  }
  static void make(store &s, const std::string &path) {
    s.run(store::write, [&](transaction &t) {
      auto parent = need(t, std::string(kvt::registry::parent_path(path)));
      std::string_view v = "v";
      t.insert(parent, path, open_to_others(63), 3, &v);
    });
  }
  std::string location;
};

// Each change of another client, made after the check read the sub-tree and
// before the delete's multi, outside a call scope (the delete runs again)
// and inside one (its end writes over a change of a value alone). A key put
// into the sub-tree (made, moved in, or linked by a scope too large for one
// request) is judged with the rest: deleted when it grants the delete,
// else the delete is refused and nothing goes.
TEST_F(Delete, AChangeInsideTheSubTreeAfterTheCheckIsJudgedAgain) {
  enum class change { value, security, move_away, remove, create, move_in, link };
  struct round {
    const char *name;
    change what;
    bool scoped;
    bool deleted;             // else refused: nothing deleted
    uint32_t end_code;        // a scope's failed end
    const char *at = ".a.x";  // the key changed, or below which a key is put
  };
  const round rounds[] = {
      {"value", change::value, false, true, 0},
      {"security", change::security, false, false, 0},
      {"moved away", change::move_away, false, true, 0},
      {"deleted", change::remove, false, true, 0},
      {"value in a scope", change::value, true, true, 0},
      {"security in a scope", change::security, true, false, PRKVT_E_RERUN},
      {"deleted in a scope", change::remove, true, false, PRKVT_E_NO_KEY},
      // The new key grants others the delete when the delete goes.
      {"made, deletable", change::create, false, true, 0},
      {"made", change::create, false, false, 0},
      {"made below the top", change::create, false, false, 0, ""},
      {"made below a leaf", change::create, false, false, 0, ".b"},
      {"moved in, deletable", change::move_in, false, true, 0},
      {"moved in", change::move_in, false, false, 0},
      {"linked, deletable", change::link, false, true, 0},
      {"linked", change::link, false, false, 0},
      {"made in a scope", change::create, true, false, PRKVT_E_RERUN},
      {"moved in in a scope", change::move_in, true, false, PRKVT_E_RERUN},
  };
  auto mine = open();
  auto other = open();
  auto small = open_small();
  int n = 0;
  for (const round &r : rounds) {
    SCOPED_TRACE(r.name);
    const std::string top = "SYSTEM.d" + std::to_string(n++);
    // Made by another client: the delete's client reads them afresh.
    for (const char *below : {"", ".a", ".a.x", ".a.y", ".b", ".b.z"}) make(*other, top + below);
    const std::string target = top + r.at;
    const std::string put = target + ".new";  // the key put into the sub-tree
    const sec_attr put_sec = open_to_others(r.deleted ? 63 : 63 & ~PRKVT_PERM_DELETE);
    const std::string outside = top + "out";
    if (r.what == change::move_in) {
      make(*mine, outside);
      other->run(store::write, [&](transaction &o) { o.set_security(need(o, outside), put_sec); });
    }
    const auto top_id = mine->get(store::read, [&](transaction &t) { return need(t, top).id; });
    int runs = 0;
    bool failed = false;
    try {
      if (r.scoped) mine->begin_scope();
      mine->run(store::write, [&](transaction &t) {
        // By its id, as through a handle: the first run reads the
        // sub-tree with nothing cached.
        auto found = t.find_id(top_id, top, false);
        if (!found) throw kvt::registry::store_conflict{};
        key_record k = *found;
        const bool first = runs++ == 0;
        // The caller's check: every key below grants others the delete.
        for (const auto &row : t.subtree(k))
          if (!(row.security.other_perm & PRKVT_PERM_DELETE)) throw refused{};
        if (first && r.what == change::link) {
          // A scope of more than one request: its keys staged unlinked,
          // then linked below the target by one small multi.
          small->begin_scope();
          small->run(store::write, [&](transaction &o) {
            const std::string v(200, 'v');
            const std::string_view value = v;
            key_record linked = o.insert(need(o, target), put, put_sec, 3, &value);
            for (int i = 0; i < 100; ++i)
              o.insert(linked, put + ".k" + std::to_string(i), open_to_others(63), 3, &value);
          });
          small->end_scope();
        } else if (first) {
          other->run(store::write, [&](transaction &o) {
            key_record x = need(o, target);
            std::string_view v = "theirs";
            switch (r.what) {
              case change::value:
                o.set_value(x, 3, "theirs");
                break;
              case change::security:
                o.set_security(x, open_to_others(63 & ~PRKVT_PERM_DELETE));
                break;
              case change::move_away:
                o.move(x, need(o, "SYSTEM"), top + "x");
                break;
              case change::remove:
                o.remove_subtree(x);
                break;
              case change::create:
                o.insert(x, put, put_sec, 3, &v);
                break;
              case change::move_in:
                o.move(need(o, outside), x, put);
                break;
              case change::link:
                break;
            }
          });
        }
        t.remove_subtree(k);
      });
      if (r.scoped) mine->end_scope();
    } catch (const refused &) {
      failed = true;
      if (r.scoped) mine->abandon_scope();
    } catch (const store_error &e) {
      // A scope's end cannot run the delete again: it fails, asking for its
      // calls to run again (code 31), or with code 4.
      EXPECT_TRUE(r.scoped) << e.message;
      EXPECT_EQ(e.code, r.end_code) << e.message;
      failed = true;
    }
    EXPECT_EQ(failed, !r.deleted);
    // Outside a scope the delete's multi met the change and ran again.
    if (!r.scoped) {
      EXPECT_EQ(runs, 2);
    }
    auto fresh = open();  // nothing cached
    for (const char *below : {"", ".a", ".a.y", ".b", ".b.z"})
      EXPECT_EQ(exists(*fresh, top + below), !r.deleted) << top + below;
    if (r.what == change::move_away)
      EXPECT_TRUE(exists(*fresh, top + "x"));
    else
      EXPECT_EQ(exists(*fresh, target), !r.deleted && r.what != change::remove);
    if (r.what == change::create || r.what == change::move_in || r.what == change::link) {
      EXPECT_EQ(exists(*fresh, put), !r.deleted) << put;
      EXPECT_FALSE(exists(*fresh, outside));
    }
    if (r.what == change::link) {
      EXPECT_EQ(exists(*fresh, put + ".k99"), !r.deleted);
    }
  }
}

}  // namespace
