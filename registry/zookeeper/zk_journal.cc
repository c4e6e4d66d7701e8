// The journal in the ensemble (zk_journal.h), its readers, its trimming
// writers and the change signal over its watches.
#include "registry/zookeeper/zk_journal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "registry/zookeeper/zk_layout.h"

namespace kvt::registry::zk {

namespace {

using namespace paths;

constexpr char kMagic[4] = {'K', 'V', 'J', '1'};
constexpr char kGroupMagic[4] = {'K', 'V', 'J', '2'};
// The most entries after a reader's position read by their names, without
// a listing of the journal.
constexpr size_t kAhead = 256;
// Entries removed by one trimming multi.
constexpr size_t kTrimBatch = 256;
// The counter after which the writers warn that its end is near (64 M
// before it).
constexpr int32_t kCounterWarning = INT32_MAX - (1 << 26);

void put16(std::string &out, std::string_view s) {
  size_t n = std::min<size_t>(s.size(), 0xffff);
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(n >> 8));
  out.append(s.substr(0, n));
}

void put_le(std::string &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_le(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return v;
}

bool get16(std::string_view &in, std::string *out) {
  if (in.size() < 2) return false;
  size_t n = static_cast<uint8_t>(in[0]) | (static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8);
  if (in.size() < 2 + n) return false;
  out->assign(in.substr(2, n));
  in.remove_prefix(2 + n);
  return true;
}

// The seq of an entry named e<counter>: the counter + 1 (0 is no entry).
std::optional<uint64_t> seq_of_name(std::string_view name) {
  if (name.size() < 2 || name[0] != 'e') return std::nullopt;
  auto n = parse_id(name.substr(1));
  if (!n) return std::nullopt;
  return *n + 1;
}

std::string entry_path(uint64_t seq) { return journal_entry_path(static_cast<int64_t>(seq - 1)); }

uint64_t trimmed_of(const std::string &marker) { return parse_id(marker).value_or(0); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool wanted(const change &c, const journal_query &q) {
  if (q.since_ms && c.time_ms < q.since_ms) return false;
  return q.key.empty() || touches(c, q.key, q.subtree);
}

// The changes of the entry read as r that q wants, appended to out.
void entries_of(const read_result &r, uint64_t seq, const journal_query &q,
                std::vector<change> *out) {
  if (r.rc != ZOK) return;
  std::vector<change> all;
  if (!decode_changes(r.data, &all)) return;
  for (auto &c : all) {
    c.seq = seq;
    if (wanted(c, q)) out->push_back(std::move(c));
  }
}

// The name that a and b both are or lie below ("" when none).
std::string_view common_base(std::string_view a, std::string_view b) {
  size_t n = 0, last = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) {
    if (a[n] == '.') last = n;
    ++n;
  }
  if ((n == a.size() || a[n] == '.') && (n == b.size() || b[n] == '.')) last = n;
  return a.substr(0, last);
}

}  // namespace

std::string encode_change(const change &c) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(c.kind));
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(static_cast<uint64_t>(c.time_ms) >> (8 * i)));
  put16(out, c.path);
  put16(out, c.new_path);
  put16(out, c.writer);
  return out;
}

std::string encode_group(const std::vector<change> &created) {
  // The longest name below which every key lies: the common ancestor of
  // their parents.
  auto parent_of = [](std::string_view path) {
    auto dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
  };
  std::string_view base = created.empty() ? std::string_view() : parent_of(created.front().path);
  for (const auto &c : created) base = common_base(base, parent_of(c.path));
  std::string out(kGroupMagic, sizeof kGroupMagic);
  out.push_back(static_cast<char>(PRKVT_EVENT_CREATED));
  const int64_t first = created.empty() ? 0 : created.front().time_ms;
  put_le(out, static_cast<uint64_t>(first), 8);
  put16(out, created.empty() ? std::string_view() : created.front().writer);
  put16(out, base);
  put_le(out, created.size(), 4);
  const size_t skip = base.empty() ? 0 : base.size() + 1;
  for (const auto &c : created) {
    put16(out, std::string_view(c.path).substr(skip));
    put_le(out, static_cast<uint64_t>(std::clamp<int64_t>(c.time_ms - first, 0, UINT32_MAX)), 4);
  }
  return out;
}

bool decode_changes(std::string_view data, std::vector<change> *out) {
  if (data.size() < 4 || data.compare(0, 4, std::string_view(kGroupMagic, 4)) != 0) {
    change c;
    if (!decode_change(data, &c)) return false;
    out->push_back(std::move(c));
    return true;
  }
  if (data.size() < 13 || static_cast<uint8_t>(data[4]) != PRKVT_EVENT_CREATED) return false;
  const int64_t first = static_cast<int64_t>(get_le(data.substr(5), 8));
  data.remove_prefix(13);
  std::string writer, base;
  if (!get16(data, &writer) || !get16(data, &base) || data.size() < 4) return false;
  const size_t count = get_le(data, 4);
  data.remove_prefix(4);
  if (count > data.size() / 6) return false;  // each key takes six bytes at the least
  out->reserve(out->size() + count);
  for (size_t i = 0; i < count; ++i) {
    std::string name;
    if (!get16(data, &name) || data.size() < 4) return false;
    change c;
    c.kind = PRKVT_EVENT_CREATED;
    c.path = base.empty() ? std::move(name) : base + "." + name;
    c.writer = writer;
    c.time_ms = first + static_cast<int64_t>(get_le(data, 4));
    data.remove_prefix(4);
    out->push_back(std::move(c));
  }
  return count > 0;
}

size_t group_created(std::vector<write_op> *ops) {
  std::vector<write_op> out;
  out.reserve(ops->size());
  size_t entries = 0;
  // The run being gathered: the index in out of its first entry, and its
  // changes.
  size_t at = 0;
  std::vector<change> run;
  auto flush = [&] {
    if (run.size() > 1) {
      out[at].data = encode_group(run);
      out[at].created = 0;
    }
    run.clear();
  };
  for (auto &op : *ops) {
    if (!is_journal_op(op)) {
      out.push_back(std::move(op));
      continue;
    }
    change c;
    bool created = decode_change(op.data, &c) && c.kind == PRKVT_EVENT_CREATED &&
                   op.data.compare(0, 4, std::string_view(kMagic, 4)) == 0;
    if (created && !run.empty() && c.writer == run.front().writer) {
      run.push_back(std::move(c));
      continue;
    }
    flush();
    ++entries;
    if (created) {
      at = out.size();
      run.push_back(std::move(c));
    }
    out.push_back(std::move(op));
  }
  flush();
  *ops = std::move(out);
  return entries;
}

bool decode_change(std::string_view data, change *out) {
  if (data.size() >= 4 && data.compare(0, 4, std::string_view(kGroupMagic, 4)) == 0) {
    std::vector<change> all;
    if (!decode_changes(data, &all)) return false;
    *out = std::move(all.front());
    return true;
  }
  if (data.size() < 13 || data.compare(0, 4, std::string_view(kMagic, 4)) != 0) return false;
  out->kind = static_cast<uint8_t>(data[4]);
  uint64_t time = 0;
  for (int i = 0; i < 8; ++i)
    time |= static_cast<uint64_t>(static_cast<uint8_t>(data[5 + i])) << (8 * i);
  out->time_ms = static_cast<int64_t>(time);
  data.remove_prefix(13);
  return get16(data, &out->path) && get16(data, &out->new_path) && get16(data, &out->writer) &&
         out->kind >= PRKVT_EVENT_CREATED && out->kind <= PRKVT_EVENT_SECURITY;
}

write_op journal_op(int32_t kind, std::string_view path, std::string_view new_path,
                    uint64_t created) {
  change c;
  c.kind = kind;
  c.path = std::string(path);
  c.new_path = std::string(new_path);
  c.writer = current_writer();
  c.time_ms = now_ms();
  write_op op{write_op::create, kJournalEntry, encode_change(c)};
  op.sequential = true;
  op.created = created;
  return op;
}

journal_limits journal_limits_from_environment() {
  journal_limits l;
  l.entries = static_cast<size_t>(
      journal_setting("KVT_JOURNAL_ENTRIES", static_cast<int64_t>(l.entries), 1000000000));
  l.max_age_ms = journal_setting("KVT_JOURNAL_DAYS", l.max_age_ms / 86400000, 36500) * 86400000;
  return l;
}

class journal_signal;

// The signals share this with the keeper, so that one closed after its
// store is harmless.
struct signal_hub {
  std::mutex mutex;  // guards signals
  std::set<journal_signal *> signals;
  void fire(bool lost);
  bool empty() {
    std::lock_guard l(mutex);
    return signals.empty();
  }
};

class journal_signal final : public change_signal {
 public:
  explicit journal_signal(std::shared_ptr<signal_hub> hub)
      : hub_(std::move(hub)), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw store_error{PRKVT_E_STORE, std::string("eventfd: ") + strerror(errno)};
    std::lock_guard l(hub_->mutex);
    hub_->signals.insert(this);
  }
  ~journal_signal() override {
    {
      std::lock_guard l(hub_->mutex);
      hub_->signals.erase(this);
    }
    close(fd_);
  }
  int fd() const override { return fd_; }
  void drain() override {
    uint64_t count;
    while (read(fd_, &count, sizeof count) > 0) {
    }
  }
  bool lost() override { return lost_.exchange(false); }
  // With the hub's mutex held.
  void wake(bool lost) {
    if (lost) lost_ = true;
    uint64_t one = 1;
    if (write(fd_, &one, sizeof one) < 0) {
      // the counter is full: readable anyway
    }
  }

 private:
  std::shared_ptr<signal_hub> hub_;
  int fd_;
  std::atomic<bool> lost_{false};
};

void signal_hub::fire(bool lost) {
  std::lock_guard l(mutex);
  for (auto *s : signals) s->wake(lost);
}

journal_keeper::journal_keeper(session &s, journal_limits limits, session::diag_fn diag)
    : s_(s), limits_(limits), diag_(std::move(diag)), hub_(std::make_shared<signal_hub>()) {
  std::random_device seed;
  random_.seed(seed());
  next_trim_ = draw_trim();
}

journal_keeper::~journal_keeper() {
  {
    std::lock_guard l(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t journal_keeper::draw_trim() {
  size_t most = std::max<size_t>(1, std::min(kTrimEvery, limits_.entries));
  return std::uniform_int_distribution<size_t>(1, most)(random_);
}

void journal_keeper::ensure() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string marker;
    Stat st{};
    if (s_.get(kJournalGen, &marker, &st) == ZOK) {
      // The entries lie between the marker and the newest name: so the
      // newest is at least the marker plus the count.
      std::lock_guard l(mutex_);
      known_count_ = st.numChildren;
      known_last_ = static_cast<int64_t>(trimmed_of(marker)) + st.numChildren;
      return;
    }
    // There already, made by another client meanwhile, or unknown: look again.
    s_.multi_unfenced({{write_op::create, kJournalDir, ""}});
    s_.multi_unfenced({{write_op::create, kJournalGen, "0"}});
  }
}

std::vector<change> journal_keeper::read(const journal_query &q, bool *trimmed, uint64_t *head,
                                         uint64_t *seen) {
  // Where the names follow the creates only, those above the marker are
  // contiguous: the newest is the marker plus the count, while the counter
  // runs ahead by every entry ever trimmed. Where the servers name entries
  // by the counter, a trim leaves a gap in the names: a name past that end
  // (the reader's own, or the one after it), or one missing that no trim
  // explains, shows it, and the counter bounds the reads from then on. An
  // entry just past the end (made since, or named by the counter) makes
  // the read start again, bounded by the counter.
  bool by_count = !names_by_counter_.load(std::memory_order_relaxed);
  for (;;) {
    *trimmed = false;
    if (head) *head = 0;
    if (seen) *seen = q.after;
    // A reader that keeps up: the generation node, the entry after its
    // position and the one at it (for the head) in one pipelined round (a
    // guess that misses costs the server an error reply, so only the one).
    std::vector<std::string> paths = {kJournalGen};
    bool follow = q.after > 0 && !q.newest;
    if (follow) {
      paths.push_back(entry_path(q.after + 1));
      paths.push_back(entry_path(q.after));
    }
    auto got = s_.get_many(paths);
    if (got[0].rc != ZOK) return {};  // a store without a journal yet
    if (got[0].stat.cversion < 0) {
      // The counter ran past its end: the entries' names no longer follow
      // the commits, so no position can be trusted.
      *trimmed = true;
      return {};
    }
    uint64_t marker = trimmed_of(got[0].data);
    // The counter of the generation: no entry's seq is past it.
    uint64_t counter = static_cast<uint64_t>(std::max<int32_t>(got[0].stat.cversion, 0));
    uint64_t count_end =
        marker + static_cast<uint64_t>(std::max<int32_t>(got[0].stat.numChildren, 0));
    bool counted = follow && by_count && count_end <= counter;
    if (counted && (q.after > count_end || (q.after == count_end && got[1].rc == ZOK))) {
      names_by_counter_.store(true, std::memory_order_relaxed);
      counted = false;
    }
    uint64_t last = counted ? count_end : counter;
    *trimmed = q.after < marker;
    uint64_t from = std::max(q.after, marker);
    // Nothing after the reader's entry, which is there: it is the newest.
    if (follow && head && last == q.after && got[2].rc == ZOK) *head = last;
    if (from >= last) return {};
    if (!follow || last - from > kAhead) return from_list(q, from, trimmed, seen);
    // The rest of the seqs up to the end, known now: one more round (with
    // the name after the end when the count gave the end).
    std::vector<std::pair<uint64_t, read_result>> entries;
    if (q.after + 1 > from) entries.emplace_back(q.after + 1, std::move(got[1]));
    std::vector<std::string> rest;
    uint64_t first = std::max(from, q.after + 1) + 1;
    for (uint64_t seq = first; seq <= last; ++seq) rest.push_back(entry_path(seq));
    if (counted) rest.push_back(entry_path(last + 1));
    read_result past;
    past.rc = ZNONODE;
    auto more = rest.empty() ? std::vector<read_result>{} : s_.get_many(rest);
    if (counted) {
      past = std::move(more.back());
      more.pop_back();
    }
    for (size_t i = 0; i < more.size(); ++i) entries.emplace_back(first + i, std::move(more[i]));
    // Missing: a seq that the counter passed for a trim's delete, or one
    // trimmed since the generation node was read (the marker then says).
    bool missing = false;
    for (auto &[seq, r] : entries) missing |= seq > from && r.rc != ZOK;
    std::string now;
    bool trimmed_since =
        missing && s_.get(kJournalGen, &now, nullptr) == ZOK && q.after < trimmed_of(now);
    if (counted && ((missing && !trimmed_since) || past.rc == ZOK)) {
      if (missing && !trimmed_since) names_by_counter_.store(true, std::memory_order_relaxed);
      by_count = false;
      continue;
    }
    std::vector<change> out;
    for (auto &[seq, r] : entries) {
      if (seq <= from) continue;
      if (head && seq == last && r.rc == ZOK) *head = last;  // the newest there can be
      if (seen && r.rc == ZOK) *seen = std::max(*seen, seq);
      // A group entry is given whole, even past the limit.
      if (out.size() < q.limit) entries_of(r, seq, q, &out);
    }
    if (trimmed_since) *trimmed = true;
    return out;
  }
}

std::vector<change> journal_keeper::from_list(const journal_query &q, uint64_t from, bool *trimmed,
                                              uint64_t *seen) {
  std::vector<std::string> names;
  if (s_.children(kJournalGen, &names, nullptr) != ZOK) return {};
  // After the listing: what was trimmed before it shows in the marker.
  std::string marker;
  if (s_.get(kJournalGen, &marker, nullptr) == ZOK && q.after < trimmed_of(marker)) *trimmed = true;
  std::vector<uint64_t> seqs;
  for (const auto &n : names)
    if (auto seq = seq_of_name(n); seq && *seq > from) seqs.push_back(*seq);
  std::sort(seqs.begin(), seqs.end());
  // Every entry listed is read (and given when it matches), up to the
  // limit: then only up to the last one given.
  if (seen && !seqs.empty()) *seen = std::max(*seen, seqs.back());
  std::vector<change> out;
  const size_t chunk = std::clamp<size_t>(q.limit, 64, 1024);
  auto take = [&](size_t begin, size_t end, std::vector<change> *into) {
    std::vector<std::string> paths;
    for (size_t i = begin; i < end; ++i) paths.push_back(entry_path(seqs[i]));
    auto got = s_.get_many(paths);
    for (size_t i = begin; i < end; ++i) {
      const read_result &r = got[i - begin];
      if (r.rc == ZNONODE && seqs[i] > q.after) *trimmed = true;  // trimmed since the listing
      entries_of(r, seqs[i], q, into);
    }
  };
  // Up to the limit, a group entry whole (even past it).
  if (!q.newest) {
    for (size_t at = 0; at < seqs.size() && out.size() < q.limit; at += chunk)
      take(at, std::min(seqs.size(), at + chunk), &out);
    size_t keep = std::min(q.limit, out.size());
    while (keep > 0 && keep < out.size() && out[keep].seq == out[keep - 1].seq) ++keep;
    out.resize(keep);
    return out;
  }
  // Newest first, chunk by chunk from the end, then given oldest first.
  for (size_t end = seqs.size(); end > 0 && out.size() < q.limit;) {
    size_t begin = end > chunk ? end - chunk : 0;
    std::vector<change> part;
    take(begin, end, &part);
    for (auto it = part.rbegin();
         it != part.rend() && (out.size() < q.limit || (!out.empty() && it->seq == out.back().seq));
         ++it)
      out.push_back(std::move(*it));
    end = begin;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

uint64_t journal_keeper::head() {
  // As a reader finds the end: where the names follow the creates, the
  // newest entry is the marker plus the count, which the entry there and
  // none after it confirm in one pipelined round. The counter runs ahead of
  // the names by every entry ever trimmed, so it names the newest only
  // where the servers name entries by it, or before the first trim.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string marker;
    Stat st{};
    if (s_.get(kJournalGen, &marker, &st) != ZOK) return 0;
    uint64_t trimmed = trimmed_of(marker);
    uint64_t counter = static_cast<uint64_t>(std::max<int32_t>(st.cversion, 0));
    if (counter == 0 || st.numChildren == 0) return trimmed;
    uint64_t count_end = trimmed + static_cast<uint64_t>(st.numChildren);
    std::vector<std::string> paths;
    bool by_count = !names_by_counter_.load(std::memory_order_relaxed) && count_end <= counter;
    if (by_count) {
      paths.push_back(entry_path(count_end));
      paths.push_back(entry_path(count_end + 1));
    }
    bool at_counter = counter > trimmed && !(by_count && counter == count_end);
    if (at_counter) paths.push_back(entry_path(counter));
    if (paths.empty()) break;
    auto got = s_.get_many(paths);
    // Nothing is past the counter.
    if (at_counter && got.back().rc == ZOK) return counter;
    if (by_count && got[0].rc == ZOK && got[1].rc == ZNONODE) return count_end;
    // An entry made or trimmed since the generation node was read, or
    // names that follow the counter: look again, then list.
  }
  std::string marker;
  if (s_.get(kJournalGen, &marker, nullptr) != ZOK) return 0;
  std::vector<std::string> names;
  uint64_t newest = trimmed_of(marker);
  if (s_.children(kJournalGen, &names, nullptr) == ZOK)
    for (const auto &n : names)
      if (auto seq = seq_of_name(n)) newest = std::max(newest, *seq);
  return newest;
}

size_t journal_keeper::batch() const { return std::clamp<size_t>(limits_.entries / 10, 1, 1000); }

void journal_keeper::written(size_t n) {
  if (n == 0) return;
  bool age;
  {
    std::lock_guard l(mutex_);
    since_trim_ += n;
    own_since_look_ += n;
    if (trimming_) return;
    // Every entry name given out since the last look is an entry more: the
    // count is at most this (exact with one writing client). Before this
    // client knew a name at a look: its own entries since then.
    int64_t newest = s_.newest_sequential() + 1;
    int64_t more = known_last_ >= 0 && newest > 0 ? std::max<int64_t>(0, newest - known_last_)
                                                  : static_cast<int64_t>(own_since_look_);
    bool count = known_count_ < 0 || known_count_ + more > static_cast<int64_t>(limits_.entries);
    if (oldest_ms_ >= 0) {
      age = oldest_ms_ + limits_.max_age_ms + kAgeSlackMs <= now_ms();
    } else {
      age = since_trim_ >= next_trim_;
      if (age) {
        since_trim_ = 0;
        next_trim_ = draw_trim();
      }
    }
    if (!count && !age) return;
    trimming_ = true;
  }
  struct passed {
    journal_keeper &k;
    ~passed() {
      std::lock_guard l(k.mutex_);
      k.trimming_ = false;
    }
  } done{*this};
  try {
    pass(age);
  } catch (const store_error &) {
    // the write stands; a later one trims
  }
}

void journal_keeper::pass(bool age) {
  std::string marker;
  Stat st{};
  // The newest name at the look is at least this client's newest before
  // it, and the marker plus the count (the entries lie between the two).
  int64_t newest = s_.newest_sequential() + 1;
  size_t own;
  {
    std::lock_guard l(mutex_);
    own = own_since_look_;
  }
  if (s_.get(kJournalGen, &marker, &st) != ZOK) return;
  bool over = static_cast<size_t>(std::max(st.numChildren, 0)) > limits_.entries;
  bool old = false;
  int64_t oldest = -1;
  if (age && st.numChildren > 0) {
    // The oldest entry follows the marker, unless a trim's deletes left a
    // gap there: then only a listing finds it.
    std::string data;
    change c;
    if (s_.get(entry_path(trimmed_of(marker) + 1), &data, nullptr) == ZOK &&
        decode_change(data, &c)) {
      oldest = c.time_ms;
      old = oldest + limits_.max_age_ms + kAgeSlackMs <= now_ms();
    } else {
      old = true;
    }
  }
  {
    std::lock_guard l(mutex_);
    known_count_ = st.numChildren;
    known_last_ =
        std::max<int64_t>(newest, static_cast<int64_t>(trimmed_of(marker)) + st.numChildren);
    own_since_look_ -= std::min(own, own_since_look_);
    if (oldest >= 0) oldest_ms_ = oldest;
  }
  if (!over && !old) return;
  // By count down to a batch below the limit: the next pass is due only
  // after that many more entries.
  trim(over ? std::max<size_t>(1, limits_.entries - batch()) : limits_.entries);
}

size_t journal_keeper::trim(size_t keep) {
  std::string marker;
  Stat st{};
  if (s_.get(kJournalGen, &marker, &st) != ZOK) return 0;
  if ((st.cversion < 0 || st.cversion > kCounterWarning) && diag_ && !warned_.exchange(true))
    diag_(1, "the change journal of " + s_.settings().display() + " has used " +
                 (st.cversion < 0 ? std::string("all") : std::to_string(st.cversion)) +
                 " of its 2147483647 sequence numbers; past the end its readers are told it was "
                 "trimmed at every read: copy the store into a new chroot (kvt export and "
                 "import) to begin a new journal");
  std::vector<std::string> names;
  if (s_.children(kJournalGen, &names, nullptr) != ZOK) return 0;
  std::vector<uint64_t> seqs;
  for (const auto &n : names)
    if (auto seq = seq_of_name(n)) seqs.push_back(*seq);
  std::sort(seqs.begin(), seqs.end());
  size_t cut = seqs.size() > keep ? seqs.size() - keep : 0;
  // By age: the first entry at most max_age old (their times grow with
  // their seqs, up to the writers' clocks), found by halving; the newest
  // entry is always kept.
  int64_t oldest_kept = now_ms() - limits_.max_age_ms;
  auto time_of = [&](size_t i) -> std::optional<int64_t> {
    std::string data;
    change c;
    if (s_.get(entry_path(seqs[i]), &data, nullptr) != ZOK || !decode_change(data, &c))
      return std::nullopt;
    return c.time_ms;
  };
  auto old = [&](size_t i) {
    auto t = time_of(i);
    return !t || *t < oldest_kept;
  };
  if (cut + 1 < seqs.size() && old(cut)) {
    size_t lo = cut, hi = seqs.size() - 1;  // old(lo) holds; old(hi) taken as false
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      if (old(mid))
        lo = mid;
      else
        hi = mid;
    }
    cut = hi;
  }
  size_t removed = 0;
  int32_t version = st.version;
  for (size_t at = 0; at < cut;) {
    {
      std::lock_guard l(mutex_);
      if (stop_) break;
    }
    size_t end = std::min(cut, at + kTrimBatch);
    // The marker first, in the same multi: no reader sees an entry gone
    // without being told.
    std::vector<write_op> ops = {
        {write_op::set, kJournalGen, std::to_string(seqs[end - 1]), version}};
    for (size_t i = at; i < end; ++i)
      ops.push_back({write_op::remove, entry_path(seqs[i]), "", -1});
    if (s_.multi_unfenced(ops) != ZOK) break;  // another client trims, or no answer
    ++version;
    removed += end - at;
    at = end;
  }
  // What this client knows now: the entries listed less those removed, up
  // to the newest listed; an upper bound when others trimmed meanwhile.
  std::optional<int64_t> first;
  if (removed < seqs.size()) first = time_of(removed);
  {
    std::lock_guard l(mutex_);
    known_count_ = static_cast<int64_t>(seqs.size() - removed);
    if (!seqs.empty()) known_last_ = std::max<int64_t>(known_last_, seqs.back());
    oldest_ms_ = first ? *first : -1;
  }
  return removed;
}

std::unique_ptr<change_signal> journal_keeper::watch() {
  auto made = std::make_unique<journal_signal>(hub_);
  bool armed;
  {
    std::lock_guard l(mutex_);
    start();
    armed = armed_;
  }
  if (!armed) arm(false);
  return made;
}

void journal_keeper::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void journal_keeper::loop() {
  std::unique_lock l(mutex_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || rearm_; });
    if (stop_) return;
    if (rearm_) {
      rearm_ = false;
      if (hub_->empty()) {
        armed_ = false;  // nobody watches: the next watch() arms
        continue;
      }
      l.unlock();
      bool ok = false;
      try {
        arm(true);
        ok = true;
      } catch (const store_error &) {
        // no server now: again after a pause
      }
      l.lock();
      if (!ok) {
        rearm_ = true;
        wake_.wait_for(l, std::chrono::milliseconds(200), [&] { return stop_; });
      }
    }
  }
}

void journal_keeper::arm(bool after_fire) {
  std::lock_guard a(arm_mutex_);
  // The name the next entry is expected to take: after the entry that
  // fired, else the one armed before, else (the first) after the newest
  // entry there is. The counter the servers show counts a trim's deletes
  // too, the names (on the server this was checked on) do not: the two
  // drift apart by the deletes, and a drift that the guess does not
  // explain (a trim, or entries made and trimmed since the guess) is
  // looked into.
  int32_t guess, drift;
  {
    std::lock_guard l(mutex_);
    guess = next_guess_ >= 0 ? next_guess_ : armed_next_;
    drift = drift_;
  }
  auto newest = [&] { return static_cast<int32_t>(std::min<uint64_t>(head(), INT32_MAX)); };
  // Again after a round that found the journal moved on, without a name to
  // go on from: the newest entry now may be one made after that round's
  // wake, which its reader may have missed.
  const bool from_newest = guess < 0;
  if (guess < 0) guess = newest();
  // One round: the generation node's data watch and the exists watch on
  // the entry expected next.
  auto [gen, next] = s_.get_and_exists(kJournalGen, journal_entry_path(guess), true);
  if (gen.rc != ZOK)
    throw store_error{PRKVT_E_STORE,
                      "the store at " + s_.settings().display() + " has no journal node"};
  const int32_t counter = gen.stat.cversion;
  bool again = next.rc == ZOK;  // made already: the journal moved on
  int32_t after = -1;           // the guess of the next round when again
  if (!again && counter != guess && counter - guess != drift) {
    int32_t found = newest();
    drift = counter - found;
    if (found != guess) {
      again = true;
      after = found;
    }
  }
  // A server that names entries by the counter it shows: a watch on that
  // name too, where the two differ.
  if (!again && counter > guess) {
    Stat st{};
    again = s_.exists(journal_entry_path(counter), &st, true) == ZOK;
  }
  bool wake;
  {
    std::lock_guard l(mutex_);
    // Changes between the watches' firing and their setting again (the
    // reader may have read before them), a watch set on a name the journal
    // passed, a guess taken from the newest entry, or a new session: a wake,
    // perhaps for nothing.
    wake = again || (after_fire &&
                     (from_newest || armed_version_ < 0 || gen.stat.version != armed_version_));
    armed_version_ = gen.stat.version;
    armed_next_ = again ? after : guess;
    drift_ = drift;
    next_guess_ = -1;
    armed_ = true;
    if (again) rearm_ = true;
  }
  if (wake) hub_->fire(false);
  if (again) wake_.notify_all();
}

void journal_keeper::on_event(int type, const std::string &path) {
  bool journal = path == kJournalGen ||
                 path.compare(0, std::strlen(kJournalGen) + 1, std::string(kJournalGen) + "/") == 0;
  bool new_session = type == 0 && path.empty();
  if (!journal && !new_session && type != ZOO_SESSION_EVENT) return;
  if (hub_->empty()) {
    std::lock_guard l(mutex_);
    armed_ = false;
    return;
  }
  // At once, on the client's event thread: the reader reads the journal
  // while the watches are set again.
  hub_->fire(new_session);
  {
    std::lock_guard l(mutex_);
    rearm_ = true;
    if (new_session) armed_version_ = -1;
    // The entry made: the next one is expected after it.
    std::string prefix = std::string(kJournalEntry);
    if (type == ZOO_CREATED_EVENT && path.compare(0, prefix.size(), prefix) == 0)
      if (auto n = parse_id(std::string_view(path).substr(prefix.size())); n && *n < INT32_MAX)
        next_guess_ = static_cast<int32_t>(*n + 1);
  }
  wake_.notify_all();
}

}  // namespace kvt::registry::zk
