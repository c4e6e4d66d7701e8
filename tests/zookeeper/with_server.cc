// Linked into the suites that run over the ZooKeeper store: the servers of
// the build tree unless KVT_ZK_TEST_DIR names others, set before the suites
// choose their backends (so that test discovery lists them too).
#include <cstdlib>

namespace {

const bool g_dir_set = setenv("KVT_ZK_TEST_DIR", KVT_ZK_DEFAULT_DIR, 0) == 0;

}  // namespace
