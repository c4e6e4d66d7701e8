package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import java.util.RandomAccess;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The Java API against the store that {@link Registry#open()} finds (KVT_REGISTRY: the SQLite
 * file of the test run, or a ZooKeeper chroot); each test under its own key.
 */
class RegistryTest extends OwnKeyFixture {
  RegistryTest() {
    super("SYSTEM.");
  }

  @Test
  void textValuesAndMissingKeys() {
    registry.set(base + ".name", "blue");
    assertEquals(Optional.of("blue"), registry.get(base + ".name"));
    String odd = "gr\u00fcn \ud83d\ude00 nul\u0000 lone\ud800 end";
    registry.set(base + ".name", odd);
    assertEquals(Optional.of(odd), registry.get(base + ".name"));
    String missing = base + ".missing";
    assertEquals(Optional.empty(), registry.get(missing));
    assertEquals(OptionalInt.empty(), registry.getInt(missing));
    assertEquals(OptionalLong.empty(), registry.getLong(missing));
    assertEquals(Optional.empty(), registry.stat(missing));
    assertFalse(registry.exists(missing));
    assertEquals(List.of(), registry.getList(missing));
    assertEquals(List.of(), registry.list(missing));
    registry.delete(missing, false);
    // A key without a value reads as empty too.
    assertEquals(Optional.empty(), registry.get(base));
    assertEquals(List.of(), registry.getList(base));
  }

  @Test
  void typedValuesInTheSharedLayout() {
    Object[][] stored = {
      // setter, getter's result, stat's type and size, get's text
      {(Executable) () -> registry.setInt(base + ".k", 9999), OptionalInt.of(9999), ValueType.INT,
          4L, "9999"},
      {(Executable) () -> registry.setInt(base + ".k", -999), OptionalInt.of(-999), ValueType.INT,
          4L, "-999"},
      {(Executable) () -> registry.set(base + ".k", "42", ValueType.INT), OptionalInt.of(42),
          ValueType.INT, 4L, "42"},
      {(Executable) () -> registry.setLong(base + ".k", 99_999_999L),
          OptionalLong.of(99_999_999L), ValueType.LONG, 8L, "99999999"},
      {(Executable) () -> registry.set(base + ".k", "-9999999", ValueType.LONG),
          OptionalLong.of(-9_999_999L), ValueType.LONG, 8L, "-9999999"},
    };
    for (Object[] c : stored) {
      assertDoesNotThrow((Executable) c[0]);
      KeyInfo info = registry.stat(base + ".k").orElseThrow();
      assertEquals(c[2], info.type());
      assertEquals(c[3], info.size());
      assertEquals(Optional.of(c[4]), registry.get(base + ".k"), "an int or long reads as text");
      Object read = c[1] instanceof OptionalInt ? registry.getInt(base + ".k")
          : registry.getLong(base + ".k");
      assertEquals(c[1], read);
    }
    registry.setInt(base + ".k", 12);
    assertEquals(OptionalLong.of(12), registry.getLong(base + ".k"), "an int reads as a long");
  }

  @Test
  void whatTheLayoutCannotHoldIsRefusedNeverCut() {
    String key = base + ".k";
    registry.setInt(key, 7);
    Object[][] refused = {
      // the call, a word of the reason
      {(Executable) () -> registry.setInt(key, 10000), "-999 to 9999"},
      {(Executable) () -> registry.setInt(key, -1000), "-999 to 9999"},
      {(Executable) () -> registry.setLong(key, 123456789012L), "-9999999 to 99999999"},
      {(Executable) () -> registry.set(key, "12345", ValueType.INT), "does not fit"},
      {(Executable) () -> registry.set(key, "abc", ValueType.INT), "not a decimal integer"},
      {(Executable) () -> registry.set(key, "1.5", ValueType.LONG), "not a decimal integer"},
      {(Executable) () -> registry.set(key, "+42", ValueType.INT), "not a decimal integer"},
      {(Executable) () -> registry.set(key, "x", ValueType.LIST), "setList"},
      {(Executable) () -> registry.set(key, "x".repeat(Registry.MAX_VALUE)), "too large"},
      {(Executable) () -> registry.setList(key, List.of("a", "", "b")), "empty"},
      {(Executable) () -> registry.setList(key, List.of("y".repeat(600_000), "z".repeat(600_000))),
          "1000000"},
      {(Executable) () -> registry.set("a", "v"), "full key name"},
      {(Executable) () -> registry.get("SYSTEMX.a"), "full key name"},
      {(Executable) () -> registry.chmod(key, 64, 0, 0), "0 to 63"},
      {(Executable) () -> registry.chown(key, "u".repeat(64), null), "at most 63"},
      {(Executable) () -> registry.create(base + ".u", SecurityType.USER_OWNED), "user"},
    };
    for (Object[] c : refused) {
      IllegalArgumentException e = assertThrows(IllegalArgumentException.class, (Executable) c[0]);
      assertTrue(e.getMessage().contains((String) c[1]), c[1] + ": " + e.getMessage());
      assertEquals(OptionalInt.of(7), registry.getInt(key), c[1] + ": nothing is written");
    }
    assertFalse(registry.exists(base + ".u"));
  }

  @Test
  void readingAsAnotherTypeNamesTheKeysType() {
    registry.setList(base + ".list", List.of("n1", "n2"));
    registry.set(base + ".text", "abc");
    registry.setLong(base + ".long", 5);
    Object[][] wrong = {
      {(Executable) () -> registry.get(base + ".list"), "holds a list"},
      {(Executable) () -> registry.getInt(base + ".list"), "holds a list"},
      {(Executable) () -> registry.getList(base + ".text"), "holds a text"},
      {(Executable) () -> registry.getInt(base + ".text"), "holds a text"},
      {(Executable) () -> registry.getLong(base + ".text"), "holds a text"},
      {(Executable) () -> registry.getInt(base + ".long"), "holds a long"},
    };
    for (Object[] c : wrong) {
      RegistryException e = assertThrows(RegistryException.class, (Executable) c[0]);
      assertEquals(RegistryError.WRONG_TYPE, e.error());
      assertTrue(e.getMessage().contains((String) c[1]), c[1] + ": " + e.getMessage());
    }
  }

  @Test
  void valuesAndListsOfAnySizeTheStoreTakes() {
    // A ZooKeeper request holds somewhat less than the SQLite store's 1,000,000 bytes.
    int size = onZooKeeper() ? 500_000 : Registry.MAX_VALUE;
    String text = "t".repeat(size - 1);
    registry.set(base + ".text", text);
    assertEquals(Optional.of(text), registry.get(base + ".text"));
    assertEquals(size, registry.stat(base + ".text").orElseThrow().size());
    List<String> many = new ArrayList<>();
    for (int i = 0; i < 20_000; i++) {
      many.add("item-" + i);
    }
    registry.setList(base + ".list", many);
    assertEquals(many, registry.getList(base + ".list"));
    // Strings of every length across the natives' 16-byte steps, UTF-8 beyond ASCII, and the
    // bridge's forms of U+0000 and lone surrogates, which the natives convert themselves.
    List<String> odd = new ArrayList<>();
    for (int n = 1; n <= 40; n++) {
      odd.add("s".repeat(n));
    }
    odd.addAll(List.of("gr\u00fcn", "\ud83d\ude00", "x"));
    List<List<String>> lists = List.of(odd, List.of("nul\u0000x", "lone\ud800", "y"));
    for (List<String> list : lists) {
      registry.setList(base + ".odd", list);
      List<String> read = registry.getList(base + ".odd");
      assertEquals(list.size(), read.size());
      assertEquals(list, read);
      assertEquals(list.get(list.size() - 1), read.get(list.size() - 1));
      assertThrows(UnsupportedOperationException.class, () -> read.set(0, "changed"));
    }
    registry.setList(base + ".empty", List.of());
    assertEquals(List.of(), registry.getList(base + ".empty"));
    assertEquals(ValueType.LIST, registry.stat(base + ".empty").orElseThrow().type());
  }

  /**
   * A long list comes in the bytes the client holds for it: it stays as it was read whatever is
   * written or closed after, reads the same from several threads, and each hold is released at
   * its list's first use, or else when the list is collected.
   */
  @Test
  void longListsStayAsReadAndReleaseTheirHolds() throws Exception {
    String key = base + ".long";
    List<String> plain = new ArrayList<>();
    for (int i = 0; i < 2_000; i++) {
      plain.add("item-" + i);
    }
    List<String> converted = new ArrayList<>(plain); // converted by the natives at the first read
    converted.addAll(List.of("gr\u00fcn", "nul\u0000x", "lone\ud800"));
    assertEquals(0, holdsAfterCollection(0), "no hold of an earlier test's list");
    for (List<String> written : List.of(plain, converted)) {
      registry.setList(key, written);
      List<String> read = registry.getList(key);
      List<String> shared = registry.getList(key);
      assertEquals(2, RegistryNative.heldLists(), "a hold for each long list read");
      registry.setList(key, List.of("changed"));
      assertEquals(written, read, "unchanged by the write after it");
      assertEquals(1, RegistryNative.heldLists(), "released at the first use");
      registry.delete(key, false);
      ExecutorService pool = Executors.newFixedThreadPool(4);
      try {
        List<Future<Boolean>> same = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
          same.add(pool.submit(() -> {
            for (int i = written.size() - 1; i >= 0; i--) {
              if (!written.get(i).equals(shared.get(i))) {
                return false;
              }
            }
            return shared.size() == written.size();
          }));
        }
        for (Future<Boolean> f : same) {
          assertTrue(f.get(60, TimeUnit.SECONDS), "the same list in every thread");
        }
      } finally {
        pool.shutdownNow();
      }
      assertEquals(0, RegistryNative.heldLists());
      assertThrows(UnsupportedOperationException.class, () -> shared.set(0, "x"));
    }
    // Lists dropped unread are released when collected; a list outlives its registry.
    registry.setList(key, plain);
    for (int i = 0; i < 50; i++) {
      assertTrue(registry.getList(key) instanceof RandomAccess);
    }
    List<String> kept = registry.getList(key);
    assertEquals(1, holdsAfterCollection(1), "the lists dropped released, the one kept held");
    registry.set(key + "-text", "t".repeat(10_000));
    assertThrows(RegistryException.class, () -> registry.getList(key + "-text"));
    assertEquals(1, RegistryNative.heldLists(), "nothing held for a refused read");
    registry.close();
    assertEquals(plain, kept);
    assertEquals(0, RegistryNative.heldLists());
    registry = Registry.open();
  }

  /** The holds left after collections, waiting (bounded) for them to come down to wanted. */
  private static long holdsAfterCollection(long wanted) throws InterruptedException {
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (RegistryNative.heldLists() > wanted && System.nanoTime() < end) {
      System.gc();
      Thread.sleep(20);
    }
    return RegistryNative.heldLists();
  }

  @Test
  void statChmodAndChown() {
    String key = base + ".k";
    registry.set(key, "v");
    KeyInfo info = registry.stat(key).orElseThrow();
    assertEquals(ValueType.TEXT, info.type());
    assertEquals(2, info.size());
    assertEquals(System.getProperty("user.name"), info.user());
    assertEquals(63, info.userPermissions());
    assertEquals(63, info.groupPermissions());
    assertEquals(3, info.otherPermissions());
    registry.chmod(key, 63, 1, 0);
    registry.chown(key, null, "ops");
    info = registry.stat(key).orElseThrow();
    assertEquals(List.of(63, 1, 0),
        List.of(info.userPermissions(), info.groupPermissions(), info.otherPermissions()));
    assertEquals(System.getProperty("user.name"), info.user(), "a null user is kept");
    assertEquals("ops", info.group());
    assertEquals(Optional.of("ops"), registry.group(key));
    registry.create(base + ".none", SecurityType.PROCESS_OWNED);
    assertEquals(ValueType.NONE, registry.stat(base + ".none").orElseThrow().type());
    RegistryException e = assertThrows(RegistryException.class,
        () -> registry.chmod(base + ".missing", 63, 63, 3));
    assertEquals(RegistryError.NO_SUCH_KEY, e.error());
  }

  @Test
  void transactionsCommitOnceOrNotAtAll() {
    registry.transaction(r -> {
      r.set(base + ".a", "1");
      r.setInt(base + ".b", 2);
      assertEquals(Optional.of("1"), r.get(base + ".a"), "a read sees the scope's writes");
    });
    assertEquals(List.of("a", "b"), registry.list(base));
    IllegalStateException thrown = assertThrows(IllegalStateException.class,
        () -> registry.transaction(r -> {
          r.set(base + ".a", "changed");
          r.set(base + ".c", "3");
          throw new IllegalStateException("changed my mind");
        }));
    assertEquals("changed my mind", thrown.getMessage(), "the work's own exception goes on");
    assertEquals(Optional.of("1"), registry.get(base + ".a"));
    assertFalse(registry.exists(base + ".c"));
    // A failing write inside is the work's exception too: nothing of the scope stays.
    RegistryException e = assertThrows(RegistryException.class, () -> registry.transaction(r -> {
      r.set(base + ".d", "4");
      r.create(base + ".a", SecurityType.PROCESS_OWNED);
    }));
    assertEquals(RegistryError.EXISTS, e.error());
    assertFalse(registry.exists(base + ".d"));
    // An inner transaction that throws abandons the outer one.
    e = assertThrows(RegistryException.class, () -> registry.transaction(r -> {
      r.set(base + ".e", "5");
      assertThrows(IllegalStateException.class, () -> r.transaction(inner -> {
        throw new IllegalStateException("inner");
      }));
    }));
    assertEquals(RegistryError.ABANDONED, e.error());
    assertFalse(registry.exists(base + ".e"));
  }

  @Test
  void aTransactionWhoseNameAnotherClientTookRunsAgain() {
    String location = String.valueOf(System.getenv("KVT_REGISTRY"));
    // Only a cluster store commits a transaction optimistically; on SQLite the other writer
    // would wait for the transaction's lock.
    assumeTrue(location.startsWith("zk://"), "a cluster store");
    String key = base + ".taken";
    int[] runs = {0};
    try (Registry other = Registry.open(location)) {
      registry.transaction(r -> {
        runs[0]++;
        r.set(key, "mine");
        if (runs[0] == 1) {
          other.set(key, "theirs");  // another client makes the key before the commit
        }
      });
    }
    assertEquals(2, runs[0], "the work ran again once");
    assertEquals(Optional.of("mine"), registry.get(key), "the second run wrote the key made");
  }

  @Test
  void creationSecurityAndOwners() {
    registry.create(base + ".user", SecurityType.USER_OWNED, "operator", "ops");
    assertEquals(Optional.of("operator"), registry.owner(base + ".user"));
    assertEquals(Optional.of("ops"), registry.group(base + ".user"));
    registry.create(base + ".open", SecurityType.OPEN);
    assertEquals(Optional.empty(), registry.owner(base + ".open"));
    assertEquals(63, registry.stat(base + ".open").orElseThrow().otherPermissions());
    registry.create(base + ".mine", SecurityType.PROCESS_OWNED);
    assertEquals(Optional.of(System.getProperty("user.name")), registry.owner(base + ".mine"));
    registry.create(base + ".mine.child", SecurityType.INHERITED);
    assertEquals(3, registry.stat(base + ".mine.child").orElseThrow().otherPermissions());
    RegistryException e = assertThrows(RegistryException.class,
        () -> registry.create(base + ".mine", SecurityType.PROCESS_OWNED));
    assertEquals(RegistryError.EXISTS, e.error());
    assertTrue(e.getMessage().startsWith("PRKV-8: "), e.getMessage());
    e = assertThrows(RegistryException.class, () -> registry.owner(base + ".none"));
    assertTrue(e.isNoSuchKey());
  }

  @Test
  void listingDeletionCopyAndMove() {
    for (String n : List.of("b", "a", "c")) {
      registry.set(base + ".src." + n, n);
    }
    registry.set(base + ".src.a.deep", "x".repeat(5000));
    registry.setList(base + ".src.a.list", List.of("l1", "l2"));
    assertEquals(List.of("a", "b", "c"), registry.list(base + ".src"));
    RegistryException e =
        assertThrows(RegistryException.class, () -> registry.delete(base + ".src", false));
    assertEquals(RegistryError.HAS_SUBKEYS, e.error());
    registry.create(base + ".dst", SecurityType.PROCESS_OWNED);
    registry.copy(base + ".src", base + ".dst", SecurityType.PRESERVED);
    assertEquals(Optional.of("x".repeat(5000)), registry.get(base + ".dst.a.deep"));
    assertEquals(List.of("l1", "l2"), registry.getList(base + ".dst.a.list"));
    IllegalArgumentException into = assertThrows(IllegalArgumentException.class,
        () -> registry.copy(base + ".src", base + ".src.b", SecurityType.PRESERVED));
    assertTrue(into.getMessage().contains("within"), into.getMessage());
    registry.move(base + ".dst.a", base, "moved");
    assertEquals(Optional.of("x".repeat(5000)), registry.get(base + ".moved.deep"));
    assertFalse(registry.exists(base + ".dst.a"));
    e = assertThrows(RegistryException.class,
        () -> registry.move(base + ".src", base + ".src.a", "loop"));
    assertEquals(RegistryError.MOVE_INTO_SELF, e.error());
    registry.delete(base + ".src", true);
    assertFalse(registry.exists(base + ".src.a.deep"));
    e = assertThrows(RegistryException.class, () -> registry.delete(Registry.ROOT, true));
    assertEquals(RegistryError.TOP_LEVEL, e.error());
  }

  @Test
  void everyRefusalCarriesItsReason() {
    RegistryException e =
        assertThrows(RegistryException.class, () -> registry.set(base + "..x", "v"));
    assertEquals(RegistryError.NAME_SYNTAX, e.error());
    assertTrue(e.getMessage().startsWith("PRKV-5: ") && e.getMessage().contains(base + "..x"),
        e.getMessage());
    for (RegistryError error : RegistryError.values()) {
      assertEquals(error, RegistryError.of(error.code()));
    }
    assertEquals(RegistryError.UNKNOWN, RegistryError.of(77));
  }

  @Test
  void twoThreadsShareOneRegistry() throws Exception {
    AtomicReference<Throwable> failure = new AtomicReference<>();
    CountDownLatch start = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 2; t++) {
      final int id = t;
      threads.add(new Thread(() -> {
        try {
          start.await();
          for (int i = 0; i < 150; i++) {
            String key = base + ".t" + id + ".k" + i;
            registry.set(key, "v" + i);
            assertEquals(Optional.of("v" + i), registry.get(key));
            // Another instance opened and closed meanwhile leaves this one usable.
            if (i % 50 == 0) {
              Registry.open().close();
            }
          }
        } catch (Throwable e) {
          failure.compareAndSet(null, e);
        }
      }));
    }
    threads.forEach(Thread::start);
    start.countDown();
    for (Thread t : threads) {
      t.join();
    }
    if (failure.get() != null) {
      throw new AssertionError(failure.get());
    }
    assertEquals(150, registry.list(base + ".t0").size());
    assertEquals(150, registry.list(base + ".t1").size());
  }

  /** A missing key that is remembered as missing is seen once it is made, here or elsewhere. */
  @Test
  void aRememberedAbsenceEndsWithTheKey() throws InterruptedException {
    String mine = base + ".mine";
    String theirs = base + ".theirs";
    assumeFalse("mem:".equals(System.getenv("KVT_REGISTRY")), "mem: opens a new store each time");
    try (Registry other = Registry.open()) {
      for (int i = 0; i < 2; i++) {
        assertEquals(Optional.empty(), registry.get(mine));
        assertEquals(Optional.empty(), registry.get(theirs));
      }
      registry.set(mine, "at once");
      assertEquals(Optional.of("at once"), registry.get(mine), "this client's own write");
      other.set(theirs, "soon");
      Optional<String> seen = registry.get(theirs);
      for (int i = 0; i < 100 && seen.isEmpty(); i++) {  // another session: at most 5 s
        Thread.sleep(50);
        seen = registry.get(theirs);
      }
      assertEquals(Optional.of("soon"), seen);
    }
  }

  @Test
  void aClosedRegistryRefusesCalls() {
    Registry other = Registry.open();
    other.close();
    other.close();
    assertThrows(IllegalStateException.class, () -> other.get(base));
    assertTrue(registry.exists(base), "the others stay open");
  }

  private static boolean onZooKeeper() {
    String location = System.getenv("KVT_REGISTRY");
    return location != null && location.startsWith("zk://");
  }

  private static void assertDoesNotThrow(Executable e) {
    org.junit.jupiter.api.Assertions.assertDoesNotThrow(e);
  }
}
