// kvt init [--group GROUP]: the store made (where there is none), and with
// --group given to a group's users: its file, -wal and -shm the group's,
// mode 0660, kept in place (see docs/registry-client.md, "Sharing a store").
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

class init_command : public command {
 public:
  void define(CLI::App &app) override {
    app.add_option("-g,--group", group_, "Share the store with the users of GROUP")
        ->type_name("GROUP");
  }

  int run(const session &s) override {
    if (!group_.empty()) s.r.check(prkvt_share_store(s.r.ctx(), group_.c_str(), 0));
    return kOk;
  }

 private:
  std::string group_;
};

}  // namespace

std::unique_ptr<command> make_init() { return std::make_unique<init_command>(); }

}  // namespace kvt
