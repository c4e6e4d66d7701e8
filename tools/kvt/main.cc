// kvt: the operator's command for the registry, over the client's C API.
// Exit status: 0 success, 1 a key that does not exist (or exists answering
// no), 2 a usage error, 3 a registry or output failure.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kvt: cannot write standard output: %s\n", std::strerror(errno));
    return kFailure;
  }
  return status;
}

int status_of(const registry_error &e) {
  switch (e.code()) {
    case PRKVT_E_NO_KEY:
      return kMissing;
    case PRKVT_E_NAME_SYNTAX:
    case PRKVT_E_NAME_LENGTH:
    case PRKVT_E_NAME_TEXT:
    case PRKVT_E_MOVE_INTO_SELF:
    case PRKVT_E_HAS_SUBKEYS:
    case PRKVT_E_TOP_LEVEL:
    case PRKVT_E_NOT_BELOW:
      return kUsage;
    default:
      return kFailure;
  }
}

// The parsed command line: the sub-commands, each on its CLI11 sub-app.
struct command_line {
  CLI::App app{
      "kvt: reads and changes the cluster registry. Keys are full names such as "
      "SYSTEM.app.port.",
      "kvt"};
  std::string registry_file;
  bool as_json = false;
  std::vector<std::pair<CLI::App *, std::unique_ptr<command>>> subs;
  CLI::App *help = nullptr;
  std::string help_topic;

  command_line() {
    app.set_version_flag("--version", std::string("kvt ") + KVT_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--registry", registry_file,
                   "The store file (default: KVT_REGISTRY, else "
                   "$XDG_DATA_HOME/kvt/registry.db)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--json", as_json, "Write JSON for scripts");
    for (const command_entry &e : commands()) {
      CLI::App *sub = app.add_subcommand(e.name, e.help);
      std::unique_ptr<command> c = e.make();
      c->define(*sub);
      subs.emplace_back(sub, std::move(c));
    }
    help = app.add_subcommand("help", "Show the help of kvt or of a sub-command");
    help->add_option("COMMAND", help_topic);
  }

  CLI::App *find(std::string_view name) const {
    for (const auto &[sub, c] : subs)
      if (sub->get_name() == name) return sub;
    return name == "help" ? help : nullptr;
  }
};

// The first word that is no option (nor the value of --registry) names the
// sub-command; an unknown one is refused before CLI11 parses.
bool known_command(const command_line &cl, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--registry") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    if (cl.find(word)) return true;
    std::fprintf(stderr, "kvt: unknown sub-command %s (see kvt --help)\n", argv[i]);
    return false;
  }
  return true;
}

int show_help(const command_line &cl) {
  if (cl.help_topic.empty()) {
    out(cl.app.help());
    return finish_output(kOk);
  }
  CLI::App *sub = cl.find(cl.help_topic);
  if (!sub || sub == cl.help) {
    std::fprintf(stderr, "kvt: no sub-command %s (see kvt --help)\n", cl.help_topic.c_str());
    return kUsage;
  }
  out(sub->help("kvt"));
  return finish_output(kOk);
}

int run_command(command &c, const command_line &cl) {
  if (!cl.registry_file.empty()) setenv("KVT_REGISTRY", cl.registry_file.c_str(), 1);
  auto refuse = [](const char *text, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvt: %s\n", text);
    return status;
  };
  try {
    registry r;
    return finish_output(c.run(session{r, cl.as_json}));
  } catch (const usage_error &e) {
    return refuse(e.what(), kUsage);
  } catch (const failure &e) {
    return refuse(e.what(), kFailure);
  } catch (const registry_error &e) {
    return refuse(e.what(), status_of(e));
  }
}

int run(int argc, char **argv) {
  command_line cl;
  if (!known_command(cl, argc, argv)) return kUsage;
  try {
    cl.app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return cl.app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return cl.app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return cl.app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "kvt: %s (see kvt --help)\n", e.what());
    return kUsage;
  }
  if (cl.help->parsed()) return show_help(cl);
  for (auto &[sub, c] : cl.subs)
    if (sub->parsed()) return run_command(*c, cl);
  return kUsage;
}

}  // namespace
}  // namespace kvt

int main(int argc, char **argv) {
  try {
    return kvt::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("kvt: out of memory\n", stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kvt: %s\n", e.what());
  }
  return kvt::kFailure;
}
