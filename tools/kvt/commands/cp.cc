// kvt cp SOURCE DEST: copies a sub-tree, all or nothing.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/new_key.h"
#include "kvt/write_tree.h"

namespace kvt {
namespace {

class cp_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, source_, "SOURCE");
    app.add_option("DEST", dest_, "Full name of the copy")->required();
    add_creation_options(app, create_, "PRESERVED",
                         "Owners of the copies (default PRESERVED: the source's)", false);
    app.add_flag(
        "-n,--dry-run", dry_run_,
        "Print what would be written, meeting every check of the real copy; change nothing");
  }

  int run(const session &s) override {
    check_name(source_);
    check_new_name(dest_);
    if (dest_ == kTopLevel) throw usage_error("nothing can be copied onto the top-level key");
    if (dest_ == source_ || below(dest_, source_))
      throw usage_error("cannot copy " + source_ + " into its own sub-tree");
    // The source is read in the copy's own call scope: what is copied is one
    // state of it, and the writes are committed together (a dry run
    // abandons them).
    write_plan plan;
    s.r.in_scope(dry_run_, [&] {
      node n = read_with_bar(s.r, source_, {true, true, -1, {}, {}});
      adapt_copy(n, security_code(create_.security), s.r);
      n.name = dest_;
      plan = write_tree(s.r, n, "copied");
    });
    report_plan(plan, dry_run_, s.as_json, dest_);
    return kOk;
  }

 private:
  std::string source_, dest_;
  creation create_;
  bool dry_run_ = false;
};

}  // namespace

std::unique_ptr<command> make_cp() { return std::make_unique<cp_command>(); }

}  // namespace kvt
