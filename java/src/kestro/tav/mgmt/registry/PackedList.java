package kestro.tav.mgmt.registry;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.AbstractList;
import java.util.Objects;
import java.util.RandomAccess;

/**
 * A stored list as it came from the store: its strings in standard UTF-8, each ended by a NUL,
 * decoded when first read. Immutable and safe to share between threads.
 *
 * <p>A short list comes copied into a byte array. A long one comes in the bytes the client
 * holds for it, which no write changes: a direct buffer over them, its strings counted at the
 * first call and decoded one by one. The client's hold is released as soon as every string is
 * decoded (a copy of the list, its iteration to the end, equals or hashCode decode them all),
 * else when the list is collected.
 */
final class PackedList extends AbstractList<String> implements RandomAccess {
  private static final Cleaner RELEASER = Cleaner.create(task -> {
    Thread t = new Thread(task, "kvt-list-release");
    t.setDaemon(true);
    return t;
  });

  // Copied: the bytes and the count the natives found. Held: null and -1.
  private final byte[] bytes;
  private final int count;
  // Where each string starts, found at the first read; the strings decoded so far.
  private volatile int[] starts;
  private volatile String[] strings;
  // Held: the client's bytes until every string is decoded, and how many are; guarded by this.
  private ByteBuffer held;
  private int decoded;
  private final Cleaner.Cleanable release;

  // Made by the natives: count strings, each with its NUL.
  PackedList(byte[] bytes, int count) {
    this.bytes = bytes;
    this.count = count;
    this.release = null;
  }

  // Made by the natives: the bytes the client holds under ref (the last one a NUL of the
  // natives' own, after the value), released with RegistryNative.release.
  PackedList(ByteBuffer held, long ref) {
    this.bytes = null;
    this.count = -1;
    this.held = held.asReadOnlyBuffer();
    this.release = RELEASER.register(this, new Release(ref));
  }

  /** The release of a hold, which must not refer to its list. */
  private static final class Release implements Runnable {
    private final long ref;

    Release(long ref) {
      this.ref = ref;
    }

    @Override
    public void run() {
      RegistryNative.release(ref);
    }
  }

  @Override
  public int size() {
    if (bytes != null) {
      return count;
    }
    synchronized (this) {
      return open().length;
    }
  }

  @Override
  public String get(int index) {
    if (bytes == null) {
      return getHeld(index);
    }
    Objects.checkIndex(index, count);
    String[] got = strings;
    if (got == null) {
      got = new String[count];
      strings = got;
    }
    String s = got[index];
    if (s == null) {
      int[] at = starts();
      s = new String(bytes, at[index], at[index + 1] - at[index] - 1, StandardCharsets.UTF_8);
      got[index] = s;  // a String is safe to publish so
    }
    return s;
  }

  private synchronized String getHeld(int index) {
    try {
      String[] all = open();
      Objects.checkIndex(index, all.length);
      String s = all[index];
      if (s == null) {
        int[] at = starts;
        byte[] utf8 = new byte[at[index + 1] - at[index] - 1];
        held.get(at[index], utf8);
        s = new String(utf8, StandardCharsets.UTF_8);
        all[index] = s;
        if (++decoded == all.length) {
          drop();
        }
      }
      return s;
    } finally {
      Reference.reachabilityFence(this);  // the hold stays until the read is done
    }
  }

  // Held, with the lock: the strings' slots, the starts found at the first call (or the
  // strings decoded by the natives when they need the natives' conversion).
  private String[] open() {
    String[] all = strings;
    if (all != null) {
      return all;
    }
    try {
      int[] at = RegistryNative.listStarts(held);
      if (at == null) {
        all = RegistryNative.decodeList(held);
        decoded = all.length;
      } else {
        starts = at;
        all = new String[at.length - 1];
      }
      strings = all;
      if (decoded == all.length) {
        drop();
      }
      return all;
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  // Every string decoded: the client's bytes are no longer needed.
  private void drop() {
    held = null;
    release.clean();
  }

  private int[] starts() {
    int[] at = starts;
    if (at == null) {
      at = new int[count + 1];
      int n = 0;
      for (int i = 0; i < bytes.length && n < count; i++) {
        if (bytes[i] == 0) {
          at[++n] = i + 1;
        }
      }
      starts = at;
    }
    return at;
  }
}
