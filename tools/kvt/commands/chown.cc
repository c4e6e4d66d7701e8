// kvt chown OWNER KEY [-r]: sets the owning user and/or group.
#include "kvt/change_security.h"
#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/owners.h"

namespace kvt {
namespace {

// Splits the owner argument at its colon into an optional user and group, resolves the names
// given, and has change_security rebuild each record with them. A part left out keeps what each
// record already holds, so ":staff" changes groups only.
class chown_command : public command {
 public:
  void define(CLI::App &app) override {
    app.add_option("OWNER", owner_, "USER, USER:GROUP or :GROUP (names or numeric ids)")
        ->required();
    add_key(app, key_);
    app.add_flag("-r,--recursive", recursive_, "The whole sub-tree");
  }

  int run(const session &s) override {
    size_t colon = owner_.find(':');
    std::optional<std::string> user = owner_.substr(0, colon), group;
    if (colon != std::string::npos) group = owner_.substr(colon + 1);
    if (user->empty()) user.reset();
    // Refuses a second colon ("a:b:c"), an empty argument, and a colon with nothing after it ("a:"
    // or ":").
    if (owner_.find(':', colon + (colon != std::string::npos)) != std::string::npos ||
        (!user && !group) || (group && group->empty()))
      throw usage_error("chown takes USER, USER:GROUP or :GROUP, not \"" + escaped(owner_) + "\"");
    if (user) user = resolve_owner(*user, false);
    if (group) group = resolve_owner(*group, true);
    change_security(s, key_, recursive_, [&](sec_attr &record) {
      // The permission words are passed through unchanged, since the record is built anew.
      record = make_sec_attr(user.value_or(user_of(record)), group.value_or(group_of(record)),
                             record.user_perm, record.group_perm, record.other_perm);
    });
    return kOk;
  }

 private:
  std::string owner_, key_;
  bool recursive_ = false;
};

}  // namespace

std::unique_ptr<command> make_chown() { return std::make_unique<chown_command>(); }

}  // namespace kvt
