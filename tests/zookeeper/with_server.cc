// Linked into the suites that run over the ZooKeeper store: the servers of
// the build tree unless KVT_ZK_TEST_DIR names others, and (for suites
// written for the default store) KVT_TEST_BACKEND, set before the suites
// choose their backends (so that test discovery lists them too).
#include <cstdlib>

namespace {

bool set_defaults() {
  setenv("KVT_ZK_TEST_DIR", KVT_ZK_DEFAULT_DIR, 0);
#ifdef KVT_ZK_DEFAULT_BACKEND
  setenv("KVT_TEST_BACKEND", KVT_ZK_DEFAULT_BACKEND, 0);
#endif
  return true;
}

const bool g_defaults_set = set_defaults();

}  // namespace
