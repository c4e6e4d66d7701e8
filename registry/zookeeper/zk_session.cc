#include "registry/zookeeper/zk_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/diagnostics.h"
#include "registry/zookeeper/zk_group.h"

namespace kvt::registry::zk {

namespace {

using clock = std::chrono::steady_clock;

// How long a resolution of the server names stands between lost connections.
constexpr int kResolutionDelayMs = 30000;

// The most nodes of one write whose watches are set again behind it.
constexpr size_t kMaxRearms = 8;

// The client library's own lines, at the finest level of the component.
void client_log(const char *message) {
  static const int component = diag_comp_id("PRKVT");
  diag_print(component, 4, "zookeeper: %s", message);
}

std::once_flag g_log_level_once;

// Outcomes after which a request may or may not have been applied.
bool unknown_outcome(int rc) {
  return rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT || rc == ZSESSIONEXPIRED ||
         rc == ZINVALIDSTATE || rc == ZCLOSING || rc == ZSESSIONMOVED;
}

// 32 hex digits, a's then b's (every write stamps its fence with one).
std::string hex(uint64_t a, uint64_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 15; i >= 0; --i, a >>= 4) out[static_cast<size_t>(i)] = kDigits[a & 15];
  for (int i = 31; i >= 16; --i, b >>= 4) out[static_cast<size_t>(i)] = kDigits[b & 15];
  return out;
}

int create_flags(const write_op &op) {
  if (op.sequential) return op.ephemeral ? ZOO_EPHEMERAL_SEQUENTIAL : ZOO_PERSISTENT_SEQUENTIAL;
  return op.ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT;
}

// Room for the name the servers give a sequential node (its path and ten digits).
constexpr size_t kNameRoom = 1024;

// The multi's operations for ops, on their full paths (zops and stats have
// room for at least ops.size()); names, when given, gets the name made of
// each sequential create (kNameRoom bytes each).
void init_ops(const std::vector<write_op> &ops, const std::vector<std::string> &paths,
              struct ACL_vector *acl, std::vector<zoo_op_t> &zops, std::vector<Stat> &stats,
              std::vector<std::vector<char>> *names = nullptr) {
  for (size_t i = 0; i < ops.size(); ++i) {
    const write_op &op = ops[i];
    int len = static_cast<int>(op.data.size());
    switch (op.what) {
      case write_op::create:
        if (op.sequential && names) {
          names->emplace_back(kNameRoom, '\0');
          zoo_create_op_init(&zops[i], paths[i].c_str(), op.data.data(), len, acl, create_flags(op),
                             names->back().data(), static_cast<int>(kNameRoom));
        } else {
          zoo_create_op_init(&zops[i], paths[i].c_str(), op.data.data(), len, acl, create_flags(op),
                             nullptr, 0);
        }
        break;
      case write_op::set:
        zoo_set_op_init(&zops[i], paths[i].c_str(), op.data.data(), len, op.version, &stats[i]);
        break;
      case write_op::remove:
        zoo_delete_op_init(&zops[i], paths[i].c_str(), op.version);
        break;
      case write_op::check:
        zoo_check_op_init(&zops[i], paths[i].c_str(), op.version);
        break;
    }
  }
}

}  // namespace

struct session::handle_state {
  session *owner = nullptr;
  std::mutex mutex;  // guards state, auth_done and auth_rc
  std::condition_variable changed;
  int state = 0;  // ZOO_*_STATE, 0 before the first event
  bool auth_done = false;
  int auth_rc = ZOK;
};

namespace {

void watcher(zhandle_t *zh, int type, int state, const char *path, void *context) {
  auto *h = static_cast<session::handle_state *>(context);
  (void)zh;
  if (!h) return;
  if (type == ZOO_SESSION_EVENT) {
    {
      std::lock_guard lock(h->mutex);
      h->state = state;
      h->changed.notify_all();
    }
    h->owner->deliver_state();
    return;
  }
  h->owner->deliver_watch(type, path ? path : "");
}

void auth_done(int rc, const void *data) {
  auto *h = static_cast<session::handle_state *>(const_cast<void *>(data));
  std::lock_guard lock(h->mutex);
  h->auth_done = true;
  h->auth_rc = rc;
  h->changed.notify_all();
}

}  // namespace

session::session(config cfg, diag_fn diag, const open_params &params)
    : cfg_(std::move(cfg)), diag_(std::move(diag)) {
  std::call_once(g_log_level_once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
  std::random_device seed;
  random_.seed((static_cast<uint64_t>(seed()) << 32) ^ seed());
  lease_ = make_nonce();
  marker_ = std::string(kFenceDir) + "/" + lease_;
  lanes_.push_back(std::make_unique<lane>(lane{lease_, marker_, std::nullopt, 0, false}));
  idle_.push_back(lanes_.back().get());
  if (!cfg_.secret_file.empty()) {
    secret_ = read_secret(cfg_.secret_file);
    acl_text_ = {"digest", digest_id(secret_)};
    acl_is_open_ = false;
  } else {
    acl_text_ = {"world", "anyone"};
  }
  acl_entries_.resize(1);
  acl_entries_[0].perms = ZOO_PERM_ALL;
  acl_entries_[0].id.scheme = acl_text_[0].data();
  acl_entries_[0].id.id = acl_text_[1].data();
  acl_.count = 1;
  acl_.data = acl_entries_.data();
  acl_bytes_ = acl_size({{acl_text_[0], acl_text_[1]}});
  {
    std::unique_lock lock(mutex_);
    connect();
  }
  prepare_store(params);
  leased_ = true;
  base_bytes_ = request_size({});
  if (cfg_.group_in_flight > 0)
    group_ = std::make_unique<write_group>(
        [this](const std::vector<write_op> &ops, const std::vector<size_t> &ends,
               std::vector<bool> *told, bool alone) { return send_multi(ops, ends, told, alone); },
        base_bytes_, cfg_.max_request, cfg_.group_in_flight);
  std::unique_lock lock(mutex_);
  if (make_lease(zh_, lease_)) lanes_.front()->leased_in = generation_;
}

// With mutex_ held: the lease name in the session of zh; whether it is
// there. Not there (no server answered): the lane's fence marker may be
// taken for a dead client's, which costs a write whose reply is lost its
// settlement (code 27), never a wrong outcome.
bool session::make_lease(zhandle_t *zh, const std::string &name) {
  if (!leased_ || !zh) return false;
  std::string path = full(std::string(kLeaseDir) + "/" + name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = zoo_create(zh, path.c_str(), "", 0, &acl_, ZOO_EPHEMERAL, nullptr, 0);
    if (!unknown_outcome(rc)) return rc == ZOK || rc == ZNODEEXISTS;
  }
  return false;
}

namespace {

// Deletes in flight, counted down by their completions (which may come
// after the waiter gave up: each holds its own reference).
struct countdown {
  std::mutex mutex;  // guards pending
  std::condition_variable done_cv;
  size_t pending = 0;
};

void counted_down(int, const void *data) {
  std::unique_ptr<std::shared_ptr<countdown>> keep(
      static_cast<std::shared_ptr<countdown> *>(const_cast<void *>(data)));
  std::lock_guard lock((*keep)->mutex);
  if (--(*keep)->pending == 0) (*keep)->done_cv.notify_all();
}

}  // namespace

session::~session() {
  std::unique_lock lock(mutex_);
  if (!zh_) return;
  // The lanes' markers, pipelined, best effort: a leftover marker is
  // harmless (any client reclaims it once the lease is gone).
  if (zoo_state(zh_) == ZOO_CONNECTED_STATE) {
    auto left = std::make_shared<countdown>();
    for (const auto &l : lanes_) {
      if (!l->version) continue;
      auto *keep = new std::shared_ptr<countdown>(left);
      {
        std::lock_guard counting(left->mutex);
        ++left->pending;
      }
      if (zoo_adelete(zh_, full(l->marker).c_str(), -1, counted_down, keep) != ZOK) {
        delete keep;
        std::lock_guard counting(left->mutex);
        --left->pending;
      }
    }
    std::unique_lock waiting(left->mutex);
    left->done_cv.wait_for(waiting, std::chrono::milliseconds(cfg_.session_timeout_ms),
                           [&] { return left->pending == 0; });
  }
  zookeeper_close(zh_);
}

// A lane for one write: an idle one, else a new one while there are fewer
// than kMaxLanes, else the first to become idle.
session::lane *session::take_lane() {
  std::unique_lock lock(lanes_mutex_);
  lane_freed_.wait(lock, [&] { return !idle_.empty() || lanes_.size() < kMaxLanes; });
  if (!idle_.empty()) {
    lane *l = idle_.back();  // the most recently used: its marker's version is known
    idle_.pop_back();
    return l;
  }
  std::string name = make_nonce();
  std::string marker = std::string(kFenceDir) + "/" + name;
  lanes_.push_back(
      std::make_unique<lane>(lane{std::move(name), std::move(marker), std::nullopt, 0, false}));
  return lanes_.back().get();
}

void session::give_lane(lane *l) {
  {
    std::lock_guard lock(lanes_mutex_);
    idle_.push_back(l);
  }
  lane_freed_.notify_one();
}

class session::lane_hold {
 public:
  explicit lane_hold(session &s) : s_(s), lane_(s.take_lane()) {}
  ~lane_hold() { s_.give_lane(lane_); }
  lane_hold(const lane_hold &) = delete;
  lane_hold &operator=(const lane_hold &) = delete;
  lane &get() { return *lane_; }

 private:
  session &s_;
  lane *lane_;
};

// A connected handle, with the lane's lease made in its session first (a
// marker is written only under a live lease of this session), or nullptr
// at the deadline.
zhandle_t *session::lane_handle(lane &l, std::shared_lock<std::shared_mutex> &lock,
                                clock::time_point deadline) {
  zhandle_t *zh = usable_handle(lock, deadline);
  // Tried again at the lane's next write while it could not be made.
  if (zh && l.leased_in != generation_ && make_lease(zh, l.name)) l.leased_in = generation_;
  return zh;
}

uint64_t session::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

void session::on_watch(watch_fn fn) {
  std::lock_guard lock(watch_mutex_);
  watch_ = std::move(fn);
}

void session::deliver_watch(int type, const std::string &path) {
  if (path.compare(0, cfg_.chroot.size(), cfg_.chroot) != 0) return;
  std::lock_guard lock(watch_mutex_);
  events_.fetch_add(1, std::memory_order_acq_rel);
  if (watch_) watch_(type, path.substr(cfg_.chroot.size()));
}

void session::on_written(written_fn fn) {
  std::lock_guard lock(watch_mutex_);
  written_ = std::move(fn);
}

void session::deliver_written(const std::string &path, const std::string *data, const Stat *stat,
                              bool watched) {
  std::lock_guard lock(watch_mutex_);
  if (written_) written_(path, data, stat, watched);
}

void session::deliver_state() {
  std::lock_guard lock(watch_mutex_);
  events_.fetch_add(1, std::memory_order_acq_rel);
  if (watch_) watch_(ZOO_SESSION_EVENT, "");
}

std::chrono::milliseconds session::patience() const {
  return std::chrono::milliseconds(2 * cfg_.session_timeout_ms);
}

void session::fail(uint32_t code, const std::string &text) const { throw store_error{code, text}; }

std::string session::full(const std::string &path) const { return cfg_.chroot + path; }

std::string session::make_nonce() {
  std::lock_guard lock(random_mutex_);
  uint64_t a = random_(), b = random_();
  return hex(a, b);
}

// With mutex_ held exclusively: a new handle, connected and authenticated,
// or store_error.
void session::connect() {
  auto state = std::make_unique<handle_state>();
  state->owner = this;
  zhandle_t *zh = zookeeper_init2(cfg_.hosts.c_str(), watcher, cfg_.session_timeout_ms, nullptr,
                                  state.get(), ZOO_NO_LOG_CLIENTENV, client_log);
  if (!zh) fail(PRKVT_E_OPEN, cfg_.display() + ": " + std::strerror(errno));
  // By default the client resolves the server names again on every turn of
  // its I/O loop, several system calls and file reads in the path of every
  // request; once in a while is enough (a lost connection resolves at once).
  zoo_set_servers_resolution_delay(zh, kResolutionDelayMs);
  auto deadline = clock::now() + std::chrono::milliseconds(cfg_.session_timeout_ms);
  std::unique_lock lock(state->mutex);
  state->changed.wait_until(lock, deadline, [&] {
    return state->state == ZOO_CONNECTED_STATE || state->state == ZOO_EXPIRED_SESSION_STATE ||
           state->state == ZOO_AUTH_FAILED_STATE;
  });
  bool connected = state->state == ZOO_CONNECTED_STATE;
  lock.unlock();
  if (!connected) {
    zookeeper_close(zh);
    fail(PRKVT_E_OPEN, "no server of " + cfg_.display() + " answered within " +
                           std::to_string(cfg_.session_timeout_ms) + " ms");
  }
  if (!secret_.empty()) {
    std::string cert = std::string(kDigestUser) + ":" + secret_;
    int rc = zoo_add_auth(zh, "digest", cert.data(), static_cast<int>(cert.size()), auth_done,
                          state.get());
    std::fill(cert.begin(), cert.end(), '\0');
    lock.lock();
    if (rc == ZOK) state->changed.wait_until(lock, deadline, [&] { return state->auth_done; });
    bool ok = rc == ZOK && state->auth_done && state->auth_rc == ZOK;
    if (rc == ZOK && state->auth_done) rc = state->auth_rc;
    lock.unlock();
    if (!ok) {
      zookeeper_close(zh);
      fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused the credentials of " +
                             cfg_.secret_file + " (" + zerror(rc) + ")");
    }
  }
  zh_ = zh;
  state_ = std::move(state);
  ++generation_;
  // The first lane's lease at once: it also tells other clients that this
  // object lives (zk_scope's staged items). The others' at their next write.
  if (make_lease(zh_, lease_)) {
    std::lock_guard lanes(lanes_mutex_);
    lanes_.front()->leased_in = generation_;
  }
}

// A new session in place of expired (which another thread may have
// replaced already). Tells the watch handler that the watches are gone.
void session::renew(zhandle_t *expired) {
  {
    std::unique_lock lock(mutex_);
    if (zh_ != expired) return;
    if (zh_) {
      diag_(1, "the session with " + cfg_.display() + " ended; beginning a new one");
      zookeeper_close(zh_);
      zh_ = nullptr;
      state_.reset();
    }
    connect();
  }
  std::lock_guard watching(watch_mutex_);
  events_.fetch_add(1, std::memory_order_acq_rel);
  if (watch_) watch_(0, "");
}

// A connected handle with lock held on mutex_, or nullptr at the deadline.
zhandle_t *session::usable_handle(std::shared_lock<std::shared_mutex> &lock,
                                  clock::time_point deadline) {
  for (;;) {
    if (!lock.owns_lock()) lock.lock();
    zhandle_t *zh = zh_;
    int state = 0;
    if (zh) {
      std::unique_lock s(state_->mutex);
      if (state_->state != ZOO_CONNECTED_STATE && state_->state != ZOO_EXPIRED_SESSION_STATE &&
          state_->state != ZOO_AUTH_FAILED_STATE)
        state_->changed.wait_until(
            s, std::min(deadline, clock::now() + std::chrono::milliseconds(50)));
      state = state_->state;
    }
    if (state == ZOO_CONNECTED_STATE) return zh;
    if (clock::now() >= deadline) return nullptr;
    if (!zh || state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      lock.unlock();
      try {
        renew(zh);
      } catch (const store_error &e) {
        if (e.code == PRKVT_E_AUTH) throw;
        // no server yet: try again until the deadline
      }
    }
  }
}

template <class F>
int session::read_loop(const char *what, const std::string &path, F &&call) {
  auto deadline = clock::now() + patience();
  for (;;) {
    std::shared_lock lock(mutex_, std::defer_lock);
    zhandle_t *zh = usable_handle(lock, deadline);
    if (!zh)
      fail(PRKVT_E_STORE, std::string(what) + " " + full(path) + ": no server of " +
                              cfg_.display() + " answered within " +
                              std::to_string(patience().count()) + " ms");
    int rc = call(zh);
    if (rc == ZOK || rc == ZNONODE) return rc;
    if (rc == ZNOAUTH)
      fail(PRKVT_E_AUTH, std::string(what) + " " + full(path) + ": the servers of " +
                             cfg_.display() + " refused access (" +
                             (secret_.empty() ? "no secret file is configured" : "wrong secret") +
                             ")");
    if (!unknown_outcome(rc) || clock::now() >= deadline)
      fail(PRKVT_E_STORE, std::string(what) + " " + full(path) + ": " + zerror(rc));
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// One get's answer: the completion gives the value at its real size, so
// nothing is allocated for the largest value a node may hold.
struct get_wait {
  std::mutex mutex;  // guards done
  std::condition_variable done_cv;
  bool done = false;
  int rc = ZOK;
  std::string *data = nullptr;
  Stat stat{};
};

void get_done(int rc, const char *value, int len, const struct Stat *stat, const void *arg) {
  auto *w = static_cast<get_wait *>(const_cast<void *>(arg));
  if (rc == ZOK) {
    w->data->assign(value ? value : "", value && len > 0 ? static_cast<size_t>(len) : 0);
    if (stat) w->stat = *stat;
  }
  std::lock_guard lock(w->mutex);
  w->rc = rc;
  w->done = true;
  w->done_cv.notify_one();
}

}  // namespace

int session::get(const std::string &path, std::string *data, Stat *stat, bool watch) {
  std::string p = full(path);
  return read_loop("get", path, [&](zhandle_t *zh) {
    get_wait w;
    w.data = data;
    int rc = zoo_aget(zh, p.c_str(), watch, get_done, &w);
    if (rc != ZOK) return rc;
    // The client answers every request it took, with an error once the
    // connection is lost or the handle closes.
    std::unique_lock lock(w.mutex);
    w.done_cv.wait(lock, [&] { return w.done; });
    if (w.rc == ZOK && stat) *stat = w.stat;
    return w.rc;
  });
}

int session::children(const std::string &path, std::vector<std::string> *names, Stat *stat,
                      bool watch) {
  std::string p = full(path);
  return read_loop("list", path, [&](zhandle_t *zh) {
    String_vector v{};
    Stat st{};
    int rc = zoo_get_children2(zh, p.c_str(), watch, &v, &st);
    if (rc == ZOK) {
      names->assign(v.data, v.data + v.count);
      if (stat) *stat = st;
      deallocate_String_vector(&v);
    }
    return rc;
  });
}

int session::exists(const std::string &path, Stat *stat, bool watch) {
  std::string p = full(path);
  return read_loop("exists", path, [&](zhandle_t *zh) {
    Stat st{};
    int rc = zoo_exists(zh, p.c_str(), watch, &st);
    if (rc == ZOK && stat) *stat = st;
    return rc;
  });
}

namespace {

// What a write's watches set again behind its multi need: the multi's full
// paths (the C client reads a request's paths only while the call that
// sends it serializes them), kept by the writer until its multi is
// answered and by each watch's request until its answer. The writer waits
// for the watches of the entries it touched (a set at any version,
// zk_scope.h), which the next call's path through them reads: the writer's
// own touch fired their watches, and an unwatched entry serves no read.
struct rearm_batch {
  session *owner = nullptr;
  size_t chroot = 0;  // the length of the chroot that begins each path
  std::vector<std::string> paths;
  struct slot {
    rearm_batch *batch;
    size_t index;  // into paths
    bool waited;   // the writer waits for its answer
  };
  std::vector<slot> slots;  // one per watch (fixed once the first is sent)
  std::mutex mutex;         // guards waited
  std::condition_variable done_cv;
  size_t waited = 0;  // the waited watches not answered yet
  std::atomic<size_t> holders{1};
  void drop() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The answer of one write multi. On success the nodes it wrote are told
// (on the completion thread, before the writer wakes up) so that what it
// made can be served from the cache without another read. Held by the
// writer and by the multi's completion, which wakes the writer after it
// let go of the mutex (a writer woken under it would sleep again at once
// on the mutex).
struct write_wait {
  std::mutex mutex;  // guards done and multi_rc
  std::condition_variable done_cv;
  bool done = false;
  int multi_rc = ZOK;
  std::atomic<int> holders{1};
  void drop() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  session *owner = nullptr;
  const std::vector<write_op> *ops = nullptr;
  const std::vector<Stat> *stats = nullptr;
  std::vector<char> tell;  // per op: its write is small (see kMaxRearms)
};

// A watch set again behind a write; answered after the writer went on.
void rearm_done(int rc, const struct Stat *stat, const void *data) {
  auto *slot = static_cast<rearm_batch::slot *>(const_cast<void *>(data));
  rearm_batch *b = slot->batch;
  std::string path(b->paths[slot->index], b->chroot);
  static const std::string unread;  // only the stat is told
  if (rc == ZOK && stat)
    b->owner->deliver_written(path, &unread, stat, true);
  else if (rc == ZNONODE)
    b->owner->deliver_written(path, nullptr, nullptr, true);
  // Else the connection went: its session event empties the cache.
  if (slot->waited) {
    std::lock_guard lock(b->mutex);
    if (--b->waited == 0) b->done_cv.notify_all();
  }
  b->drop();
}

void multi_done(int rc, const void *data) {
  auto *w = static_cast<write_wait *>(const_cast<void *>(data));
  if (rc == ZOK) {
    for (size_t i = 0; i < w->ops->size(); ++i) {
      if (!w->tell[i]) continue;
      const write_op &op = (*w->ops)[i];
      if (op.what == write_op::set) {
        w->owner->deliver_written(op.path, &op.data, &(*w->stats)[i], false);
      } else if (op.what == write_op::create && !op.ephemeral && !op.sequential) {
        Stat st{};  // version 0; the zxids are not told for a create
        w->owner->deliver_written(op.path, &op.data, &st, false);
      } else if (op.what == write_op::remove) {
        w->owner->deliver_written(op.path, nullptr, nullptr, false);
      }
    }
  }
  {
    std::lock_guard lock(w->mutex);
    w->multi_rc = rc;
    w->done = true;
  }
  w->done_cv.notify_all();
  w->drop();
}

struct sync_wait {
  std::mutex mutex;  // guards done and rc
  std::condition_variable done_cv;
  bool done = false;
  int rc = ZOK;
};

void sync_done(int rc, const char *, const void *data) {
  auto *w = static_cast<sync_wait *>(const_cast<void *>(data));
  std::lock_guard lock(w->mutex);
  w->rc = rc;
  w->done = true;
  w->done_cv.notify_all();
}

}  // namespace

void session::sync() {
  std::string p = full("");
  read_loop("sync", "", [&](zhandle_t *zh) {
    auto w = std::make_shared<sync_wait>();
    // The completion may come after a timeout here: it keeps its own copy.
    auto *keep = new std::shared_ptr<sync_wait>(w);
    int rc = zoo_async(
        zh, p.c_str(),
        [](int r, const char *value, const void *data) {
          auto *k = static_cast<std::shared_ptr<sync_wait> *>(const_cast<void *>(data));
          sync_done(r, value, k->get());
          delete k;
        },
        keep);
    if (rc != ZOK) {
      delete keep;
      return rc;
    }
    std::unique_lock lock(w->mutex);
    if (!w->done_cv.wait_for(lock, std::chrono::milliseconds(cfg_.session_timeout_ms),
                             [&] { return w->done; }))
      return static_cast<int>(ZOPERATIONTIMEOUT);
    return w->rc;
  });
}

// The answers of a window of pipelined requests.
struct batch_wait {
  std::mutex mutex;  // guards pending
  std::condition_variable done_cv;
  size_t pending = 0;
  std::vector<read_result> *results = nullptr;
  void finish() {
    std::lock_guard lock(mutex);
    if (--pending == 0) done_cv.notify_all();
  }
};

struct batch_slot {
  batch_wait *wait;
  size_t index;
};

namespace {
// Requests in flight at once: enough to keep the connection full.
constexpr size_t kWindow = 1024;
// A read of this many nodes or more without watches is spread over
// kSpreadHandles connections of its own beside the session's: the client
// library's one I/O thread takes one answer of a connection after the
// other (a few system calls each), while the servers answer several
// connections at once.
constexpr size_t kSpreadAt = 1000;
constexpr size_t kSpreadHandles = 3;
constexpr std::chrono::milliseconds kSpreadPatience{1000};

// The requests [from, to) of issue on zh, kWindow in flight at a time.
template <class Issue>
void issue_range(zhandle_t *zh, std::vector<read_result> &results, size_t from, size_t to,
                 const Issue &issue) {
  for (; from < to; from += kWindow) {
    size_t end = std::min(to, from + kWindow);
    batch_wait wait;
    wait.results = &results;
    std::vector<batch_slot> slots(end - from);
    for (size_t i = from; i < end; ++i) {
      slots[i - from] = {&wait, i};
      {
        std::lock_guard l(wait.mutex);
        ++wait.pending;
      }
      int rc = issue(zh, i, &slots[i - from]);
      if (rc != ZOK) {
        results[i].rc = rc;
        wait.finish();
      }
    }
    std::unique_lock l(wait.mutex);
    wait.done_cv.wait(l, [&] { return wait.pending == 0; });
  }
}

// A connection's state as its watcher tells it (no watch is set on it).
struct spread_state {
  std::mutex mutex;  // guards state, auth_done and auth_rc
  std::condition_variable changed;
  int state = 0;
  bool auth_done = false;
  int auth_rc = ZOK;
};

void spread_watcher(zhandle_t *, int type, int state, const char *, void *context) {
  if (type != ZOO_SESSION_EVENT || !context) return;
  auto *h = static_cast<spread_state *>(context);
  std::lock_guard lock(h->mutex);
  h->state = state;
  h->changed.notify_all();
}

void spread_auth_done(int rc, const void *data) {
  auto *h = static_cast<spread_state *>(const_cast<void *>(data));
  std::lock_guard lock(h->mutex);
  h->auth_done = true;
  h->auth_rc = rc;
  h->changed.notify_all();
}

// The server zh is connected to as a connection string, or "" (not
// connected, or an address this form does not give).
std::string connected_server(zhandle_t *zh) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (!zookeeper_get_connected_host(zh, reinterpret_cast<sockaddr *>(&addr), &len)) return "";
  if (addr.ss_family != AF_INET) return "";
  const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
  char host[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return "";
  return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

}  // namespace

// Connections made for one large read, all to the server of the session's
// handle: they read after every request the session's handle had answered,
// on the server that answered them, so they see at least what it saw.
// Closed by the destructor.
class session::spread {
 public:
  spread(const session &owner, zhandle_t *main) {
    std::string server = connected_server(main);
    if (server.empty()) return;
    int timeout = owner.cfg_.session_timeout_ms;
    for (size_t i = 0; i < kSpreadHandles; ++i) {
      auto state = std::make_unique<spread_state>();
      zhandle_t *zh = zookeeper_init2(server.c_str(), spread_watcher, timeout, nullptr, state.get(),
                                      ZOO_NO_LOG_CLIENTENV, client_log);
      if (!zh) break;
      zoo_set_servers_resolution_delay(zh, kResolutionDelayMs);
      made_.push_back({zh, std::move(state)});
    }
    // Connected together; one that does not connect soon is left out (a
    // server at its limit of connections never takes it).
    auto deadline =
        clock::now() + std::min(std::chrono::milliseconds(timeout / 2), kSpreadPatience);
    for (auto &one : made_) {
      zhandle_t *zh = one.first;
      auto *state = one.second.get();
      std::unique_lock lock(state->mutex);
      if (!state->changed.wait_until(lock, deadline,
                                     [&] { return state->state == ZOO_CONNECTED_STATE; }))
        continue;
      lock.unlock();
      if (!owner.secret_.empty()) {
        std::string cert = std::string(kDigestUser) + ":" + owner.secret_;
        int rc = zoo_add_auth(zh, "digest", cert.data(), static_cast<int>(cert.size()),
                              spread_auth_done, state);
        std::fill(cert.begin(), cert.end(), '\0');
        lock.lock();
        if (rc != ZOK ||
            !state->changed.wait_until(lock, deadline, [&] { return state->auth_done; }) ||
            state->auth_rc != ZOK)
          continue;
      }
      ready_.push_back(zh);
    }
  }
  ~spread() {
    // Closed at once, each on a thread of its own: a close waits for the
    // server's answer.
    std::vector<std::thread> closing;
    size_t i = 0;
    try {
      for (; i < made_.size(); ++i)
        closing.emplace_back([zh = made_[i].first] { zookeeper_close(zh); });
    } catch (const std::system_error &) {
      for (; i < made_.size(); ++i) zookeeper_close(made_[i].first);  // no thread: here
    }
    for (auto &t : closing) t.join();
  }
  spread(const spread &) = delete;
  spread &operator=(const spread &) = delete;
  const std::vector<zhandle_t *> &ready() const { return ready_; }

 private:
  std::vector<std::pair<zhandle_t *, std::unique_ptr<spread_state>>> made_;
  std::vector<zhandle_t *> ready_;  // connected and authenticated
};

template <class Issue>
void session::pipelined(std::vector<read_result> &results, const Issue &issue, bool spread_ok) {
  std::shared_lock lock(mutex_, std::defer_lock);
  zhandle_t *zh = usable_handle(lock, clock::now() + patience());
  if (!zh)
    fail(PRKVT_E_STORE, "no server of " + cfg_.display() + " answered within " +
                            std::to_string(patience().count()) + " ms");
  std::unique_ptr<spread> more;
  if (spread_ok && results.size() >= kSpreadAt) more = std::make_unique<spread>(*this, zh);
  size_t parts = 1 + (more ? more->ready().size() : 0);
  size_t share = (results.size() + parts - 1) / parts;
  auto part = [&](zhandle_t *on, size_t k) {
    issue_range(on, results, std::min(results.size(), k * share),
                std::min(results.size(), (k + 1) * share), issue);
  };
  std::vector<std::thread> others;
  try {
    for (size_t k = 1; k < parts; ++k)
      others.emplace_back([&, k] { part(more->ready()[k - 1], k); });
  } catch (const std::system_error &) {
    // no thread for the rest: read here
  }
  part(zh, 0);
  for (size_t k = others.size() + 1; k < parts; ++k) part(zh, k);
  for (auto &t : others) t.join();
}

namespace {

// The completion of a pipelined get: its slot's result.
void got_data(int rc, const char *value, int len, const struct Stat *stat, const void *data) {
  auto *s = static_cast<batch_slot *>(const_cast<void *>(data));
  read_result &r = (*s->wait->results)[s->index];
  r.rc = rc;
  if (rc == ZOK) {
    r.data.assign(value ? value : "", value && len > 0 ? static_cast<size_t>(len) : 0);
    if (stat) r.stat = *stat;
  }
  s->wait->finish();
}

}  // namespace

std::vector<read_result> session::get_many(const std::vector<std::string> &paths, bool watch) {
  std::vector<read_result> results(paths.size());
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  for (const auto &p : paths) absolute.push_back(full(p));
  pipelined(
      results,
      [&](zhandle_t *zh, size_t i, batch_slot *slot) {
        return zoo_aget(zh, absolute[i].c_str(), watch ? 1 : 0, got_data, slot);
      },
      !watch);
  // What the connection lost on the way is read again, one by one.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].rc == ZOK || results[i].rc == ZNONODE) continue;
    if (results[i].rc == ZNOAUTH)
      fail(PRKVT_E_AUTH,
           "get " + absolute[i] + ": the servers of " + cfg_.display() + " refused access");
    results[i].rc = get(paths[i], &results[i].data, &results[i].stat, watch);
  }
  return results;
}

std::vector<read_result> session::children_many(const std::vector<std::string> &paths, bool watch) {
  std::vector<read_result> results(paths.size());
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  for (const auto &p : paths) absolute.push_back(full(p));
  pipelined(
      results,
      [&](zhandle_t *zh, size_t i, batch_slot *slot) {
        return zoo_aget_children2(
            zh, absolute[i].c_str(), watch ? 1 : 0,
            [](int rc, const struct String_vector *names, const struct Stat *stat,
               const void *data) {
              auto *s = static_cast<batch_slot *>(const_cast<void *>(data));
              read_result &r = (*s->wait->results)[s->index];
              r.rc = rc;
              if (rc == ZOK && names) r.names.assign(names->data, names->data + names->count);
              if (rc == ZOK && stat) r.stat = *stat;
              s->wait->finish();
            },
            slot);
      },
      !watch);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].rc == ZOK || results[i].rc == ZNONODE) continue;
    if (results[i].rc == ZNOAUTH)
      fail(PRKVT_E_AUTH,
           "list " + absolute[i] + ": the servers of " + cfg_.display() + " refused access");
    results[i].rc = children(paths[i], &results[i].names, &results[i].stat, watch);
  }
  return results;
}

std::pair<read_result, read_result> session::get_and_exists(const std::string &get_path,
                                                            const std::string &exists_path,
                                                            bool watch) {
  std::vector<read_result> results(2);
  std::string absolute[2] = {full(get_path), full(exists_path)};
  pipelined(results, [&](zhandle_t *zh, size_t i, batch_slot *slot) {
    if (i == 0) return zoo_aget(zh, absolute[0].c_str(), watch ? 1 : 0, got_data, slot);
    return zoo_aexists(
        zh, absolute[1].c_str(), watch ? 1 : 0,
        [](int rc, const struct Stat *stat, const void *data) {
          auto *s = static_cast<batch_slot *>(const_cast<void *>(data));
          read_result &r = (*s->wait->results)[s->index];
          r.rc = rc;
          if (rc == ZOK && stat) r.stat = *stat;
          s->wait->finish();
        },
        slot);
  });
  // What the connection lost on the way is asked again, one by one.
  if (results[0].rc != ZOK && results[0].rc != ZNONODE)
    results[0].rc = get(get_path, &results[0].data, &results[0].stat, watch);
  if (results[1].rc != ZOK && results[1].rc != ZNONODE)
    results[1].rc = exists(exists_path, &results[1].stat, watch);
  return {std::move(results[0]), std::move(results[1])};
}

size_t session::remove_many(const std::vector<std::string> &paths) {
  std::vector<read_result> results(paths.size());
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  for (const auto &p : paths) absolute.push_back(full(p));
  pipelined(results, [&](zhandle_t *zh, size_t i, batch_slot *slot) {
    return zoo_adelete(
        zh, absolute[i].c_str(), -1,
        [](int rc, const void *data) {
          auto *s = static_cast<batch_slot *>(const_cast<void *>(data));
          (*s->wait->results)[s->index].rc = rc;
          s->wait->finish();
        },
        slot);
  });
  size_t left = 0;
  for (const auto &r : results) left += r.rc != ZOK && r.rc != ZNONODE;
  return left;
}

void session::reclaim_fences() {
  std::vector<std::string> markers, leases;
  if (children(kFenceDir, &markers, nullptr) != ZOK) return;
  if (children(kLeaseDir, &leases, nullptr) != ZOK) return;
  std::sort(leases.begin(), leases.end());
  std::vector<std::string> own;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto &l : lanes_) own.push_back(l->name);
  }
  std::sort(own.begin(), own.end());
  std::vector<std::string> orphans;
  for (const auto &m : markers)
    if (!std::binary_search(own.begin(), own.end(), m) &&
        !std::binary_search(leases.begin(), leases.end(), m))
      orphans.push_back(std::string(kFenceDir) + "/" + m);
  if (orphans.empty()) return;
  // At the version seen: a marker whose client wrote meanwhile stays.
  auto seen = get_many(orphans);
  std::shared_lock lock(mutex_, std::defer_lock);
  zhandle_t *zh = usable_handle(lock, clock::now() + patience());
  if (!zh) return;
  for (size_t i = 0; i < orphans.size(); ++i)
    if (seen[i].rc == ZOK) zoo_delete(zh, full(orphans[i]).c_str(), seen[i].stat.version);
}

size_t session::request_size(const std::vector<write_op> &ops) const {
  std::vector<op_size> sizes;
  sizes.reserve(ops.size() + 1);
  for (const auto &op : ops) {
    auto what = op.what == write_op::create   ? op_size::create
                : op.what == write_op::set    ? op_size::set
                : op.what == write_op::remove ? op_size::remove
                                              : op_size::check;
    sizes.push_back({what, cfg_.chroot.size() + op.path.size(), op.data.size()});
  }
  // The fence: "w " and a nonce of 32 hex digits (every lane's marker path
  // is as long as the first's).
  sizes.push_back({op_size::set, cfg_.chroot.size() + marker_.size(), 34});
  return multi_size(sizes, acl_bytes_);
}

size_t session::op_bytes(const write_op &op) const {
  auto what = op.what == write_op::create   ? op_size::create
              : op.what == write_op::set    ? op_size::set
              : op.what == write_op::remove ? op_size::remove
                                            : op_size::check;
  return multi_size({{what, cfg_.chroot.size() + op.path.size(), op.data.size()}}, acl_bytes_) -
         multi_size({}, acl_bytes_);
}

clientid_t session::client_id() {
  std::shared_lock lock(mutex_);
  clientid_t id{};
  if (zh_) id = *zoo_client_id(zh_);
  return id;
}

// The lane's marker's current version, creating the marker when it is
// missing.
void session::ensure_marker(lane &l) {
  // A new lane's marker cannot be there yet (its name is new): made at once.
  bool look = l.made;
  l.made = true;
  while (!l.version) {
    std::string data;
    Stat st{};
    if (look && get(l.marker, &data, &st) == ZOK) {
      l.version = st.version;
      return;
    }
    look = true;
    auto deadline = clock::now() + patience();
    std::shared_lock lock(mutex_, std::defer_lock);
    zhandle_t *zh = lane_handle(l, lock, deadline);
    if (!zh) fail(PRKVT_E_STORE, "no server of " + cfg_.display() + " answered");
    int rc = zoo_create(zh, full(l.marker).c_str(), "new", 3, &acl_, 0, nullptr, 0);
    if (rc == ZNOAUTH) fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused access");
    if (rc != ZOK && rc != ZNODEEXISTS && !unknown_outcome(rc))
      fail(PRKVT_E_STORE, "creating the fence marker: " + std::string(zerror(rc)));
    if (rc == ZOK) l.version = 0;  // made now: nobody else writes it
    // There already or unknown: the next get says.
  }
}

write_outcome session::write(const std::vector<write_op> &ops) {
  size_t size = request_size(ops);
  if (size > cfg_.max_request)
    fail(PRKVT_E_TOO_LARGE, "a request of " + std::to_string(size) + " bytes in " +
                                std::to_string(ops.size()) + " operations; the servers accept " +
                                std::to_string(cfg_.max_request));
  if (group_) return group_->write(ops, size - base_bytes_);
  std::vector<bool> told;
  write_outcome out = send_multi(ops, {ops.size()}, &told, true);
  out.told = told[0];
  return out;
}

write_outcome session::send_multi(const std::vector<write_op> &ops, const std::vector<size_t> &ends,
                                  std::vector<bool> *told, bool alone) {
  // The lane is this multi's until it returns: its marker's version, and a
  // lost reply's settlement, are no other multi's business.
  lane_hold held(*this);
  lane &l = held.get();
  ensure_marker(l);
  std::string stamp = "w " + make_nonce();
  size_t n = ops.size() + 1;
  // The paths, kept by the watches set again behind the multi until their
  // answers.
  auto *batch = new rearm_batch;
  struct dropped {
    rearm_batch *b;
    ~dropped() { b->drop(); }
  } holding{batch};
  batch->owner = this;
  batch->chroot = cfg_.chroot.size();
  std::vector<std::string> &paths = batch->paths;
  paths.reserve(n);
  for (const auto &op : ops) paths.push_back(full(op.path));
  paths.push_back(full(l.marker));
  std::vector<zoo_op_t> zops(n);
  std::vector<zoo_op_result_t> results(n);
  std::vector<Stat> stats(n);
  std::vector<std::vector<char>> names;
  init_ops(ops, paths, &acl_, zops, stats, &names);
  int expected = *l.version;
  zoo_set_op_init(&zops[n - 1], paths[n - 1].c_str(), stamp.data(), static_cast<int>(stamp.size()),
                  expected, &stats[n - 1]);
  int rc;
  auto *waiting_for = new write_wait;
  struct let_go {
    write_wait *w;
    ~let_go() { w->drop(); }
  } holding_wait{waiting_for};
  write_wait &wait = *waiting_for;
  wait.owner = this;
  wait.ops = &ops;
  wait.stats = &stats;
  // Each write's nodes told to the cache, and their watches set again, when
  // it is small: not behind a large multi (a copy), whose reads would cost
  // more than the cache saves.
  told->assign(ends.size(), false);
  wait.tell.assign(ops.size(), 0);
  for (size_t w = 0, from = 0; w < ends.size(); from = ends[w++]) {
    size_t rearms = 0;
    for (size_t i = from; i < ends[w]; ++i)
      rearms += ops[i].what == write_op::set ||
                (ops[i].what == write_op::create && !ops[i].ephemeral && !ops[i].sequential);
    (*told)[w] = rearms <= kMaxRearms;
    if ((*told)[w]) std::fill(wait.tell.begin() + from, wait.tell.begin() + ends[w], 1);
  }
  // A large write alone still tells the few existing nodes it sets (a
  // copy's destination, which the next call on it would else read again).
  bool sets_told = false;
  if (ends.size() == 1 && !(*told)[0]) {
    size_t sets = static_cast<size_t>(std::count_if(
        ops.begin(), ops.end(), [](const write_op &op) { return op.what == write_op::set; }));
    sets_told = sets > 0 && sets <= kMaxRearms;
    if (sets_told)
      for (size_t i = 0; i < ops.size(); ++i) wait.tell[i] = ops[i].what == write_op::set;
  }
  // A watch on each node told that was set or made, so that what the write
  // made can be read from the cache: not on a node the same write removes
  // again (an assertion that a lock is not held), which has nothing to
  // cache and whose watch would stay.
  for (size_t w = 0, from = 0; w < ends.size(); from = ends[w++]) {
    auto end = ops.begin() + static_cast<std::ptrdiff_t>(ends[w]);
    for (size_t i = from; i < ends[w]; ++i) {
      if (!wait.tell[i]) continue;
      if (ops[i].what != write_op::set && ops[i].what != write_op::create) continue;
      if (ops[i].ephemeral || ops[i].sequential) continue;
      if (std::any_of(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, end,
                      [&](const write_op &o) {
                        return o.what == write_op::remove && o.path == ops[i].path;
                      }))
        continue;
      bool touched = ops[i].what == write_op::set && ops[i].version < 0;
      batch->slots.push_back({batch, i, touched});
      batch->waited += touched;
    }
  }
  {
    std::shared_lock lock(mutex_, std::defer_lock);
    zhandle_t *zh = lane_handle(l, lock, clock::now() + patience());
    // Nothing was sent: the write certainly did not happen.
    if (!zh)
      fail(PRKVT_E_STORE, "no server of " + cfg_.display() + " answered within " +
                              std::to_string(patience().count()) + " ms");
    wait.holders.fetch_add(1, std::memory_order_relaxed);  // the completion's
    rc = zoo_amulti(zh, static_cast<int>(n), zops.data(), results.data(), multi_done, &wait);
    if (rc != ZOK) wait.drop();  // not sent: no completion comes
    if (rc == ZOK) {
      // Behind the multi, in the same round trip: the watches, so that the
      // cache has the nodes under a watch by the writer's next call. Their
      // answers are not awaited (they come after the multi's, and the
      // writer goes on), but for those of the entries the write touched.
      for (auto &slot : batch->slots) {
        batch->holders.fetch_add(1, std::memory_order_relaxed);
        if (zoo_aexists(zh, paths[slot.index].c_str(), 1, rearm_done, &slot) == ZOK) continue;
        if (slot.waited) {
          std::lock_guard counting(batch->mutex);
          --batch->waited;
        }
        batch->drop();
      }
      {
        std::unique_lock waiting(wait.mutex);
        wait.done_cv.wait(waiting, [&] { return wait.done; });
        rc = wait.multi_rc;
      }
      // Answered right behind the multi's reply (the servers answer one
      // session's requests in order); bounded all the same.
      if (rc == ZOK) {
        std::unique_lock waiting(batch->mutex);
        batch->done_cv.wait_for(waiting, patience(), [&] { return batch->waited == 0; });
      }
    }
  }
  write_outcome out;
  if (rc == ZOK) {
    l.version = stats[n - 1].version;
    out.sets_told = sets_told;
    stats.pop_back();
    note_sequential(names);
    out.stats = std::move(stats);
    return out;
  }
  told->assign(ends.size(), false);  // nothing was told to the cache
  if (unknown_outcome(rc)) {
    l.version.reset();
    diag_(1, "a write to " + cfg_.display() + " had no reply (" + zerror(rc) +
                 "); settling it by the fence");
    Stat st{};
    bool applied = settle(l, stamp, expected, &st) != 0;
    l.version = st.version;
    if (applied) {
      out.settled = true;
      return out;
    }
    out.rc = ZBADVERSION;
    out.failed = ops.size();
    return out;
  }
  out.rc = rc;
  out.failed = n - 1;
  for (size_t i = 0; i < n; ++i)
    if (results[i].err != ZOK && results[i].err != ZRUNTIMEINCONSISTENCY) {
      out.failed = i;
      break;
    }
  if (out.failed == ops.size()) {
    l.version.reset();  // the marker moved: learn it again, then re-run
    out.rc = ZBADVERSION;
    return out;
  }
  // One write of several: the group sends it again alone for its verdict.
  if (!alone) return out;
  if (rc == ZNOAUTH) fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused a write");
  if (rc == ZBADVERSION || rc == ZNONODE || rc == ZNODEEXISTS || rc == ZNOTEMPTY) return out;
  fail(PRKVT_E_STORE, "a write to " + cfg_.display() + " failed: " + zerror(rc));
}

write_outcome session::verify(const std::vector<write_op> &checks) {
  size_t n = checks.size();
  std::vector<std::string> paths;
  paths.reserve(n);
  for (const auto &op : checks) paths.push_back(full(op.path));
  std::vector<zoo_op_t> zops(n);
  std::vector<zoo_op_result_t> results(n);
  for (size_t i = 0; i < n; ++i) zoo_check_op_init(&zops[i], paths[i].c_str(), checks[i].version);
  write_outcome out;
  {
    std::shared_lock lock(mutex_, std::defer_lock);
    zhandle_t *zh = usable_handle(lock, clock::now() + patience());
    if (!zh)
      fail(PRKVT_E_STORE, "no server of " + cfg_.display() + " answered within " +
                              std::to_string(patience().count()) + " ms");
    out.rc = zoo_multi(zh, static_cast<int>(n), zops.data(), results.data());
  }
  if (out.rc == ZOK) return out;
  if (out.rc == ZNOAUTH) fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused a read");
  if (!unknown_outcome(out.rc) && out.rc != ZBADVERSION && out.rc != ZNONODE)
    fail(PRKVT_E_STORE, "a read of " + cfg_.display() + " failed: " + zerror(out.rc));
  out.rc = ZBADVERSION;
  return out;
}

// 1 when the write stamped stamp was applied, 0 when the fence now keeps it
// from ever applying; throws PRKVT_E_OUTCOME when neither can be shown.
int session::settle(lane &l, const std::string &stamp, int expected, Stat *stat) {
  std::string fence = "f " + make_nonce();
  std::string path = full(l.marker);
  auto deadline = clock::now() + patience();
  while (clock::now() < deadline) {
    std::shared_lock lock(mutex_, std::defer_lock);
    zhandle_t *zh = lane_handle(l, lock, deadline);
    if (!zh) break;
    int rc =
        zoo_set2(zh, path.c_str(), fence.data(), static_cast<int>(fence.size()), expected, stat);
    if (rc == ZOK) return 0;
    if (rc == ZBADVERSION) {
      char buf[64];
      int len = sizeof buf;
      rc = zoo_get(zh, path.c_str(), 0, buf, &len, stat);
      if (rc == ZOK) {
        std::string seen(buf, len > 0 ? static_cast<size_t>(len) : 0);
        if (seen == stamp) return 1;
        if (seen == fence) return 0;
        fail(PRKVT_E_OUTCOME, "the outcome of a write to " + cfg_.display() +
                                  " is unknown: its fence marker " + l.marker +
                                  " was changed by another client");
      }
    }
    if (rc == ZNONODE)
      fail(PRKVT_E_OUTCOME, "the outcome of a write to " + cfg_.display() +
                                " is unknown: its fence marker " + l.marker + " is gone");
    if (rc == ZNOAUTH)
      fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused the fence marker");
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail(PRKVT_E_OUTCOME, "the outcome of a write to " + cfg_.display() +
                            " is unknown: no server answered within " +
                            std::to_string(patience().count()) + " ms to settle it");
}

void session::prepare_store(const open_params &params) {
  auto make_store = [&](bool with_root) -> bool {
    std::vector<write_op> ops;
    if (with_root) ops.push_back({write_op::create, "", ""});
    ops.push_back({write_op::create, kMetaNode, kFormatMarker});
    ops.push_back({write_op::create, kFenceDir, ""});
    ops.push_back({write_op::create, kLeaseDir, ""});
    ops.insert(ops.end(), params.initial.begin(), params.initial.end());
    return multi_unfenced(ops) == ZOK;
  };
  const std::string none = "no registry store at " + cfg_.display();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Stat st{};
    if (exists("", &st) == ZNONODE) {
      if (!params.create) fail(PRKVT_E_OPEN, none);
      // The chroot's ancestors: plain open nodes, possibly shared with others.
      for (size_t slash = cfg_.chroot.find('/', 1); slash != std::string::npos;
           slash = cfg_.chroot.find('/', slash + 1))
        create_plain(cfg_.chroot.substr(0, slash));
      if (make_store(true)) break;
      continue;  // made by another client meanwhile, or the reply was lost: look again
    }
    check_acl();
    std::string marker;
    if (get(kMetaNode, &marker, nullptr) == ZNONODE) {
      std::vector<std::string> names;
      children("", &names, nullptr);
      if (!names.empty())
        fail(PRKVT_E_NOT_A_STORE, cfg_.display() + " holds other nodes and no registry marker");
      if (!params.create) fail(PRKVT_E_OPEN, none);
      if (make_store(false)) break;
      continue;
    }
    if (marker == kFormatMarkerV1 && params.migrate) {
      params.migrate(*this);
      continue;
    }
    if (marker != kFormatMarker) {
      const std::string family = "kvt-registry zookeeper ";
      if (marker.compare(0, family.size(), family) == 0)
        fail(PRKVT_E_FORMAT, cfg_.display() + " is of format \"" + marker +
                                 "\"; this client reads \"" + kFormatMarker + "\"");
      fail(PRKVT_E_NOT_A_STORE, cfg_.display() + " has an unknown format marker");
    }
    break;
  }
  if (secret_.empty())
    diag_(1, "the store at " + cfg_.display() + " runs on the open ACL: " + kSecretFileVar +
                 " names no secret file, so anyone who reaches the servers can read and change it");
}

// The chroot's ACL against the configuration: a secured store is never
// opened without its secret, nor with another secret.
void session::check_acl() {
  std::string p = full("");
  struct ACL_vector acl {};
  Stat st{};
  const std::string secured =
      cfg_.display() + " is secured by a digest ACL; name its secret file in " + kSecretFileVar;
  const std::string other =
      "the secret of " + cfg_.secret_file + " is not the one of " + cfg_.display();
  try {
    if (read_loop("read the ACL of", "",
                  [&](zhandle_t *zh) { return zoo_get_acl(zh, p.c_str(), &acl, &st); }) != ZOK)
      return;  // gone meanwhile: the caller looks again
  } catch (const store_error &e) {
    if (e.code == PRKVT_E_AUTH) fail(PRKVT_E_AUTH, secret_.empty() ? secured : other);
    throw;
  }
  bool digest = false, open = false, ours = false;
  for (int32_t i = 0; i < acl.count; ++i) {
    std::string scheme = acl.data[i].id.scheme, id = acl.data[i].id.id;
    if (scheme == "digest") digest = true;
    if (scheme == "world") open = true;
    if (scheme == acl_text_[0] && id == acl_text_[1]) ours = true;
  }
  deallocate_ACL_vector(&acl);
  if (digest && secret_.empty()) fail(PRKVT_E_AUTH, secured);
  if (digest && !ours) fail(PRKVT_E_AUTH, other);
  // Never used silently: anyone could read, change or delete its nodes.
  if (!secret_.empty() && (open || !ours))
    fail(PRKVT_E_AUTH, cfg_.display() + " exists without the ACL of the secret of " +
                           cfg_.secret_file +
                           " (open to anyone); copy its keys into a new chroot (kvt export "
                           "without the secret, kvt import with it) or choose another chroot");
}

// A node of the chroot's path above the store, open to all like the
// namespace it lies in.
void session::create_plain(const std::string &absolute) {
  std::shared_lock lock(mutex_, std::defer_lock);
  zhandle_t *zh = usable_handle(lock, clock::now() + patience());
  if (!zh) fail(PRKVT_E_OPEN, "no server of " + cfg_.display() + " answered");
  int rc = zoo_create(zh, absolute.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  if (rc == ZNOAUTH)
    fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused to create " + absolute);
  // Made, there already, or unknown: the next look says.
}

void session::note_sequential(const std::vector<std::vector<char>> &names) {
  for (const auto &buf : names) {
    std::string_view name(buf.data(), strnlen(buf.data(), buf.size()));
    size_t digits = 0;
    while (digits < name.size() && digits < 10 && name[name.size() - 1 - digits] >= '0' &&
           name[name.size() - 1 - digits] <= '9')
      ++digits;
    if (digits != 10) continue;
    int64_t counter = 0;
    for (char c : name.substr(name.size() - 10)) counter = counter * 10 + (c - '0');
    int64_t seen = newest_sequential_.load(std::memory_order_relaxed);
    while (counter > seen &&
           !newest_sequential_.compare_exchange_weak(seen, counter, std::memory_order_acq_rel)) {
    }
  }
}

int session::multi_unfenced(const std::vector<write_op> &ops) {
  size_t n = ops.size();
  std::vector<std::string> paths;
  paths.reserve(n);
  for (const auto &op : ops) paths.push_back(full(op.path));
  std::vector<zoo_op_t> zops(n);
  std::vector<zoo_op_result_t> results(n);
  std::vector<Stat> stats(n);
  init_ops(ops, paths, &acl_, zops, stats);
  std::shared_lock lock(mutex_, std::defer_lock);
  zhandle_t *zh = usable_handle(lock, clock::now() + patience());
  if (!zh) fail(PRKVT_E_OPEN, "no server of " + cfg_.display() + " answered");
  int rc = zoo_multi(zh, static_cast<int>(n), zops.data(), results.data());
  if (rc == ZNOAUTH) fail(PRKVT_E_AUTH, "the servers of " + cfg_.display() + " refused a write");
  return unknown_outcome(rc) ? static_cast<int>(ZCONNECTIONLOSS) : rc;
}

// What the completion of an unfenced multi needs until the reply: the
// request's buffers, and itself (held by self until then).
struct session::unfenced_multi {
  std::vector<std::string> paths;
  std::vector<write_op> ops;
  std::vector<zoo_op_t> zops;
  std::vector<zoo_op_result_t> results;
  std::vector<Stat> stats;
  std::mutex mutex;  // guards done and rc
  std::condition_variable cv;
  bool done = false;
  int rc = ZOK;
  std::shared_ptr<unfenced_multi> self;
};

namespace {

void unfenced_done(int rc, const void *data) {
  auto *m = static_cast<session::unfenced_multi *>(const_cast<void *>(data));
  std::shared_ptr<session::unfenced_multi> keep = std::move(m->self);
  {
    std::lock_guard lock(m->mutex);
    m->rc = rc;
    m->done = true;
  }
  m->cv.notify_all();
}

}  // namespace

std::shared_ptr<session::unfenced_multi> session::send_unfenced(const std::vector<write_op> &ops) {
  auto m = std::make_shared<unfenced_multi>();
  size_t n = ops.size();
  m->ops = ops;
  m->paths.reserve(n);
  for (const auto &op : ops) m->paths.push_back(full(op.path));
  m->zops.resize(n);
  m->results.resize(n);
  m->stats.resize(n);
  init_ops(m->ops, m->paths, &acl_, m->zops, m->stats);
  std::shared_lock lock(mutex_, std::defer_lock);
  zhandle_t *zh = usable_handle(lock, clock::now() + patience());
  if (!zh)
    fail(PRKVT_E_STORE, "no server of " + cfg_.display() + " answered within " +
                            std::to_string(patience().count()) + " ms");
  m->self = m;
  int rc = zoo_amulti(zh, static_cast<int>(n), m->zops.data(), m->results.data(), unfenced_done,
                      m.get());
  if (rc != ZOK) {
    m->self.reset();
    m->rc = rc;
    m->done = true;
  }
  return m;
}

int session::wait(unfenced_multi &m) {
  std::unique_lock lock(m.mutex);
  m.cv.wait(lock, [&] { return m.done; });
  if (m.rc == ZOK || m.rc == ZBADVERSION || m.rc == ZNONODE || m.rc == ZNODEEXISTS ||
      m.rc == ZNOTEMPTY || m.rc == ZNOAUTH)
    return m.rc;
  return ZCONNECTIONLOSS;
}

}  // namespace kvt::registry::zk
