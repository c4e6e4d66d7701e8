// kvt owner KEY: the owning user and group.
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/owners.h"

namespace kvt {
namespace {

class owner_command : public command {
 public:
  void define(CLI::App &app) override { add_key(app, key_); }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    sec_attr sec = s.r.security(s.r.open(key_));
    std::string user = user_of(sec), group = group_of(sec);
    if (s.as_json)
      out_json({{"key", key_}, {"user", user}, {"group", group}});
    else
      out_line(owner_field(user) + " " + owner_field(group));
    return kOk;
  }

 private:
  std::string key_;
};

}  // namespace

std::unique_ptr<command> make_owner() { return std::make_unique<owner_command>(); }

}  // namespace kvt
