// Where a ZooKeeper store lives and how the client proves itself to it: the
// location string, the environment and the secret file.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_CONFIG_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_CONFIG_H

#include <string>
#include <string_view>

namespace kvt::registry::zk {

constexpr const char *kScheme = "zk://";
constexpr const char *kDefaultChroot = "/kvt";
// The environment variables of the store.
constexpr const char *kSessionTimeoutVar = "KVT_ZK_SESSION_TIMEOUT_MS";
constexpr const char *kSecretFileVar = "KVT_ZK_SECRET_FILE";
constexpr const char *kMaxRequestVar = "KVT_ZK_MAX_REQUEST";
// "off", or the most multis of combined writes in flight at once (1 to 32).
constexpr const char *kGroupVar = "KVT_ZK_GROUP";
constexpr size_t kDefaultGroupInFlight = 2;
constexpr int kDefaultSessionTimeoutMs = 10000;
// The digest user under which every client of one store authenticates.
constexpr const char *kDigestUser = "kvt";

struct config {
  std::string hosts;   // host:port[,host:port...], as zookeeper_init takes it
  std::string chroot;  // absolute, without a trailing slash
  int session_timeout_ms = kDefaultSessionTimeoutMs;
  std::string secret_file;  // empty: none configured
  // The largest request the servers accept (their jute.maxbuffer).
  size_t max_request = 1048575;
  // The most multis of combined writes in flight at once; 0: writes of
  // several threads are not combined, each is a multi of its own.
  size_t group_in_flight = kDefaultGroupInFlight;
  // The location as it may be shown: zk://hosts/chroot.
  std::string display() const { return std::string(kScheme) + hosts + chroot; }
};

// True when location names a ZooKeeper store.
bool is_zk_location(std::string_view location);

// Parses zk://host:port[,host:port...][/chroot] and reads the environment.
// Throws store_error (PRKVT_E_OPEN) for a malformed location or variable.
config parse_config(std::string_view location);

// The secret, read from path: a regular file of mode 0600, 0640 or
// stricter, its first line the secret. Throws store_error (PRKVT_E_OPEN)
// naming the file, never its content.
std::string read_secret(const std::string &path);

// The digest ACL id of the secret: kvt:base64(sha1("kvt:" + secret)).
std::string digest_id(const std::string &secret);

// Helpers of the digest, exposed for their tests.
std::string sha1(std::string_view data);  // 20 raw bytes
std::string base64(std::string_view data);

}  // namespace kvt::registry::zk

#endif
