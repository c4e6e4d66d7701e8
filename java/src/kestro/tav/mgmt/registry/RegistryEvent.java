package kestro.tav.mgmt.registry;

import java.time.Instant;
import java.util.Objects;
import java.util.Optional;

/**
 * One change committed to the registry, as a {@link RegistryWatch} gives it: its kind, the
 * key's full name (and the new name of a move), the user that made it and its commit time.
 * Immutable.
 *
 * <p>A recursive delete gives one {@link Kind#DELETED} for the key at its top, a move one
 * {@link Kind#MOVED} with the old and the new name; a watch of a key below them gets the event
 * with that top key's name.
 */
public final class RegistryEvent {
  /** What happened to the key. */
  public enum Kind {
    /** The key was created. */
    CREATED(1),
    /** Its value was set. */
    CHANGED(2),
    /** It was deleted, with its sub-tree. */
    DELETED(3),
    /** It was moved (or renamed) with its sub-tree; {@link RegistryEvent#newKey()} names it. */
    MOVED(4),
    /** Its security record (owners, permission words) was set. */
    SECURITY(5);

    private final int code;

    Kind(int code) {
      this.code = code;
    }

    /**
     * The client's number of the kind ({@code PRKVT_EVENT_*}).
     *
     * @return the number, 1 to 5
     */
    public int code() {
      return code;
    }

    static Kind of(int code) {
      for (Kind k : values()) {
        if (k.code == code) {
          return k;
        }
      }
      return null;
    }
  }

  /** The client's number of a resync, which goes to {@link RegistryListener#resynced()}. */
  static final int RESYNC = 6;

  private final int code;
  private final Kind kind;
  private final long sequence;
  private final Instant time;
  private final String writer;
  private final String key;
  private final String newKey;

  // Made by the natives; newKey is null unless the key was moved.
  RegistryEvent(int code, long sequence, long timeMillis, String writer, String key,
      String newKey) {
    this.code = code;
    this.kind = Kind.of(code);
    this.sequence = sequence;
    this.time = Instant.ofEpochMilli(timeMillis);
    this.writer = writer;
    this.key = key;
    this.newKey = newKey == null || newKey.isEmpty() ? null : newKey;
  }

  /** The client's number of the event's kind, 6 for a resync. */
  int code() {
    return code;
  }

  /**
   * What happened.
   *
   * @return the kind
   */
  public Kind kind() {
    return kind;
  }

  /**
   * The key's full name; for a move, its name before the move.
   *
   * @return the full name
   */
  public String key() {
    return key;
  }

  /**
   * The key's full name after a move; empty for every other kind.
   *
   * @return the new full name, or empty
   */
  public Optional<String> newKey() {
    return Optional.ofNullable(newKey);
  }

  /**
   * The name of the user whose call made the change.
   *
   * @return the user's name
   */
  public String writer() {
    return writer;
  }

  /**
   * When the change was committed, to the millisecond.
   *
   * @return the commit time
   */
  public Instant time() {
    return time;
  }

  /**
   * The change's position in the store's journal: greater for a later commit, never given twice
   * (numbers may be skipped).
   *
   * @return the position
   */
  public long sequence() {
    return sequence;
  }

  @Override
  public boolean equals(Object o) {
    return o instanceof RegistryEvent e && e.code == code && e.sequence == sequence
        && e.time.equals(time) && e.writer.equals(writer) && e.key.equals(key)
        && Objects.equals(e.newKey, newKey);
  }

  @Override
  public int hashCode() {
    return Objects.hash(code, sequence, key);
  }

  @Override
  public String toString() {
    return kind + " " + key + (newKey == null ? "" : " -> " + newKey) + " by " + writer + " at "
        + time;
  }
}
