package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInfo;

/** The Java API against the real store that KVT_REGISTRY names; each test under its own key. */
class RegistryTest {
  private Registry registry;
  private String base;

  @BeforeEach
  void open(TestInfo info) {
    registry = Registry.open();
    base = "SYSTEM." + info.getTestMethod().orElseThrow().getName();
    registry.create(base, SecurityType.PROCESS_OWNED);
  }

  @AfterEach
  void close() {
    registry.delete(base, true);
    registry.close();
  }

  @Test
  void textValuesAndMissingKeys() {
    registry.set(base + ".name", "blue");
    assertEquals(Optional.of("blue"), registry.get(base + ".name"));
    registry.set(base + ".name", "gr\u00fcn \ud83d\ude00");
    assertEquals(Optional.of("gr\u00fcn \ud83d\ude00"), registry.get(base + ".name"));
    assertEquals(Optional.empty(), registry.get(base + ".missing"));
    assertFalse(registry.exists(base + ".missing"));
    assertEquals(List.of(), registry.getList(base + ".missing"));
    assertEquals(List.of(), registry.list(base + ".missing"));
    registry.delete(base + ".missing", false);
  }

  @Test
  void typedValuesAndLists() {
    registry.set(base + ".int", "1234", ValueType.INT);
    assertEquals(Optional.of("1234"), registry.get(base + ".int"));
    registry.set(base + ".long", "12345678", ValueType.LONG);
    assertEquals(Optional.of("12345678"), registry.get(base + ".long"));
    registry.setList(base + ".list", List.of("one", "two", "three"));
    assertEquals(List.of("one", "two", "three"), registry.getList(base + ".list"));
    assertEquals(Optional.of("one"), registry.get(base + ".list"));
  }

  @Test
  void creationSecurityAndOwners() {
    registry.create(base + ".user", SecurityType.USER_OWNED, "operator", "ops");
    assertEquals(Optional.of("operator"), registry.owner(base + ".user"));
    assertEquals(Optional.of("ops"), registry.group(base + ".user"));
    registry.create(base + ".open", SecurityType.OPEN);
    assertEquals(Optional.empty(), registry.owner(base + ".open"));
    registry.create(base + ".mine", SecurityType.PROCESS_OWNED);
    assertEquals(Optional.of(System.getProperty("user.name")), registry.owner(base + ".mine"));
    RegistryException e = assertThrows(RegistryException.class,
        () -> registry.create(base + ".user2", SecurityType.USER_OWNED));
    assertEquals(0, e.code(), "a user-owned key needs a user: the bridge's own failure");
    e = assertThrows(RegistryException.class,
        () -> registry.create(base + ".mine", SecurityType.PROCESS_OWNED));
    assertEquals(8, e.code());
    assertTrue(e.getMessage().startsWith("PRKV-8: "), e.getMessage());
    e = assertThrows(RegistryException.class, () -> registry.owner(base + ".none"));
    assertTrue(e.isNoSuchKey());
  }

  @Test
  void listingDeletionCopyAndMove() {
    for (String n : List.of("b", "a", "c")) {
      registry.set(base + ".src." + n, n);
    }
    registry.set(base + ".src.a.deep", "deep");
    assertEquals(List.of("a", "b", "c"), registry.list(base + ".src"));
    RegistryException e =
        assertThrows(RegistryException.class, () -> registry.delete(base + ".src", false));
    assertEquals(10, e.code());
    registry.create(base + ".dst", SecurityType.PROCESS_OWNED);
    registry.copy(base + ".src", base + ".dst", SecurityType.PRESERVED);
    assertEquals(Optional.of("deep"), registry.get(base + ".dst.a.deep"));
    registry.move(base + ".dst.a", base, "moved");
    assertEquals(Optional.of("deep"), registry.get(base + ".moved.deep"));
    assertFalse(registry.exists(base + ".dst.a"));
    e = assertThrows(RegistryException.class,
        () -> registry.move(base + ".src", base + ".src.a", "loop"));
    assertEquals(14, e.code());
    registry.delete(base + ".src", true);
    assertFalse(registry.exists(base + ".src.a.deep"));
  }

  @Test
  void malformedNamesAreTheClientsRefusal() {
    RegistryException e =
        assertThrows(RegistryException.class, () -> registry.set(base + "..x", "v"));
    assertEquals(5, e.code());
    assertTrue(e.getMessage().contains(base + "..x"), e.getMessage());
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

  @Test
  void whatCouldNotComeBackIsRefusedUpFront() {
    String key = base + ".k";
    String longest = "x".repeat(Registry.MAX_TEXT);
    List<String> most = new ArrayList<>();
    for (int i = 0; i < Registry.MAX_LIST_STRINGS; i++) {
      most.add("s" + i);
    }
    List<String> tooMany = new ArrayList<>(most);
    tooMany.add("one more");
    List<String> tooLarge = List.of("y".repeat(5000), "z".repeat(5000));
    Object[][] refused = {
      // what, the call, a word of the reason
      {"a text over 1023 bytes", (Runnable) () -> registry.set(key, longest + "x"), "1023"},
      {"1023 bytes of UTF-8 in fewer chars", (Runnable) () -> registry.set(key,
          "\u00e9".repeat(512)), "1024 bytes"},
      {"an empty list element", (Runnable) () -> registry.setList(key, List.of("a", "", "b")),
          "empty"},
      {"more than 127 strings", (Runnable) () -> registry.setList(key, tooMany), "127"},
      {"a list over 8192 bytes", (Runnable) () -> registry.setList(key, tooLarge), "8192"},
      {"a relative name to set", (Runnable) () -> registry.set("a", "v"), "full key name"},
      {"a relative name to get", (Runnable) () -> registry.get("a"), "full key name"},
      {"a name beside the root", (Runnable) () -> registry.create("SYSTEMX.a",
          SecurityType.PROCESS_OWNED), "full key name"},
    };
    for (Object[] c : refused) {
      IllegalArgumentException e =
          assertThrows(IllegalArgumentException.class, ((Runnable) c[1])::run, (String) c[0]);
      assertTrue(e.getMessage().contains((String) c[2]), c[0] + ": " + e.getMessage());
      assertFalse(registry.exists(key), c[0] + ": nothing is written");
    }
    registry.set(key, longest);
    assertEquals(Optional.of(longest), registry.get(key));
    registry.set(key, "\ud83d\ude00 nul\u0000 lone\ud800 end");
    assertEquals(Optional.of("\ud83d\ude00 nul\u0000 lone\ud800 end"), registry.get(key));
    registry.setList(key, most);
    assertEquals(most, registry.getList(key));
    List<String> large = List.of("y".repeat(4000), "z".repeat(4000));
    registry.setList(key, large);
    assertEquals(large, registry.getList(key), "a list of more than 1024 bytes comes back");
  }

  @Test
  void aClosedRegistryRefusesCalls() {
    Registry other = Registry.open();
    other.close();
    other.close();
    assertThrows(IllegalStateException.class, () -> other.get(base));
    assertTrue(registry.exists(base), "the others stay open");
  }
}
