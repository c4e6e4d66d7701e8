// kvt create KEY: a key without a value (and missing keys above it).
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/new_key.h"

namespace kvt {
namespace {

// Checks the name, resolves the requested owners, and creates the key with the security record
// built from the options. The checks come before create_secured, so a name they refuse leaves the
// store untouched.
class create_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    add_creation_options(app, create_, "PROCESS_OWNED",
                         "Security of the key (default PROCESS_OWNED)", true);
  }

  int run(const session &s) override {
    check_name(key_);
    resolve_owners(create_);
    if (key_ == kTopLevel) throw usage_error("the top-level key exists already");
    // Stricter than the check above: a key to be made must have a UTF-8 name without surrogate
    // forms.
    check_new_name(key_);
    create_secured(s.r, key_, requested_record(s.r, key_, create_), nullptr);
    if (s.as_json) out_json({{"key", key_}, {"created", true}});
    return kOk;
  }

 private:
  std::string key_;
  creation create_;
};

}  // namespace

std::unique_ptr<command> make_create() { return std::make_unique<create_command>(); }

}  // namespace kvt
