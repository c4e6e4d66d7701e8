package kestro.tav.mgmt.registry;

import java.nio.charset.StandardCharsets;
import java.util.AbstractList;
import java.util.Objects;
import java.util.RandomAccess;

/**
 * A stored list as it came from the store: its strings in standard UTF-8, each ended by a NUL,
 * decoded when first read. Immutable and safe to share between threads.
 */
final class PackedList extends AbstractList<String> implements RandomAccess {
  private final byte[] bytes;
  private final int count;
  // Where each string starts, found at the first read; the strings decoded so far.
  private volatile int[] starts;
  private volatile String[] strings;

  // Made by the natives: count strings, each with its NUL.
  PackedList(byte[] bytes, int count) {
    this.bytes = bytes;
    this.count = count;
  }

  @Override
  public int size() {
    return count;
  }

  @Override
  public String get(int index) {
    Objects.checkIndex(index, count);
    String[] decoded = strings;
    if (decoded == null) {
      decoded = new String[count];
      strings = decoded;
    }
    String s = decoded[index];
    if (s == null) {
      int[] at = starts();
      s = new String(bytes, at[index], at[index + 1] - at[index] - 1, StandardCharsets.UTF_8);
      decoded[index] = s;  // a String is safe to publish so
    }
    return s;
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
