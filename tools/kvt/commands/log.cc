// kvt log [KEY] [-r] [--since TIME] [--limit N]: the history the store's
// journal keeps of the key (with -r of its sub-tree too; without KEY of every
// key), oldest first, one line per change as kvt watch writes them.
#include <charconv>
#include <ctime>
#include <optional>

#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/events.h"

namespace kvt {
namespace {

struct log_output {
  bool as_json;
  int64_t now;
  std::optional<std::string> failed;

  static int take(void *arg, const prkvt_event *e) {
    auto *o = static_cast<log_output *>(arg);
    try {
      out_line(o->as_json ? event_json(*e, o->now) : event_line(*e, o->now));
      return 0;
    } catch (const std::exception &x) {
      o->failed = x.what();
      return 1;
    }
  }
};

class log_command : public command {
 public:
  void define(CLI::App &app) override {
    key_option_ = app.add_option("KEY", key_, "Full key name (without it: every key)");
    app.add_flag("-r,--recursive", recursive_, "The key's sub-tree too");
    since_option_ =
        app.add_option("--since", since_,
                       "Changes made at TIME or later: an ISO 8601 date or date and time (UTC "
                       "unless an offset follows) or an age such as 30s, 10m, 2h, 3d, 1w")
            ->type_name("TIME");
    limit_option_ =
        app.add_option("--limit", limit_, "The newest N changes only (default: all that are kept)")
            ->type_name("N");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    bool named = key_option_->count() > 0;
    if (named) check_name(key_);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    int64_t since_ms = 0;
    if (since_option_->count() > 0) {
      checked<int64_t> t = parse_time(since_, now);
      if (!t) throw usage_error("--since: " + t.error);
      // Before the epoch is any time; 0 asks for that too.
      since_ms = *t.value > 0 ? *t.value : 0;
    }
    uint32_t limit = 0;
    if (limit_option_->count() > 0) {
      auto [end, ec] = std::from_chars(limit_.data(), limit_.data() + limit_.size(), limit);
      if (ec != std::errc() || end != limit_.data() + limit_.size() || limit == 0)
        throw usage_error("--limit takes a number of changes from 1 to 4294967295, not \"" +
                          escaped(limit_) + "\"");
    }
    log_output o{s.as_json, now, {}};
    s.r.check(prkvt_read_log(s.r.ctx(), named ? key_.c_str() : nullptr,
                             recursive_ ? PRKVT_WATCH_SUBTREE : 0, since_ms, limit,
                             log_output::take, &o));
    if (o.failed) throw failure(*o.failed);
    return kOk;
  }

 private:
  CLI::Option *key_option_ = nullptr, *since_option_ = nullptr, *limit_option_ = nullptr;
  std::string key_, since_, limit_;
  bool recursive_ = false;
};

}  // namespace

std::unique_ptr<command> make_log() { return std::make_unique<log_command>(); }

}  // namespace kvt
