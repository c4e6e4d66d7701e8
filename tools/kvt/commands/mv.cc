// kvt mv KEY DEST: moves a key and its sub-tree.
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

class mv_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_option("DEST", dest_, "The new full name; its parent must exist")->required();
    app.add_flag("-n,--dry-run", dry_run_,
                 "Print what would be moved, meeting every check of the real move; change nothing");
  }

  int run(const session &s) override {
    check_name(key_);
    check_new_name(dest_);
    if (key_ == kTopLevel) throw usage_error("the top-level key cannot be moved");
    if (dest_ == kTopLevel) throw usage_error("nothing can be moved onto the top-level key");
    if (dest_ == key_ || below(dest_, key_))
      throw usage_error("cannot move " + key_ + " into its own sub-tree");
    key_handle k = s.r.open(key_);
    key_handle parent = s.r.open(parent_of(dest_));
    if (s.r.exists(dest_)) refuse_as_client(PRKVT_E_EXISTS, "key " + dest_ + " exists already");
    // A dry run moves in a scope that is abandoned: it meets the rights the
    // real move needs.
    s.r.in_scope(dry_run_, [&] { s.r.move(k, parent, last_of(dest_)); });
    if (s.as_json)
      out_json({{"key", key_}, {"to", dest_}, {"dry_run", dry_run_}});
    else if (dry_run_)
      out_line("move " + key_ + " to " + dest_);
    return kOk;
  }

 private:
  std::string key_, dest_;
  bool dry_run_ = false;
};

}  // namespace

std::unique_ptr<command> make_mv() { return std::make_unique<mv_command>(); }

}  // namespace kvt
