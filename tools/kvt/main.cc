// kvt: the operator's command for the registry, over the client's C API.
// Exit status: 0 success, 1 a key that does not exist (or exists answering
// no), 2 a usage error, 3 a registry or output failure.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvt/cli.h"
#include "kvt/command.h"

namespace kvt {
namespace {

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

// Every refusal goes out here: one line "kvt: TEXT" on standard error, or
// under --json one JSON object {"error": TEXT, "status": N[, "code": C]}.
bool g_json = false;

int refuse(const std::string &text, int status, prkvt_rc code = 0) {
  std::fflush(stdout);
  if (g_json) {
    json j = {{"error", text}, {"status", status}};
    if (code) j["code"] = code;
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    std::fprintf(stderr, "kvt: %s\n", text.c_str());
  }
  return status;
}

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return refuse(std::string("cannot write standard output: ") + std::strerror(errno), kFailure);
  return status;
}

// The parsed command line: the sub-commands, each on its CLI11 sub-app.
// Built with only the sub-command that will run, when the words name one
// (see only_command): the parser of every other costs start-up time and is
// never used.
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
  CLI::Option *registry_option = nullptr;

  explicit command_line(const command_entry *only) {
    // The version, and the stores this build has (registry/CMakeLists.txt).
    app.set_version_flag("--version",
                         std::string("kvt ") + KVT_VERSION + "\nstores: " + KVT_STORES);
    app.require_subcommand(1);
    app.fallthrough();
    registry_option =
        app.add_option("--registry", registry_file,
                       "The store: a file, or zk://HOST:PORT[,...][/CHROOT] (default: "
                       "KVT_REGISTRY, else $XDG_DATA_HOME/kvt/registry.db)")
            ->type_name("STORE")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--json", as_json, "Write JSON for scripts (refusals too, on standard error)");
    for (const command_entry &e : commands())
      if (!only || &e == only) add(e);
    if (only) return;
    help = app.add_subcommand("help", "Show the help of kvt or of a sub-command");
    help->add_option("COMMAND", help_topic, "A sub-command");
  }

  void add(const command_entry &e) {
    CLI::App *sub = app.add_subcommand(e.name, e.help);
    std::unique_ptr<command> c = e.make();
    c->define(*sub);
    subs.emplace_back(sub, std::move(c));
  }

  CLI::App *find(std::string_view name) const {
    for (const auto &[sub, c] : subs)
      if (sub->get_name() == name) return sub;
    return name == "help" ? help : nullptr;
  }

  bool is_global(std::string_view word) const {
    return word == "--registry" || word.rfind("--registry=", 0) == 0 || word == "--json" ||
           word == "--help" || word == "-h" || word == "--version";
  }
};

// The sub-command of the table that the words name, when nothing before it
// asks for kvt's own help (which lists every sub-command): the first word
// that is no option nor the value of --registry. Else null: every
// sub-command is then built, and the parser finds what the words mean.
const command_entry *only_command(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--registry") {
      ++i;
      continue;
    }
    if (word == "--json" || word.starts_with("--registry=")) continue;
    if (word.starts_with("-")) return nullptr;
    for (const command_entry &e : commands())
      if (word == e.name) return &e;
    return nullptr;
  }
  return nullptr;
}

bool is_number(std::string_view word) {
  if (word.size() > 1 && word[0] == '-') word.remove_prefix(1);
  return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// The sub-command the words name (the first that is no option nor the value
// of --registry), or a refusal: an unknown sub-command, or an option before
// it that is not one of kvt's own.
struct first_look {
  CLI::App *sub = nullptr;
  std::string refusal;
};

first_look look(const command_line &cl, int argc, char **argv) {
  first_look l;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--registry") {
      ++i;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      if (!cl.is_global(word) && !l.refusal.size())
        l.refusal = "unknown option " + std::string(word) + " (see kvt --help)";
      continue;
    }
    if (!l.refusal.empty()) return l;
    l.sub = cl.find(word);
    if (!l.sub) l.refusal = "unknown sub-command " + std::string(word) + " (see kvt --help)";
    return l;
  }
  return l;
}

// An option word of the command line that neither the sub-command nor kvt
// knows, or "".
std::string unknown_option(const command_line &cl, CLI::App *sub, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-' || is_number(word) || cl.is_global(word)) continue;
    if (word == "--registry") {
      ++i;
      continue;
    }
    std::string name = word.substr(0, word.find('='));
    bool joined = name.size() != word.size() || (name.size() > 2 && name[1] != '-');
    if (name.size() > 2 && name[1] != '-') name.resize(2);  // -rf, -tint: the first option
    const CLI::Option *opt = sub ? sub->get_option_no_throw(name) : nullptr;
    if (!opt) return word;
    if (!joined && opt->get_type_size_min() > 0) ++i;  // its value
  }
  return {};
}

// CLI11's refusal in kvt's voice: lower case, the unknown option named.
std::string parse_refusal(const CLI::ParseError &e, const command_line &cl, CLI::App *sub, int argc,
                          char **argv) {
  std::string what = e.what();
  std::string see = sub && sub != cl.help ? "kvt " + sub->get_name() + " --help" : "kvt --help";
  std::string unknown = unknown_option(cl, sub, argc, argv);
  if (!unknown.empty()) return "unknown option " + unknown + " (see " + see + ")";
  if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
    std::string rest = what.substr(what.find(": ") + 2);
    return "unexpected argument " + rest.substr(0, rest.find(' ')) + " (see " + see + ")";
  }
  if (what == "A subcommand is required") return "a sub-command is required (see kvt --help)";
  if (dynamic_cast<const CLI::RequiredError *>(&e) && sub) {
    // "KEY is required"
    return sub->get_name() + " needs " + what.substr(0, what.find(' ')) + " (see " + see + ")";
  }
  if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
      std::islower(static_cast<unsigned char>(what[1])))
    what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  return what + " (see " + see + ")";
}

int show_help(const command_line &cl) {
  if (cl.help_topic.empty()) {
    out(cl.app.get_formatter()->make_help(&cl.app, "kvt", CLI::AppFormatMode::Normal));
    return finish_output(kOk);
  }
  CLI::App *sub = cl.find(cl.help_topic);
  if (!sub) return refuse("unknown sub-command " + cl.help_topic + " (see kvt --help)", kUsage);
  out(sub->help("kvt"));  // as kvt COMMAND --help shows it
  return finish_output(kOk);
}

int run_command(command &c, const command_line &cl) {
  // An empty store name (an unset variable in a script) never means the
  // default store.
  if (cl.registry_option->count() > 0 && cl.registry_file.empty())
    return refuse("--registry needs a store; an empty name is refused", kUsage);
  const char *variable = std::getenv("KVT_REGISTRY");
  if (cl.registry_option->count() == 0 && variable && !*variable)
    return refuse("KVT_REGISTRY is set but empty; name a store or unset it for the default",
                  kUsage);
  if (cl.registry_option->count() > 0) setenv("KVT_REGISTRY", cl.registry_file.c_str(), 1);
  try {
    registry r(c.reads_only());
    return finish_output(c.run(session{r, cl.as_json}));
  } catch (const usage_error &e) {
    return refuse(e.what(), kUsage);
  } catch (const failure &e) {
    return refuse(e.what(), kFailure);
  } catch (const registry_error &e) {
    return refuse(escaped(e.what()), status_of(e), e.code());  // it may quote a name
  }
}

int run(int argc, char **argv) {
  command_line cl(only_command(argc, argv));
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--json") == 0) g_json = true;
  first_look l = look(cl, argc, argv);
  if (!l.refusal.empty()) return refuse(l.refusal, kUsage);
  try {
    cl.app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    out(cl.app.help());
    return finish_output(kOk);
  } catch (const CLI::CallForAllHelp &) {
    out(cl.app.help("", CLI::AppFormatMode::All));
    return finish_output(kOk);
  } catch (const CLI::CallForVersion &e) {
    out_line(e.what());
    return finish_output(kOk);
  } catch (const CLI::ParseError &e) {
    return refuse(parse_refusal(e, cl, l.sub, argc, argv), kUsage);
  }
  if (cl.help && cl.help->parsed()) return show_help(cl);
  for (auto &[sub, c] : cl.subs)
    if (sub->parsed()) return run_command(*c, cl);
  return refuse("a sub-command is required (see kvt --help)", kUsage);
}

}  // namespace
}  // namespace kvt

int main(int argc, char **argv) {
  try {
    return kvt::run(argc, argv);
  } catch (const std::bad_alloc &) {
    return kvt::refuse("out of memory", kvt::kFailure);
  } catch (const std::exception &e) {
    return kvt::refuse(e.what(), kvt::kFailure);
  }
}
