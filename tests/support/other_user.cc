/*
 * Makes a built program runnable by nobody: one function copies it with its libraries to a
 * reachable directory, the other gives the command that switches user and starts the copy.
 */
#include "support/other_user.h"

#include <filesystem>

namespace kvt::testing {

std::string copy_for_others(const std::string &program, const std::string &dir) {
  namespace fs = std::filesystem;
  const fs::path built(program), bin = fs::path(dir) / "bin", copy = bin / built.filename();
  // The program is copied after its libraries, so finding it means they were dealt with.
  if (fs::exists(copy)) return copy.string();
  for (const char *lib : {"registry/libprkvt.so.0", "services/libkvtplatform.so.0"}) {
    if (!fs::exists(built.parent_path() / lib)) continue;
    fs::create_directories((bin / lib).parent_path());
    fs::copy_file(built.parent_path() / lib, bin / lib);
  }
  fs::create_directories(bin);
  fs::copy_file(built, copy);
  for (const auto &e : fs::recursive_directory_iterator(bin))
    fs::permissions(e.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  return copy.string();
}

std::vector<std::string> as_nobody(const std::string &program) {
  // The shell gets the copy as $0 and the caller's program path as $1, which shift drops. With
  // "/b/kvt get k" appended, it executes the copy with "get k".
  return {"setpriv",
          "--reuid=nobody",
          "--regid=nogroup",
          "--clear-groups",
          "sh",
          "-c",
          "shift; exec \"$0\" \"$@\"",
          program};
}

}  // namespace kvt::testing
