// kvt rm KEY [-r]: deletes a key (with -r its sub-tree, all or nothing).
#include <unistd.h>

#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

// A sub-tree larger than this asks (on a terminal) or needs --force.
constexpr size_t kHandful = 10;

class rm_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_flag("-r,--recursive", recursive_, "Delete the sub-keys too");
    app.add_flag("-f,--force", force_, "Delete a large sub-tree without asking");
    app.add_flag(
        "-n,--dry-run", dry_run_,
        "Print what would be deleted, meeting every check of the real deletion; change nothing");
  }

  int run(const session &s) override {
    check_name(key_);
    if (key_ == kTopLevel)
      refuse_as_client(PRKVT_E_TOP_LEVEL,
                       "key " + key_ + " is a top-level key and cannot be deleted");
    key_handle k = s.r.open(key_);
    std::vector<std::string> names{key_};
    if (recursive_)
      list_recursive(read_with_bar(s.r, key_, {false, false, -1, {}, {}}), key_, names);
    else if (!s.r.children(k).empty())
      refuse_as_client(PRKVT_E_HAS_SUBKEYS,
                       "key " + key_ + " has sub-keys; only a recursive delete removes it");
    size_t count = names.size();
    if (count > kHandful && !force_ && !dry_run_) {
      if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1)
        throw usage_error("rm -r of " + key_ + " would delete " + std::to_string(count) +
                          " keys; give --force to do it without asking");
      if (!confirm("delete " + key_ + " and its " + std::to_string(count - 1) + " sub-keys?"))
        throw usage_error("nothing deleted");
    }
    // A dry run deletes in a scope that is abandoned: it meets the rights
    // the real deletion needs.
    s.r.in_scope(dry_run_, [&] { s.r.remove(k, recursive_); });
    if (s.as_json)
      out_json({{"key", key_}, {"deleted", count}, {"dry_run", dry_run_}});
    else if (dry_run_)
      for (const std::string &n : names) out_line("delete " + n);
    return kOk;
  }

 private:
  std::string key_;
  bool recursive_ = false, force_ = false, dry_run_ = false;
};

}  // namespace

std::unique_ptr<command> make_rm() { return std::make_unique<rm_command>(); }

}  // namespace kvt
