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
 * holds for it, which no write changes, as a direct buffer: nothing is copied until the list is
 * first used. Its first use (size, get, iteration, equals...) finds its strings and copies
 * them into a byte array in one piece (or has the natives convert them), and releases the
 * client's hold at once; a list never used is released when it is collected.
 */
final class PackedList extends AbstractList<String> implements RandomAccess {
  private static final Cleaner RELEASER = Cleaner.create(task -> {
    Thread t = new Thread(task, "kvt-list-release");
    t.setDaemon(true);
    return t;
  });

  // The strings' bytes and count: set when made (copied) or at the first use (held), before
  // ready is.
  private byte[] bytes;
  private int count;
  private volatile boolean ready;
  // Where each string starts; the strings decoded so far.
  private volatile int[] starts;
  private volatile String[] strings;
  // Held: the client's bytes until the first use; guarded by this.
  private ByteBuffer held;
  private final Cleaner.Cleanable release;

  // Made by the natives: count strings, each with its NUL.
  PackedList(byte[] bytes, int count) {
    this.bytes = bytes;
    this.count = count;
    this.release = null;
    this.ready = true;
  }

  // Made by the natives: the bytes the client holds under ref (the last one a NUL of the
  // natives' own, after the value), released with RegistryNative.release.
  PackedList(ByteBuffer held, long ref) {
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
    if (!ready) {
      open();
    }
    return count;
  }

  @Override
  public String get(int index) {
    if (!ready) {
      open();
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

  // Held, at the first use: the strings found and copied (or converted by the natives), and
  // the client's bytes released.
  private synchronized void open() {
    if (ready) {
      return;
    }
    try {
      int[] at = RegistryNative.listStarts(held);
      if (at == null) {
        String[] all = RegistryNative.decodeList(held);
        strings = all;
        count = all.length;
        bytes = new byte[0];
      } else {
        count = at.length - 1;
        byte[] copy = new byte[at[count]];
        held.get(0, copy);
        bytes = copy;
        starts = at;
      }
    } finally {
      Reference.reachabilityFence(this);  // the hold stays until the copy is done
    }
    held = null;
    release.clean();
    ready = true;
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
