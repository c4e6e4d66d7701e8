/*
 * Supplies the list of store backends, each a name paired with a function that makes a new store
 * location. SQLite locations are files in a temporary directory that goes with the object, while
 * memory and ZooKeeper locations are names made unique by a counter and stay behind. The list is
 * built once, on the first call of backends(), so KVT_ZK_TEST_DIR has to be set before that.
 */
#include "support/backends.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "support/temp_store.h"

namespace kvt::testing {

namespace {

class sqlite_file final : public store_location {
 public:
  std::string location() const override { return dir_.path() + "/registry.db"; }

 private:
  temp_dir dir_;
};

// A fresh chroot on the ZooKeeper server that the run started
// (KVT_ZK_TEST_DIR, tests/zookeeper/); left to the throw-away server.
class zookeeper_chroot final : public store_location {
 public:
  explicit zookeeper_chroot(std::string hosts) {
    static std::atomic<int> serial{0};
    // The process id separates test programs that share the server, the serial number separates
    // objects within one program, and the clock reading tells apart runs that get the same process
    // id.
    location_ = "zk://" + hosts + "/kvt-conformance/" + std::to_string(getpid()) + "-" +
                std::to_string(serial++) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string location() const override { return location_; }

 private:
  std::string location_;
};

// A new name of the in-memory store; the store stays in the process.
class memory_name final : public store_location {
 public:
  memory_name() {
    static std::atomic<int> serial{0};
    location_ = "mem:test-" + std::to_string(serial++);
  }
  std::string location() const override { return location_; }

 private:
  std::string location_;
};

std::string zookeeper_hosts(const std::string &dir) {
  std::ifstream in(dir + "/hosts");
  std::string hosts;
  std::getline(in, hosts);
  return hosts;
}

std::vector<backend> make_backends() {
  std::vector<backend> list;
  list.push_back({"Sqlite", sqlite_location});
  list.push_back({"Memory", [] { return std::make_unique<memory_name>(); }});
  // Further backends are appended here.
  if (const char *dir = std::getenv("KVT_ZK_TEST_DIR"); dir && *dir)
    list.push_back({"Zookeeper", [d = std::string(dir)] {
                      // The hosts file is read for each new location, not when the list is built;
                      // only its first line counts.
                      return std::make_unique<zookeeper_chroot>(zookeeper_hosts(d));
                    }});
  return list;
}

}  // namespace

std::unique_ptr<store_location> sqlite_location() { return std::make_unique<sqlite_file>(); }

const std::vector<backend> &backends() {
  static const std::vector<backend> list = make_backends();
  return list;
}

}  // namespace kvt::testing
