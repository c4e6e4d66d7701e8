// A kvt sub-command: its own arguments and options, defined on its CLI11
// sub-application, and what it does once they are parsed. Every sub-command
// has an entry in the table of commands.cc.
#ifndef KVT_TOOLS_KVT_COMMAND_H
#define KVT_TOOLS_KVT_COMMAND_H

#include <CLI/CLI.hpp>
#include <memory>
#include <span>

#include "kvt/registry.h"

namespace kvt {

// What a running command gets besides its own options.
struct session {
  const registry &r;
  bool as_json;  // --json: results (and refusals) as JSON
};

class command {
 public:
  virtual ~command() = default;
  // Adds the command's arguments and options.
  virtual void define(CLI::App &app) = 0;
  // Runs the command; returns its exit status or throws a refusal.
  virtual int run(const session &s) = 0;
  // A command that only reads never creates a store: where there is none
  // it fails with "no registry store at ..." (exit 3). Its context is
  // opened read-only: nothing in the store's files is written, and any
  // write it tried would be refused.
  virtual bool reads_only() const { return false; }
};

struct command_entry {
  const char *name;
  const char *help;
  std::unique_ptr<command> (*make)();
};

// Every sub-command but help, in the order --help lists them.
std::span<const command_entry> commands();

// The makers of the table, one per sub-command file.
std::unique_ptr<command> make_get();
std::unique_ptr<command> make_set();
std::unique_ptr<command> make_ls();
std::unique_ptr<command> make_tree();
std::unique_ptr<command> make_exists();
std::unique_ptr<command> make_create();
std::unique_ptr<command> make_rm();
std::unique_ptr<command> make_stat();
std::unique_ptr<command> make_owner();
std::unique_ptr<command> make_chmod();
std::unique_ptr<command> make_chown();
std::unique_ptr<command> make_cp();
std::unique_ptr<command> make_mv();
std::unique_ptr<command> make_export();
std::unique_ptr<command> make_import();
std::unique_ptr<command> make_init();
std::unique_ptr<command> make_watch();
std::unique_ptr<command> make_log();

// The KEY argument every command but import takes.
inline CLI::Option *add_key(CLI::App &app, std::string &key, const char *name = "KEY") {
  return app.add_option(name, key, "Full key name")->required();
}

}  // namespace kvt

#endif
