// kvt set KEY VALUE...: stores a value, creating the key when it is missing.
#include <sstream>

#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/new_key.h"

namespace kvt {
namespace {

class set_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_option("VALUE", values_, "The value (several for a list; - reads standard input)");
    app.add_option("-t,--type", type_, "text, int, long or list (default text)")
        ->check(CLI::IsMember({"text", "int", "long", "list"}));
    app.add_option("-f,--file", file_, "Read the value from FILE (a list: one item a line)")
        ->type_name("FILE");
    add_creation_options(app, create_, "PROCESS_OWNED",
                         "Security of a new key (default PROCESS_OWNED)", true);
  }

  int run(const session &s) override {
    check_name(key_);
    resolve_owners(create_);
    stored_value v = value_to_set();
    if (std::optional<key_handle> k = s.r.find(key_)) {
      s.r.set_value(*k, v);
    } else {
      if (key_ == kTopLevel) throw usage_error("the top-level key cannot be created");
      check_new_name(key_);
      create_secured(s.r, key_, requested_record(s.r, key_, create_), &v);
    }
    if (s.as_json) out_json({{"key", key_}, {"written", true}});
    return kOk;
  }

 private:
  stored_value value_to_set() const {
    std::vector<std::string> values = values_;
    bool from_input = !file_.empty() || (values.size() == 1 && values[0] == "-");
    if (!file_.empty() && !values.empty())
      throw usage_error("give the value either as arguments or with --file, not both");
    if (!from_input && values.empty()) throw usage_error("set needs a VALUE (or - or --file FILE)");
    std::string input;
    if (from_input) input = read_input(file_.empty() ? "-" : file_, kMaxValue);
    auto take = [](checked<stored_value> v) {
      if (!v) throw usage_error(v.error);
      return *v.value;
    };
    if (type_ == "list") {
      if (from_input) {
        values.clear();
        std::istringstream lines(input);
        for (std::string line; std::getline(lines, line);) values.push_back(line);
      }
      return take(pack_list(values));
    }
    if (!from_input && values.size() != 1)
      throw usage_error("a " + type_ + " value is one VALUE; use --type list for several");
    if (type_ == "text") return take(pack_text(from_input ? input : values[0]));
    std::string text = from_input ? input : values[0];
    // A file or standard input may end its one line with a newline.
    if (from_input && !text.empty() && text.back() == '\n') text.pop_back();
    return take(pack_integer(type_ == "int" ? kTypeInt : kTypeLong, text));
  }

  std::string key_, type_ = "text", file_;
  std::vector<std::string> values_;
  creation create_;
};

}  // namespace

std::unique_ptr<command> make_set() { return std::make_unique<set_command>(); }

}  // namespace kvt
