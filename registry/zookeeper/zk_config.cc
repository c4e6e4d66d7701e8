#include "registry/zookeeper/zk_config.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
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
  // With <= rather than <, a trailing comma yields one more, empty item: "a:1," comes back with
  // start 4 equal to the size and is refused.
  while (start <= hosts.size()) {
    size_t comma = hosts.find(',', start);
    std::string_view one = hosts.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The last colon splits host from port, so a host may itself contain colons, as in
    // "[::1]:2181".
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
  // Refusing a trailing slash here means that the loop below can stop at start < size without
  // missing an empty last part.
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
  // The slash in the 11-character prefix limits this to the subtree itself: "/zookeeper/a" is
  // refused, "/zookeeper2" is not.
  return root != "/zookeeper" && root.substr(0, 11) != "/zookeeper/";
}

}  // namespace

// substr clamps to the length, so a location shorter than the scheme compares unequal instead of
// throwing.
bool is_zk_location(std::string_view location) { return location.substr(0, 5) == kScheme; }

config parse_config(std::string_view location) {
  if (!is_zk_location(location)) refuse("not a zk:// location");
  std::string_view rest = location.substr(5);
  size_t slash = rest.find('/');
  config c;
  c.hosts = std::string(rest.substr(0, slash));
  // Tested before the host list, which would also refuse '@', to give the more useful message.
  // That message does not repeat the location, since it may hold a password.
  if (c.hosts.find('@') != std::string::npos)
    refuse("credentials do not belong in the location; name a secret file in " +
           std::string(kSecretFileVar));
  if (!valid_host_list(c.hosts)) refuse("the location needs host:port[,host:port...]");
  c.chroot = slash == std::string_view::npos ? kDefaultChroot : std::string(rest.substr(slash));
  if (c.chroot == "/") c.chroot = kDefaultChroot;
  if (!valid_chroot(c.chroot))
    refuse("the path of the location must be an absolute ZooKeeper path outside /zookeeper");
  // An unset and an empty variable both leave the default; the other variables below follow the
  // same rule.
  if (const char *t = std::getenv(kSessionTimeoutVar); t && *t) {
    char *end = nullptr;
    // strtol leaves errno alone on success, so an old value must be cleared first. Afterwards
    // errno shows overflow, and *end shows trailing text such as the "s" of "10s" or a value with
    // no digits.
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
    // The upper bound equals kMaxRequest in zk_codec.h and the default, so the variable can lower
    // the limit but not raise it.
    if (errno || *end || bytes < 16384 || bytes > 1048575)
      refuse(std::string(kMaxRequestVar) + " must be bytes from 16384 to 1048575");
    c.max_request = static_cast<size_t>(bytes);
  }
  if (const char *f = std::getenv(kSecretFileVar); f && *f) c.secret_file = f;
  if (const char *g = std::getenv(kGroupVar); g && *g) {
    char *end = nullptr;
    errno = 0;
    long most = std::strcmp(g, "off") == 0 ? 0 : std::strtol(g, &end, 10);
    // Zero is accepted just from the word "off". "0" and "abc" also parse to 0 but fail the
    // comparison; "4" takes the other branch and passes its range check.
    if (most == 0 ? std::strcmp(g, "off") != 0 : (errno || *end || most < 1 || most > 32))
      refuse(std::string(kGroupVar) + " must be off or the multis in flight, from 1 to 32");
    c.group_in_flight = static_cast<size_t>(most);
  }
  return c;
}

std::string read_secret(const std::string &path) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail. The checks below use the
  // descriptor, so they concern the very file that is then read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) refuse("cannot read the secret file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse("the secret file " + path + " is not a regular file");
  }
  // The mask leaves out read and write for the owner and read for the group, so any other bit
  // refuses the file: 0640 gives 0, 0644 leaves 4, and 0700 leaves the owner's execute bit.
  if ((st.st_mode & 07137) != 0) {
    ::close(fd);
    refuse("the secret file " + path +
           " may be written or read by others: its mode must be 0600 or 0640");
  }
  std::string data;
  char buf[512];
  ssize_t n;
  // Stops once 4096 bytes or more are held, so a large file is not read to its end. n keeps the
  // last result, which tells a read error from the end of the file after the close.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < 4096)
    data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) refuse("cannot read the secret file " + path);
  // Without a newline, find gives npos and the whole content is the secret. A '\r' before the
  // newline is dropped below; other white space stays part of it.
  std::string secret = data.substr(0, data.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) refuse("the secret file " + path + " holds no secret on its first line");
  return secret;
}

// The 20-byte hash encodes to 28 characters, so with "kvt:" the id has 32.
std::string digest_id(const std::string &secret) {
  std::string user = kDigestUser;
  return user + ":" + base64(sha1(user + ":" + secret));
}

namespace {

// OpenSSL's libcrypto (Debian's shared library), loaded when a secret is
// first digested rather than at start: a program that never opens a zk://
// store with a secret (kvt on a file store, most of all) does not pay for
// mapping and relocating it. KVT_CRYPTO_LIBRARY is its soname, found at
// configure time; the packages depend on it by name (cmake/install.cmake).
struct crypto_calls {
  // decltype takes just the types from the OpenSSL header; the addresses are filled in by resolve.
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&EVP_EncodeBlock) encode_block = nullptr;
  // Empty when all three functions were found; otherwise the pointers must not be called.
  std::string failure;
};

// Keeps the first failure, so a later missing name does not replace it.
template <typename F>
void resolve(void *library, const char *name, F &f, std::string &failure) {
  f = reinterpret_cast<F>(::dlsym(library, name));
  if (!f && failure.empty()) failure = std::string("no ") + name + " in " + KVT_CRYPTO_LIBRARY;
}

// The static's initialisation runs once, and threads that arrive meanwhile wait for it.
const crypto_calls &crypto() {
  // Never destroyed: a thread may open a store while the process exits.
  static const crypto_calls &calls = *new crypto_calls([] {
    crypto_calls c;
    // Never closed: its own globals live until the process ends.
    void *library = ::dlopen(KVT_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char *why = ::dlerror();
      c.failure =
          std::string("cannot load ") + KVT_CRYPTO_LIBRARY + (why ? ": " : "") + (why ? why : "");
      return c;
    }
    resolve(library, "EVP_Digest", c.digest, c.failure);
    resolve(library, "EVP_sha1", c.sha1, c.failure);
    resolve(library, "EVP_EncodeBlock", c.encode_block, c.failure);
    return c;
  }());
  // Thrown outside the initialiser: a throw inside it would leave the static unset and repeat the
  // load on each call. As it is, later calls report the stored failure.
  if (!calls.failure.empty())
    refuse("the digest of the secret could not be computed: " + calls.failure);
  return calls;
}

}  // namespace

std::string sha1(std::string_view data) {
  const crypto_calls &c = crypto();
  // Sized for the largest digest of the library; length then tells how many bytes were written, 20
  // for SHA-1.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (c.digest(data.data(), data.size(), digest, &length, c.sha1(), nullptr) != 1)
    refuse("the digest of the secret could not be computed");
  return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string base64(std::string_view data) {
  const crypto_calls &c = crypto();
  // Four characters for each started group of three bytes, and one for the terminator that
  // EVP_EncodeBlock writes: 20 bytes need 4 * 7 + 1 = 29. The count it returns leaves the
  // terminator out, so the resize below cuts to 28.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = c.encode_block(reinterpret_cast<unsigned char *>(out.data()),
                         reinterpret_cast<const unsigned char *>(data.data()),
                         static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace kvt::registry::zk
