// The ZooKeeper store's node cache on its own: which fills it keeps after
// the events delivered while they were read, and that it keeps what it holds
// while nodes are filled and forgotten again and again. Beside it, a key's
// node decoded with its value taken from the node's own bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "registry/zookeeper/zk_cache.h"
#include "registry/zookeeper/zk_codec.h"

namespace {

using kvt::registry::zk::cached_node;
using kvt::registry::zk::key_data;
using kvt::registry::zk::node_cache;

enum class fill { node, absent, children };

// Fills path as a read that began at before would.
void fill_in(node_cache &c, fill f, const std::string &path, uint64_t before) {
  switch (f) {
    case fill::node:
      c.remember(path, cached_node{std::string(100000, 'x'), Stat{}, true}, before);
      break;
    case fill::absent:
      c.remember_absent(path, before);
      break;
    case fill::children:
      c.remember_children(path, {"b", "a"}, before);
      break;
  }
}

bool filled(const node_cache &c, fill f, const std::string &path) {
  if (f == fill::children) return c.knows_children(path);
  auto n = c.node(path);
  return n && (f == fill::node) == n->has_value();
}

TEST(NodeCache, FillKeptUnlessAnEventMayConcernIt) {
  struct meanwhile_case {
    const char *what;
    void (*events)(node_cache &);
    bool kept;
  };
  const meanwhile_case cases[] = {
      {"nothing", [](node_cache &) {}, true},
      {"events of other nodes",
       [](node_cache &c) {
         for (int i = 0; i < 10; ++i) c.forget("/%-k/" + std::to_string(i));
       },
       true},
      {"an event of the node",
       [](node_cache &c) {
         c.forget("/%-k/1");
         c.forget("/big");
         c.forget("/%-k/2");
       },
       false},
      {"its deletion told by a write",
       [](node_cache &c) { c.written("/big", nullptr, nullptr, false); }, false},
      {"a session event", [](node_cache &c) { c.forget_all(); }, false},
      {"more events of other nodes than are recalled",
       [](node_cache &c) {
         for (int i = 0; i < 1000; ++i) c.forget("/%-k/" + std::to_string(i));
       },
       false},
  };
  for (fill f : {fill::node, fill::absent, fill::children}) {
    for (const auto &m : cases) {
      SCOPED_TRACE(std::string(m.what) + ", fill " + std::to_string(static_cast<int>(f)));
      node_cache c;
      c.forget("/%-k/0");  // not the first event
      uint64_t before = c.events();
      m.events(c);
      fill_in(c, f, "/big", before);
      EXPECT_EQ(filled(c, f, "/big"), m.kept);
      // A read begun after them is kept.
      before = c.events();
      fill_in(c, f, "/big", before);
      EXPECT_TRUE(filled(c, f, "/big"));
    }
  }
}

// Each kind of watch event drops what its watch guarded and keeps what
// the node's other watches still guard; a read of the node under way when
// it came is not kept, whatever it read.
TEST(NodeCache, AnEventDropsWhatItsWatchGuarded) {
  struct event_case {
    const char *what;
    int type;
    bool data_kept, children_kept;
  };
  const event_case cases[] = {
      {"its children changed", ZOO_CHILD_EVENT, true, false},
      {"its data changed", ZOO_CHANGED_EVENT, false, true},
      {"deleted", ZOO_DELETED_EVENT, false, false},
      {"created", ZOO_CREATED_EVENT, false, false},
      {"no longer watched", ZOO_NOTWATCHING_EVENT, false, false},
  };
  for (const auto &e : cases) {
    SCOPED_TRACE(e.what);
    node_cache c;
    c.remember("/k", cached_node{"record", Stat{}, true}, c.events());
    c.remember_children("/k", {"b", "a"}, c.events());
    c.remember("/other", cached_node{"o", Stat{}, true}, c.events());
    uint64_t before = c.events();
    c.fired(e.type, "/k");
    EXPECT_EQ(c.node("/k").has_value(), e.data_kept);
    EXPECT_EQ(c.knows_children("/k"), e.children_kept);
    EXPECT_TRUE(c.node("/other").has_value());
    for (fill f : {fill::node, fill::children}) fill_in(c, f, "/k", before);
    EXPECT_EQ(c.node("/k").has_value(), e.data_kept) << "a read begun before the event";
    EXPECT_EQ(c.knows_children("/k"), e.children_kept) << "a listing begun before the event";
  }
  // An absent node's exists watch fires when it is made.
  node_cache c;
  c.remember_absent("/new", c.events());
  c.fired(ZOO_CREATED_EVENT, "/new");
  EXPECT_FALSE(c.node("/new").has_value());
}

// A node of 1 MB filled again after each of 300 changes (300 MB in all, more
// than the cache holds at once) leaves the rest of the cache in place: what
// a forgotten or replaced entry took is given back.
TEST(NodeCache, RefillsDoNotEmptyTheCache) {
  node_cache c;
  c.remember("/small", cached_node{"v", Stat{}, true}, c.events());
  c.remember_absent("/gone", c.events());
  c.remember_children("/dir", {"a"}, c.events());
  const std::string big(1000000, 'x');
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Stat st{};
    st.version = i;
    c.forget("/big");  // changed: its watch fires
    if (i % 2) {       // read again
      c.remember("/big", cached_node{big, st, true}, c.events());
    } else {  // written by this client, then its watch set again
      c.written("/big", &big, &st, false);
      c.written("/big", &big, &st, true);
    }
    c.remember("/big", cached_node{big, st, true}, c.events());  // and read over what it holds
    ASSERT_TRUE(c.node("/big") && *c.node("/big"));
    ASSERT_TRUE(c.node("/small") && *c.node("/small"));
    ASSERT_TRUE(c.node("/gone") && !*c.node("/gone"));
    ASSERT_TRUE(c.knows_children("/dir"));
  }
}

// Taking the value from the node's bytes reads what a copy of it reads.
TEST(KeyNode, DecodedWithItsValueTakenAsCopied) {
  struct value_case {
    bool has_value;
    std::string value;
  };
  const value_case cases[] = {
      {false, ""}, {true, ""}, {true, "v"}, {true, std::string(98000, 'i')}};
  for (const auto &vc : cases) {
    SCOPED_TRACE(vc.value.size());
    key_data k;
    k.id = 6;
    k.parent = 2;
    k.name = "many";
    std::snprintf(k.security.user_name, sizeof k.security.user_name, "%s", "root");
    std::snprintf(k.security.group_name, sizeof k.security.group_name, "%s", "staff");
    k.security.user_perm = 7;
    k.has_value = vc.has_value;
    k.type = vc.has_value ? 2 : 0;
    k.value = vc.value;
    std::string node = kvt::registry::zk::encode_key(k);
    key_data copied, taken;
    ASSERT_TRUE(kvt::registry::zk::decode_key(std::string_view(node), &copied, true));
    ASSERT_TRUE(kvt::registry::zk::decode_key(std::string(node), &taken));
    EXPECT_EQ(taken.value, vc.value);
    EXPECT_EQ(kvt::registry::zk::encode_key(taken), node);
    EXPECT_EQ(kvt::registry::zk::encode_key(copied), node);
    // Cut or grown by a byte: not a key's node.
    EXPECT_FALSE(kvt::registry::zk::decode_key(node.substr(0, node.size() - 1), &taken));
    EXPECT_FALSE(kvt::registry::zk::decode_key(node + "x", &taken));
  }
}

}  // namespace
