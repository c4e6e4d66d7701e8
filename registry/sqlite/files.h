// The store's files on disk: where they may be, how a new one is made, and
// how a store is shared by the users of a group.
//
// - A new store is private: its file 0600 and every directory made for it
//   0700, whatever the umask. The file is made with O_CREAT | O_EXCL |
//   O_NOFOLLOW and directories one by one with mkdir, so that no symbolic
//   link (dangling or not) at the file's place is ever followed to make it;
//   an empty file reached through a link is not made a store either.
// - A privileged process (effective uid 0, or a set-id program) trusts a
//   location only when nobody else could have chosen what it names: every
//   directory from / down to the store's own is owned by root or by the
//   process's user and not writable by another user (an ancestor that is
//   sticky, as /tmp, counts as safe, since only the owner of an entry may
//   remove or rename it; the store's own directory may not be, since anyone
//   could make its -wal or -shm there), every symbolic link on the way is
//   owned by root or that user, and the file and its -wal and -shm files are
//   regular files of that kind. Anything else is refused with a text that
//   names it.
// - The -wal and -shm files stay in place when the last connection closes
//   (see sqlite_store.cc), so that the users of a shared store never make
//   them anew, each with their own owner.
#ifndef KVT_REGISTRY_SQLITE_FILES_H
#define KVT_REGISTRY_SQLITE_FILES_H

#include <sys/types.h>

#include <string>

namespace kvt::registry {

// Whether the process is privileged: effective uid 0, or running set-id.
bool privileged_process();

struct store_file {
  bool created = false;       // made now: an empty file of mode 0600
  bool read_only_fs = false;  // the file lies on a file system mounted read-only
};

// Checks the location (see above) and makes the file when there is none
// and create allows. Throws store_error (PRKVT_E_OPEN) with the cause;
// without create, a missing or empty file is "no registry store at PATH".
store_file prepare_store_file(const std::string &path, bool create);

// Makes the store at path (already a store) the group's: the file, its
// -wal and -shm (made now when missing), group-owned by gid with mode 0660;
// its directory, when it is the caller's and not sticky, group gid with
// mode 2770 (set-group-id: files made in it later are the group's too).
// Throws store_error (PRKVT_E_OPEN) with the cause.
void share_store_files(const std::string &path, gid_t gid);

}  // namespace kvt::registry

#endif
