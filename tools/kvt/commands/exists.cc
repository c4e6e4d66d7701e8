// kvt exists KEY: the answer by exit status.
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

class exists_command : public command {
 public:
  void define(CLI::App &app) override { add_key(app, key_); }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    bool exists = s.r.exists(key_);
    if (s.as_json) out_json({{"key", key_}, {"exists", exists}});
    return exists ? kOk : kMissing;
  }

 private:
  std::string key_;
};

}  // namespace

std::unique_ptr<command> make_exists() { return std::make_unique<exists_command>(); }

}  // namespace kvt
