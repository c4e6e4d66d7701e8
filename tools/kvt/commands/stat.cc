// kvt stat KEY: type, size, owners, permission words and sub-key count.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/show.h"

namespace kvt {
namespace {

class stat_command : public command {
 public:
  void define(CLI::App &app) override { add_key(app, key_); }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    key_handle k = s.r.open(key_);
    stored_value v = s.r.value(k);
    sec_attr sec = s.r.security(k);
    size_t children = s.r.children(k).size();
    std::array<int32_t, 3> p{sec.user_perm, sec.group_perm, sec.other_perm};
    if (s.as_json) {
      out_json(
          {{"key", key_},
           {"type", decode(v).kind},
           {"datatype", v.type},
           {"size", v.bytes.size()},
           {"user", user_of(sec)},
           {"group", group_of(sec)},
           {"permissions", {{"user", p[0]}, {"group", p[1]}, {"other", p[2]}}},
           {"letters", perm_letters(p[0]) + "/" + perm_letters(p[1]) + "/" + perm_letters(p[2])},
           {"children", children}});
      return kOk;
    }
    out_line("key:         " + escaped(key_));
    out_line("type:        " + kind_of(v) + " (data type " + std::to_string(v.type) + ")");
    out_line("size:        " + std::to_string(v.bytes.size()) + " bytes");
    out_line("user:        " + escaped(user_of(sec)));
    out_line("group:       " + escaped(group_of(sec)));
    out_line("permissions: " + perms_text(p));
    out_line("sub-keys:    " + std::to_string(children));
    return kOk;
  }

 private:
  std::string key_;
};

}  // namespace

std::unique_ptr<command> make_stat() { return std::make_unique<stat_command>(); }

}  // namespace kvt
