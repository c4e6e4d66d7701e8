// kvt export KEY [-o FILE]: a sub-tree as the JSON document of import.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

class export_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_option("-o,--output", output_, "Write to FILE instead of standard output")
        ->type_name("FILE");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    s.r.open(key_);
    passed_over skipped;
    std::string text =
        render_document(read_with_bar(s.r, key_, {true, true, -1, {}, skipped.reporter()}));
    if (output_.empty() || output_ == "-") {
      out(text);
      return skipped.status(kOk);
    }
    FILE *f = std::fopen(output_.c_str(), "wb");
    if (!f) throw failure("cannot write " + output_ + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int error = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw failure("cannot write " + output_ + ": " + std::strerror(error ? error : errno));
    return skipped.status(kOk);
  }

 private:
  std::string key_, output_;
};

}  // namespace

std::unique_ptr<command> make_export() { return std::make_unique<export_command>(); }

}  // namespace kvt
