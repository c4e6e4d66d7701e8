/* The registry client library.
 *
 * A registry is a tree of keys named by paths of components joined by ".".
 * Each key has an optional typed value and always a security record.
 *
 * Handles. The context and key handles are opaque 64-bit values looked up in
 * tables; an unknown, closed or forged value is refused with PRKVT_E_HANDLE.
 * A key handle refers to the key itself: it follows the key when it is moved,
 * and once the key is deleted calls on it fail with PRKVT_E_NO_KEY, whatever
 * is created later (key ids are never given twice).
 *
 * Errors. Every call returns 0 on success or a code below. Every call except
 * prkvt_get_last_error first clears the calling thread's error record; a
 * failure then records "PRKV-<code>: <text>" for that thread, which
 * prkvt_get_last_error gives back.
 *
 * Call scope. prkvt_begin_batch and prkvt_end_batch bracket calls of one
 * thread whose writes are to be committed together, durably, once.
 *
 * Threads. Any thread may call any function on one context at once.
 *
 * Ownership. Names, values and records passed in are read during the call
 * only; out buffers belong to the caller and are sized by it. */
#ifndef KVT_PLATFORM_PRKVT_H
#define KVT_PLATFORM_PRKVT_H

#include <stdint.h>

#include "export.h"

KVT_EXTERN_C_BEGIN

typedef uint64_t prkvt_ctx;
typedef uint64_t prkvt_key;
typedef uint32_t prkvt_rc;

/* Result codes; each is also the number of its message. */
enum {
  PRKVT_OK = 0,
  PRKVT_E_ARGUMENT = 1,        /* a null pointer or an argument out of range */
  PRKVT_E_STORE = 2,           /* the store failed (its own message follows) */
  PRKVT_E_NO_MEMORY = 3,       /* memory ran out */
  PRKVT_E_NO_KEY = 4,          /* the key does not exist */
  PRKVT_E_NAME_SYNTAX = 5,     /* empty component, separator at an end, component > 255 bytes */
  PRKVT_E_NAME_LENGTH = 6,     /* name longer than PRKVT_MAX_NAME bytes */
  PRKVT_E_NAME_TEXT = 7,       /* name not UTF-8, or with a control character */
  PRKVT_E_EXISTS = 8,          /* the key exists already */
  PRKVT_E_HANDLE = 9,          /* unknown, closed or stale handle */
  PRKVT_E_HAS_SUBKEYS = 10,    /* non-recursive delete of a key with sub-keys */
  PRKVT_E_VALUE_SIZE = 11,     /* value larger than PRKVT_MAX_VALUE */
  PRKVT_E_BUFFER = 12,         /* the caller's buffer is too small; the size needed is given */
  PRKVT_E_ACCESS = 13,         /* the caller lacks a right on the key */
  PRKVT_E_MOVE_INTO_SELF = 14, /* move target inside the moved sub-tree */
  PRKVT_E_FLAGS = 15,          /* flags the call does not define */
  PRKVT_NO_MORE_SUBKEYS = 16,  /* enumeration: no (further) sub-key */
  PRKVT_E_NOT_A_STORE = 17,    /* the file is not a registry store */
  PRKVT_E_SECURITY = 18,       /* a security record whose names are not NUL-terminated */
  PRKVT_E_NOT_BELOW = 19,      /* a full name that does not lie below the parent key */
  PRKVT_E_OPEN = 20,           /* the store cannot be opened or created */
  PRKVT_NO_ERROR = 21,         /* prkvt_get_last_error: the thread's last call succeeded */
  PRKVT_E_FORMAT = 22,         /* the store is of a newer format than this client reads */
  PRKVT_E_STORE_GONE = 23,     /* the store file was removed or replaced under the process */
  PRKVT_E_TOP_LEVEL = 24,      /* a top-level key cannot be deleted */
  PRKVT_E_TOO_LARGE = 25,      /* a value, or a call scope's changes to keys that existed
                                  before it, larger than one request of the store takes */
  PRKVT_E_CONFLICT = 26,       /* concurrent changes kept the operation from completing */
  PRKVT_E_OUTCOME = 27,        /* a write's outcome could not be settled */
  PRKVT_E_AUTH = 28,           /* the store refused the client's credentials */
  PRKVT_E_SCOPE = 29,          /* a call scope ended that was not begun */
  PRKVT_E_ABANDONED = 30,      /* the call scope was abandoned: nothing of it was committed */
  PRKVT_E_RERUN = 31           /* the call scope's calls must run again: nothing was committed */
};

/* Flags of prkvt_open_ctx. */
enum {
  PRKVT_OPEN_EXISTING = 1, /* never create a store: PRKVT_E_OPEN when none is at the location */
  PRKVT_OPEN_READ_ONLY = 2 /* only read (implies PRKVT_OPEN_EXISTING): see prkvt_open_ctx */
};

#define PRKVT_MAX_NAME 264      /* bytes of a full name, without the NUL */
#define PRKVT_MAX_COMPONENT 255 /* bytes of one component */
#define PRKVT_MAX_VALUE 1000000 /* bytes of a value as stored: a text 999999 and its NUL */
#define PRKVT_ERROR_TEXT 1024   /* bytes of an error text, NUL included */

/* Permission bits of the three words of a security record. */
enum {
  PRKVT_PERM_READ = 1,      /* read the value and the security record */
  PRKVT_PERM_ENUMERATE = 2, /* enumerate sub-keys */
  PRKVT_PERM_WRITE = 4,     /* write the value */
  PRKVT_PERM_CREATE = 8,    /* create sub-keys */
  PRKVT_PERM_DELETE = 16,   /* delete the key */
  PRKVT_PERM_SECURITY = 32  /* change the security record; move the key */
};

/* Security record: 140 bytes, integers in host order, names NUL-terminated
 * within their fields. */
typedef struct sec_attr {
  int32_t user_perm;
  int32_t group_perm;
  int32_t other_perm;
  char user_name[64];
  char group_name[64];
} sec_attr;

/* Opens the store (KVT_REGISTRY: a file path, or a backend's location
 * "scheme://..."; else $XDG_DATA_HOME/kvt/registry.db, else
 * ~/.local/share/kvt/registry.db), creating it with the top-level key SYSTEM
 * when it does not exist. level is the verbosity of the client's own
 * diagnostics under the component "PRKVT": lines of levels 0..level are
 * offered to the diagnostics service; a negative level offers none. flags
 * must be 0. On failure text receives a NUL-terminated message (at most
 * *text_len bytes) and *text_len its length. */
KVT_API prkvt_rc prkvt_init_ext(prkvt_ctx *ctx, int level, char *text, uint64_t *text_len,
                                int flags);

/* prkvt_init_ext on the store at location (a file path or "scheme://...");
 * a null location is the default prkvt_init_ext uses, and an empty one is
 * refused with PRKVT_E_ARGUMENT. flags: 0, or PRKVT_OPEN_EXISTING to open
 * only a store that exists (for work that only reads), or
 * PRKVT_OPEN_READ_ONLY (which implies it): the context only reads, and
 * nothing in the store's files is written, neither at the open nor at
 * prkvt_terminate. Every writing call on it (prkvt_create_key,
 * prkvt_create_n_set_key, prkvt_set_value, prkvt_set_key_security,
 * prkvt_delete_key, prkvt_move_key, prkvt_share_store) fails with
 * PRKVT_E_ACCESS, its text ending in "the context was opened read-only
 * (PRKVT_OPEN_READ_ONLY)"; reads, watches, the history and call scopes of
 * reads work as on any context. The flag is the caller's promise for the
 * whole process: an SQLite store file is mapped once per process, so a
 * context that writes, opened in the same process on the same file while a
 * read-only one is open, would have its writes fail. */
KVT_API prkvt_rc prkvt_open_ctx(prkvt_ctx *ctx, const char *location, int level, char *text,
                                uint64_t *text_len, int flags);

/* Makes the context's store file a group's shared store: the file and its
 * -wal and -shm files (made now when missing, so that no other user ever
 * makes them) owned by group (a name or a number), mode 0660; and the
 * file's directory, when it belongs to the caller and is not sticky, the
 * group's with mode 2770. Only the file's owner (or root) may do it; the
 * group's users then read and write the store (see docs/registry-client.md,
 * "Sharing a store"). flags must be 0. PRKVT_E_ARGUMENT for an unknown
 * group or a store that is no file; PRKVT_E_STORE when a file cannot be
 * changed. */
KVT_API prkvt_rc prkvt_share_store(prkvt_ctx ctx, const char *group, int flags);

/* The calling thread's last failure: 0 with *code, the NUL-terminated text
 * "PRKV-<code>: <text>" and its length in *len (the capacity going in).
 * PRKVT_NO_ERROR when the thread's last call succeeded (there is no text),
 * PRKVT_E_BUFFER when the text does not fit (*len then holds the length
 * needed), PRKVT_E_HANDLE for an unknown context. Does not clear the record. */
KVT_API prkvt_rc prkvt_get_last_error(prkvt_ctx ctx, int32_t *code, char *text, uint32_t *len);

/* Releases the context, its handles and its connections; call scopes still
 * open on it are abandoned (see prkvt_begin_batch). A process may also end
 * without it (a return from main, exit() in any thread), calls of other
 * threads still under way: nothing is released then, and what a call had
 * returned stays in the store. */
KVT_API prkvt_rc prkvt_terminate(prkvt_ctx ctx);

/* Opens a key by its full name. Needs no right. */
KVT_API prkvt_rc prkvt_open_key(prkvt_ctx ctx, prkvt_key *key, const char *name);
KVT_API prkvt_rc prkvt_close_key(prkvt_ctx ctx, prkvt_key key);

/* Creates a key below parent: name is relative to the parent's key, or a
 * full name below it. Missing keys between are created with the same
 * record. Needs the create right on the nearest existing ancestor. *reserved
 * is set to 0. */
KVT_API prkvt_rc prkvt_create_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                  sec_attr security, prkvt_key *key, int32_t *reserved);
KVT_API prkvt_rc prkvt_create_n_set_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                        sec_attr security, prkvt_key *key, int32_t *reserved,
                                        int32_t type, const void *value, int32_t size);

KVT_API prkvt_rc prkvt_set_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr security);
KVT_API prkvt_rc prkvt_get_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr *security);

/* Reads the value: *type receives its data type (0 for a key without a
 * value), *size the capacity going in and the value's length coming out. A
 * value longer than the capacity is refused with PRKVT_E_BUFFER, the length
 * needed in *size and the buffer untouched. */
KVT_API prkvt_rc prkvt_get_value(prkvt_ctx ctx, prkvt_key key, int32_t *type, void *value,
                                 uint32_t *size);
KVT_API prkvt_rc prkvt_set_value(prkvt_ctx ctx, prkvt_key key, int32_t type, const void *value,
                                 int32_t size);

/* Replaces the value of the key named name (a full name) as prkvt_set_value
 * does, in one write transaction that finds the key itself: no handle is
 * opened or closed. PRKVT_E_NO_KEY (recorded, nothing written) when the key
 * does not exist. */
KVT_API prkvt_rc prkvt_set_value_by_name(prkvt_ctx ctx, const char *name, int32_t type,
                                         const void *value, int32_t size);

/* A value that prkvt_get_value_ref holds for the caller. */
typedef uint64_t prkvt_value_ref;

/* Reads the value as prkvt_get_value does, into no buffer of the caller's:
 * *value receives the address of its bytes (*size of them, then a NUL that
 * *size does not count), *ref the handle that holds them. The bytes stay
 * valid and unchanged until prkvt_release_value(*ref), whatever is written
 * to the key meanwhile and after prkvt_terminate of the context; the caller
 * only reads them. On failure *ref is 0 and nothing is held. */
KVT_API prkvt_rc prkvt_get_value_ref(prkvt_ctx ctx, prkvt_key key, int32_t *type,
                                     const void **value, uint32_t *size, prkvt_value_ref *ref);

/* Releases the bytes that ref holds, from any thread, the context open or
 * not. PRKVT_E_HANDLE for a ref unknown or released already. It records no
 * failure (there is no context to record it in). */
KVT_API prkvt_rc prkvt_release_value(prkvt_value_ref ref);

/* Deletes the key; recurse 1 deletes its sub-tree too, all or nothing. On
 * success the handle is released. A top-level key (SYSTEM) is never
 * deleted: PRKVT_E_TOP_LEVEL, and nothing changes. */
KVT_API prkvt_rc prkvt_delete_key(prkvt_ctx ctx, prkvt_key key, int recurse);

/* Successive calls give the direct sub-keys in byte order of their names,
 * *remaining the count still to come; PRKVT_NO_MORE_SUBKEYS when none is
 * left, after which the next call starts a new enumeration. */
KVT_API prkvt_rc prkvt_enum_subkey(prkvt_ctx ctx, prkvt_key key, char *name, uint32_t *name_len,
                                   int32_t *remaining);

/* One key of a sub-tree read by prkvt_read_tree; valid during the call of
 * fn only. */
typedef struct prkvt_tree_key {
  const char *name;  /* the full name, NUL-terminated */
  int32_t depth;     /* levels below the key the read began at (0: that key) */
  int32_t withheld;  /* PRKVT_TREE_NO_READ and PRKVT_TREE_NO_ENUMERATE bits */
  sec_attr security; /* zeroed with PRKVT_TREE_NO_READ */
  int32_t type;      /* the value's data type, 0 for none (and with PRKVT_TREE_NO_READ) */
  uint32_t size;     /* the value's length (with PRKVT_TREE_VALUES, else 0) */
  const void *value; /* with PRKVT_TREE_VALUES, else null (null with PRKVT_TREE_NO_READ) */
} prkvt_tree_key;

/* Called once a key; returns 0 to go on, anything else to end the read. */
typedef int (*prkvt_tree_fn)(void *arg, const prkvt_tree_key *key);

enum {
  PRKVT_TREE_VALUES = 1 /* flag of prkvt_read_tree: give each key's value too */
};
enum {
  PRKVT_TREE_NO_READ = 1,     /* the caller lacks the read right: record and value withheld */
  PRKVT_TREE_NO_ENUMERATE = 2 /* the caller lacks the enumerate right: its sub-keys passed over */
};

/* Reads the sub-tree of key (key itself, then the keys below it down to
 * max_depth levels, all when negative) and calls fn for each, in byte order
 * of the full names (a key before the keys below it; its sub-keys need not
 * follow it at once: "a.b-c" comes between "a.b" and "a.b.c"). The keys
 * are read in pages of 1,024 (fewer when their values are large), each page
 * in one read transaction, and fn is called outside any, so fn may call
 * the client; a page sees one state of the store, a read of many pages may
 * see changes made between them. Rights as for the calls one key at a time:
 * a key whose parent the caller may not enumerate is not given, and a key
 * is given with PRKVT_TREE_NO_READ (without its record and value) when the
 * caller may not read it and with PRKVT_TREE_NO_ENUMERATE when it has
 * sub-keys that the caller may not enumerate; neither is a failure. flags:
 * 0 or PRKVT_TREE_VALUES. Returns 0 also when fn ended the read. */
KVT_API prkvt_rc prkvt_read_tree(prkvt_ctx ctx, prkvt_key key, int max_depth, int flags,
                                 prkvt_tree_fn fn, void *arg);

/* The calling thread's call scope on ctx. Between prkvt_begin_batch and the
 * matching prkvt_end_batch, every call of this thread on ctx works in one
 * write transaction of the store:
 * - reads see the scope's own earlier writes;
 * - a call that fails undoes its own changes only; what the calls before it
 *   did stays in the scope;
 * - prkvt_end_batch commits everything the scope's calls did, durably, and
 *   returns 0 only then; when the commit fails it returns the failure
 *   (nothing of the scope is then in the store), so a write is never
 *   acknowledged that is not durable.
 * Scopes nest: each begin is matched by an end, and the outermost end
 * commits. A scope belongs to its thread: other threads' calls are not in
 * it, and other threads and processes wait for its end as for any writer (so
 * keep scopes short). prkvt_end_batch without a begin on this thread and
 * context: PRKVT_E_SCOPE. A thread that ends inside a scope loses the
 * scope's changes (nothing is committed). Deleting a key inside a scope
 * releases its handle as outside one.
 *
 * prkvt_abort_batch ends one level of the scope like prkvt_end_batch but
 * abandons the whole scope: when its outermost level ends, nothing of it is
 * committed. Ending the outermost level of an abandoned scope with
 * prkvt_end_batch gives PRKVT_E_ABANDONED (with prkvt_abort_batch, 0).
 *
 * A store that sends a scope's writes only at its end (ZooKeeper: a new
 * key's name is taken as free, unread, when the client's cache does not know
 * it, and the end's one request asserts it) may find there that another
 * client changed what the scope's calls read, or took a name they gave a new
 * key, after the calls returned: what they returned may then be wrong (a
 * key reported created that another client made). prkvt_end_batch then
 * gives PRKVT_E_RERUN: nothing of the scope was committed, and running the
 * scope's calls again, in a new scope, gives their true outcome (the client
 * then reads what it took as free). A caller that made its decisions on the
 * calls' results alone can run them again at once; the natives do, a bounded
 * number of times. The SQLite and mem: stores never give it.
 *
 * prkvt_terminate abandons every scope still open on the context, whichever
 * thread began it: nothing of it is committed, and the store's write lock
 * is released once no call on the context runs any more (at once when none
 * runs). The scope's thread then gets PRKVT_E_HANDLE for the context. */
KVT_API prkvt_rc prkvt_begin_batch(prkvt_ctx ctx);
KVT_API prkvt_rc prkvt_end_batch(prkvt_ctx ctx);
KVT_API prkvt_rc prkvt_abort_batch(prkvt_ctx ctx);

/* Moves the key and its sub-tree below target_parent under new_name (one
 * component) and opens a handle to it in *moved. flags must be 0. Needs the
 * change-security right on the key and the create right on target_parent. */
KVT_API prkvt_rc prkvt_move_key(prkvt_ctx ctx, prkvt_key key, prkvt_key target_parent,
                                const char *new_name, prkvt_key *moved, int flags);

/* Watches. A watch follows the changes committed to a key (flags 0), or to
 * the key and its sub-tree (PRKVT_WATCH_SUBTREE), by any process or client
 * of the store, from the moment it is opened; the key need not exist. Each
 * change gives one event, in commit order for each key. A recursive delete
 * gives one PRKVT_EVENT_DELETED for the key at its top, a move one
 * PRKVT_EVENT_MOVED with the old and the new name (given when either lies
 * in the watched part); a watcher of a key below them gets the event with
 * that top key's name. A watcher that cannot know what it missed (the
 * store's journal was trimmed past it) gets one PRKVT_EVENT_RESYNC, after
 * which a read of the watched part is the truth. Rights: opening a watch
 * needs the read right on the key, or on its nearest existing ancestor when
 * it does not exist, and with PRKVT_WATCH_SUBTREE the enumerate right there
 * too; events of a key whose parent the caller may not enumerate are
 * withheld. */
typedef uint64_t prkvt_watch;

enum {
  PRKVT_WATCH_SUBTREE = 1 /* flag of prkvt_watch_open and prkvt_read_log */
};

/* Kinds of event and of history entry. */
enum {
  PRKVT_EVENT_CREATED = 1,  /* the key was created */
  PRKVT_EVENT_CHANGED = 2,  /* its value was set */
  PRKVT_EVENT_DELETED = 3,  /* it was deleted, with its sub-tree */
  PRKVT_EVENT_MOVED = 4,    /* it was moved (or renamed) with its sub-tree to new_key */
  PRKVT_EVENT_SECURITY = 5, /* its security record was set */
  PRKVT_EVENT_RESYNC = 6    /* changes were missed: read the watched part again */
};

/* An event or history entry. */
typedef struct prkvt_event {
  int32_t kind;                     /* PRKVT_EVENT_* */
  int32_t reserved;                 /* 0 */
  uint64_t seq;                     /* the store's journal position (0 for RESYNC) */
  int64_t time_ms;                  /* commit time, ms since the epoch (0 for RESYNC) */
  char writer[64];                  /* the writing user's name ("" for RESYNC) */
  char key[PRKVT_MAX_NAME + 1];     /* the key's full name (the watched key's for RESYNC) */
  char new_key[PRKVT_MAX_NAME + 1]; /* PRKVT_EVENT_MOVED: the new full name, else "" */
} prkvt_event;

KVT_API prkvt_rc prkvt_watch_open(prkvt_ctx ctx, const char *name, int flags, prkvt_watch *watch);

/* Waits up to timeout_ms (0: not at all, negative: without end) for events
 * and gives up to *count of them (the capacity going in, the number given
 * coming out; 0 when the time ran out). */
KVT_API prkvt_rc prkvt_watch_next(prkvt_ctx ctx, prkvt_watch watch, prkvt_event *events,
                                  uint32_t *count, int timeout_ms);

/* A descriptor to poll for POLLIN from an event loop: readable when events
 * may be waiting. Then call prkvt_watch_next with timeout 0 until it gives
 * none. The descriptor belongs to the watch. */
KVT_API prkvt_rc prkvt_watch_fd(prkvt_ctx ctx, prkvt_watch watch, int *fd);

/* Closes the watch; a prkvt_watch_next waiting on it in another thread
 * returns PRKVT_E_HANDLE. prkvt_terminate closes the context's watches. */
KVT_API prkvt_rc prkvt_watch_close(prkvt_ctx ctx, prkvt_watch watch);

/* Called once an entry of prkvt_read_log; returns 0 to go on, anything else
 * to end the read. The entry is valid during the call only. */
typedef int (*prkvt_log_fn)(void *arg, const prkvt_event *entry);

/* The history the store's journal keeps: the entries that touch the key
 * named (as a watch of it would see them; with PRKVT_WATCH_SUBTREE its
 * sub-tree too; a null name: every key), committed at since_ms or later
 * (0: any time), the newest `limit` of them (0: all kept), oldest first.
 * Rights as for a watch. */
KVT_API prkvt_rc prkvt_read_log(prkvt_ctx ctx, const char *name, int flags, int64_t since_ms,
                                uint32_t limit, prkvt_log_fn fn, void *arg);

KVT_EXTERN_C_END

#endif
