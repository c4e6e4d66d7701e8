/*
 * Holds the helpers that the sub-commands share for output, key names, input and sub-tree reads.
 * Bad names and unreadable or oversized input become usage_error, so a command can check its
 * arguments by calling these first and needs no error handling of its own. Results go to standard
 * output, while questions and passed-over notices go to standard error, which keeps piped results
 * free of them.
 */
#include "kvt/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kvt/progress.h"

namespace kvt {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void out_line(std::string_view text) {
  out(text);
  out("\n");
}

// With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the default handler
// would throw on them.
void out_json(const json &j) { out_line(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

void check_name(const std::string &name) {
  std::string why = check_full_name(name);
  if (!why.empty()) throw usage_error(why);
}

void check_new_name(const std::string &name) {
  std::string why = check_full_name(name, true);
  if (!why.empty()) throw usage_error(why);
}

// For "a.b.c" this gives "a.b" and last_of gives "c". A name without a dot comes back whole from
// both, as rfind then returns npos.
std::string parent_of(const std::string &name) { return name.substr(0, name.rfind('.')); }
std::string last_of(const std::string &name) { return name.substr(name.rfind('.') + 1); }

// The dot check keeps siblings with a common prefix apart: "a.bc" is not below "a.b", but "a.b.c"
// is.
bool below(const std::string &name, const std::string &top) {
  return name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
         name[top.size()] == '.';
}

std::string read_input(const std::string &path, size_t limit) {
  std::string source = path == "-" ? std::string("standard input") : path;
  std::string data;
  FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) throw usage_error("cannot read " + path + ": " + std::strerror(errno));
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    data.append(buffer, n);
    // Checked after each block, so an endless input is refused once it passes the limit by at most
    // one buffer.
    if (data.size() > limit) {
      if (f != stdin) std::fclose(f);
      throw usage_error(source + " holds more than " + std::to_string(limit) +
                        " bytes, the most kvt reads here; nothing was written");
    }
  }
  bool bad = std::ferror(f);
  // Saved before fclose, which may change errno.
  int error = errno;
  if (f != stdin) std::fclose(f);
  if (bad) throw usage_error("cannot read " + source + ": " + std::strerror(error));
  return data;
}

bool confirm(const std::string &question) {
  // Both ends must be terminals, so a script or pipe gets "no" at once instead of waiting for an
  // answer.
  if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  std::fprintf(stderr, "kvt: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string user_of(const sec_attr &s) {
  // strnlen stops at the array's end, so a name that fills the field without a terminating null is
  // still read within bounds.
  return std::string(s.user_name, strnlen(s.user_name, sizeof s.user_name));
}

std::string group_of(const sec_attr &s) {
  return std::string(s.group_name, strnlen(s.group_name, sizeof s.group_name));
}

node read_with_bar(const registry &r, const std::string &name, read_options o) {
  progress bar("read", 0);
  o.on_key = [&] { bar.step(); };
  // Outside a call scope: a scope would hold off every writer while a large
  // sub-tree is read.
  node n = read_subtree(r, name, o);
  bar.finish();
  return n;
}

// The returned function captures this, so the object must outlive the read that calls it.
std::function<void(const std::string &, int)> passed_over::reporter() {
  return [this](const std::string &name, int withheld) {
    ++count_;
    // Flushed first so that results already printed appear before this notice when both streams
    // share a terminal.
    std::fflush(stdout);
    // One line for each key passed over, whatever it withholds.
    const bool no_read = withheld & PRKVT_TREE_NO_READ,
               no_enumerate = withheld & PRKVT_TREE_NO_ENUMERATE;
    if (no_read && no_enumerate)
      std::fprintf(stderr, "kvt: %s: passed over with its sub-keys: no read or enumerate right\n",
                   name.c_str());
    else if (no_read)
      std::fprintf(stderr, "kvt: %s: passed over: no read right\n", name.c_str());
    else if (no_enumerate)
      std::fprintf(stderr, "kvt: %s: its sub-keys passed over: no enumerate right\n", name.c_str());
  };
}

void list_recursive(const node &n, const std::string &full, std::vector<std::string> &names) {
  // Each key is added before its sub-keys, and n itself is left out: the caller adds it if wanted.
  for (const node &c : n.children) {
    std::string name = full + "." + c.name;
    names.push_back(name);
    list_recursive(c, name, names);
  }
}

}  // namespace kvt
