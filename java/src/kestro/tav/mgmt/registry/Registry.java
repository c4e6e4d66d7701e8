package kestro.tav.mgmt.registry;

import java.lang.System.Logger.Level;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.function.Consumer;
import kestro.tav.mgmt.nativesystem.NativeLibrary;

/**
 * A registry store: a hierarchical store of keys named by components joined by ".", each with
 * an optional typed value, an owning user and group and three permission words.
 *
 * <pre>{@code
 * try (Registry registry = Registry.open(Path.of("/tmp/test.db"))) {
 *   registry.setInt("SYSTEM.app.port", 7100);
 *   int port = registry.getInt("SYSTEM.app.port").orElse(80);
 *   registry.transaction(r -> {
 *     r.set("SYSTEM.app.name", "blue");
 *     r.setList("SYSTEM.app.hosts", List.of("n1", "n2"));
 *   });
 * }
 * }</pre>
 *
 * <p>Each instance holds a client context of its own on the store it was opened on: instances
 * on different stores work side by side in one JVM. An instance is safe to share between
 * threads; {@link #close} ends it for all of them (calls still running then fail with {@link
 * RegistryError#HANDLE}).
 *
 * <p>Values are stored in the layouts that the natives of {@code KVTNative} and the {@code kvt}
 * command use, so that each reads what the others write: a text (UTF-8 and its NUL, up to
 * 999,999 bytes), an int (decimal text in 4 bytes: -999 to 9999), a long (decimal text in 8
 * bytes: -9999999 to 99999999) and a list of non-empty strings (as many as fit in 1,000,000
 * bytes). A value that its layout cannot hold is refused with {@link IllegalArgumentException},
 * never cut. Reading a key as a type it does not have is a {@link RegistryException} of {@link
 * RegistryError#WRONG_TYPE} that names the key's type; an int or a long reads as text too (its
 * decimal text), and an int as a long.
 *
 * <p>A key that does not exist is no failure for {@link #get}, {@link #getInt}, {@link
 * #getLong}, {@link #getList}, {@link #list}, {@link #stat}, {@link #exists} and {@link
 * #delete}: they give an empty result, and so does a key without a value. Every other failure
 * is a {@link RegistryException} with the client's code and text. Keys are named by their full
 * names: {@link #ROOT} or below it. The writers create a missing key (and the keys between)
 * owned by this process's user and primary group, permissions 63/63/3.
 *
 * <p>{@link #watch} follows the changes that any process commits to a key or a sub-tree and
 * tells a {@link RegistryListener} of each, on a thread of the watch's own (or an executor).
 *
 * <p>The API logs through {@link System.Logger} {@code kestro.tav.mgmt.registry}: each
 * operation and its key at {@code DEBUG}, with the value read or written at {@code TRACE} when
 * the system property {@code kvt.log.values} is {@code true} (values are never logged
 * otherwise).
 */
public final class Registry implements AutoCloseable {
  /** The top-level key, under which every key lies. */
  public static final String ROOT = "SYSTEM";
  /** The system property naming the store that {@link #open()} opens. */
  public static final String LOCATION_PROPERTY = "kvt.registry";
  /** The environment variable naming the store, when the system property does not. */
  public static final String LOCATION_VARIABLE = "KVT_REGISTRY";
  /** The most bytes of a stored value. */
  public static final int MAX_VALUE = 1_000_000;
  /** The smallest int that {@link #setInt} stores. */
  public static final int MIN_INT = -999;
  /** The largest int that {@link #setInt} stores. */
  public static final int MAX_INT = 9999;
  /** The smallest long that {@link #setLong} stores. */
  public static final long MIN_LONG = -9_999_999L;
  /** The largest long that {@link #setLong} stores. */
  public static final long MAX_LONG = 99_999_999L;

  /** The most times {@link #transaction} runs its work. */
  public static final int TRANSACTION_RUNS = 16;

  private static final int OPEN_EXISTING = 1;
  private static final System.Logger LOG = System.getLogger("kestro.tav.mgmt.registry");
  private static final boolean LOG_VALUES = Boolean.getBoolean("kvt.log.values");

  private final long ctx;
  private final String location;
  // The transactions each thread has open on this registry: only the outermost runs again.
  private final ThreadLocal<int[]> depth = ThreadLocal.withInitial(() -> new int[1]);
  private volatile boolean closed;
  private final Set<RegistryWatch> watches = ConcurrentHashMap.newKeySet();

  private Registry(long ctx, String location) {
    this.ctx = ctx;
    this.location = location;
  }

  /**
   * Opens the store that the system property {@code kvt.registry} names, else the one that
   * {@code KVT_REGISTRY} names, else the default ({@code
   * ${XDG_DATA_HOME:-~/.local/share}/kvt/registry.db}), creating it when it does not exist.
   *
   * @return the open registry
   * @throws RegistryException when the store cannot be opened
   */
  public static Registry open() {
    String location = System.getProperty(LOCATION_PROPERTY);
    if (location == null || location.isEmpty()) {
      location = System.getenv(LOCATION_VARIABLE);
    }
    return connect(location == null || location.isEmpty() ? null : location, 0);
  }

  /**
   * Opens the store at a location, creating it when it does not exist.
   *
   * @param location a file path, or a backend's location such as {@code zk://host:2181/chroot}
   * @return the open registry
   * @throws RegistryException when the store cannot be opened
   */
  public static Registry open(String location) {
    return connect(checkLocation(location), 0);
  }

  /**
   * Opens the store file, creating it (and its missing directories) when it does not exist.
   *
   * @param file the store file
   * @return the open registry
   * @throws RegistryException when the store cannot be opened
   */
  public static Registry open(Path file) {
    return connect(checkLocation(Objects.requireNonNull(file, "file").toString()), 0);
  }

  /**
   * Opens the store at a location only if it exists; else a {@link RegistryException} of
   * {@link RegistryError#OPEN}.
   *
   * @param location a file path or a backend's location
   * @return the open registry
   * @throws RegistryException when there is no store or it cannot be opened
   */
  public static Registry openExisting(String location) {
    return connect(checkLocation(location), OPEN_EXISTING);
  }

  private static String checkLocation(String location) {
    Objects.requireNonNull(location, "location");
    if (location.isEmpty()) {
      throw new IllegalArgumentException("an empty registry location");
    }
    return location;
  }

  private static Registry connect(String location, int flags) {
    // Before the natives' class: a library that cannot load fails each open the same way.
    NativeLibrary.load();
    long ctx = RegistryNative.open(location, flags);
    Registry registry = new Registry(ctx, location == null ? "(default)" : location);
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "opened the registry " + registry.location);
    }
    return registry;
  }

  /**
   * Closes the client context and every watch opened on it; later calls raise {@link
   * IllegalStateException}. Idempotent. An instance that is never closed keeps its context (and
   * its store's connection) until the process ends: close it, as with try-with-resources.
   */
  @Override
  public void close() {
    synchronized (this) {
      if (closed) {
        return;
      }
      closed = true;
    }
    // Before the context: each watch's thread is woken and ends.
    for (RegistryWatch watch : watches.toArray(new RegistryWatch[0])) {
      watch.close();
    }
    RegistryNative.close(ctx);
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "closed the registry " + location);
    }
  }

  /**
   * The location this instance was opened on, or "(default)".
   *
   * @return the location
   */
  public String location() {
    return location;
  }

  @Override
  public String toString() {
    return "Registry[" + location + (closed ? ", closed]" : "]");
  }

  // --- reading

  /**
   * The key's text; the decimal text of an int or a long. Empty when the key does not exist or
   * has no value; a list is {@link RegistryError#WRONG_TYPE}.
   *
   * @param key the key's full name
   * @return the text, or empty
   */
  public Optional<String> get(String key) {
    String value = RegistryNative.getText(ctx(), name(key));
    if (logging()) {
      log("get", key, value);
    }
    return Optional.ofNullable(value);
  }

  /**
   * The key's int; empty when it does not exist or has no value; other types are WRONG_TYPE.
   *
   * @param key the key's full name
   * @return the int, or empty
   */
  public OptionalInt getInt(String key) {
    long value = RegistryNative.getNumber(ctx(), name(key), ValueType.INT.code());
    if (logging()) {
      log("getInt", key, value == RegistryNative.ABSENT ? null : value);
    }
    return value == RegistryNative.ABSENT ? OptionalInt.empty() : OptionalInt.of((int) value);
  }

  /**
   * The key's long (or int); empty when it does not exist or has no value.
   *
   * @param key the key's full name
   * @return the long, or empty
   */
  public OptionalLong getLong(String key) {
    long value = RegistryNative.getNumber(ctx(), name(key), ValueType.LONG.code());
    if (logging()) {
      log("getLong", key, value == RegistryNative.ABSENT ? null : value);
    }
    return value == RegistryNative.ABSENT ? OptionalLong.empty() : OptionalLong.of(value);
  }

  /**
   * The key's list, whole and unmodifiable; empty when the key does not exist or has no value.
   * Any other type is {@link RegistryError#WRONG_TYPE}. The strings come across in one piece
   * and are decoded when they are first read, so that a long list costs little more than a
   * short one until it is used.
   *
   * @param key the key's full name
   * @return the list, empty when there is none
   */
  public List<String> getList(String key) {
    Object read = RegistryNative.getList(ctx(), name(key));
    @SuppressWarnings("unchecked")
    List<String> list = read instanceof String[] ? unmodifiable((String[]) read)
        : (List<String>) read;
    if (logging()) {
      log("getList", key, list);
    }
    return list;
  }

  /**
   * Whether the key exists.
   *
   * @param key the key's full name
   * @return whether it exists
   */
  public boolean exists(String key) {
    boolean exists = RegistryNative.exists(ctx(), name(key));
    if (logging()) {
      log("exists", key, exists);
    }
    return exists;
  }

  /**
   * The names of the key's direct sub-keys in byte order; empty when it has none or is missing.
   *
   * @param key the key's full name
   * @return the sub-keys' names (one component each)
   */
  public List<String> list(String key) {
    List<String> names = unmodifiable(RegistryNative.list(ctx(), name(key)));
    if (logging()) {
      log("list", key, names.size());
    }
    return names;
  }

  /**
   * The key's type, size, owners and permission words; empty when the key does not exist.
   *
   * @param key the key's full name
   * @return what the key is, or empty
   */
  public Optional<KeyInfo> stat(String key) {
    KeyInfo info = RegistryNative.stat(ctx(), name(key));
    if (logging()) {
      log("stat", key, info);
    }
    return Optional.ofNullable(info);
  }

  /**
   * The key's owning user; empty when it has none. The key must exist.
   *
   * @param key the key's full name
   * @return the user, or empty
   * @throws RegistryException of {@link RegistryError#NO_SUCH_KEY} when the key does not exist
   */
  public Optional<String> owner(String key) {
    String user = existing(key).user();
    return user.isEmpty() ? Optional.empty() : Optional.of(user);
  }

  /**
   * The key's owning group; empty when it has none. The key must exist.
   *
   * @param key the key's full name
   * @return the group, or empty
   * @throws RegistryException of {@link RegistryError#NO_SUCH_KEY} when the key does not exist
   */
  public Optional<String> group(String key) {
    String group = existing(key).group();
    return group.isEmpty() ? Optional.empty() : Optional.of(group);
  }

  private KeyInfo existing(String key) {
    return stat(key).orElseThrow(() -> new RegistryException(RegistryException.NO_SUCH_KEY,
        "PRKV-4: key " + key + " does not exist"));
  }

  // --- writing

  /**
   * Stores a text, creating the key when it is missing.
   *
   * @param key the key's full name
   * @param value the text
   */
  public void set(String key, String value) {
    set(key, value, ValueType.TEXT);
  }

  /**
   * Stores a value given as text: a {@link ValueType#TEXT} as it is, an {@link ValueType#INT} or
   * {@link ValueType#LONG} as the integer that the text gives ({@code "-12"}), refused with
   * {@link IllegalArgumentException} when it is no integer or does not fit the type.
   *
   * @param key the key's full name
   * @param value the text, or the integer as text
   * @param type {@link ValueType#TEXT}, {@link ValueType#INT} or {@link ValueType#LONG}
   */
  public void set(String key, String value, ValueType type) {
    Objects.requireNonNull(value, "value");
    if (type != ValueType.TEXT && type != ValueType.INT && type != ValueType.LONG) {
      throw new IllegalArgumentException(
          "set stores a text, an int or a long, not " + type + " (lists: setList)");
    }
    if (logging()) {
      log("set", key, value);
    }
    RegistryNative.setText(ctx(), name(key), value, type.code());
  }

  /**
   * Stores an int (-999 to 9999; others are refused), creating the key when it is missing.
   *
   * @param key the key's full name
   * @param value the int
   */
  public void setInt(String key, int value) {
    if (logging()) {
      log("setInt", key, value);
    }
    RegistryNative.setNumber(ctx(), name(key), ValueType.INT.code(), value);
  }

  /**
   * Stores a long (-9999999 to 99999999; others are refused), creating the key when it is
   * missing.
   *
   * @param key the key's full name
   * @param value the long
   */
  public void setLong(String key, long value) {
    if (logging()) {
      log("setLong", key, value);
    }
    RegistryNative.setNumber(ctx(), name(key), ValueType.LONG.code(), value);
  }

  /**
   * Stores a list, creating the key when it is missing. Its strings must not be empty (an empty
   * string ends a stored list); an empty list stores a list without strings.
   *
   * @param key the key's full name
   * @param values the strings, none empty or null
   */
  public void setList(String key, List<String> values) {
    String[] array = Objects.requireNonNull(values, "values").toArray(new String[0]);
    if (logging()) {
      log("setList", key, values);
    }
    RegistryNative.setList(ctx(), name(key), array);
  }

  /**
   * Creates a key without a value, with the given security and no names given.
   *
   * @param key the key's full name
   * @param security how the key is secured
   */
  public void create(String key, SecurityType security) {
    create(key, security, null, null);
  }

  /**
   * Creates a key without a value (and the missing keys between, with the same security).
   *
   * @param key the key's full name
   * @param security how the key is secured
   * @param user the owner to give, or null for the security type's
   * @param group the group to give, or null for the security type's
   */
  public void create(String key, SecurityType security, String user, String group) {
    Objects.requireNonNull(security, "security");
    if (logging()) {
      log("create", key, security);
    }
    RegistryNative.create(ctx(), name(key), security.code(), parentOf(key), user, group);
  }

  /**
   * Deletes the key, with its sub-keys when {@code recursive}; a missing key is no failure.
   *
   * @param key the key's full name
   * @param recursive whether its sub-keys go too (else a key with sub-keys is refused)
   */
  public void delete(String key, boolean recursive) {
    if (logging()) {
      log("delete", key, recursive);
    }
    RegistryNative.delete(ctx(), name(key), recursive);
  }

  /**
   * Copies the source key's value and sub-tree onto the existing destination key, all or
   * nothing; the destination gets the source's security adjusted by {@code security}, the keys
   * below it their sources' security.
   *
   * @param source the full name of the key copied
   * @param destination the full name of an existing key, not below the source
   * @param security how the destination's security follows the source's
   */
  public void copy(String source, String destination, SecurityType security) {
    Objects.requireNonNull(security, "security");
    if (logging()) {
      log("copy", source, destination);
    }
    RegistryNative.copy(ctx(), name(source), name(destination), security.code());
  }

  /**
   * Moves the key and its sub-tree below {@code targetParent} under {@code newName}.
   *
   * @param key the key's full name
   * @param targetParent the full name of the new parent
   * @param newName the key's new name there (one component)
   */
  public void move(String key, String targetParent, String newName) {
    Objects.requireNonNull(newName, "new name");
    if (logging()) {
      log("move", key, targetParent + "." + newName);
    }
    RegistryNative.move(ctx(), name(key), name(targetParent), newName);
  }

  /**
   * Sets the key's three permission words, each 0 to 63 (bits 1 read, 2 enumerate, 4 write, 8
   * create, 16 delete, 32 change security). Needs the change-security right.
   *
   * @param key the key's full name
   * @param user the owning user's word
   * @param group the owning group's word
   * @param other everyone else's word
   */
  public void chmod(String key, int user, int group, int other) {
    if (logging()) {
      log("chmod", key, user + "/" + group + "/" + other);
    }
    RegistryNative.chmod(ctx(), name(key), user, group, other);
  }

  /**
   * Sets the key's owning user and group (at most 63 bytes each; empty for none).
   *
   * @param key the key's full name
   * @param user the new owner, or null to keep it
   * @param group the new group, or null to keep it
   */
  public void chown(String key, String user, String group) {
    if (logging()) {
      log("chown", key, user + ":" + group);
    }
    RegistryNative.chown(ctx(), name(key), user, group);
  }

  /**
   * Runs {@code work} in one transaction of this thread: every write that it makes through this
   * registry is committed once, durably, when it returns, and none when it throws (the exception
   * then goes on to the caller). Reads inside see its own writes; other threads and processes
   * see none of them before the commit, and writers among them wait for it, so keep it short.
   * Writes of other threads are not part of it. A transaction inside another joins it: the
   * outermost commits, and one that throws abandons the whole (the outer commit then fails with
   * {@link RegistryError#ABANDONED}).
   *
   * <p>On a cluster store, a commit that finds another client changed what the work read, or took
   * a name it gave a new key, stores nothing and the work runs again (at most {@value
   * #TRANSACTION_RUNS} times in all, with a short random pause between), so that it sees the
   * other client's change: keep the work free of effects outside this registry. After the last
   * run the commit fails with {@link RegistryError#RERUN}. The embedded store never asks for a
   * second run.
   *
   * @param work what to do, given this registry
   * @throws RegistryException when the commit fails (nothing of the work is then stored)
   */
  public void transaction(Consumer<? super Registry> work) {
    Objects.requireNonNull(work, "work");
    for (int run = 1; ; run++) {
      try {
        runOnce(work);
        return;
      } catch (RegistryException e) {
        if (e.error() != RegistryError.RERUN || run == TRANSACTION_RUNS || depth.get()[0] > 0) {
          throw e;
        }
        if (LOG.isLoggable(Level.DEBUG)) {
          LOG.log(Level.DEBUG, "transaction runs again: " + e.getMessage());
        }
        pauseBeforeRun(run);
      }
    }
  }

  private static void pauseBeforeRun(int run) {
    long ceilingMicros = 1000L << Math.min(run, 6);
    long pause = java.util.concurrent.ThreadLocalRandom.current().nextLong(ceilingMicros + 1);
    try {
      Thread.sleep(pause / 1000, (int) (pause % 1000) * 1000);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private void runOnce(Consumer<? super Registry> work) {
    long c = ctx();
    int[] open = depth.get();
    RegistryNative.begin(c);
    open[0]++;
    try {
      runBegun(c, work);
    } finally {
      open[0]--;
    }
  }

  private void runBegun(long c, Consumer<? super Registry> work) {
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "transaction begun");
    }
    try {
      work.accept(this);
    } catch (Throwable t) {
      try {
        RegistryNative.abort(c);
      } catch (RuntimeException e) {
        t.addSuppressed(e);
      }
      if (LOG.isLoggable(Level.DEBUG)) {
        LOG.log(Level.DEBUG, "transaction abandoned: " + t);
      }
      throw t;
    }
    RegistryNative.end(c);
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "transaction committed");
    }
  }

  // --- watching

  /**
   * Watches the key, alone or with its sub-tree, and tells the listener of every change that
   * any process or client commits there from now on, on a daemon thread of the watch's own
   * (named {@code kvt-watch} and the key). The key need not exist. The listener's {@link
   * RegistryListener#initialized()} comes first, then one {@link RegistryListener#changed} per
   * change, in commit order for each key: a recursive delete is one {@link
   * RegistryEvent.Kind#DELETED} for the key at its top and a move one {@link
   * RegistryEvent.Kind#MOVED}, given with that key's name to a watch of a key below it. A watch
   * that cannot know what it missed (the store's journal was trimmed past it) gets {@link
   * RegistryListener#resynced()} instead, after which a read of the watched part is the truth.
   *
   * <p>Opening needs the read right on the key, or on its nearest existing ancestor when it does
   * not exist, and with {@code subtree} the enumerate right there too; events of keys whose
   * parent this process may not enumerate are withheld.
   *
   * @param key the key's full name
   * @param subtree whether the keys below it are watched too
   * @param listener what is told of the changes
   * @return the open watch: close it to stop
   * @throws RegistryException when the client refuses the watch (a malformed name, no right)
   */
  public RegistryWatch watch(String key, boolean subtree, RegistryListener listener) {
    return open(key, subtree, listener, null);
  }

  /**
   * Watches the key as {@link #watch(String, boolean, RegistryListener)} does, calling the
   * listener on {@code executor}: one call at a time, in order, whatever threads the executor
   * has. When the executor refuses a task the watch is closed (and the refusal logged).
   *
   * @param key the key's full name
   * @param subtree whether the keys below it are watched too
   * @param listener what is told of the changes
   * @param executor where the listener is called
   * @return the open watch: close it to stop
   * @throws RegistryException when the client refuses the watch (a malformed name, no right)
   */
  public RegistryWatch watch(String key, boolean subtree, RegistryListener listener,
      Executor executor) {
    return open(key, subtree, listener, Objects.requireNonNull(executor, "executor"));
  }

  private RegistryWatch open(String key, boolean subtree, RegistryListener listener,
      Executor executor) {
    Objects.requireNonNull(listener, "listener");
    long c = ctx();
    long handle = RegistryNative.watchOpen(c, name(key), subtree);
    RegistryWatch watch = null;
    try {
      watch = new RegistryWatch(this, c, handle, key, subtree, listener, executor);
      watches.add(watch);
      if (closed) {
        // Closed meanwhile: the client's watch went with the context (closed below).
        watch.detach();
        throw new IllegalStateException("the registry " + location + " is closed");
      }
      watch.start();
    } catch (RuntimeException | Error e) {
      if (watch != null) {
        watch.detach();
      }
      try {
        RegistryNative.watchClose(c, handle);
      } catch (RuntimeException suppressed) {
        e.addSuppressed(suppressed);
      }
      throw e;
    }
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "watch " + key + (subtree ? " and its sub-tree" : ""));
    }
    return watch;
  }

  /** A watch that was closed. */
  void forget(RegistryWatch watch) {
    watches.remove(watch);
  }

  // --- helpers

  private long ctx() {
    if (closed) {
      throw new IllegalStateException("the registry " + location + " is closed");
    }
    return ctx;
  }

  private static boolean logging() {
    return LOG.isLoggable(Level.DEBUG);
  }

  // Called once logging() is true: the operation and its key, the value only when asked.
  private static void log(String operation, String key, Object value) {
    LOG.log(Level.DEBUG, operation + " " + key);
    if (LOG_VALUES && LOG.isLoggable(Level.TRACE)) {
      LOG.log(Level.TRACE, operation + " " + key + ": " + value);
    }
  }

  private static List<String> unmodifiable(String[] array) {
    return array.length == 0 ? List.of() : Collections.unmodifiableList(Arrays.asList(array));
  }

  /** The key's full name, refused unless it is {@link #ROOT} or lies below it. */
  private static String name(String key) {
    Objects.requireNonNull(key, "key name");
    if (!key.startsWith(ROOT) || (key.length() > ROOT.length() && key.charAt(ROOT.length()) != '.')) {
      throw new IllegalArgumentException(
          "'" + key + "' is not a full key name: full names start with " + ROOT + ".");
    }
    return key;
  }

  /** The name of the key's parent, or the key itself for a top-level key. */
  static String parentOf(String key) {
    int dot = Objects.requireNonNull(key, "key name").lastIndexOf('.');
    return dot > 0 ? key.substring(0, dot) : key;
  }
}
