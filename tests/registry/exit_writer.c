/* A program that ends without prkvt_terminate, for the exit tests.
 *
 *   exit_writer LOCATION HOW WRITERS COUNT
 *
 * It opens a context on LOCATION and starts WRITERS threads that set
 * SYSTEM.exit.w<T> to 1, 2, 3, ... (their writes grouped into shared
 * commits where the store does so), a thread that sets SYSTEM.exit.a and
 * SYSTEM.exit.b to 1, 2, 3, ... together in one call scope each, and a
 * watch of SYSTEM.exit with a thread waiting on it. Each value is
 * acknowledged on standard output once its call returned: "w T V" for a
 * writer, "s V" for the scope's pair. Once every writer has COUNT values
 * acknowledged the program ends as HOW says:
 *
 *   return   main returns, the writers and the scope still writing;
 *   exit     a thread of its own calls exit(0), the writers still writing
 *            and main waiting in prkvt_watch_next;
 *   idle     the writers stop; the scope thread begins one more scope,
 *            writes the pair in it and never ends it; main returns;
 *   callback main begins a call scope, reads SYSTEM.exit with
 *            prkvt_read_tree, and its callback calls exit(0), the writers
 *            still writing.
 *
 * Any call that fails ends the program at once with status 3 (its text on
 * standard error); 2: bad arguments. Whatever the threads are doing when
 * the process ends, it must end with status 0. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/prkvt.h"

enum { kMaxWriters = 16 };

static prkvt_ctx g_ctx;
static prkvt_key g_top;
static sec_attr g_own;
static long g_count;
static int g_writers;
static int g_idle;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_reached;    /* writers with COUNT values acknowledged */
static int g_scope_open; /* the scope thread's last scope is open (idle) */

static void failed(const char *what, prkvt_rc rc) {
  char text[PRKVT_ERROR_TEXT] = "";
  uint32_t len = sizeof text;
  int32_t code = 0;
  prkvt_get_last_error(g_ctx, &code, text, &len);
  fprintf(stderr, "%s: %u %s\n", what, rc, text);
  _exit(3);
}

static void check(const char *what, prkvt_rc rc) {
  if (rc != PRKVT_OK) failed(what, rc);
}

static void ack(const char *line) {
  size_t n = strlen(line);
  if (write(1, line, n) != (ssize_t)n) _exit(3);
}

static void signal_state(int *what) {
  pthread_mutex_lock(&g_mutex);
  ++*what;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mutex);
}

static void wait_for(const int *what, int at_least) {
  pthread_mutex_lock(&g_mutex);
  while (*what < at_least) pthread_cond_wait(&g_cond, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
}

static prkvt_key key_of(const char *name) {
  prkvt_key k;
  if (prkvt_open_key(g_ctx, &k, name) == PRKVT_OK) return k;
  check(name, prkvt_create_key(g_ctx, g_top, name, g_own, &k, NULL));
  return k;
}

static void set_number(prkvt_key k, long v, const char *what) {
  char text[32];
  int n = snprintf(text, sizeof text, "%ld", v);
  check(what, prkvt_set_value(g_ctx, k, 3, text, n + 1));
}

static void *writer(void *arg) {
  long t = (long)(intptr_t)arg;
  char name[64], line[64];
  snprintf(name, sizeof name, "SYSTEM.exit.w%ld", t);
  prkvt_key k = key_of(name);
  for (long v = 1;; ++v) {
    if (g_idle && v > g_count) break;
    set_number(k, v, name);
    snprintf(line, sizeof line, "w %ld %ld\n", t, v);
    ack(line);
    if (v == g_count) signal_state(&g_reached);
  }
  return NULL;
}

static void *scoper(void *arg) {
  (void)arg;
  prkvt_key a = key_of("SYSTEM.exit.a"), b = key_of("SYSTEM.exit.b");
  char line[64];
  for (long v = 1;; ++v) {
    check("begin", prkvt_begin_batch(g_ctx));
    set_number(a, v, "SYSTEM.exit.a");
    set_number(b, v, "SYSTEM.exit.b");
    if (g_idle) {
      pthread_mutex_lock(&g_mutex);
      int last = g_reached == g_writers;
      pthread_mutex_unlock(&g_mutex);
      if (last) {
        signal_state(&g_scope_open);
        for (;;) pause();
      }
    }
    check("end", prkvt_end_batch(g_ctx));
    snprintf(line, sizeof line, "s %ld\n", v);
    ack(line);
  }
  return NULL;
}

static void *watcher(void *arg) {
  prkvt_watch w = *(prkvt_watch *)arg;
  prkvt_event events[8];
  for (;;) {
    uint32_t n = 8;
    check("watch", prkvt_watch_next(g_ctx, w, events, &n, -1));
  }
  return NULL;
}

static void *exiter(void *arg) {
  (void)arg;
  wait_for(&g_reached, g_writers);
  exit(0);
}

static int exit_now(void *arg, const prkvt_tree_key *key) {
  (void)arg;
  (void)key;
  exit(0);
}

static void start(void *(*body)(void *), void *arg) {
  pthread_t t;
  if (pthread_create(&t, NULL, body, arg) != 0) _exit(3);
  pthread_detach(t);
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  const char *how = argv[2];
  g_writers = atoi(argv[3]);
  g_count = atol(argv[4]);
  g_idle = strcmp(how, "idle") == 0;
  if (g_writers < 1 || g_writers > kMaxWriters || g_count < 1) return 2;
  const int callback = strcmp(how, "callback") == 0;
  if (!g_idle && !callback && strcmp(how, "return") != 0 && strcmp(how, "exit") != 0) return 2;

  char text[PRKVT_ERROR_TEXT] = "";
  uint64_t len = sizeof text;
  if (prkvt_open_ctx(&g_ctx, argv[1], 0, text, &len, 0) != PRKVT_OK) {
    fprintf(stderr, "open: %s\n", text);
    return 3;
  }
  prkvt_key root;
  check("SYSTEM", prkvt_open_key(g_ctx, &root, "SYSTEM"));
  check("security", prkvt_get_key_security(g_ctx, root, &g_own));
  g_top = root;
  g_top = key_of("SYSTEM.exit");
  prkvt_watch w;
  check("watch", prkvt_watch_open(g_ctx, "SYSTEM.exit", PRKVT_WATCH_SUBTREE, &w));

  for (long t = 0; t < g_writers; ++t) start(writer, (void *)(intptr_t)t);
  start(scoper, NULL);
  if (strcmp(how, "exit") == 0) {
    start(exiter, NULL);
    watcher(&w);
  }
  start(watcher, &w);
  wait_for(&g_reached, g_writers);
  if (g_idle) wait_for(&g_scope_open, 1);
  if (callback) {
    check("begin", prkvt_begin_batch(g_ctx));
    check("read", prkvt_read_tree(g_ctx, g_top, -1, PRKVT_TREE_VALUES, exit_now, NULL));
    return 3; /* the callback was never called */
  }
  return 0;
}
