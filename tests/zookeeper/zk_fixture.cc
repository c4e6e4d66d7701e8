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

std::string hosts_in(const std::string &dir) {
  std::ifstream in(dir + "/hosts");
  std::string hosts;
  std::getline(in, hosts);
  return hosts;
}

}  // namespace

std::string zk_hosts() { return hosts_in(zk_dir()); }

std::string fresh_chroot(const std::string &label) {
  return "/kvt-test/" + label + "-" + std::to_string(getpid()) + "-" +
         std::to_string(g_chroots.fetch_add(1)) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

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
  for (int i = 0; i < 400 && !connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

raw_zk::~raw_zk() {
  if (zh_) zookeeper_close(zh_);
}

bool raw_zk::connected() const { return zh_ && zoo_state(zh_) == ZOO_CONNECTED_STATE; }

void expire_session(const std::string &hosts, const clientid_t &id) { raw_zk twin(hosts, &id); }

}  // namespace kvt::testing
