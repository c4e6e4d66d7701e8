/*
 * Ties the name and help line of each sub-command to the function that makes it. The table holds
 * only function pointers, so listing the commands constructs none of them.
 */
#include "kvt/command.h"

namespace kvt {

std::span<const command_entry> commands() {
  // Static because the returned span points into this array and must stay valid after the call. A
  // new sub-command needs its maker declared in command.h and a row here, placed where --help
  // should show it.
  static const command_entry kTable[] = {
      {"get", "Print a key's value (a list one item a line)", make_get},
      {"set", "Store a value, creating the key when it is missing", make_set},
      {"ls", "List a key's sub-keys", make_ls},
      {"tree", "Draw a key's sub-tree", make_tree},
      {"exists", "Answer by exit status whether a key exists (0 yes, 1 no)", make_exists},
      {"create", "Create a key without a value (and missing keys above it)", make_create},
      {"rm", "Delete a key (with -r its sub-tree)", make_rm},
      {"stat", "Print a key's type, size, owners and permissions", make_stat},
      {"owner", "Print a key's owning user and group (\"-\" for none)", make_owner},
      {"chmod", "Set permission words: USER/GROUP/OTHER or u=..,g=..,o=..", make_chmod},
      {"chown", "Set the owning user and/or group", make_chown},
      {"cp", "Copy a sub-tree to DEST (created, or updated where it exists)", make_cp},
      {"mv", "Move (rename) a key and its sub-tree to DEST", make_mv},
      {"export", "Write a sub-tree (values, owners, permissions) as JSON", make_export},
      {"import", "Write the keys of an export; all or nothing", make_import},
      {"init", "Create the store (with --group, shared by a group's users)", make_init},
      {"watch", "Print each change to a key (with -r its sub-tree) as it is committed", make_watch},
      {"log", "Print the history of changes (who changed what, when), oldest first", make_log},
  };
  return kTable;
}

}  // namespace kvt
