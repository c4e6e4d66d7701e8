// The client operations that the fault tests break one call at a time: each
// with the store it starts from, run in a context of its own.
#ifndef KVT_TESTS_FAULTS_SCENARIOS_H
#define KVT_TESTS_FAULTS_SCENARIOS_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/workload.h"
#include "platform/prkvt.h"

namespace kvt::faults {

struct scenario {
  const char *label;
  std::function<void(prkvt_ctx)> setup;
  std::function<prkvt_rc(prkvt_ctx)> operation;  // notes its failure's text
  bool opens_a_context = false;                  // the text is init's
  // A call scope: the keys made before a failure inside it stay, so a
  // failure may leave part of the way from before to after; undo clears
  // that part for the next try.
  bool in_scope = false;
  std::function<void(prkvt_ctx)> undo = nullptr;
};

const std::vector<scenario> &scenarios();
// Whether the client has call scopes (prkvt_begin_batch).
bool scope_available();
// Whether t holds all of before and nothing that is not in after.
bool between(const tree &before, const tree &t, const tree &after);
inline void PrintTo(const scenario &s, std::ostream *os) { *os << s.label; }

// The text of the operation's failure, taken before later calls clear it.
extern std::string g_failure_text;

// Notes the text of a failed call in g_failure_text (the first one only).
prkvt_rc noted(prkvt_ctx ctx, prkvt_rc rc);
// Sets a key's text value below SYSTEM, creating the key when needed.
prkvt_rc set(prkvt_ctx ctx, const std::string &name, const std::string &value);
prkvt_rc open_store(prkvt_ctx *ctx);
// The store's tree as a new context in this process reads it.
tree fresh_read();

}  // namespace kvt::faults

#endif
