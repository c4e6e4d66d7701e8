// Random sequences of client operations (create, set, read, delete, move,
// enumerate, security changes), each by one of three identities, applied to
// a fresh store and to a small in-memory model of the client's promises;
// every result and the final tree must agree. Built with KVT_HELD_HANDLES,
// it also keeps handles open across operations and uses them after their
// keys were moved or deleted. Built with KVT_FUZZ_THREADS, it runs the input
// in that many parts at once, each in a thread of its own on a sub-tree of
// its own (SYSTEM.t0, SYSTEM.t1, ...) with a model of its own, through one
// context: the threads' writes share commits (group commit), and each
// part's results and tree must still be its model's.
//
// The identities are steered at the link seam: this binary defines geteuid,
// getegid and getgroups, which the client calls to learn who is calling.
// Users and groups without an entry in the system's databases are named by
// their numbers. Each thread has its own identity.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"

namespace {

// The numbers are what the client is told about the caller; the names are what the model compares
// with security records. Both must describe the same user, with groups and group_names in the same
// order.
struct identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string user;
  std::vector<std::string> group_names;
};

// The superuser must stay first, since the set-up and the final comparison use entry 0. The other
// two share group 43100 but have their own user and first group, so owner, group and other rights
// can each decide.
const identity kIdentities[] = {
    {0, 0, {0}, "root", {"root"}},
    {43001, 43001, {43001, 43100}, "43001", {"43001", "43100"}},
    {43002, 43002, {43002, 43100}, "43002", {"43002", "43100"}},
};
// A new thread starts as the superuser until its first step picks an identity, and a switch in one
// thread leaves the others alone.
thread_local const identity *g_who = &kIdentities[0];

}  // namespace

// Keeps the replacements visible outside the binary even when the build hides symbols by default,
// so that a shared library's calls can bind to them.
#define KVT_SEAM __attribute__((visibility("default")))
extern "C" {
KVT_SEAM uid_t geteuid(void) { return g_who->uid; }
KVT_SEAM gid_t getegid(void) { return g_who->gid; }
// Follows the POSIX contract: size 0 asks only for the count, and a list that is too short is
// refused, not cut.
KVT_SEAM int getgroups(int size, gid_t list[]) {
  int n = static_cast<int>(g_who->groups.size());
  if (size == 0) return n;
  if (size < n) return -1;
  for (int i = 0; i < n; ++i) list[i] = g_who->groups[static_cast<size_t>(i)];
  return n;
}
}

namespace {

// Aborting makes the fuzzer treat a mismatch like a crash and report the input that led to it.
void check(bool ok, const char *what, const std::string &detail = "") {
  if (ok) return;
  std::fprintf(stderr, "mismatch: %s %s\n", what, detail.c_str());
  std::abort();
}

// ---- The model ----------------------------------------------------------

struct node {
  // A move copies the node whole, so the id follows the key to its new name, while a key deleted
  // and created again gets another. Held handles are matched to keys by it.
  uint64_t id = 0;  // never given twice, as the client's key identity
  sec_attr sec{};
  int32_t type = 0;
  // Tells an empty value from none: a key set to zero bytes still has its type, and one never set
  // must read as type 0.
  bool has_value = false;
  std::string value;
};

using model = std::map<std::string, node>;  // by full name

std::string parent_of(const std::string &name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(0, dot);
}

// Strict, so a name is not below itself. The dot test keeps SYSTEM.ab from counting as below
// SYSTEM.a.
bool below(const std::string &name, const std::string &top) {
  return name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
         name[top.size()] == '.';
}

// Exactly one permission word decides, the owner's before the group's before the others'. An owner
// whose user_perm is 0 is refused even if other_perm has all the bits.
bool allowed(const identity &who, const sec_attr &s, int right) {
  if (who.uid == 0) return true;
  std::string owner(s.user_name, strnlen(s.user_name, 64));
  std::string group(s.group_name, strnlen(s.group_name, 64));
  int32_t word = s.other_perm;
  if (owner == who.user) {
    word = s.user_perm;
  } else if (!group.empty()) {
    // A matching group replaces the word for others even when it grants less. An empty group name
    // matches nobody.
    for (const auto &g : who.group_names)
      if (g == group) word = s.group_perm;
  }
  return (word & right) != 0;
}

bool has_children(const model &m, const std::string &name) {
  // Looking at the next entry is enough because no name in use has a character sorting before '.'.
  // A key such as SYSTEM.a-b would come between SYSTEM.a and SYSTEM.a.x and break this, as well as
  // the loops over sub-trees.
  auto it = m.upper_bound(name);
  return it != m.end() && below(it->first, name);
}

std::vector<std::string> children(const model &m, const std::string &name) {
  std::vector<std::string> out;
  // The range holds all descendants; comparing the parent keeps only the direct children.
  for (auto it = m.upper_bound(name); it != m.end() && below(it->first, name); ++it)
    if (parent_of(it->first) == name) out.push_back(it->first.substr(name.size() + 1));
  return out;  // the map's order is byte order
}

// ---- Input --------------------------------------------------------------

class reader {
 public:
  reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  // Past the end it yields zeros, so an operation begun on the last byte still gets all its
  // arguments.
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  template <class T, size_t N>
  const T &pick(const T (&choices)[N]) {
    // The remainder depends on the table's length, so adding an entry to a table changes what
    // saved inputs do.
    return choices[byte() % N];
  }

 private:
  const uint8_t *p_, *end_;
};

// Full names below SYSTEM, three levels deep.
const char *const kKeys[] = {
    "SYSTEM",       "SYSTEM.a",     "SYSTEM.b",     "SYSTEM.c",     "SYSTEM.a.a",
    "SYSTEM.a.b",   "SYSTEM.a.c",   "SYSTEM.b.a",   "SYSTEM.b.b",   "SYSTEM.c.a",
    "SYSTEM.a.a.a", "SYSTEM.a.b.c", "SYSTEM.b.a.b", "SYSTEM.c.a.a", "SYSTEM.b.b.b",
};
// Names for creating below a parent: relative, full, and some the rules refuse.
const char *const kCreateNames[] = {
    "a",    "b",  "c",  "a.b",    "b.c",          "a.a.a",  "SYSTEM.a",    "SYSTEM.b.a", "",
    "a..b", ".a", "b.", "SYSTEM", "SYSTEM.a.b.c", "x\x01y", "caf\xC3\xA9", "a.b.c.a"};
// The model refuses "a.b" and the empty name as a new last component, but takes "SYSTEM" as an
// ordinary one.
const char *const kNewNames[] = {"a", "b", "c", "m", "a.b", "", "SYSTEM"};
// No identity is called nobody, so a key owned by that name falls to its group and other rights
// for everyone but the superuser.
const char *const kUsers[] = {"root", "43001", "43002", "nobody"};
const char *const kGroups[] = {"43001", "43002", "43100", ""};

// The fields are read in separate statements, which fixes the order in which input bytes are used.
// The mask keeps six permission bits, 0 to 63.
sec_attr security_from(reader &in) {
  sec_attr s{};
  s.user_perm = in.byte() & 63;
  s.group_perm = in.byte() & 63;
  s.other_perm = in.byte() & 63;
  std::snprintf(s.user_name, sizeof s.user_name, "%s", in.pick(kUsers));
  std::snprintf(s.group_name, sizeof s.group_name, "%s", in.pick(kGroups));
  return s;
}

// The names are compared as strings, since bytes after the NUL may differ between records that
// mean the same.
bool same(const sec_attr &a, const sec_attr &b) {
  return a.user_perm == b.user_perm && a.group_perm == b.group_perm &&
         a.other_perm == b.other_perm && std::strcmp(a.user_name, b.user_name) == 0 &&
         std::strcmp(a.group_name, b.group_name) == 0;
}

// The code the client's name rules give the few malformed names used here.
uint32_t name_code(const std::string &name) {
  // Text is judged before syntax, so a name with both faults gets the text code. Length is left to
  // model_create(), which knows the full name.
  if (name.find_first_of("\x01") != std::string::npos) return PRKVT_E_NAME_TEXT;
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string::npos)
    return PRKVT_E_NAME_SYNTAX;
  return PRKVT_OK;
}

// ---- One run --------------------------------------------------------------

class run {
 public:
  // root: SYSTEM, or a key below it that exists, whose sub-tree is this
  // run's alone.
  explicit run(prkvt_ctx ctx, std::string root = "SYSTEM") : ctx_(ctx), root_(std::move(root)) {
    // The first tree: the root, owned as the store (or the superuser) made it.
    prkvt_key k;
    check(prkvt_open_key(ctx_, &k, root_.c_str()) == 0, "open the root", root_);
    // The security is read from the store instead of assumed. The model starts with this one key
    // and no value, so the root must not have sub-keys or a value yet.
    node top;
    check(prkvt_get_key_security(ctx_, k, &top.sec) == 0, "the root's security", root_);
    prkvt_close_key(ctx_, k);
    top.id = ++next_id_;
    m_[root_] = top;
  }

  // Performs one operation on the store and on the model as a chosen identity and compares the
  // results. The bytes are read in a fixed order: identity, operation, key, then the operation's
  // own arguments.
  void step(reader &in) {
    g_who = &in.pick(kIdentities);
    const identity &who = *g_who;
#ifdef KVT_HELD_HANDLES
    // Builds with held handles divide by 11 instead of 8, so the same input can mean different
    // operations in the two builds.
    int op = in.byte() % 11;
    if (op >= 8) return held_step(op, in);
#else
    int op = in.byte() % 8;
#endif
    std::string name = key(in);
    prkvt_key k = 0;
    prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
    auto it = m_.find(name);
    if (it == m_.end()) {
      expect(rc, PRKVT_E_NO_KEY, "open of a missing key", name);
      return;
    }
    // Opening succeeds for every identity; rights are tested by the operation that uses the
    // handle.
    expect(rc, PRKVT_OK, "open", name);
    // References into a map survive insertions but not the removal of their own entry, so n must
    // not be used after a successful delete or move.
    node &n = it->second;
    // Set when a successful delete has used up the handle, which must then not be closed below.
    bool closed = false;
    switch (op) {
      case 0: {  // create, with or without a value
        std::string rel = in.pick(kCreateNames);
        sec_attr sec = security_from(in);
        bool with_value = in.byte() & 1;
        std::string value(in.byte() % 5, static_cast<char>('a' + in.byte() % 26));
        prkvt_key made = 0;
        rc = with_value ? prkvt_create_n_set_key(ctx_, k, rel.c_str(), sec, &made, nullptr, 3,
                                                 value.data(), static_cast<int32_t>(value.size()))
                        : prkvt_create_key(ctx_, k, rel.c_str(), sec, &made, nullptr);
        // The model answers from its state before the call and changes only when it predicts
        // success. Since expect() aborts on a difference, the two remain in step from here.
        uint32_t want = model_create(who, name, rel, sec, with_value, value);
        expect(rc, want, "create", name + " + " + rel);
        if (rc == 0) prkvt_close_key(ctx_, made);
        break;
      }
      case 1: {  // set a value
        // Types run from 1 to 5, leaving 0 to mean that there is no value.
        int32_t type = 1 + in.byte() % 5;
        std::string value(in.byte() % 9, static_cast<char>(in.byte()));
        rc = prkvt_set_value(ctx_, k, type, value.data(), static_cast<int32_t>(value.size()));
        uint32_t want = allowed(who, n.sec, PRKVT_PERM_WRITE) ? PRKVT_OK : PRKVT_E_ACCESS;
        expect(rc, want, "set value", name);
        // Testing want is the same as testing rc here, because expect() has just aborted if they
        // differ.
        if (want == 0) {
          n.type = type;
          n.has_value = true;
          n.value = value;
        }
        break;
      }
      case 2: {  // read the value into a buffer of some capacity
        // Capacities of 0 to 9 against values of at most 8 bytes reach the small, exact and roomy
        // cases. With a value of 5 bytes and a capacity of 3, the call must report size 5 and
        // leave the 0x5A filling in place.
        uint32_t capacity = in.byte() % 10;
        char buf[16];
        std::memset(buf, 0x5A, sizeof buf);
        int32_t type = 3;
        uint32_t size = capacity;
        rc = prkvt_get_value(ctx_, k, &type, buf, &size);
        // The right to read is checked before the size, so a refused caller is not expected to
        // learn how long the value is.
        if (!allowed(who, n.sec, PRKVT_PERM_READ)) {
          expect(rc, PRKVT_E_ACCESS, "read refused", name);
        } else if (n.value.size() > capacity) {
          expect(rc, PRKVT_E_BUFFER, "read too small", name);
          check(size == n.value.size() && buf[0] == 0x5A, "size needed, buffer untouched", name);
        } else {
          expect(rc, PRKVT_OK, "read", name);
          check(size == n.value.size() && std::string(buf, size) == n.value &&
                    type == (n.has_value ? n.type : 0),
                "value read", name);
        }
        break;
      }
      case 3: {                    // delete, with or without the sub-tree
        if (name == root_) break;  // a top-level key stays, and the root
        int recurse = in.byte() & 1;
        rc = prkvt_delete_key(ctx_, k, recurse);
        uint32_t want = PRKVT_OK;
        // Sub-keys are reported ahead of a missing right, so a caller without the delete right
        // still gets the sub-key code for a key that has some.
        if (!recurse) {
          if (has_children(m_, name))
            want = PRKVT_E_HAS_SUBKEYS;
          else if (!allowed(who, n.sec, PRKVT_PERM_DELETE))
            want = PRKVT_E_ACCESS;
        } else {
          // One key without the delete right refuses the whole delete, and then nothing is erased
          // from the model.
          for (auto j = m_.find(name); j != m_.end() && (j->first == name || below(j->first, name));
               ++j)
            if (!allowed(who, j->second.sec, PRKVT_PERM_DELETE)) want = PRKVT_E_ACCESS;
        }
        expect(rc, want, "delete", name);
        if (want == 0) {
          closed = true;
          for (auto j = m_.find(name);
               j != m_.end() && (j->first == name || below(j->first, name));)
            j = m_.erase(j);
        }
        break;
      }
      case 4: {  // move below another key
        std::string target = key(in);
        std::string new_name = in.pick(kNewNames);
        prkvt_key t = 0, moved = 0;
        prkvt_rc trc = prkvt_open_key(ctx_, &t, target.c_str());
        if (!m_.count(target)) {
          // Breaking out instead of returning lets k be closed below.
          expect(trc, PRKVT_E_NO_KEY, "open of a missing target", target);
          break;
        }
        expect(trc, PRKVT_OK, "open target", target);
        rc = prkvt_move_key(ctx_, k, t, new_name.c_str(), &moved, 0);
        // The handle k stays usable after a successful move, since it follows the key, and is
        // closed at the end of the step.
        uint32_t want = model_move(who, name, target, new_name);
        expect(rc, want, "move", name + " -> " + target + "." + new_name);
        if (rc == 0) prkvt_close_key(ctx_, moved);
        prkvt_close_key(ctx_, t);
        break;
      }
      case 5: {  // enumerate the sub-keys
        std::vector<std::string> got;
        char buf[PRKVT_MAX_COMPONENT + 10];
        while (true) {
          // The length is handed over by address, so it is set to the full buffer size again
          // before each call.
          uint32_t len = sizeof buf;
          int32_t remaining = -1;
          rc = prkvt_enum_subkey(ctx_, k, buf, &len, &remaining);
          // Any code but 0 ends the loop, and the checks below decide whether it was the refusal
          // or the normal end.
          if (rc != 0) break;
          got.push_back(buf);
        }
        if (!allowed(who, n.sec, PRKVT_PERM_ENUMERATE)) {
          expect(rc, PRKVT_E_ACCESS, "enumerate refused", name);
        } else {
          expect(rc, PRKVT_NO_MORE_SUBKEYS, "enumerate", name);
          // Comparing the lists in sequence also checks that the client returns sub-keys in byte
          // order.
          check(got == children(m_, name), "sub-keys", name);
        }
        break;
      }
      case 6: {  // change the security record
        sec_attr sec = security_from(in);
        rc = prkvt_set_key_security(ctx_, k, sec);
        uint32_t want = allowed(who, n.sec, PRKVT_PERM_SECURITY) ? PRKVT_OK : PRKVT_E_ACCESS;
        expect(rc, want, "set security", name);
        if (want == 0) n.sec = sec;
        break;
      }
      default: {  // read the security record
        sec_attr sec{};
        rc = prkvt_get_key_security(ctx_, k, &sec);
        uint32_t want = allowed(who, n.sec, PRKVT_PERM_READ) ? PRKVT_OK : PRKVT_E_ACCESS;
        expect(rc, want, "get security", name);
        if (want == 0) check(same(sec, n.sec), "security record", name);
        break;
      }
    }
    if (!closed) expect(prkvt_close_key(ctx_, k), PRKVT_OK, "close", name);
  }

  // Handles kept open across steps: each follows its key through moves,
  // and once the key is deleted every use fails with "no such key",
  // whatever is created later.
  void held_step(int op, reader &in) {
    const identity &who = *g_who;
    if (op == 8) {
      std::string name = key(in);
      prkvt_key k = 0;
      prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
      auto it = m_.find(name);
      if (it == m_.end()) return expect(rc, PRKVT_E_NO_KEY, "hold a missing key", name);
      expect(rc, PRKVT_OK, "hold", name);
      // The handle is paired with the key's id, not its name, because a later move changes the
      // name.
      held_.push_back({k, it->second.id});
      // At most four handles stay open; holding a fifth closes the oldest.
      if (held_.size() > 4) {
        expect(prkvt_close_key(ctx_, held_.front().first), PRKVT_OK, "close a held handle", "");
        held_.erase(held_.begin());
      }
      return;
    }
    // With nothing held the step does nothing, though its identity and operation bytes are spent.
    if (held_.empty()) return;
    const size_t at = in.byte() % held_.size();
    const prkvt_key k = held_[at].first;
    const uint64_t id = held_[at].second;
    // The map is ordered by name, so finding an id takes a walk over it. Reaching the end means
    // that the key was deleted, even if its old name is in use again.
    auto it = std::find_if(m_.begin(), m_.end(), [&](const auto &e) { return e.second.id == id; });
    std::string name = it == m_.end() ? "(deleted key " + std::to_string(id) + ")" : it->first;
    if (op == 9) {
      std::string value(in.byte() % 5, 'h');
      prkvt_rc rc = prkvt_set_value(ctx_, k, 3, value.data(), static_cast<int32_t>(value.size()));
      // A deleted key is reported ahead of any missing right, because it no longer has a security
      // record to judge by.
      uint32_t want = it == m_.end()                                   ? PRKVT_E_NO_KEY
                      : allowed(who, it->second.sec, PRKVT_PERM_WRITE) ? PRKVT_OK
                                                                       : PRKVT_E_ACCESS;
      expect(rc, want, "set value through a held handle", name);
      if (want == 0) {
        it->second.type = 3;
        it->second.has_value = true;
        it->second.value = value;
      }
    } else {
      sec_attr sec{};
      prkvt_rc rc = prkvt_get_key_security(ctx_, k, &sec);
      uint32_t want = it == m_.end()                                  ? PRKVT_E_NO_KEY
                      : allowed(who, it->second.sec, PRKVT_PERM_READ) ? PRKVT_OK
                                                                      : PRKVT_E_ACCESS;
      expect(rc, want, "security through a held handle", name);
      if (want == 0) check(same(sec, it->second.sec), "security through a held handle", name);
    }
  }

  // Handles whose keys were deleted are in the list too, and closing them must still succeed.
  void close_held() {
    for (const auto &h : held_)
      expect(prkvt_close_key(ctx_, h.first), PRKVT_OK, "close a held handle", "");
    held_.clear();
  }

  // The whole tree, read as the superuser, against the model.
  void compare_tree() {
    // Steps can leave keys that an ordinary identity may not read, so the walk needs the
    // superuser. This also sets the identity for whatever the calling thread does next.
    g_who = &kIdentities[0];
    model seen;
    read_below(root_, seen);
    // Equal counts, together with finding every model key below, prove that the store has no extra
    // keys.
    check(seen.size() == m_.size(), "number of keys",
          std::to_string(seen.size()) + " against " + std::to_string(m_.size()));
    for (const auto &[name, n] : m_) {
      auto it = seen.find(name);
      check(it != seen.end(), "key missing from the store", name);
      check(same(it->second.sec, n.sec), "security in the tree", name);
      check(it->second.value == n.value && it->second.type == (n.has_value ? n.type : 0),
            "value in the tree", name);
    }
  }

 private:
  // One of kKeys, below this run's root.
  std::string key(reader &in) { return root_ + std::string(in.pick(kKeys)).substr(6); }

  void expect(prkvt_rc got, uint32_t want, const char *what, const std::string &name) {
    char text[PRKVT_ERROR_TEXT] = {};
    uint32_t len = sizeof text;
    int32_t code = 0;
    // The error text is fetched at once, before another client call can replace it, and stays
    // empty after a success.
    if (got != 0) prkvt_get_last_error(ctx_, &code, text, &len);
    check(got == want, what,
          name + " as " + g_who->user + ": " + std::to_string(got) + " (" + text +
              "), the model says " + std::to_string(want));
  }

  uint32_t model_create(const identity &who, const std::string &parent, const std::string &rel_in,
                        const sec_attr &sec, bool with_value, const std::string &value) {
    if (uint32_t c = name_code(rel_in)) return c;
    // Relative to the parent, unless it starts with the parent's first
    // component: then it must be a full name below the parent.
    std::string first = rel_in.substr(0, rel_in.find('.'));
    std::string rel = rel_in;
    // With parent SYSTEM.a, "SYSTEM.a.b.c" becomes "b.c", while "SYSTEM.b.a" and plain "SYSTEM"
    // are refused as not below it. Only the first component decides, so "b.c" is taken as
    // relative.
    if (first == parent.substr(0, parent.find('.'))) {
      if (!below(rel_in, parent)) return PRKVT_E_NOT_BELOW;
      rel = rel_in.substr(parent.size() + 1);
    }
    std::string full = parent + "." + rel;
    if (full.size() > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
    // An existing key is reported before rights are looked at, so even a caller without the create
    // right gets this code.
    if (m_.count(full)) return PRKVT_E_EXISTS;
    std::string nearest = parent;
    std::vector<std::string> missing;
    // Visits each prefix of rel in turn: for "a.b.c", dot goes 1, 3, then npos, giving parent.a,
    // parent.a.b and parent.a.b.c. nearest ends as the deepest key that exists.
    for (size_t dot = 0; dot != std::string::npos;) {
      dot = rel.find('.', dot ? dot + 1 : 0);
      std::string at = parent + "." + rel.substr(0, dot);
      if (m_.count(at))
        nearest = at;
      else
        missing.push_back(at);
    }
    // Only the deepest existing ancestor's create right counts, not that of the parent whose
    // handle was used.
    if (!allowed(who, m_[nearest].sec, PRKVT_PERM_CREATE)) return PRKVT_E_ACCESS;
    for (const auto &at : missing) {
      node n;
      n.id = ++next_id_;
      // Intermediate keys get the same security as the requested one, but only the last key gets
      // the value.
      n.sec = sec;
      if (at == full && with_value) {
        n.type = 3;
        n.has_value = true;
        n.value = value;
      }
      m_[at] = n;
    }
    return PRKVT_OK;
  }

  uint32_t model_move(const identity &who, const std::string &name, const std::string &target,
                      const std::string &new_name) {
    if (new_name.empty()) return PRKVT_E_NAME_SYNTAX;
    if (new_name.find('.') != std::string::npos) return PRKVT_E_NAME_SYNTAX;
    // The order of these checks is part of what is compared: a move into the key's own sub-tree is
    // reported before missing rights, and those before a name already taken.
    if (target == name || below(target, name)) return PRKVT_E_MOVE_INTO_SELF;
    if (!allowed(who, m_[name].sec, PRKVT_PERM_SECURITY)) return PRKVT_E_ACCESS;
    if (!allowed(who, m_[target].sec, PRKVT_PERM_CREATE)) return PRKVT_E_ACCESS;
    std::string to = target + "." + new_name;
    // This also covers a move to the place where the key already is, such as SYSTEM.a to SYSTEM
    // under the name a.
    if (m_.count(to)) return PRKVT_E_EXISTS;
    // Every name in the sub-tree must still fit. Moving SYSTEM.a to SYSTEM.b.m turns the 10
    // characters of SYSTEM.a.b into 10 + 10 - 8 = 12.
    size_t longest = to.size();
    for (auto it = m_.find(name); it != m_.end() && (it->first == name || below(it->first, name));
         ++it)
      longest = std::max(longest, to.size() + it->first.size() - name.size());
    if (longest > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
    model moved;
    for (auto it = m_.begin(); it != m_.end();) {
      if (it->first == name || below(it->first, name)) {
        moved[to + it->first.substr(name.size())] = it->second;
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
    // merge would keep an existing entry on a clash, but none can occur: the new name is free, and
    // the model holds no key without its parents.
    m_.merge(moved);
    return PRKVT_OK;
  }

  void read_below(const std::string &name, model &seen) {
    prkvt_key k;
    check(prkvt_open_key(ctx_, &k, name.c_str()) == 0, "open in the tree", name);
    node n;
    check(prkvt_get_key_security(ctx_, k, &n.sec) == 0, "security of the tree", name);
    // Large enough because the operations here store at most 8 bytes in a value.
    char buf[64];
    uint32_t size = sizeof buf;
    check(prkvt_get_value(ctx_, k, &n.type, buf, &size) == 0, "value of the tree", name);
    // Uses the reported size, since values are stored without a final NUL and may contain zero
    // bytes.
    n.value.assign(buf, size);
    seen[name] = n;
    std::vector<std::string> names;
    char child[PRKVT_MAX_COMPONENT + 10];
    uint32_t len = sizeof child;
    int32_t remaining;
    while (prkvt_enum_subkey(ctx_, k, child, &len, &remaining) == 0) {
      names.push_back(child);
      len = sizeof child;
    }
    prkvt_close_key(ctx_, k);
    // Descends only after closing k, so the walk keeps one handle open at a time.
    for (const auto &c : names) read_below(name + "." + c, seen);
  }

  prkvt_ctx ctx_;
  std::string root_;
  model m_;
  uint64_t next_id_ = 0;
  std::vector<std::pair<prkvt_key, uint64_t>> held_;  // handle, key identity
};

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/dev/shm/kvt-fuzz-XXXXXX";
  // mkdtemp writes into its argument, so the second attempt needs a template of its own.
  char fallback[] = "/tmp/kvt-fuzz-XXXXXX";
  const char *made = mkdtemp(dir);
  if (!made) made = mkdtemp(fallback);
  if (!made) std::abort();
  g_dir = made;
  std::string file = g_dir + "/registry.db";
  setenv("KVT_REGISTRY", file.c_str(), 1);
  // Exit handlers run in reverse order of registration, so this one runs before g_dir, constructed
  // earlier, is destroyed.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A fresh store for every input, made by the superuser.
  for (const char *suffix : {"", "-wal", "-shm"}) unlink((g_dir + "/registry.db" + suffix).c_str());
  g_who = &kIdentities[0];
  prkvt_ctx ctx;
  char text[PRKVT_ERROR_TEXT];
  uint64_t len = sizeof text;
  check(prkvt_init_ext(&ctx, -1, text, &len, 0) == 0, "init", text);
#ifdef KVT_FUZZ_THREADS
  // The input in KVT_FUZZ_THREADS parts, each run on a root of its own.
  constexpr size_t kParts = KVT_FUZZ_THREADS;
  std::vector<std::unique_ptr<run>> runs;
  {
    prkvt_key system, top;
    check(prkvt_open_key(ctx, &system, "SYSTEM") == 0, "open SYSTEM");
    sec_attr sec{};
    check(prkvt_get_key_security(ctx, system, &sec) == 0, "SYSTEM security");
    // All roots are created with SYSTEM's security before any thread starts, so each run's
    // constructor finds its root present and without sub-keys.
    for (size_t t = 0; t < kParts; ++t) {
      std::string name = "t" + std::to_string(t);
      check(prkvt_create_key(ctx, system, name.c_str(), sec, &top, nullptr) == 0, "a root");
      prkvt_close_key(ctx, top);
      runs.push_back(std::make_unique<run>(ctx, "SYSTEM." + name));
    }
    prkvt_close_key(ctx, system);
  }
  std::vector<std::thread> threads;
  // The last part also takes the remainder: 10 bytes in 4 parts give 2, 2, 2 and 4. With fewer
  // bytes than parts, only the last thread gets input.
  size_t part = size / kParts;
  for (size_t t = 0; t < kParts; ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      reader in(data + t * part, t + 1 == kParts ? size - t * part : part);
      for (int steps = 0; in.more() && steps < 64; ++steps) runs[t]->step(in);
      runs[t]->close_held();
    });
  }
  // All threads must finish first, since the comparison uses each run's model from this thread.
  for (auto &t : threads) t.join();
  for (auto &r : runs) r->compare_tree();
  runs.clear();
#else
  {
    run r(ctx);
    reader in(data, size);
    // The limit of 64 steps bounds the time one long input can take; bytes beyond it are ignored.
    for (int steps = 0; in.more() && steps < 64; ++steps) r.step(in);
    r.close_held();
    r.compare_tree();
  }
#endif
  // Comes last, once the held handles are closed and the tree has been read through this context.
  prkvt_terminate(ctx);
  return 0;
}
