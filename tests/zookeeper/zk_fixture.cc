/*
 * Gives the ZooKeeper tests their servers and plain client handles. Server addresses come from the
 * first line of a hosts file in the server directory, both for the shared servers and for a
 * private set, which the constructor starts and the destructor stops through the same shell
 * script. A raw handle polls until its session connects, and ending a session builds such handles
 * on a known session id.
 */
#include "zk_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kvt::testing {

namespace {

std::atomic<int> g_chroots{0};

void quiet(const char *) {}

}  // namespace

std::string zk_dir() {
  const char *d = std::getenv("KVT_ZK_TEST_DIR");
  return d ? d : "";
}

namespace {

// A missing or empty file gives an empty string, not an error.
std::string hosts_in(const std::string &dir) {
  std::ifstream in(dir + "/hosts");
  std::string hosts;
  std::getline(in, hosts);
  return hosts;
}

}  // namespace

std::string zk_hosts() { return hosts_in(zk_dir()); }

// The pid separates processes and the counter separates calls within one, while the clock
// remainder helps when a pid comes round again. Only the name is made here, no node.
std::string fresh_chroot(const std::string &label) {
  return "/kvt-test/" + label + "-" + std::to_string(getpid()) + "-" +
         std::to_string(g_chroots.fetch_add(1)) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// dir is quoted but args is not, so args may hold several words or none. Compare the result with
// 0: on POSIX std::system returns a wait status, where exit status 1 appears as 256.
int zk_control(const std::string &command, const std::string &dir, const std::string &args) {
  std::string cmd = std::string(KVT_ZK_SERVER_SCRIPT) + " " + command + " '" + dir + "' " + args;
  return std::system(cmd.c_str());
}

private_servers::private_servers(int count) {
  char name[] = "/tmp/kvt-zk-XXXXXX";
  base_ = mkdtemp(name);
  dir_ = base_ + "/servers";
  started_ = zk_control("start", dir_, std::to_string(count)) == 0;
}

private_servers::~private_servers() {
  zk_control("stop", dir_);
  std::string cmd = "rm -rf '" + base_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", base_.c_str());
}

std::string private_servers::hosts() const { return hosts_in(dir_); }

raw_zk::raw_zk(const std::string &hosts, const clientid_t *id, int timeout_ms) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zh_ =
      zookeeper_init2(hosts.c_str(), nullptr, timeout_ms, id, nullptr, ZOO_NO_LOG_CLIENTENV, quiet);
  // Generous: a loaded machine may take seconds to connect.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // zookeeper_init2 returns before the session is established, hence the polling. An expired
  // session never connects, so it ends the wait early; after a timeout the constructor still
  // returns, and callers must ask connected().
  while (zh_ && !connected() && zoo_state(zh_) != ZOO_EXPIRED_SESSION_STATE &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

raw_zk::~raw_zk() {
  if (zh_) zookeeper_close(zh_);
}

bool raw_zk::connected() const { return zh_ && zoo_state(zh_) == ZOO_CONNECTED_STATE; }

// A twin handle with the session's id closes it. The session's own handle,
// dropped by the server when the twin connects, may connect again first and
// drop the twin in turn, whose close then ends nothing: so until a twin finds
// the session expired (bounded).
void expire_session(const std::string &hosts, const clientid_t &id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The twin's destructor closes the session at the end of each pass, and a later pass confirms
    // that it expired.
    raw_zk twin(hosts, &id);
    if (twin.get() && zoo_state(twin.get()) == ZOO_EXPIRED_SESSION_STATE) return;
  }
  std::fprintf(stderr, "expire_session: the session did not end\n");
}

std::string first_layout_key(uint64_t id, const std::string &value, const std::string &user,
                             const std::string &group) {
  std::string out = "KVZ1";
  auto put = [&](uint64_t v, int bytes) {
    // Lowest byte first: put(3, 4) appends 03 00 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  out.push_back(1);
  put(3, 4);
  put(value.size(), 4);
  put(id, 8);
  put(63, 4);
  put(63, 4);
  put(3, 4);
  for (const auto &name : {user, group}) {
    out.push_back(static_cast<char>(name.size()));
    out += name;
  }
  return out + value;
}

}  // namespace kvt::testing
