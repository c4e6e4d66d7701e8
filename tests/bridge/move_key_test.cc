// moveKey.
#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using MoveKey = NativesTest;

TEST_F(MoveKey, MovesAndClosesAllThreeHandlesInOrder) {
  put("SYSTEM.src.leaf", 3, std::string("v\0", 2));
  put("SYSTEM.dst", 3, std::string("d\0", 2));
  open_root();
  trace_on();
  move_key("SYSTEM.src", "SYSTEM.dst", "moved", 0);
  EXPECT_EQ(events(), strings{"setStatus(true)"});
  EXPECT_EQ(closed_keys(), (strings{"SYSTEM.src", "SYSTEM.dst", "moved"}));
  EXPECT_EQ(stored("SYSTEM.dst.moved.leaf"), std::string("v\0", 2));
  EXPECT_EQ(stored("SYSTEM.src"), "<missing>");
  EXPECT_EQ(trace().front(), "moveKey: flags =0\n");
}

TEST_F(MoveKey, FailuresCloseWhatWasOpened) {
  put("SYSTEM.src.child", 3, std::string("v\0", 2));
  put("SYSTEM.dst.taken", 3, std::string("t\0", 2));
  open_root();
  struct {
    const char *what;
    opt source, parent, name;
    int flags;
    std::string report;
    strings closed;
  } cases[] = {
      {"missing source",
       "SYSTEM.none",
       "SYSTEM.dst",
       "x",
       0,
       "setKVTResultString(PRKV-4: key SYSTEM.none does not exist)",
       {}},
      {"missing target",
       "SYSTEM.src",
       "SYSTEM.none",
       "x",
       0,
       "setKVTResultString(PRKV-4: key SYSTEM.none does not exist)",
       {"SYSTEM.src"}},
      {"into its own sub-tree",
       "SYSTEM.src",
       "SYSTEM.src.child",
       "x",
       0,
       "setKVTResultString(PRKV-14: key SYSTEM.src cannot be moved into its own sub-tree (below "
       "SYSTEM.src.child))",
       {"SYSTEM.src", "SYSTEM.src.child"}},
      {"name taken",
       "SYSTEM.src",
       "SYSTEM.dst",
       "taken",
       0,
       "setKVTResultString(PRKV-8: key SYSTEM.dst.taken exists already)",
       {"SYSTEM.src", "SYSTEM.dst"}},
      {"negative flags",
       "SYSTEM.src",
       "SYSTEM.dst",
       "x",
       -3,
       "setKVTResultString(PRKV-15: flags -3 are not defined for prkvt_move_key)",
       {"SYSTEM.src", "SYSTEM.dst"}},
      {"null new name", "SYSTEM.src", "SYSTEM.dst", std::nullopt, 0, "setKVTErrCode(0)", {}},
  };
  for (const auto &c : cases) {
    reset_recording();
    clear_events();
    move_key(c.source, c.parent, c.name, c.flags);
    EXPECT_EQ(events(), (strings{"setStatus(false)", c.report})) << c.what;
    EXPECT_EQ(closed_keys(), c.closed) << c.what;
    EXPECT_EQ(stored("SYSTEM.src.child"), std::string("v\0", 2)) << c.what;
  }
  reset_recording();
  move_key("SYSTEM.src", "SYSTEM.dst", "x", -3);
  EXPECT_EQ(recorded("prkvt_move_key"), strings{"prkvt_move_key(\"x\", -3)"})
      << "flags reach the client unchanged";
}

}  // namespace
}  // namespace kvt::testing
