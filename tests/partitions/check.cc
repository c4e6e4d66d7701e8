// Judges the history that the partition_load processes logged (see load.cc
// for the log format):
// - no acknowledged write lost: the final value of every key is at least the
//   number of its last acknowledged write, and every created key whose
//   create was acknowledged is still there unless a delete of it may have
//   been applied;
// - no failed write applied: no read and no final value shows a write that
//   failed, no failed create left its key, no failed delete removed one;
//   writes whose outcome was unknown (code 27, or killed in flight) may be
//   either and are counted apart;
// - no value from nowhere: every value read was written, and its write had
//   begun before the read ended;
// - no stale read in sync mode: a read by a process with KVT_ZK_READS=sync
//   sees every write acknowledged before the read began;
// - the staleness of the other (cached) reads is reported: how many, by how
//   many versions and for how long a newer value had been acknowledged.
//
//   partition_check LOG...      exit 0 when no rule is broken, 1 otherwise
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class outcome { acked, failed, unknown, in_flight };

struct write {
  outcome result = outcome::in_flight;
  long rc = -1;
  int proc = 0;
  int64_t start = 0;
  int64_t end = 0;
};

struct read {
  int proc = 0;
  bool sync = false;
  std::string key;
  std::string value;
  int64_t start = 0;
  int64_t end = 0;
  long rc = 0;
};

struct made_key {
  write create;
  bool created_logged = false;
  std::vector<write> deletes;
};

struct op_line {
  int proc = 0;
  char kind = 0;
  std::string name, value;
  int64_t start = 0, end = 0;
  long rc = 0;
};

constexpr long kOutcome = 27;  // the write's outcome could not be settled

outcome classify(long rc) {
  if (rc == 0) return outcome::acked;
  if (rc == kOutcome) return outcome::unknown;
  return outcome::failed;
}

bool may_be_applied(const write &w) { return w.result != outcome::failed; }

std::string ms(int64_t ns) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(ns) / 1e6);
  return b;
}

bool parse_number(const std::string &s, long *n) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *n = std::atol(s.c_str());
  return true;
}

struct history {
  std::map<std::string, std::map<long, write>> writes;  // key -> number -> write
  std::map<std::string, made_key> made;
  std::vector<read> reads;
  std::vector<read> finals;
  std::map<std::string, long> listed;  // made directory -> 1 listed, 0 failed
  std::set<std::string> present;       // made keys found by the final listing
  std::map<long, long> failed_calls;   // code -> count, every kind of call
  long lines = 0;
  long procs = 0;
};

void add_write(history &h, const op_line &l, outcome result) {
  long n = 0;
  if (!parse_number(l.value, &n)) return;
  write &w = h.writes[l.name][n];
  w.result = result;
  w.rc = l.rc;
  w.proc = l.proc;
  w.start = l.start;
  w.end = l.end;
}

bool load(const std::string &path, history &h) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "partition_check: cannot read %s\n", path.c_str());
    return false;
  }
  bool sync = false;
  // Begun and not (yet) ended: (name, value) -> start.
  std::map<std::pair<std::string, std::string>, op_line> open;
  std::string text;
  while (std::getline(in, text)) {
    ++h.lines;
    if (text.rfind("# ", 0) == 0) {
      sync = text.find(" sync") != std::string::npos;
      ++h.procs;
      continue;
    }
    std::istringstream f(text);
    op_line l;
    if (!(f >> l.proc >> l.kind >> l.name >> l.value >> l.start >> l.end >> l.rc)) {
      std::fprintf(stderr, "partition_check: %s: a broken line: %s\n", path.c_str(), text.c_str());
      return false;
    }
    if (l.kind != 'B' && l.kind != 'L' && l.kind != 'F' && l.rc != 0) ++h.failed_calls[l.rc];
    switch (l.kind) {
      case 'B':
        open[{l.name, l.value}] = l;
        break;
      case 'W':
        open.erase({l.name, l.value});
        add_write(h, l, classify(l.rc));
        break;
      case 'C': {
        open.erase({l.name, l.value});
        made_key &m = h.made[l.name];
        m.create = {classify(l.rc), l.rc, l.proc, l.start, l.end};
        m.created_logged = true;
        break;
      }
      case 'D':
        open.erase({l.name, l.value});
        h.made[l.name].deletes.push_back({classify(l.rc), l.rc, l.proc, l.start, l.end});
        break;
      case 'R':
        h.reads.push_back({l.proc, sync, l.name, l.value, l.start, l.end, l.rc});
        break;
      case 'F':
        h.finals.push_back({l.proc, sync, l.name, l.value, l.start, l.end, l.rc});
        break;
      case 'L':
        if (l.value == "=")
          h.listed[l.name] = 1;
        else if (l.value == "-")
          h.listed[l.name] = 0;
        else
          h.present.insert(l.name);
        break;
      default:
        std::fprintf(stderr, "partition_check: %s: an unknown kind: %s\n", path.c_str(),
                     text.c_str());
        return false;
    }
  }
  // A process killed in the middle of a write: its outcome is unknown.
  for (const auto &[what, l] : open) {
    if (l.value == "c") {
      made_key &m = h.made[l.name];
      m.create = {outcome::in_flight, -1, l.proc, l.start, INT64_MAX};
      m.created_logged = true;
    } else if (l.value == "d") {
      h.made[l.name].deletes.push_back({outcome::in_flight, -1, l.proc, l.start, INT64_MAX});
    } else {
      op_line w = l;
      w.end = INT64_MAX;
      add_write(h, w, outcome::in_flight);
    }
  }
  return true;
}

struct verdict {
  long broken = 0;
  std::map<std::string, long> counts;
  void fail(const std::string &rule, const std::string &detail) {
    if (counts[rule]++ < 5)
      std::printf("partitions: BROKEN %s: %s\n", rule.c_str(), detail.c_str());
    ++broken;
  }
};

std::string describe(const std::string &key, long n, const write &w) {
  std::ostringstream o;
  o << key << " = " << n << " (process " << w.proc << ", code " << w.rc << ")";
  return o.str();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: partition_check LOG...\n");
    return 2;
  }
  history h;
  for (int i = 1; i < argc; ++i)
    if (!load(argv[i], h)) return 2;

  verdict v;
  long writes = 0, acked = 0, failed = 0, unknown = 0, in_flight = 0, unknown_seen = 0;
  std::set<std::pair<std::string, long>> seen;  // writes some read or final value showed
  for (const auto &[key, ws] : h.writes)
    for (const auto &[n, w] : ws) {
      if (w.proc == 0) continue;  // the initial value
      ++writes;
      acked += w.result == outcome::acked;
      failed += w.result == outcome::failed;
      unknown += w.result == outcome::unknown;
      in_flight += w.result == outcome::in_flight;
    }

  long sync_reads = 0, cached_reads = 0, failed_reads = 0, cached_stale = 0;
  long most_behind = 0;
  std::vector<int64_t> lags;
  for (const read &r : h.reads) {
    if (r.rc != 0) {
      ++failed_reads;
      continue;
    }
    (r.sync ? sync_reads : cached_reads)++;
    long got = 0;
    auto k = h.writes.find(r.key);
    if (!parse_number(r.value, &got) || k == h.writes.end() || !k->second.count(got)) {
      v.fail("value never written",
             r.key + " read " + r.value + " by process " + std::to_string(r.proc));
      continue;
    }
    const write &w = k->second.at(got);
    if (!may_be_applied(w) && !seen.count({r.key, got}))  // once for each write
      v.fail("failed write applied", describe(r.key, got, w) + " read");
    seen.insert({r.key, got});
    if (w.start > r.end)
      v.fail("value from the future", describe(r.key, got, w) + " read before it began");
    // Acknowledged writes after the one read, finished before the read
    // began. A key's writes come one after the other from one process, so
    // the first that ended after the read began ends the search.
    long behind = 0;
    int64_t since = 0;
    for (auto it = k->second.upper_bound(got); it != k->second.end(); ++it) {
      const write &later = it->second;
      if (later.end >= r.start) break;
      if (later.result == outcome::acked && behind++ == 0) since = later.end;
    }
    if (behind == 0) continue;
    if (r.sync) {
      v.fail("stale read in sync mode", r.key + " read " + r.value + " by process " +
                                            std::to_string(r.proc) + ", " + std::to_string(behind) +
                                            " acknowledged write(s) behind, the first " +
                                            ms(r.start - since) + " before the read began");
    } else {
      ++cached_stale;
      most_behind = std::max(most_behind, behind);
      lags.push_back(r.start - since);
    }
  }

  for (const read &f : h.finals) {
    auto k = h.writes.find(f.key);
    long got = 0;
    if (f.rc != 0 || !parse_number(f.value, &got)) {
      v.fail("key unreadable after healing", f.key + " code " + std::to_string(f.rc));
      continue;
    }
    if (k == h.writes.end() || !k->second.count(got)) {
      v.fail("value never written", f.key + " final " + f.value);
      continue;
    }
    seen.insert({f.key, got});
    const write &w = k->second.at(got);
    if (!may_be_applied(w)) v.fail("failed write applied", describe(f.key, got, w) + " final");
    for (auto it = k->second.upper_bound(got); it != k->second.end(); ++it)
      if (it->second.result == outcome::acked)
        v.fail("acknowledged write lost",
               describe(f.key, it->first, it->second) + ", final value " + f.value);
  }
  for (const auto &[key, ws] : h.writes)
    for (const auto &[n, w] : ws)
      if ((w.result == outcome::unknown || w.result == outcome::in_flight) && seen.count({key, n}))
        ++unknown_seen;

  long creates = 0, deletes = 0, made_unknown = 0;
  for (const auto &[name, m] : h.made) {
    std::string dir = name.substr(0, name.rfind('.'));
    auto l = h.listed.find(dir);
    if (l == h.listed.end() || l->second == 0) {
      v.fail("key unreadable after healing", dir + " could not be listed");
      continue;
    }
    ++creates;
    deletes += static_cast<long>(m.deletes.size());
    bool here = h.present.count(name) != 0;
    bool gone_for_sure = false, maybe_gone = false;
    for (const write &d : m.deletes) {
      gone_for_sure |= d.result == outcome::acked;
      maybe_gone |= d.result == outcome::unknown || d.result == outcome::in_flight;
    }
    if (!m.created_logged) continue;
    if (m.create.result == outcome::failed) {
      if (here)
        v.fail("failed write applied",
               name + " exists after its create failed (code " + std::to_string(m.create.rc) + ")");
      continue;
    }
    if (gone_for_sure) {
      if (here) v.fail("acknowledged write lost", name + " exists after its delete succeeded");
    } else if (maybe_gone || m.create.result != outcome::acked) {
      ++made_unknown;
    } else if (!here) {
      bool failed_delete = !m.deletes.empty();
      v.fail(failed_delete ? "failed write applied" : "acknowledged write lost",
             name + (failed_delete ? " is gone after its deletes failed"
                                   : " is gone although its create succeeded"));
    }
  }

  for (const std::string &name : h.present)
    if (!h.made.count(name)) v.fail("value never written", name + " exists but was never created");

  std::printf("partitions: %ld processes, %ld log lines\n", h.procs, h.lines);
  std::printf(
      "partitions: %ld writes: %ld acknowledged, %ld failed, %ld code 27, %ld in flight "
      "when killed; %ld of the unknown ones seen applied\n",
      writes, acked, failed, unknown, in_flight, unknown_seen);
  std::printf("partitions: %ld created keys, %ld deletes, %ld with an unknown outcome\n", creates,
              deletes, made_unknown);
  std::string codes;
  for (const auto &[code, n] : h.failed_calls)
    codes += " " + std::to_string(code) + ":" + std::to_string(n);
  std::printf("partitions: failed calls by code:%s\n", codes.empty() ? " none" : codes.c_str());
  std::printf("partitions: reads: %ld in sync mode, %ld cached, %ld failed\n", sync_reads,
              cached_reads, failed_reads);
  if (lags.empty()) {
    std::printf("partitions: cached reads stale: 0\n");
  } else {
    std::sort(lags.begin(), lags.end());
    std::printf(
        "partitions: cached reads stale: %ld (%.3f%%), up to %ld version(s) behind; a "
        "newer value acknowledged for median %s, 99th %s, max %s\n",
        cached_stale,
        100.0 * static_cast<double>(cached_stale) / static_cast<double>(std::max(cached_reads, 1L)),
        most_behind, ms(lags[lags.size() / 2]).c_str(), ms(lags[lags.size() * 99 / 100]).c_str(),
        ms(lags.back()).c_str());
  }
  if ((writes == 0 && h.reads.empty() && h.made.empty()) || h.finals.empty())
    v.fail("no history", "no operation or no final read logged");
  for (const auto &[rule, n] : v.counts) std::printf("partitions: %s: %ld\n", rule.c_str(), n);
  std::printf("partitions: %s\n", v.broken ? "FAILED" : "OK");
  return v.broken ? 1 : 0;
}
