// What kvt's sub-commands share: exit statuses, the two kinds of refusal,
// standard output, key-name helpers and reading an input file.
#ifndef KVT_TOOLS_KVT_CLI_H
#define KVT_TOOLS_KVT_CLI_H

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/document.h"
#include "kvt/registry.h"

namespace kvt {

using json = nlohmann::ordered_json;

enum exit_status { kOk = 0, kMissing = 1, kUsage = 2, kFailure = 3 };

// Refusals before or while a command runs: a usage error exits 2, a failure 3.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard output through stdio; a failed write is noticed at the end.
void out(std::string_view text);
void out_line(std::string_view text);
void out_json(const json &j);

// Throws usage_error unless name is a well-formed full key name.
void check_name(const std::string &name);
// check_name for a key to be made: UTF-8 only, without the surrogate forms
// that existing keys may have.
void check_new_name(const std::string &name);
std::string parent_of(const std::string &name);
std::string last_of(const std::string &name);
// name lies strictly below top.
bool below(const std::string &name, const std::string &top);

// The largest document import reads.
inline constexpr size_t kMaxDocument = 64 * kMaxValue;

// The whole of a file, or of standard input for "-"; more than limit bytes
// are refused (usage_error), never cut.
std::string read_input(const std::string &path, size_t limit);

// Asks a yes/no question on the terminal; false when there is none.
bool confirm(const std::string &question);

// The owners of a record as text.
std::string user_of(const sec_attr &s);
std::string group_of(const sec_attr &s);

// Reads a sub-tree with a progress bar, outside any call scope.
node read_with_bar(const registry &r, const std::string &name, read_options o);

// For the commands that walk a sub-tree and go on past what the caller may
// not see (as find does): one line on standard error for each key passed
// over, and exit status 1 at the end.
class passed_over {
 public:
  // What read_options::on_withheld takes.
  std::function<void(const std::string &, int)> reporter();
  // status, or kMissing when a key was passed over.
  int status(int status) const { return count_ > 0 && status == kOk ? kMissing : status; }

 private:
  size_t count_ = 0;
};
// The full names of every key below n (named full), depth first.
void list_recursive(const node &n, const std::string &full, std::vector<std::string> &names);

}  // namespace kvt

#endif
