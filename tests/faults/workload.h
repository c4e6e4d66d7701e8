// The writes of the fault tests: a numbered sequence of client operations
// (creating with intermediate keys, setting, moving, deleting a sub-tree and
// a single key) below SYSTEM.w, the tree each prefix of it leaves, and the
// tree that a store holds.
#ifndef KVT_TESTS_FAULTS_WORKLOAD_H
#define KVT_TESTS_FAULTS_WORKLOAD_H

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/prkvt.h"

namespace kvt::faults {

// Full key name to its value (text), nullopt for a key without a value.
using tree = std::map<std::string, std::optional<std::string>>;

struct operation {
  enum kind { set, move, remove, remove_tree } what;
  std::string name;    // the key (full name)
  std::string value;   // set: the text
  std::string target;  // move: the new parent (full name)
  std::string new_name;
};

// The i-th operation of the sequence.
operation operation_at(uint64_t i);
// One line per operation, as the writers read them: "set NAME VALUE",
// "move NAME TARGET NEW", "delete NAME 0|1".
std::string line_of(const operation &op);
operation parse_line(const std::string &line);

// What the operation does to the tree.
void apply(tree &t, const operation &op);
// The tree after the first n operations, from the store's first tree.
tree tree_after(uint64_t n);

// Runs the operation through the C API with the caller's own security;
// root is an open handle to SYSTEM.
prkvt_rc run(prkvt_ctx ctx, prkvt_key root, const operation &op);

// Every key below SYSTEM and SYSTEM itself, read through the client; throws
// std::runtime_error when a read fails.
tree read_tree(prkvt_ctx ctx);

// "ok", or what PRAGMA integrity_check reports for the file.
std::string integrity(const std::string &file);

std::string describe(const tree &t);

// Runs the writer program (argv: its path, then its arguments) with its
// standard output and error in the two files; its status as waitpid gives it.
int run_writer(const std::vector<std::string> &argv, const std::string &out_file,
               const std::string &err_file);

// The acknowledgements "THREAD VALUE" of a threaded writer: the highest value
// of each of the threads; a last line cut short is none. Throws
// std::runtime_error on a line of no such thread. count: the lines taken.
std::vector<uint64_t> thread_acks(std::istream &in, int threads, uint64_t *count = nullptr);

}  // namespace kvt::faults

#endif
