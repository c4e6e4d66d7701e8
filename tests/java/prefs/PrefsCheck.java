import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.prefs.BackingStoreException;
import java.util.prefs.InvalidPreferencesFormatException;
import java.util.prefs.Preferences;

/**
 * Preferences through java.util.prefs alone, in steps that run in separate JVMs on
 * one store: "write" changes the trees and flushes, "read" (a later JVM) finds them,
 * "denied" and "unavailable" check that the store's refusals are
 * BackingStoreExceptions. The system property kvt.command names the kvt command,
 * which the steps run to look at the store or change it under the JVM. Prints "prefs <step>: ok" when every check held.
 */
public final class PrefsCheck {
  // Names that need escaping: the separator, the escape and entry marks, spaces,
  // controls, characters beyond ASCII, a supplementary one and a lone surrogate.
  static final List<String> NAMES = List.of("plain", "a.b", "..", "%41", "%u0041", "=x", "x=",
      " sp ace ", "tab\there", "\u00fc\u65e5\u672c", "face\ud83d\ude00", "lone\ud800", "\u0085nel");
  // Keys may hold "/" as well.
  static final String SLASHED = "slash/in/key";
  static final String LONG_ASCII = "v".repeat(Preferences.MAX_VALUE_LENGTH);
  static final String LONG_WIDE = "\u65e5".repeat(Preferences.MAX_VALUE_LENGTH);
  static final String LONG_FACES = "\ud83d\ude00".repeat(Preferences.MAX_VALUE_LENGTH / 2);

  private static int failures;

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "write" -> write();
      case "read" -> read();
      case "denied" -> denied();
      case "unavailable" -> unavailable();
      default -> throw new IllegalArgumentException(args[0]);
    }
    if (failures > 0) {
      System.out.println("prefs " + args[0] + ": " + failures + " checks failed");
      System.exit(1);
    }
    System.out.println("prefs " + args[0] + ": ok");
  }

  static void write() throws BackingStoreException {
    Preferences user = Preferences.userRoot().node("kvt-prefs-test");
    Preferences system = Preferences.systemRoot().node("kvt-prefs-test");
    check(user.isUserNode() && !system.isUserNode(), "user and system nodes");
    user.put("greeting", "hello");
    user.putInt("count", 42);
    user.putLong("big", Long.MIN_VALUE);
    user.putBoolean("on", true);
    user.putDouble("ratio", 0.25);
    user.putByteArray("bytes", new byte[] {0, 1, 2, (byte) 255});
    user.put("", "the empty key");
    user.put("empty", "");
    system.put("setting", "system-wide");
    Preferences names = user.node("names");
    for (String name : NAMES) {
      names.put(name, "value of " + name);
      names.node(name).put(name, name);
    }
    names.put(SLASHED, SLASHED);
    // Values of prefs' own limit, in one, three and four (two chars) bytes a character.
    user.put("long-ascii", LONG_ASCII);
    user.put("long-wide", LONG_WIDE);
    user.put("long-faces", LONG_FACES);
    // Seen before the flush, in this JVM only.
    equal(user.get("greeting", null), "hello", "a change before the flush");
    user.flush();
    system.flush();

    // Removed and changed after the flush: the next JVM sees the new state.
    user.put("gone", "soon");
    user.flush();
    user.remove("gone");
    user.put("greeting", "hello again");
    user.node("doomed/child").put("k", "v");
    user.flush();
    check(user.nodeExists("doomed/child"), "a flushed node exists");
    user.node("doomed").removeNode();
    check(!user.nodeExists("doomed"), "a removed node is gone");
    user.sync();
    // Written at exit, without a flush.
    user.put("unflushed", "written at exit");

    // A name that the store's names cannot hold: the flush fails, and says why.
    Preferences deep = user;
    for (int i = 0; i < 4; i++) {
      deep = deep.node("n".repeat(Preferences.MAX_NAME_LENGTH));
    }
    deep.put("k", "v");
    try {
      deep.flush();
      check(false, "a flush past the store's name limit");
    } catch (BackingStoreException e) {
      check(e.getCause() != null && e.getMessage().contains("SYSTEM.java.prefs.user"),
          "the failed flush says why: " + e.getMessage());
    }
    user.node("n".repeat(Preferences.MAX_NAME_LENGTH)).removeNode();

    // A node's flush is all or nothing: a key too long for a component (each lone
    // surrogate takes six bytes) keeps the good one out too.
    Preferences atomic = user.node("atomic");
    atomic.put("good", "1");
    atomic.put("\udc00".repeat(Preferences.MAX_KEY_LENGTH), "bad");
    try {
      atomic.flush();
      check(false, "a flush of a key too long for a component");
    } catch (BackingStoreException e) {
      check(e.getCause() != null, "the failed flush carries its cause");
    }
    // prefs.check.atomic=false: a store that commits a transaction's first write early.
    if (!"false".equals(System.getProperty("prefs.check.atomic"))) {
      int exists = kvt("exists", "SYSTEM.java.prefs.user." + System.getProperty("user.name")
          + ".kvt-prefs-test.atomic");
      check(exists == 1, "nothing of a flush that failed: kvt exists gives " + exists);
    }
    atomic.removeNode(); // nothing waits at exit
    user.flush();
  }

  static void read() throws BackingStoreException, IOException, InvalidPreferencesFormatException {
    Preferences user = Preferences.userRoot().node("kvt-prefs-test");
    Preferences system = Preferences.systemRoot().node("kvt-prefs-test");
    equal(user.get("greeting", null), "hello again", "a string");
    equal(user.getInt("count", 0), 42, "an int");
    equal(user.getLong("big", 0), Long.MIN_VALUE, "a long");
    equal(user.getBoolean("on", false), true, "a boolean");
    equal(user.getDouble("ratio", 0), 0.25, "a double");
    check(Arrays.equals(user.getByteArray("bytes", null), new byte[] {0, 1, 2, (byte) 255}),
        "a byte array");
    equal(user.get("", null), "the empty key", "the empty key");
    equal(user.get("empty", null), "", "an empty value");
    equal(user.get("gone", "absent"), "absent", "a removed key");
    equal(user.get("unflushed", null), "written at exit", "a change written at exit");
    equal(system.get("setting", null), "system-wide", "the system tree");
    equal(user.get("setting", "absent"), "absent", "the trees are apart");
    equal(user.get("long-ascii", null), LONG_ASCII, "8,192 ASCII characters");
    equal(user.get("long-wide", null), LONG_WIDE, "8,192 characters of three bytes");
    equal(user.get("long-faces", null), LONG_FACES, "8,192 chars of supplementary characters");
    List<String> keys = List.of("", "big", "bytes", "count", "empty", "greeting", "long-ascii",
        "long-faces", "long-wide", "on", "ratio", "unflushed");
    equal(sorted(user.keys()), keys, "the keys");
    equal(sorted(user.childrenNames()), List.of("names"), "the children");
    Preferences names = user.node("names");
    List<String> keyNames = new ArrayList<>(NAMES);
    keyNames.add(SLASHED);
    equal(sorted(names.keys()), sorted(keyNames.toArray(new String[0])), "escaped keys");
    equal(names.get(SLASHED, null), SLASHED, "a key with slashes");
    equal(sorted(names.childrenNames()), sorted(NAMES.toArray(new String[0])), "escaped nodes");
    for (String name : NAMES) {
      equal(names.get(name, null), "value of " + name, "the key " + name);
      check(names.nodeExists(name), "the node " + name);
      equal(names.node(name).get(name, null), name, "a key of the node " + name);
    }
    check(!user.nodeExists("doomed"), "a node removed by another JVM");
    check(!user.nodeExists("n".repeat(Preferences.MAX_NAME_LENGTH)), "a node that failed");

    // A node that another process removes: the next flush makes it again.
    Preferences outside = user.node("outside");
    outside.put("k", "before");
    outside.flush();
    check(kvt("rm", "-r", "SYSTEM.java.prefs.user." + System.getProperty("user.name")
        + ".kvt-prefs-test.outside") == 0, "kvt rm");
    equal(outside.get("k", "gone"), "gone", "an entry removed by another process");
    outside.put("k", "after");
    outside.flush();
    equal(outside.get("k", null), "after", "a node made again");

    // Exported as XML, removed, imported again.
    Preferences exported = user.node("exported");
    exported.put("a", "1");
    exported.node("below").putInt("b", 2);
    exported.flush();
    ByteArrayOutputStream xml = new ByteArrayOutputStream();
    exported.exportSubtree(xml);
    exported.removeNode();
    check(!user.nodeExists("exported"), "a removed sub-tree");
    Preferences.importPreferences(new ByteArrayInputStream(xml.toByteArray()));
    user.flush();
    equal(user.node("exported").get("a", null), "1", "an imported entry");
    equal(user.node("exported/below").getInt("b", 0), 2, "an imported node");

    // Changed here and read back at once; then the test's tree goes.
    user.putInt("count", 43);
    user.sync();
    equal(user.getInt("count", 0), 43, "a change synced");
    user.removeNode();
    Preferences.userRoot().flush();
    check(!Preferences.userRoot().nodeExists("kvt-prefs-test"), "the removed test tree");
  }

  /** Another user: the system tree is not theirs to change. */
  static void denied() throws BackingStoreException {
    Preferences system = Preferences.systemRoot().node("kvt-prefs-test");
    equal(system.get("setting", null), "system-wide", "another user reads the system tree");
    system.put("setting", "changed");
    try {
      system.flush();
      check(false, "another user's flush into the system tree");
    } catch (BackingStoreException e) {
      check(e.getCause() != null, "the refusal carries its cause: " + e.getMessage());
    }
    try {
      system.removeNode();
      check(false, "another user's removal of a system node");
    } catch (BackingStoreException e) {
      check(e.getCause() != null, "the refused removal carries its cause: " + e.getMessage());
    }
    check(system.nodeExists(""), "a node whose removal was refused");
    equal(system.get("setting", null), "changed", "the change that waits in it");
    // The refused change still waits: the exit tries it again and logs the refusal.
    Preferences mine = Preferences.userRoot().node("kvt-prefs-test");
    mine.put("mine", "yes");
    mine.flush();
    equal(mine.get("mine", null), "yes", "another user's own tree");
  }

  /** A store that cannot be opened: every operation that asks it fails, get gives its default. */
  static void unavailable() {
    Preferences user = Preferences.userRoot().node("kvt-prefs-test");
    equal(user.get("greeting", "default"), "default", "get without a store");
    user.put("greeting", "hello");
    try {
      user.flush();
      check(false, "a flush without a store");
    } catch (BackingStoreException e) {
      check(e.getMessage().contains("registry"), "the flush says why: " + e.getMessage());
    }
    try {
      user.keys();
      check(false, "keys without a store");
    } catch (BackingStoreException e) {
      check(true, "keys");
    }
    user.remove("greeting");
  }

  /** The exit status of the kvt command with these arguments, -1 when it does not end in a minute. */
  static int kvt(String... args) {
    List<String> command = new ArrayList<>(List.of(System.getProperty("kvt.command")));
    command.addAll(List.of(args));
    try {
      Process process = new ProcessBuilder(command).inheritIO().start();
      return process.waitFor(60, TimeUnit.SECONDS) ? process.exitValue() : -1;
    } catch (IOException e) {
      return -1;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return -1;
    }
  }

  static List<String> sorted(String[] names) {
    String[] copy = names.clone();
    Arrays.sort(copy);
    return List.of(copy);
  }

  static void equal(Object actual, Object expected, String what) {
    if (!expected.equals(actual)) {
      String shown = String.valueOf(actual);
      System.out.println("FAILED: " + what + ": got "
          + (shown.length() > 200 ? shown.substring(0, 200) + "..." : shown));
      failures++;
    }
  }

  static void check(boolean condition, String what) {
    if (!condition) {
      System.out.println("FAILED: " + what);
      failures++;
    }
  }
}
