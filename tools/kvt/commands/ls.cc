// kvt ls KEY [-r]: the names of the sub-keys.
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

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
    passed_over skipped;
    if (recursive_)
      list_recursive(read_with_bar(s.r, key_, {false, false, -1, {}, skipped.reporter()}), key_,
                     names);
    else
      names = s.r.children(s.r.open(key_));
    if (s.as_json) {
      // A name that is not well-formed UTF-8 (CESU-8 included) as an object
      // with its bytes, never as text that looks like another name.
      json list = json::array();
      for (const std::string &n : names)
        if (well_formed_utf8(n))
          list.push_back(n);
        else
          list.push_back({{"name", escaped(n)}, {"name_hex", to_hex(n)}});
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
