// Programs of the build run as another user (nobody) in tests.
#ifndef KVT_TESTS_OTHER_USER_H
#define KVT_TESTS_OTHER_USER_H

#include <string>
#include <vector>

namespace kvt::testing {

// A copy of program, and of the build's shared libraries where they lie
// beside it as in the build tree, in dir/bin, which every user may read and
// run: the build tree may lie below a directory only its owner can reach.
// Copied once per dir; dir itself is left as it is. Returns the copy's path.
std::string copy_for_others(const std::string &program, const std::string &dir);

// A launcher (a command and its arguments, as run_kvt takes one) that runs
// the program it is given as nobody (group nogroup, no other groups), with
// program in its place.
std::vector<std::string> as_nobody(const std::string &program);

}  // namespace kvt::testing

#endif
