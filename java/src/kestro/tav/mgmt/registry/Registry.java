package kestro.tav.mgmt.registry;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.Function;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * The registry through the natives: a hierarchical store of keys named by
 * components joined by ".", each with an optional value and an owner.
 *
 * <p>The natives keep one context per process: the first {@code Registry}
 * opened initialises it and opens the root key {@code SYSTEM}, under which
 * new keys are made; closing the last one closes the root key. Instances are
 * safe to share between threads: initialisation and the root key never
 * change while another call runs.
 *
 * <pre>{@code
 * try (Registry registry = Registry.open()) {
 *   registry.set("SYSTEM.app.port", "7100");
 *   Optional<String> port = registry.get("SYSTEM.app.port");
 * }
 * }</pre>
 *
 * <p>Every failure raises a {@link RegistryException} with the registry's code
 * and text. What the registry could not give back is refused up front with an
 * {@link IllegalArgumentException} that says why: a name that is not a full
 * name at or below {@link #ROOT}, a text longer than {@link #MAX_TEXT} bytes, a
 * list that {@link #getList} could not return whole. Reading a key that does not exist is no failure: {@link #get}
 * gives an empty Optional, {@link #getList} and {@link #list} an empty list,
 * {@link #exists} false, and {@link #delete} does nothing.
 *
 * <p>The store is the one {@code KVT_REGISTRY} names (see the README); it is
 * fixed for the process when the first instance opens.
 */
public final class Registry implements AutoCloseable {
  /** The key under which the writers and {@link #create} make new keys. */
  public static final String ROOT = "SYSTEM";
  /** The most bytes of UTF-8 that {@link #get} returns, and so that {@link #set} takes. */
  public static final int MAX_TEXT = 1023;
  /** The most strings that {@link #getList} returns, and so that {@link #setList} takes. */
  public static final int MAX_LIST_STRINGS = 127;
  /** The most bytes of a packed list: each string's UTF-8 and its NUL, and one NUL more. */
  public static final int MAX_LIST_BYTES = 8192;

  // Shared by every instance: initialisation and the root key under the
  // write lock, every other native under the read lock.
  private static final ReentrantReadWriteLock LOCK = new ReentrantReadWriteLock();
  private static boolean initialised;
  private static int open;

  private final boolean trace;
  private final String traceFile;
  private boolean closed;

  private Registry(boolean trace, Path traceFile) {
    this.trace = trace;
    this.traceFile = traceFile == null ? null : traceFile.toString();
  }

  /** Opens the registry without trace. */
  public static Registry open() {
    return open(false, null);
  }

  /**
   * Opens the registry.
   *
   * @param trace whether the natives trace their steps
   * @param traceFile where trace goes when the trace class ({@code kvt-trace.jar}) is
   *     not on the class path; null for standard output
   */
  public static Registry open(boolean trace, Path traceFile) {
    Registry registry = new Registry(trace, traceFile);
    LOCK.writeLock().lock();
    try {
      if (!initialised) {
        KVTCaller caller = registry.caller();
        KVTNative.initializeKVTLevel(0, caller);
        check(caller, "initialise the registry");
        initialised = true;
      }
      if (open == 0) {
        KVTCaller caller = registry.caller();
        KVTNative.openKey(ROOT, caller);
        check(caller, "open " + ROOT);
      }
      open++;
    } finally {
      LOCK.writeLock().unlock();
    }
    return registry;
  }

  /** Closes this instance; the last one open closes the root key. */
  @Override
  public void close() {
    LOCK.writeLock().lock();
    try {
      if (closed) {
        return;
      }
      closed = true;
      if (--open == 0) {
        KVTCaller caller = caller();
        KVTNative.closeKey(caller);
        check(caller, "close " + ROOT);
      }
    } finally {
      LOCK.writeLock().unlock();
    }
  }

  /** The key's value as text, up to its first NUL; empty when the key does not exist or has none. */
  public Optional<String> get(String key) {
    return Optional.ofNullable(call(c -> KVTNative.getKeyValue(name(key), c), "read " + key));
  }

  /** The key's string-list value (at most 127 strings); empty when the key or value is missing. */
  public List<String> getList(String key) {
    String[] values = call(c -> KVTNative.getKeyValues(name(key), c), "read " + key);
    List<String> list = new ArrayList<>();
    if (values != null) {
      for (String v : values) {
        if (v == null) {
          break;
        }
        list.add(v);
      }
    }
    return list;
  }

  /** Stores text, creating the key as {@link SecurityType#PROCESS_OWNED} when it is missing. */
  public void set(String key, String value) {
    set(key, value, ValueType.TEXT);
  }

  /** Stores a value of the given type, creating a missing key as {@link SecurityType#PROCESS_OWNED}. */
  public void set(String key, String value, ValueType type) {
    name(key);
    Objects.requireNonNull(value, "value");
    if (type == ValueType.TEXT && storedLength(value) > MAX_TEXT) {
      throw new IllegalArgumentException("a text of " + storedLength(value)
          + " bytes is longer than the " + MAX_TEXT + " bytes that get returns");
    }
    call(c -> {
      KVTNative.setTypeKeyValue(name(key), value, type.code(), SecurityType.PROCESS_OWNED.code(),
          parentOf(key), null, null, c);
      return null;
    }, "write " + key);
  }

  /** Stores a string list, creating a missing key as {@link SecurityType#PROCESS_OWNED}. */
  public void setList(String key, List<String> values) {
    name(key);
    String[] array = values.toArray(new String[0]);
    if (array.length > MAX_LIST_STRINGS) {
      throw new IllegalArgumentException("a list of " + array.length
          + " strings is longer than the " + MAX_LIST_STRINGS + " that getList returns");
    }
    int packed = 1;
    for (int i = 0; i < array.length; i++) {
      Objects.requireNonNull(array[i], "list element " + i);
      if (array[i].isEmpty()) {
        throw new IllegalArgumentException(
            "list element " + i + " is empty: an empty string would end the list");
      }
      packed += storedLength(array[i]) + 1;
    }
    if (packed > MAX_LIST_BYTES) {
      throw new IllegalArgumentException("a list of " + packed + " bytes is longer than the "
          + MAX_LIST_BYTES + " bytes that getList returns");
    }
    call(c -> {
      KVTNative.setKeyValues(name(key), array, SecurityType.PROCESS_OWNED.code(), parentOf(key),
          null, null, c);
      return null;
    }, "write " + key);
  }

  /** Whether the key exists. */
  public boolean exists(String key) {
    return call(c -> KVTNative.keyExists(name(key), c), "test " + key);
  }

  /** The names of the key's direct sub-keys in byte order; empty when it has none or is missing. */
  public List<String> list(String key) {
    String[] names = call(c -> KVTNative.listSubKeys(name(key), c), "list " + key);
    return names == null ? List.of() : Arrays.asList(names);
  }

  /** Creates a key without a value, with the given security and no names given. */
  public void create(String key, SecurityType security) {
    create(key, security, null, null);
  }

  /**
   * Creates a key without a value below {@link #ROOT}.
   *
   * @param user the owner to give, or null for the security type's
   * @param group the group to give, or null for the security type's
   */
  public void create(String key, SecurityType security, String user, String group) {
    call(c -> {
      KVTNative.createKey(name(key), security.code(), parentOf(key), user, group, c);
      return null;
    }, "create " + key);
  }

  /** The key's owning user; empty when it has none. The key must exist. */
  public Optional<String> owner(String key) {
    return Optional.ofNullable(call(c -> KVTNative.getUserName(name(key), c), "read " + key));
  }

  /** The key's owning group; empty when it has none. The key must exist. */
  public Optional<String> group(String key) {
    return Optional.ofNullable(call(c -> KVTNative.getGroupName(name(key), c), "read " + key));
  }

  /** Deletes the key, with its sub-keys when {@code recursive}; a missing key is no failure. */
  public void delete(String key, boolean recursive) {
    call(c -> {
      KVTNative.deleteKey(name(key), recursive, c);
      return null;
    }, "delete " + key);
  }

  /**
   * Copies the source key's value and sub-tree onto the existing destination key; the
   * destination gets the source's security adjusted by {@code security}.
   */
  public void copy(String source, String destination, SecurityType security) {
    call(c -> {
      KVTNative.copyRecurse(name(source), name(destination), security.code(), c);
      return null;
    }, "copy " + source);
  }

  /** Moves the key and its sub-tree below {@code targetParent} under {@code newName}. */
  public void move(String key, String targetParent, String newName) {
    call(c -> {
      KVTNative.moveKey(name(key), name(targetParent),
          Objects.requireNonNull(newName, "new name"), 0, c);
      return null;
    }, "move " + key);
  }

  private KVTCaller caller() {
    return new KVTCaller(trace, traceFile);
  }

  private <T> T call(Function<KVTCaller, T> operation, String what) {
    LOCK.readLock().lock();
    try {
      if (closed) {
        throw new IllegalStateException("the registry is closed");
      }
      KVTCaller caller = caller();
      T result = operation.apply(caller);
      check(caller, what);
      return result;
    } finally {
      LOCK.readLock().unlock();
    }
  }

  private static void check(KVTCaller caller, String what) {
    if (caller.getStatus()) {
      return;
    }
    String text = caller.getResultString();
    int code = caller.getErrorCode();
    if (text != null && text.startsWith("PRKV-")) {
      int colon = text.indexOf(':');
      try {
        code = Integer.parseInt(text.substring(5, colon));
      } catch (RuntimeException e) {
        // keep the code the caller object received
      }
    }
    throw new RegistryException(code, text != null ? text : "cannot " + what + " (code " + code + ")");
  }

  /** The key's full name, refused unless it is {@link #ROOT} or lies below it. */
  private static String name(String key) {
    Objects.requireNonNull(key, "key name");
    if (!key.equals(ROOT) && !key.startsWith(ROOT + ".")) {
      throw new IllegalArgumentException(
          "'" + key + "' is not a full key name: full names start with " + ROOT + ".");
    }
    return key;
  }

  /** The bytes the natives store for a text: UTF-8, U+0000 in two bytes, a lone surrogate in three. */
  static int storedLength(String text) {
    int bytes = 0;
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (c == 0) {
        bytes += 2;
      } else if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (Character.isHighSurrogate(c) && i + 1 < text.length()
          && Character.isLowSurrogate(text.charAt(i + 1))) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    }
    return bytes;
  }

  /** The name of the key's parent, or the key itself for a top-level key. */
  static String parentOf(String key) {
    int dot = Objects.requireNonNull(key, "key name").lastIndexOf('.');
    return dot > 0 ? key.substring(0, dot) : key;
  }
}
