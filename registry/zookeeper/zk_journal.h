// The store's change journal in the ensemble (docs/zookeeper.md, Journal):
// entries written in the multi of each change, read back in commit order,
// trimmed by the writing clients, and watched for the change signal.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_JOURNAL_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_JOURNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "registry/journal.h"
#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

struct signal_hub;

// An entry's node data: "KVJ1", the kind (a byte), the writing client's
// time in ms since the epoch (8 bytes), then path, new path and writer, each
// with a length of two bytes (little-endian ones all).
std::string encode_change(const change &c);
// False when data is not an entry's.
bool decode_change(std::string_view data, change *out);

// A group entry: the "created" entries of several keys made one after
// another by one writer in one commit, as one node: "KVJ2", the kind, the
// first key's time (8 bytes), the writer and the name that every key lies
// below (empty: none), each with two length bytes, the count of keys (4
// bytes), then each key's name below that base (two length bytes) and its
// time after the first's in ms (4 bytes). Its keys read back as changes of
// the entry's seq, in their order.
std::string encode_group(const std::vector<change> &created);
// Every change an entry's data holds (one, or a group's); false when data
// is not an entry's. decode_change gives a group's first.
bool decode_changes(std::string_view data, std::vector<change> *out);
// Each run of journal ops of "created" entries of one writer, with no other
// journal op between them, made one group entry (at the first one's place).
// The count of journal ops left.
size_t group_created(std::vector<write_op> *ops);

// The op of one journal entry, for the multi of the change it records.
// created: the id of the key a "created" entry is for (see write_op).
write_op journal_op(int32_t kind, std::string_view path, std::string_view new_path = {},
                    uint64_t created = 0);
inline bool is_journal_op(const write_op &op) {
  return op.what == write_op::create && op.sequential;
}

// How much of the journal the writers keep: KVT_JOURNAL_ENTRIES entries
// (default 10,000) and KVT_JOURNAL_DAYS days (default 30), whole numbers
// read as the SQLite store reads them. Throws store_error (PRKVT_E_OPEN).
struct journal_limits {
  size_t entries = 10000;
  int64_t max_age_ms = 30LL * 86400 * 1000;
};
journal_limits journal_limits_from_environment();

class journal_keeper {
 public:
  // diag: the store's diagnostics (a warning when the counter nears its end).
  journal_keeper(session &s, journal_limits limits, session::diag_fn diag);
  // Stops the keeper's thread.
  ~journal_keeper();
  journal_keeper(const journal_keeper &) = delete;
  journal_keeper &operator=(const journal_keeper &) = delete;

  // Gives a store made before the journal its journal nodes.
  void ensure();
  // head: set to the newest entry's seq when the read showed it, else 0.
  // seen: the newest entry the read looked at (or q.after): every entry up
  // to it was read, and every later one was made after the read.
  std::vector<change> read(const journal_query &q, bool *trimmed, uint64_t *head = nullptr,
                           uint64_t *seen = nullptr);
  uint64_t head();
  // After this client committed n entries: a trim pass, on the calling
  // thread before the write returns, when the journal may hold more than
  // the limit (its count as last looked at, plus the seqs given out since,
  // up to this client's newest entry) or its oldest entry may be past the
  // age limit and the slack; without I/O otherwise.
  void written(size_t n);
  // Trims now, on the calling thread, to at most keep entries and none
  // older than the limit: the count of entries it removed.
  size_t trim(size_t keep);
  // Entries a pass removes at the least when it cuts by count: a tenth of
  // the limit, at most 1,000 and at least 1.
  size_t batch() const;
  std::unique_ptr<change_signal> watch();
  // From the store's watch handler: every watch event, type and path
  // below the chroot (type 0: a new session began).
  void on_event(int type, const std::string &path);

  // A client's first look at the oldest entry's age: after a number of its
  // entries drawn from 1 to this (so short-lived writers do their share).
  static constexpr size_t kTrimEvery = 64;
  // How long past the age limit the oldest entry may stay (an age pass then
  // removes every entry past the limit at once).
  static constexpr int64_t kAgeSlackMs = 3600 * 1000;

 private:
  void start();  // with mutex_ held
  void loop();
  // Sets the watches in one round: a data watch on the generation node, an
  // exists watch on the entry expected next; after_fire: again after they
  // fired, waking the watchers when more changed meanwhile (and setting
  // them again when the guess was wrong). Throws store_error.
  void arm(bool after_fire);
  std::vector<change> from_list(const journal_query &q, uint64_t from, bool *trimmed,
                                uint64_t *seen);
  size_t draw_trim();  // with mutex_ held
  // The pass of written(): reads the generation node (and the oldest
  // entry when its age is to be seen), lists and cuts only when there is
  // something to cut.
  void pass(bool age);

  session &s_;
  journal_limits limits_;
  session::diag_fn diag_;
  std::atomic<bool> warned_{false};
  // Seen: the servers name entries by the counter, not by the creates.
  std::atomic<bool> names_by_counter_{false};
  std::shared_ptr<signal_hub> hub_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  bool rearm_ = false, stop_ = false;
  bool armed_ = false;  // the watches are set (or being set again)
  int32_t armed_version_ = -1;
  int32_t armed_next_ = -1;  // the name of the entry the exists watch is on
  int32_t drift_ = 0;        // the counter shown less the names' counter (a trim's deletes)
  int32_t next_guess_ = -1;  // the counter of the next entry, from the entry that fired
  // What this client knows of the journal, from its last look (the
  // generation node's stat, or its own listing): the count of entries then
  // (-1: none yet) and the newest entry's seq it knew of then (-1: none),
  // and its own entries since.
  int64_t known_count_ = -1, known_last_ = -1;
  size_t own_since_look_ = 0;
  // The oldest entry's time as last read (-1: not known).
  int64_t oldest_ms_ = -1;
  // Entries of this client before its first look at the oldest entry.
  size_t since_trim_ = 0;
  size_t next_trim_ = 1;
  // A pass of this client runs: its other writers start none meanwhile (two
  // would list the same entries and conflict on the generation node); the
  // first write after it starts the next when one is due.
  bool trimming_ = false;
  std::mt19937 random_;
  std::thread thread_;

  std::mutex arm_mutex_;  // one arm() at a time
};

}  // namespace kvt::registry::zk

#endif
