// kvt tree KEY: the sub-tree drawn, with values, owners and words on demand.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/show.h"

namespace kvt {
namespace {

class tree_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    depth_option_ = app.add_option("-d,--depth", depth_, "Levels below KEY to show (0 or more)")
                        ->type_name("N");
    app.add_flag("-v,--values", values_, "Show the values");
    app.add_flag("-o,--owners", owners_, "Show the owning user and group");
    app.add_flag("-p,--perms", perms_, "Show the permission words");
    app.add_flag("--full", full_, "Show long values whole (else cut after 64 bytes)");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    if (depth_option_->count() > 0 && depth_ < 0)
      throw usage_error("--depth takes a number of levels, 0 or more");
    bool security = owners_ || perms_ || s.as_json;
    passed_over skipped;
    node n =
        read_with_bar(s.r, key_, {values_ || s.as_json, security, depth_, {}, skipped.reporter()});
    if (s.as_json) {
      out(render_document(n));
      return skipped.status(kOk);
    }
    out_line(escaped(key_) + details(n));
    draw(n, "");
    return skipped.status(kOk);
  }

 private:
  std::string details(const node &n) const {
    std::string s;
    if (values_ && n.value.type != kTypeNone) s += " = " + show_value(n.value, full_);
    if (owners_)
      s += "  [" + escaped(n.security.user.value_or("")) + ":" +
           escaped(n.security.group.value_or("")) + "]";
    if (perms_ && n.security.permissions) s += "  " + perms_text(*n.security.permissions);
    if (n.cut) s += "  \u2026";  // sub-keys below the depth shown
    return s;
  }

  void draw(const node &n, const std::string &indent) const {
    for (size_t i = 0; i < n.children.size(); ++i) {
      bool last = i + 1 == n.children.size();
      const node &c = n.children[i];
      out_line(indent + (last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ") + escaped(c.name) +
               details(c));
      draw(c, indent + (last ? "    " : "\u2502   "));
    }
  }

  std::string key_;
  int depth_ = -1;  // all levels
  CLI::Option *depth_option_ = nullptr;
  bool values_ = false, owners_ = false, perms_ = false, full_ = false;
};

}  // namespace

std::unique_ptr<command> make_tree() { return std::make_unique<tree_command>(); }

}  // namespace kvt
