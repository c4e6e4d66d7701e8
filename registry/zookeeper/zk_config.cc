#include "registry/zookeeper/zk_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/prkvt.h"
#include "registry/store.h"

namespace kvt::registry::zk {

namespace {

[[noreturn]] void refuse(const std::string &what) { throw store_error{PRKVT_E_OPEN, what}; }

bool valid_host_list(std::string_view hosts) {
  if (hosts.empty()) return false;
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t comma = hosts.find(',', start);
    std::string_view one = hosts.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t colon = one.rfind(':');
    if (one.empty() || colon == 0 || colon == std::string_view::npos || colon + 1 == one.size())
      return false;
    for (char c : one.substr(colon + 1))
      if (c < '0' || c > '9') return false;
    for (char c : one.substr(0, colon))
      if (c <= 0x20 || c >= 0x7F || c == '@' || c == '/') return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

bool valid_chroot(std::string_view root) {
  if (root.size() < 2 || root[0] != '/' || root.back() == '/') return false;
  size_t start = 1;
  while (start < root.size()) {
    size_t slash = root.find('/', start);
    std::string_view part =
        root.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (c <= 0x20 || c >= 0x7F) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return root != "/zookeeper" && root.substr(0, 11) != "/zookeeper/";
}

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

bool is_zk_location(std::string_view location) { return location.substr(0, 5) == kScheme; }

config parse_config(std::string_view location) {
  if (!is_zk_location(location)) refuse("not a zk:// location");
  std::string_view rest = location.substr(5);
  size_t slash = rest.find('/');
  config c;
  c.hosts = std::string(rest.substr(0, slash));
  if (c.hosts.find('@') != std::string::npos)
    refuse("credentials do not belong in the location; name a secret file in " +
           std::string(kSecretFileVar));
  if (!valid_host_list(c.hosts)) refuse("the location needs host:port[,host:port...]");
  c.chroot = slash == std::string_view::npos ? kDefaultChroot : std::string(rest.substr(slash));
  if (c.chroot == "/") c.chroot = kDefaultChroot;
  if (!valid_chroot(c.chroot))
    refuse("the path of the location must be an absolute ZooKeeper path outside /zookeeper");
  if (const char *t = std::getenv(kSessionTimeoutVar); t && *t) {
    char *end = nullptr;
    errno = 0;
    long ms = std::strtol(t, &end, 10);
    if (errno || *end || ms < 1000 || ms > 600000)
      refuse(std::string(kSessionTimeoutVar) + " must be milliseconds from 1000 to 600000");
    c.session_timeout_ms = static_cast<int>(ms);
  }
  if (const char *m = std::getenv(kMaxRequestVar); m && *m) {
    char *end = nullptr;
    errno = 0;
    long bytes = std::strtol(m, &end, 10);
    if (errno || *end || bytes < 16384 || bytes > 1048575)
      refuse(std::string(kMaxRequestVar) + " must be bytes from 16384 to 1048575");
    c.max_request = static_cast<size_t>(bytes);
  }
  if (const char *f = std::getenv(kSecretFileVar); f && *f) c.secret_file = f;
  return c;
}

std::string read_secret(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) refuse("cannot read the secret file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse("the secret file " + path + " is not a regular file");
  }
  if ((st.st_mode & 07137) != 0) {
    ::close(fd);
    refuse("the secret file " + path +
           " may be written or read by others: its mode must be 0600 or 0640");
  }
  std::string data;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < 4096)
    data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) refuse("cannot read the secret file " + path);
  std::string secret = data.substr(0, data.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) refuse("the secret file " + path + " holds no secret on its first line");
  return secret;
}

std::string digest_id(const std::string &secret) {
  std::string user = kDigestUser;
  return user + ":" + base64(sha1(user + ":" + secret));
}

std::string sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(data);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>(bits >> (i * 8)));
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto *p = reinterpret_cast<const unsigned char *>(m.data() + block + 4 * i);
      w[i] = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  for (uint32_t v : h)
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (i * 8)));
  return out;
}

std::string base64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t left = data.size() - i) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (left == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace kvt::registry::zk
