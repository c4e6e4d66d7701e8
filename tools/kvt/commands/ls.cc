// kvt ls KEY [-r]: the names of the sub-keys.
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

// The full names below n (named full), depth first, each with whether its
// sub-keys were passed over (names alone need no read right).
void list_walked(const node &n, const std::string &full, std::vector<std::string> &names,
                 std::vector<int> &withheld) {
  for (const node &c : n.children) {
    std::string name = full + "." + c.name;
    names.push_back(name);
    withheld.push_back(c.withheld & PRKVT_TREE_NO_ENUMERATE);
    list_walked(c, name, names, withheld);
  }
}

class ls_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_flag("-r,--recursive", recursive_, "Every key below, by full name");
    app.add_flag("-z,--null", null_, "The names as they are, each ended by a NUL (for scripts)");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    std::vector<std::string> names;
    std::vector<int> withheld;  // of each name: what the walk passed over
    passed_over skipped;
    if (recursive_)
      list_walked(read_with_bar(s.r, key_, {false, false, -1, {}, skipped.reporter()}), key_, names,
                  withheld);
    else
      names = s.r.children(s.r.open(key_));
    withheld.resize(names.size());
    if (s.as_json) {
      // A name that is not well-formed UTF-8 (CESU-8 included) as an object
      // with its bytes, never as text that looks like another name; a key
      // whose sub-keys the walk passed over as an object that says so.
      json list = json::array();
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i];
        if (well_formed_utf8(n) && !withheld[i]) {
          list.push_back(n);
          continue;
        }
        json entry = well_formed_utf8(n) ? json{{"name", n}}
                                         : json{{"name", escaped(n)}, {"name_hex", to_hex(n)}};
        if (withheld[i]) entry["withheld"] = json::array({"enumerate"});
        list.push_back(std::move(entry));
      }
      out_json(list);
      return skipped.status(kOk);
    }
    for (const std::string &n : names) {
      if (null_) {
        out(n);
        out(std::string_view("", 1));
      } else {
        out_line(escaped(n));
      }
    }
    return skipped.status(kOk);
  }

 private:
  std::string key_;
  bool recursive_ = false, null_ = false;
};

}  // namespace

std::unique_ptr<command> make_ls() { return std::make_unique<ls_command>(); }

}  // namespace kvt
