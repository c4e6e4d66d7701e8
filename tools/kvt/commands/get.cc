// kvt get KEY [--raw]: a key's value.
#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

class get_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_flag("--raw", raw_, "Write the stored bytes as they are, without a newline");
    app.add_flag("--list", list_, "Accepted for older scripts: a list prints one item a line");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    node n;
    n.name = key_;
    n.value = s.r.value(s.r.open(key_));
    if (s.as_json) {
      out_line(render_node(n));
      return kOk;
    }
    decoded_value d = decode(n.value);
    if (raw_) {
      std::string_view b = n.value.bytes;
      if (d.kind == "text") b.remove_suffix(1);
      out(b);
    } else if (d.kind == "text" || d.kind == "int" || d.kind == "long") {
      out_line(d.text);
    } else if (d.kind == "list") {
      for (const std::string &item : d.items) out_line(item);
    } else if (d.kind == "raw" && n.value.type >= kTypeInt && n.value.type <= kTypeText) {
      // Text in another layout: read as the natives read it, up to its NUL.
      out_line(n.value.bytes.substr(0, n.value.bytes.find('\0')));
    } else if (d.kind == "raw") {
      out(n.value.bytes);
    }
    return kOk;
  }

 private:
  std::string key_;
  bool raw_ = false;
  bool list_ = false;  // lists are always one item a line
};

}  // namespace

std::unique_ptr<command> make_get() { return std::make_unique<get_command>(); }

}  // namespace kvt
