// The ZooKeeper store's node cache on its own: which fills it keeps after
// the events delivered while they were read, and that it keeps what it holds
// while nodes are filled and forgotten again and again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/zookeeper/zk_cache.h"

namespace {

using kvt::registry::zk::cached_node;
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

}  // namespace
