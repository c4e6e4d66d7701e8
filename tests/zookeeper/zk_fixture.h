// The servers that the test run started (tests/zookeeper/zk_server.sh), and
// a plain client handle beside the store's for looking at what it wrote.
#ifndef KVT_TESTS_ZOOKEEPER_ZK_FIXTURE_H
#define KVT_TESTS_ZOOKEEPER_ZK_FIXTURE_H

#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/prkvt.h"

namespace kvt::testing {

// KVT_ZK_TEST_DIR: the directory of the servers; empty when unset.
std::string zk_dir();
// Their connection string, from zk_dir()/hosts.
std::string zk_hosts();
// A chroot nobody used before in this run: /kvt-test/<label>-<pid>-<n>.
std::string fresh_chroot(const std::string &label);
// Runs "zk_server.sh command dir args"; its exit status.
int zk_control(const std::string &command, const std::string &dir, const std::string &args = "");

// Servers of this test alone (for tests that stop them), below a temporary
// directory; stopped by the destructor.
class private_servers {
 public:
  explicit private_servers(int count);
  ~private_servers();
  private_servers(const private_servers &) = delete;
  private_servers &operator=(const private_servers &) = delete;
  bool started() const { return started_; }
  const std::string &dir() const { return dir_; }
  std::string hosts() const;
  int control(const std::string &command, int server) const {
    return zk_control(command, dir_, std::to_string(server));
  }

 private:
  std::string base_, dir_;
  bool started_ = false;
};

// A plain connected handle (no chroot), closed by the destructor.
class raw_zk {
 public:
  explicit raw_zk(const std::string &hosts, const clientid_t *id = nullptr, int timeout_ms = 10000);
  ~raw_zk();
  raw_zk(const raw_zk &) = delete;
  raw_zk &operator=(const raw_zk &) = delete;
  zhandle_t *get() const { return zh_; }
  bool connected() const;

 private:
  zhandle_t *zh_;
};

// A client context on the store at location (set as KVT_REGISTRY); rc and
// text: what opening it gave.
struct context {
  explicit context(const std::string &location) {
    setenv("KVT_REGISTRY", location.c_str(), 1);
    char buf[1024] = {};
    uint64_t len = sizeof buf;
    rc = prkvt_init_ext(&ctx, 0, buf, &len, 0);
    text = buf;
  }
  ~context() {
    if (rc == 0) prkvt_terminate(ctx);
  }
  context(const context &) = delete;
  context &operator=(const context &) = delete;
  prkvt_ctx ctx = 0;
  prkvt_rc rc;
  std::string text;
};

// The data of a key's node of the first layout (one znode per key at its
// escaped path), owned by user and group with permissions 63/63/3.
std::string first_layout_key(uint64_t id, const std::string &value, const std::string &user,
                             const std::string &group);

// Ends the server session id (its handle then sees it expired).
void expire_session(const std::string &hosts, const clientid_t &id);

}  // namespace kvt::testing

#endif
