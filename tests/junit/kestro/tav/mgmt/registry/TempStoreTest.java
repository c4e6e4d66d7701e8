package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Stores chosen in code: JUnit's temporary directories, side by side, shared with kvt. */
class TempStoreTest {
  @TempDir Path dir;

  @Test
  void twoStoresSideBySide() {
    try (Registry a = Registry.open(dir.resolve("a.db"));
        Registry b = Registry.open(dir.resolve("sub/b.db").toString())) {
      a.set("SYSTEM.app.name", "alpha");
      b.set("SYSTEM.app.name", "beta");
      b.setInt("SYSTEM.app.only", 1);
      assertEquals(Optional.of("alpha"), a.get("SYSTEM.app.name"));
      assertEquals(Optional.of("beta"), b.get("SYSTEM.app.name"));
      assertFalse(a.exists("SYSTEM.app.only"));
      a.transaction(r -> r.set("SYSTEM.app.name", "alpha2"));
      a.close();
      assertEquals(Optional.of("beta"), b.get("SYSTEM.app.name"), "the other stays open");
    }
    try (Registry again = Registry.open(dir.resolve("a.db"))) {
      assertEquals(Optional.of("alpha2"), again.get("SYSTEM.app.name"), "written durably");
    }
  }

  @Test
  void theSystemPropertyChoosesTheStoreOfOpen() {
    Path file = dir.resolve("chosen.db");
    String before = System.getProperty(Registry.LOCATION_PROPERTY);
    System.setProperty(Registry.LOCATION_PROPERTY, file.toString());
    try (Registry registry = Registry.open()) {
      registry.set("SYSTEM.chosen", "yes");
      assertEquals(file.toString(), registry.location());
    } finally {
      if (before == null) {
        System.clearProperty(Registry.LOCATION_PROPERTY);
      } else {
        System.setProperty(Registry.LOCATION_PROPERTY, before);
      }
    }
    try (Registry registry = Registry.open(file)) {
      assertEquals(Optional.of("yes"), registry.get("SYSTEM.chosen"));
    }
  }

  @Test
  void openExistingCreatesNothing() throws IOException {
    Path missing = dir.resolve("missing.db");
    RegistryException e =
        assertThrows(RegistryException.class, () -> Registry.openExisting(missing.toString()));
    assertEquals(RegistryError.OPEN, e.error());
    assertTrue(e.getMessage().startsWith("PRKV-20: ") && e.getMessage().contains("missing.db"),
        e.getMessage());
    assertFalse(Files.exists(missing));
    Path other = dir.resolve("other.txt");
    Files.writeString(other, "not a registry store, but long enough to be read as one.\n");
    e = assertThrows(RegistryException.class, () -> Registry.open(other));
    assertEquals(RegistryError.NOT_A_STORE, e.error());
    assertThrows(IllegalArgumentException.class, () -> Registry.open(""));
  }

  /** kvt writes, the API reads whole, and the reverse. */
  @Test
  void eachReadsWhatKvtWrites() throws Exception {
    Path file = dir.resolve("shared.db");
    List<String> items = new ArrayList<>();
    for (int i = 0; i < 200; i++) {
      items.add("host-" + i);
    }
    List<String> command = new ArrayList<>(List.of("set", "SYSTEM.kvt.list", "--type", "list"));
    command.addAll(items);
    kvt(file, command);
    kvt(file, List.of("set", "SYSTEM.kvt.text", "x".repeat(2000)));
    kvt(file, List.of("set", "SYSTEM.kvt.int", "--type", "int", "-12"));
    try (Registry registry = Registry.open(file)) {
      assertEquals(items, registry.getList("SYSTEM.kvt.list"));
      assertEquals(Optional.of("x".repeat(2000)), registry.get("SYSTEM.kvt.text"));
      assertEquals(OptionalInt.of(-12), registry.getInt("SYSTEM.kvt.int"));
      registry.setInt("SYSTEM.api.int", 9999);
      registry.setLong("SYSTEM.api.long", -9_999_999);
      registry.setList("SYSTEM.api.list", List.of("a b", "c"));
    }
    assertEquals("9999\n", kvt(file, List.of("get", "SYSTEM.api.int")));
    assertEquals("-9999999\n", kvt(file, List.of("get", "SYSTEM.api.long")));
    assertEquals("a b\nc\n", kvt(file, List.of("get", "SYSTEM.api.list")));
    assertTrue(kvt(file, List.of("stat", "SYSTEM.api.int")).contains("int"));
  }

  private static String kvt(Path store, List<String> arguments) throws Exception {
    return KvtProcess.run(List.of(), store.toString(), store.getParent(), arguments);
  }
}
