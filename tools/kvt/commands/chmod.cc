// kvt chmod PERMS KEY [-r]: sets permission words.
#include <sstream>

#include "kvt/change_security.h"
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

// Turns the permission argument into three optional words, for user, group and other, and hands
// change_security an edit that writes only the words present. Parsing comes first, so a malformed
// argument is refused before any key is opened. With "o=re----" only other_perm changes; the slash
// form always sets all three.
class chmod_command : public command {
 public:
  void define(CLI::App &app) override {
    app.add_option("PERMS", perms_, "e.g. 63/52/3, rewcds/re----/re---- or o=re----")->required();
    add_key(app, key_);
    app.add_flag("-r,--recursive", recursive_, "The whole sub-tree");
  }

  int run(const session &s) override {
    std::array<std::optional<int32_t>, 3> words = parse_words();
    change_security(s, key_, recursive_, [&](sec_attr &record) {
      if (words[0]) record.user_perm = *words[0];
      if (words[1]) record.group_perm = *words[1];
      if (words[2]) record.other_perm = *words[2];
    });
    return kOk;
  }

 private:
  // USER/GROUP/OTHER, or u=..,g=..,o=.. with the words not named unchanged.
  std::array<std::optional<int32_t>, 3> parse_words() const {
    std::array<std::optional<int32_t>, 3> words;
    auto bad = [&] {
      return usage_error("permissions \"" + perms_ +
                         "\" are neither USER/GROUP/OTHER (each 0..63 or six letters of rewcds) "
                         "nor u=..,g=..,o=..");
    };
    std::istringstream parts(perms_);
    if (perms_.find('=') != std::string::npos) {
      for (std::string part; std::getline(parts, part, ',');) {
        // At least one character must follow the equals sign, so "u=" is refused.
        if (part.size() < 3 || part[1] != '=') throw bad();
        size_t which = part[0] == 'u' ? 0 : part[0] == 'g' ? 1 : part[0] == 'o' ? 2 : 3;
        auto w = parse_perm(part.substr(2));
        if (which == 3 || !w) throw bad();
        // A repeated letter overrides the earlier one: "u=3,u=1" leaves 1.
        words[which] = w;
      }
      return words;
    }
    size_t i = 0;
    for (std::string part; std::getline(parts, part, '/'); ++i) {
      auto w = parse_perm(part);
      // The index test guards the write below, as a fourth part would fall outside the array.
      if (i >= 3 || !w) throw bad();
      words[i] = w;
    }
    // Too few parts end here: "63/52" stops with i at 2.
    if (i != 3) throw bad();
    return words;
  }

  std::string perms_, key_;
  bool recursive_ = false;
};

}  // namespace

std::unique_ptr<command> make_chmod() { return std::make_unique<chmod_command>(); }

}  // namespace kvt
