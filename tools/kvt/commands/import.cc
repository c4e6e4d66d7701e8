// kvt import FILE: writes the keys of an export, all or nothing.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/owners.h"
#include "kvt/write_tree.h"

namespace kvt {
namespace {

// The owners of every node as the user and group databases name them.
void resolve_owners(node &n, const std::string &full) {
  try {
    if (n.security.user && !n.security.user->empty())
      n.security.user = resolve_owner(*n.security.user, false);
    if (n.security.group && !n.security.group->empty())
      n.security.group = resolve_owner(*n.security.group, true);
  } catch (const usage_error &e) {
    throw usage_error(full + ": " + e.what());
  }
  for (node &c : n.children) resolve_owners(c, full + "." + c.name);
}

class import_command : public command {
 public:
  void define(CLI::App &app) override {
    app.add_option("FILE", file_, "The JSON document (- for standard input)")->required();
    app.add_option("--into", into_, "Import the top key under this full name")->type_name("KEY");
    app.add_flag(
        "-n,--dry-run", dry_run_,
        "Print what would be written, meeting every check of the real import; change nothing");
  }

  int run(const session &s) override {
    std::string text = read_input(file_, kMaxDocument);
    std::optional<std::string> into;
    if (!into_.empty()) into = into_;
    std::string source = file_ == "-" ? std::string("standard input") : file_;
    checked<document> doc = parse_document(text, into);
    if (!doc) throw usage_error(source + ": " + doc.error);
    try {
      resolve_owners(doc.value->top, doc.value->top.name);
    } catch (const usage_error &e) {
      throw usage_error(source + ": " + e.what());
    }
    write_plan plan;
    s.r.in_scope(dry_run_, [&] { plan = write_tree(s.r, doc.value->top, "imported"); });
    report_plan(plan, dry_run_, s.as_json, doc.value->top.name);
    return kOk;
  }

 private:
  std::string file_, into_;
  bool dry_run_ = false;
};

}  // namespace

std::unique_ptr<command> make_import() { return std::make_unique<import_command>(); }

}  // namespace kvt
