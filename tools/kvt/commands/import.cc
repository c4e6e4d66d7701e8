// kvt import FILE: writes the keys of an export, all or nothing.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/write_tree.h"

namespace kvt {
namespace {

class import_command : public command {
 public:
  void define(CLI::App &app) override {
    app.add_option("FILE", file_, "The JSON document (- for standard input)")->required();
    app.add_option("--into", into_, "Import the top key under this full name")->type_name("KEY");
    app.add_flag("-n,--dry-run", dry_run_, "Validate and print what would be written");
  }

  int run(const session &s) override {
    std::string text = read_input(file_, kMaxDocument);
    std::optional<std::string> into;
    if (!into_.empty()) into = into_;
    checked<document> doc = parse_document(text, into);
    if (!doc)
      throw usage_error((file_ == "-" ? std::string("standard input") : file_) + ": " + doc.error);
    write_plan plan = write_tree(s.r, doc.value->top, "imported", dry_run_);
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
