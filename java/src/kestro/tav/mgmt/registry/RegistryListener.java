package kestro.tav.mgmt.registry;

/**
 * What a {@link RegistryWatch} tells: the changes committed to the watched key (or sub-tree)
 * by any process or client of the store.
 *
 * <p>Every call comes on the watch's executor (by default a daemon thread of the watch's own),
 * never on the thread that opened the watch, one at a time and in order: first {@link
 * #initialized()}, then {@link #changed} for each change and {@link #resynced()} after a gap.
 * An exception thrown by a method is logged (at {@code WARNING}, logger {@code
 * kestro.tav.mgmt.registry}) and the watch goes on.
 *
 * <pre>{@code
 * RegistryWatch watch = registry.watch("SYSTEM.app", true,
 *     event -> System.out.println(event.kind() + " " + event.key() + " by " + event.writer()));
 * }</pre>
 */
@FunctionalInterface
public interface RegistryListener {
  /**
   * A change: one event per change, in commit order for each key. A watcher that falls behind
   * may be given the latest state of a key instead of every step.
   *
   * @param event the change
   */
  void changed(RegistryEvent event);

  /**
   * Called first, once the watch is open: every change committed from then on gives an event,
   * so a listener that reads the watched part here knows that it misses no later change (a
   * change made while it reads may be both in what it reads and in a later event).
   */
  default void initialized() {}

  /**
   * Changes were missed that cannot be told (the store's journal was trimmed past the watch):
   * read the watched part again, as in {@link #initialized()}; that read is the truth, and
   * events follow it as before.
   */
  default void resynced() {}
}
