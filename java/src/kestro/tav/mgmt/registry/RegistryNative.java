package kestro.tav.mgmt.registry;

import java.nio.ByteBuffer;
import kestro.tav.mgmt.nativesystem.NativeLibrary;

/**
 * The registry API's own natives in libkvtnative.so, straight over the client's C API: each
 * takes the client context of its {@link Registry}, makes one crossing per operation and throws
 * {@link RegistryException} (with the client's code and text), {@link IllegalArgumentException}
 * or {@link OutOfMemoryError} itself.
 */
final class RegistryNative {
  /** What {@link #getNumber} gives for a missing key or a key without a value. */
  static final long ABSENT = Long.MIN_VALUE;

  static {
    NativeLibrary.load();
    init();
  }

  private RegistryNative() {}

  /** Looks up, once, the classes and members the natives call. */
  private static native void init();

  static native long open(String location, int flags);

  static native void close(long ctx);

  static native String getText(long ctx, String key);

  static native long getNumber(long ctx, String key, int type);

  /** A {@link PackedList}, or a String[] of strings that the natives converted. */
  static native Object getList(long ctx, String key);

  /** Releases the client's hold of a long list's bytes. */
  static native void release(long ref);

  /**
   * Where each string of a held list starts, and one past the last one's NUL; null when its
   * strings need the natives' conversion (see {@link #decodeList}).
   */
  static native int[] listStarts(ByteBuffer strings);

  /** The strings of a held list, converted as the natives convert client text. */
  static native String[] decodeList(ByteBuffer strings);

  /** How many holds of lists' bytes Java has not released yet. */
  static native long heldLists();

  static native void setText(long ctx, String key, String value, int type);

  static native void setNumber(long ctx, String key, int type, long value);

  static native void setList(long ctx, String key, String[] values);

  static native boolean exists(long ctx, String key);

  static native String[] list(long ctx, String key);

  static native void create(long ctx, String key, int security, String parent, String user,
      String group);

  static native void delete(long ctx, String key, boolean recursive);

  static native void copy(long ctx, String source, String destination, int security);

  static native void move(long ctx, String key, String targetParent, String newName);

  static native KeyInfo stat(long ctx, String key);

  static native void chmod(long ctx, String key, int user, int group, int other);

  static native void chown(long ctx, String key, String user, String group);

  static native void begin(long ctx);

  static native void end(long ctx);

  static native void abort(long ctx);

  /** A watch of the key (with its sub-tree when asked): the client's handle. */
  static native long watchOpen(long ctx, String key, boolean subtree);

  /**
   * Waits up to timeoutMillis for the watch's next events: null when none came in that time.
   * A watch closed meanwhile (or its registry) is {@link RegistryError#HANDLE}.
   */
  static native RegistryEvent[] watchNext(long ctx, long watch, int timeoutMillis);

  /** Closes the watch, waking a {@link #watchNext} that waits on it. */
  static native void watchClose(long ctx, long watch);
}
