#include "registry/sqlite/files.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "registry/store.h"
#include "services/user_db.h"

namespace kvt::registry {

namespace {

[[noreturn]] void refuse(const std::string &text) { throw store_error{PRKVT_E_OPEN, text}; }

std::string errno_text(const std::string &what, int err) { return what + ": " + strerror(err); }

std::string user_text(uid_t uid) {
  auto user = services::lookup_user(uid);
  return "user " + (user ? user->name : std::to_string(uid));
}

constexpr const char *kWhyTrusted =
    " (a privileged process opens no store that another user could have chosen or changed)";

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The owner and mode of what a privileged process uses: root's or its own,
// and writable by nobody else (a sticky directory excepted when sticky_ok).
void check_owner_and_mode(const std::string &path, const struct stat &st, bool sticky_ok) {
  if (!trusted_owner(st.st_uid))
    refuse(path + " is owned by " + user_text(st.st_uid) + kWhyTrusted);
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && !(sticky_ok && (st.st_mode & S_ISVTX)))
    refuse(path + " is writable by other users" + kWhyTrusted);
}

std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The privileged process's walk from / to the store file, every symbolic
// link resolved on the way (see files.h). Parts that do not exist yet are
// made later by this process, private to it.
void check_trusted_location(const std::string &path) {
  std::string absolute = path;
  if (absolute[0] != '/') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) refuse(errno_text("the working directory", errno));
    absolute = std::string(cwd.data()) + "/" + path;
  }
  struct stat st {};
  if (lstat("/", &st) != 0) refuse(errno_text("/", errno));
  check_owner_and_mode("/", st, true);
  // The components still to walk, the next one last.
  std::vector<std::string> todo = components(absolute);
  std::reverse(todo.begin(), todo.end());
  std::string at;  // resolved so far, without links ("" is /)
  bool found = true, is_file = false;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = at.substr(0, at.rfind('/'));
      continue;
    }
    std::string next = at + "/" + name;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) refuse(errno_text(next, errno));
      // Directories still to make: made by this process, then checked
      // again; only the file: it is made in the directory checked below.
      if (!todo.empty()) return;
      found = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid))
        refuse(next + " is a symbolic link owned by " + user_text(st.st_uid) + kWhyTrusted);
      if (++links > 40) refuse(next + ": too many levels of symbolic links");
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) refuse(errno_text(next, errno));
      std::string to(target.data(), static_cast<size_t>(n));
      if (!to.empty() && to[0] == '/') at.clear();
      auto parts = components(to);
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      check_owner_and_mode(next, st, true);
    } else if (S_ISREG(st.st_mode) && todo.empty()) {
      check_owner_and_mode(next, st, false);
      is_file = true;
    } else {
      refuse(next + (todo.empty() ? " is not a regular file" : " is not a directory"));
    }
    at = next;
  }
  // The store's own directory: where anyone who may write it could make
  // the store's -wal or -shm, even when it is sticky.
  std::string dir = found ? at.substr(0, at.rfind('/')) : at;
  if (dir.empty()) dir = "/";
  if (lstat(dir.c_str(), &st) != 0) refuse(errno_text(dir, errno));
  check_owner_and_mode(dir, st, false);
  if (!found) return;
  if (!is_file) refuse(at + " is not a regular file");
  for (const char *suffix : {"-wal", "-shm"}) {
    std::string file = at + suffix;
    if (lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      refuse(errno_text(file, errno));
    }
    if (!S_ISREG(st.st_mode)) refuse(file + " is not a regular file" + kWhyTrusted);
    check_owner_and_mode(file, st, false);
  }
}

// Makes the missing directories above path, each 0700, one by one: mkdir
// never follows a link at the name it makes.
void make_directories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (dir.empty() || dir.back() == '/') continue;
    if (mkdir(dir.c_str(), 0700) == 0) {
      // Whatever the umask took away: the directory is the user's alone.
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) refuse(errno_text(dir, errno));
      int rc = fchmod(fd, 0700);
      int err = errno;
      close(fd);
      if (rc != 0) refuse(errno_text(dir, err));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err != EEXIST) refuse(errno_text(dir, err));
    if (stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) refuse(dir + " is a symbolic link to nothing");
      refuse(errno_text(dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) refuse(dir + " is not a directory");
  }
}

}  // namespace

bool privileged_process() { return geteuid() == 0 || getauxval(AT_SECURE) != 0; }

store_file prepare_store_file(const std::string &path, bool create) {
  if (path.empty()) refuse("an empty path");
  if (privileged_process()) check_trusted_location(path);
  const std::string none = "no registry store at " + path;
  store_file f;
  for (int attempt = 0;; ++attempt) {
    struct stat lst {};
    if (lstat(path.c_str(), &lst) == 0) {
      struct stat st = lst;
      bool link = S_ISLNK(lst.st_mode);
      if (link && stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) refuse(strerror(errno));
        if (!create) refuse(none);
        refuse("it is a symbolic link to nothing, and a store is never made through a link");
      }
      if (S_ISDIR(st.st_mode)) refuse("it is a directory");
      if (!S_ISREG(st.st_mode)) refuse("it is not a regular file");
      if (st.st_size == 0) {
        // An empty file is no store yet: opening it would make it one.
        if (!create) refuse(none);
        if (link)
          refuse(
              "it is a symbolic link to an empty file, and a store is never made through a link");
      }
      break;
    }
    if (errno != ENOENT) refuse(strerror(errno));
    if (!create) refuse(none);
    make_directories(path);
    if (privileged_process()) check_trusted_location(path);  // what was made, as it is now
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt == 0) continue;  // made meanwhile, or a link: look again
      refuse(strerror(errno));
    }
    int rc = fchmod(fd, 0600);
    int err = errno;
    close(fd);
    if (rc != 0) refuse(strerror(err));
    f.created = true;
    break;
  }
  struct statvfs vfs {};
  f.read_only_fs = statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
  return f;
}

void share_store_files(const std::string &path, gid_t gid) {
  for (const char *suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    // An empty -wal or -shm is what SQLite itself begins with.
    int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (*suffix ? O_CREAT : 0), 0600);
    if (fd < 0) refuse(errno_text(file, errno));
    struct stat st {};
    int rc = fstat(fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
      close(fd);
      refuse(file + " is not a regular file");
    }
    if (rc == 0) rc = fchown(fd, static_cast<uid_t>(-1), gid);
    if (rc == 0) rc = fchmod(fd, 0660);
    int err = errno;
    close(fd);
    if (rc != 0) refuse(errno_text(file, err));
  }
  // The directory too, when it is the caller's own and not one that many
  // share (a sticky one, as /tmp): files made in it later are the group's.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) refuse(errno_text(dir, errno));
  if (st.st_uid != geteuid() || (st.st_mode & S_ISVTX)) return;
  if (chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(dir.c_str(), 02770) != 0)
    refuse(errno_text(dir, errno));
}

}  // namespace kvt::registry
