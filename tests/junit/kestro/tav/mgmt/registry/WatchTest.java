package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Registry.watch: the events of changes made through this process (on the store of the test
 * run: a file, mem: or a ZooKeeper chroot) and by kvt in another process (on a store of the
 * test's own: a file, or on ZooKeeper a chroot beside the run's).
 */
class WatchTest extends OwnKeyFixture {
  /** The longest wait for one event, on a loaded machine. */
  private static final long WAIT_SECONDS = 30;
  private static final String USER = System.getProperty("user.name");
  private static final String RUN_STORE = System.getenv("KVT_REGISTRY");
  private static final boolean ZOOKEEPER = RUN_STORE != null && RUN_STORE.startsWith("zk://");

  @TempDir Path dir;
  WatchTest() {
    super("SYSTEM.watch-");
  }

  /** What a listener is told, in order, with the thread of each call. */
  static class Recorder implements RegistryListener {
    final BlockingQueue<Object> calls = new LinkedBlockingQueue<>();
    final List<Thread> threads = Collections.synchronizedList(new ArrayList<>());

    @Override
    public void changed(RegistryEvent event) {
      threads.add(Thread.currentThread());
      calls.add(event);
    }

    @Override
    public void initialized() {
      threads.add(Thread.currentThread());
      calls.add("initialized");
    }

    @Override
    public void resynced() {
      threads.add(Thread.currentThread());
      calls.add("resynced");
    }

    Object next() throws InterruptedException {
      Object call = calls.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      assertNotNull(call, "a call of the listener within " + WAIT_SECONDS + " s");
      return call;
    }

    /** The next call: an event of this kind, key and new key, made by the user. */
    RegistryEvent expect(RegistryEvent.Kind kind, String key, String newKey, String writer)
        throws InterruptedException {
      Object call = next();
      assertTrue(call instanceof RegistryEvent, "an event, not " + call);
      RegistryEvent event = (RegistryEvent) call;
      assertEquals(kind + " " + key + " -> " + newKey + " by " + writer,
          event.kind() + " " + event.key() + " -> " + event.newKey().orElse(null) + " by "
              + event.writer(), event.toString());
      return event;
    }
  }

  private interface Step {
    void run() throws Exception;
  }

  /**
   * Each kind of change, step by step: the watch of the sub-tree gets every event, the watch of
   * one key below only those of that key and of the keys above it.
   */
  @Test
  void eachChangeToldToTheWatchesItConcerns() throws Exception {
    String a = base + ".a";
    String c = base + ".c";
    Recorder tree = new Recorder();
    Recorder one = new Recorder();
    Thread caller = Thread.currentThread();
    try (RegistryWatch treeWatch = registry.watch(base, true, tree);
        RegistryWatch oneWatch = registry.watch(a, false, one)) {
      assertEquals("initialized", tree.next());
      assertEquals("initialized", one.next());
      assertTrue(treeWatch.isOpen() && treeWatch.subtree() && !oneWatch.subtree());
      Object[][] steps = {
        // label, change, the event (kind, key, new key), whether the single key's watch gets it
        {"create with a value", (Step) () -> registry.set(a, "1"),
            event(RegistryEvent.Kind.CREATED, a, null), true},
        {"set", (Step) () -> registry.set(a, "2"), event(RegistryEvent.Kind.CHANGED, a, null),
            true},
        {"a key below", (Step) () -> registry.setInt(a + ".b", 7),
            event(RegistryEvent.Kind.CREATED, a + ".b", null), false},
        {"chmod", (Step) () -> registry.chmod(a, 63, 63, 1),
            event(RegistryEvent.Kind.SECURITY, a, null), true},
        {"move", (Step) () -> registry.move(a, base, "c"), event(RegistryEvent.Kind.MOVED, a, c),
            true},
        {"set below the moved key", (Step) () -> registry.setInt(c + ".b", 8),
            event(RegistryEvent.Kind.CHANGED, c + ".b", null), false},
        {"create again", (Step) () -> registry.create(a, SecurityType.PROCESS_OWNED),
            event(RegistryEvent.Kind.CREATED, a, null), true},
        {"recursive delete of the top", (Step) () -> registry.delete(base, true),
            event(RegistryEvent.Kind.DELETED, base, null), true},
      };
      for (Object[] step : steps) {
        Instant before = Instant.ofEpochMilli(System.currentTimeMillis());
        ((Step) step[1]).run();
        Instant after = Instant.now();
        Object[] e = (Object[]) step[2];
        RegistryEvent event =
            tree.expect((RegistryEvent.Kind) e[0], (String) e[1], (String) e[2], USER);
        assertFalse(event.time().isBefore(before) || event.time().isAfter(after),
            step[0] + ": committed at " + event.time() + ", between " + before + " and " + after);
        if ((Boolean) step[3]) {
          assertEquals(event, one.expect(event.kind(), event.key(), (String) e[2], USER),
              step[0] + ": the same event for the key");
        }
      }
      assertEquals(0, one.calls.size(), "nothing else for the single key: " + one.calls);
      for (Recorder r : new Recorder[] {tree, one}) {
        for (Thread t : r.threads) {
          assertNotEquals(caller, t, "never on the caller's thread");
        }
      }
      assertTrue(tree.threads.get(0).isDaemon());
      assertEquals("kvt-watch " + base + " (sub-tree)", tree.threads.get(0).getName());
      assertEquals("kvt-watch " + a, one.threads.get(0).getName());
    }
  }

  /** Closing stops delivery, from any thread, the listener's own included; idempotent. */
  @Test
  void closeStopsDelivery() throws Exception {
    String k = base + ".k";
    Recorder marker = new Recorder();
    Recorder closed = new Recorder();
    BlockingQueue<RegistryEvent> selfClosing = new LinkedBlockingQueue<>();
    RegistryWatch[] self = new RegistryWatch[1];
    Thread[] selfThread = new Thread[1];
    try (RegistryWatch m = registry.watch(k, false, marker)) {
      self[0] = registry.watch(k, false, event -> {
        self[0].close();
        selfThread[0] = Thread.currentThread();
        selfClosing.add(event);
      });
      RegistryWatch c = registry.watch(k, false, closed);
      assertEquals("initialized", marker.next());
      assertEquals("initialized", closed.next());
      c.close();
      c.close();
      assertFalse(c.isOpen());
      registry.set(k, "1");
      registry.set(k, "2");
      marker.expect(RegistryEvent.Kind.CREATED, k, null, USER);
      marker.expect(RegistryEvent.Kind.CHANGED, k, null, USER);
      assertTrue(m.isOpen());
      assertNotNull(selfClosing.poll(WAIT_SECONDS, TimeUnit.SECONDS), "the first event");
      assertFalse(self[0].isOpen());
      self[0].close();
      // Each closed watch's thread ends; nothing more came before.
      for (Thread t : new Thread[] {closed.threads.get(0), selfThread[0]}) {
        t.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
        assertFalse(t.isAlive(), t + " ended");
      }
      assertEquals(List.of(), new ArrayList<>(closed.calls), "nothing after close");
      assertEquals(List.of(), new ArrayList<>(selfClosing), "nothing after the listener's close");
    }
    // Closing the registry closes its watches, and their threads end.
    Registry other = Registry.open(ownStore("closing"));
    Recorder r = new Recorder();
    RegistryWatch w = other.watch("SYSTEM.x", true, r);
    assertEquals("initialized", r.next());
    other.close();
    assertFalse(w.isOpen());
    w.close();
    Thread thread = r.threads.get(0);
    thread.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    assertFalse(thread.isAlive(), "the watch's thread ended");
  }

  /** A listener's exception is logged, and the watch goes on. */
  @Test
  void aFailingListenerIsLoggedAndTheWatchGoesOn() throws Exception {
    String k = base + ".k";
    Logger logger = Logger.getLogger("kestro.tav.mgmt.registry");
    BlockingQueue<LogRecord> records = new LinkedBlockingQueue<>();
    Handler handler = new Handler() {
      @Override
      public void publish(LogRecord record) {
        if (record.getLevel().intValue() >= Level.WARNING.intValue()) {
          records.add(record);
        }
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    };
    BlockingQueue<RegistryEvent> seen = new LinkedBlockingQueue<>();
    logger.addHandler(handler);
    try (RegistryWatch w = registry.watch(k, false, event -> {
      seen.add(event);
      if (event.kind() == RegistryEvent.Kind.CREATED) {
        throw new IllegalStateException("listener failure");
      }
    })) {
      registry.set(k, "1");
      registry.set(k, "2");
      RegistryEvent first = seen.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      RegistryEvent second = seen.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      assertEquals(RegistryEvent.Kind.CREATED, first.kind());
      assertNotNull(second, "the watch went on");
      assertEquals(RegistryEvent.Kind.CHANGED, second.kind());
      LogRecord record = records.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      assertNotNull(record, "the failure is logged");
      assertEquals("listener failure", record.getThrown().getMessage());
      assertTrue(record.getMessage().contains(k), record.getMessage());
      assertTrue(w.isOpen());
    } finally {
      logger.removeHandler(handler);
    }
  }

  /** On the caller's executor: one call at a time, in commit order, on its threads. */
  @Test
  void onTheCallersExecutorInOrder() throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(3, task -> {
      Thread t = new Thread(task, "pool-of-the-test");
      t.setDaemon(true);
      return t;
    });
    AtomicInteger inFlight = new AtomicInteger();
    AtomicInteger overlaps = new AtomicInteger();
    Recorder r = new Recorder() {
      @Override
      public void changed(RegistryEvent event) {
        if (inFlight.incrementAndGet() > 1) {
          overlaps.incrementAndGet();
        }
        Thread.yield();
        super.changed(event);
        inFlight.decrementAndGet();
      }
    };
    int keys = 40;
    try (RegistryWatch w = registry.watch(base, true, r, pool)) {
      assertEquals("initialized", r.next());
      for (int i = 0; i < keys; i++) {
        registry.setInt(base + ".k" + i, i);
      }
      long last = 0;
      for (int i = 0; i < keys; i++) {
        RegistryEvent e = r.expect(RegistryEvent.Kind.CREATED, base + ".k" + i, null, USER);
        assertTrue(e.sequence() > last, "in commit order");
        last = e.sequence();
      }
      for (Thread t : r.threads) {
        assertEquals("pool-of-the-test", t.getName());
      }
      assertEquals(0, overlaps.get(), "one call at a time");
      assertTrue(w.isOpen());
    } finally {
      pool.shutdownNow();
    }
  }

  @Test
  void refusedWatches() {
    RegistryListener ignore = event -> {};
    RegistryException e =
        assertThrows(RegistryException.class, () -> registry.watch(base + "..x", false, ignore));
    assertEquals(RegistryError.NAME_SYNTAX, e.error());
    assertTrue(e.getMessage().startsWith("PRKV-5: "), e.getMessage());
    assertThrows(IllegalArgumentException.class, () -> registry.watch("OTHER.x", true, ignore));
    assertThrows(NullPointerException.class, () -> registry.watch(base, true, null));
    assertThrows(NullPointerException.class, () -> registry.watch(base, true, ignore, null));
    Registry closed = Registry.open(ownStore("closed"));
    closed.close();
    assertThrows(IllegalStateException.class, () -> closed.watch("SYSTEM", true, ignore));
  }

  /**
   * kvt in another process changes a store file: each change is told, with its writer; as root,
   * a change by a second user (nobody) names that user.
   */
  @Test
  void changesOfAnotherProcess() throws Exception {
    // The store in a directory of this user's that others may enter, not write.
    Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
    Path shared = Files.createDirectory(dir.resolve("shared"),
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwxr-xr-x")));
    String store = ZOOKEEPER ? ownStore("shared") : shared.resolve("shared.db").toString();
    try (Registry sharing = Registry.open(store)) {
      Recorder r = new Recorder();
      try (RegistryWatch w = sharing.watch("SYSTEM.app", true, r)) {
        assertEquals("initialized", r.next());
        Object[][] steps = {
          // kvt's arguments, then the events (kind, key, new key)
          {List.of("set", "SYSTEM.app.port", "--type", "int", "7100"),
              event(RegistryEvent.Kind.CREATED, "SYSTEM.app", null),
              event(RegistryEvent.Kind.CREATED, "SYSTEM.app.port", null)},
          {List.of("set", "SYSTEM.app.port", "--type", "int", "7200"),
              event(RegistryEvent.Kind.CHANGED, "SYSTEM.app.port", null)},
          {List.of("mv", "SYSTEM.app.port", "SYSTEM.app.listen"),
              event(RegistryEvent.Kind.MOVED, "SYSTEM.app.port", "SYSTEM.app.listen")},
          {List.of("chmod", "63/63/63", "SYSTEM.app"),
              event(RegistryEvent.Kind.SECURITY, "SYSTEM.app", null)},
          {List.of("rm", "-r", "SYSTEM.app.listen"),
              event(RegistryEvent.Kind.DELETED, "SYSTEM.app.listen", null)},
        };
        for (Object[] step : steps) {
          @SuppressWarnings("unchecked")
          List<String> arguments = (List<String>) step[0];
          kvt(List.of(), store, arguments);
          for (int i = 1; i < step.length; i++) {
            Object[] e = (Object[]) step[i];
            r.expect((RegistryEvent.Kind) e[0], (String) e[1], (String) e[2], USER);
          }
        }
        assertEquals(Optional.empty(), sharing.get("SYSTEM.app.listen"));
        assertEquals("SYSTEM.app", w.key());
        if ("root".equals(USER)) {
          // Open to the other user now (this process has the store open already: a privileged
          // process opens no store that others may write).
          try (Stream<Path> files = Files.list(shared)) {
            for (Path f : files.toList()) {
              Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rw-rw-rw-"));
            }
          }
          kvt(List.of("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"), store,
              List.of("set", "SYSTEM.app.mine", "x"));
          r.expect(RegistryEvent.Kind.CREATED, "SYSTEM.app.mine", null, "nobody");
        }
      }
    }
  }

  /**
   * A watch whose listener is held up while another process's writes trim the journal past it
   * gets one resync, on resynced(), and the events that follow.
   */
  @Test
  void aWatchBehindTheTrimmedJournalIsResynced() throws Exception {
    String store = ownStore("trimmed");
    CountDownLatch held = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    Recorder r = new Recorder() {
      @Override
      public void changed(RegistryEvent event) {
        super.changed(event);
        held.countDown();
        try {
          release.await(WAIT_SECONDS, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
    };
    try (Registry watching = Registry.open(store);
        RegistryWatch w = watching.watch("SYSTEM.app", true, r)) {
      assertEquals("initialized", r.next());
      kvt(List.of(), store, List.of("set", "SYSTEM.app.a", "1"));
      assertTrue(held.await(WAIT_SECONDS, TimeUnit.SECONDS), "the listener is held");
      // Each kvt trims the journal to its newest entry in its first write.
      for (String k : List.of("b", "c")) {
        kvt(List.of("env", "KVT_JOURNAL_ENTRIES=1"), store, List.of("set", "SYSTEM.app." + k, k));
      }
      release.countDown();
      List<Object> calls = new ArrayList<>();
      while (!calls.contains("resynced")) {
        calls.add(r.next());
        assertTrue(calls.size() < 10, calls.toString());
      }
      kvt(List.of(), store, List.of("set", "SYSTEM.app.d", "4"));
      RegistryEvent after = null;
      while (after == null || !after.key().equals("SYSTEM.app.d")) {
        Object call = r.next();
        assertTrue(call instanceof RegistryEvent, "one resync only: " + calls + ", " + call);
        after = (RegistryEvent) call;
      }
      assertEquals(RegistryEvent.Kind.CREATED, after.kind());
      assertTrue(w.isOpen());
    }
  }

  /** A store of the test's own: a file in its directory, or a chroot beside the run's. */
  private String ownStore(String name) {
    return ZOOKEEPER ? RUN_STORE + "-" + name : dir.resolve(name + ".db").toString();
  }

  private static Object[] event(RegistryEvent.Kind kind, String key, String newKey) {
    return new Object[] {kind, key, newKey};
  }

  /** Runs kvt on the store, after the words of {@code as} (to run it as another user). */
  private String kvt(List<String> as, String store, List<String> arguments) throws Exception {
    return KvtProcess.run(as, store, dir, arguments);
  }
}
