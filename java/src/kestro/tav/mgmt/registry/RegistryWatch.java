package kestro.tav.mgmt.registry;

import java.lang.System.Logger.Level;
import java.util.ArrayDeque;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;

/**
 * A watch of a key, alone or with its sub-tree, opened by {@link Registry#watch}: it gives its
 * {@link RegistryListener} every change that any process or client commits there from the
 * moment it was opened, until it is closed.
 *
 * <p>The watch has a daemon thread of its own, named {@code kvt-watch} and the key, that waits
 * for the store's events; the listener is called on that thread, or on the executor given to
 * {@link Registry#watch(String, boolean, RegistryListener, Executor)}, one call at a time and in
 * order, never on the thread that opened the watch.
 *
 * <p>{@link #close()} ends it: no call of the listener starts after it returns (one running on
 * another thread at that moment runs to its end). It is idempotent, may be called from any
 * thread (the listener's own included) and never throws. Closing the {@link Registry} closes its
 * watches.
 */
public final class RegistryWatch implements AutoCloseable {
  private static final System.Logger LOG = System.getLogger("kestro.tav.mgmt.registry");
  /**
   * How long one wait for events lasts at most: a backstop, as the store's signal and close()
   * wake the wait; an idle watch reads the journal once in that time.
   */
  private static final int WAIT_MILLIS = 5000;
  /** The wait after the store failed, before the next try. */
  private static final long RETRY_MILLIS = 1000;
  /** Events that wait for a busy executor before the watch's thread stops taking more. */
  private static final int QUEUE_LIMIT = 4096;
  /** The first call of every listener, queued as the events are. */
  private static final Object INITIALIZED = new Object();

  private final Registry registry;
  private final long ctx;
  private final long handle;
  private final String key;
  private final boolean subtree;
  private final RegistryListener listener;
  private final Executor executor; // null: the listener runs on the watch's thread
  private final Thread thread;
  private volatile boolean closed;
  // What waits for the executor, and whether a task of it is taking from here.
  private final ArrayDeque<Object> queue = new ArrayDeque<>(); // guarded by queue
  private boolean draining; // guarded by queue

  RegistryWatch(Registry registry, long ctx, long handle, String key, boolean subtree,
      RegistryListener listener, Executor executor) {
    this.registry = registry;
    this.ctx = ctx;
    this.handle = handle;
    this.key = key;
    this.subtree = subtree;
    this.listener = listener;
    this.executor = executor;
    this.thread = new Thread(this::run, threadName(key, subtree));
    thread.setDaemon(true);
  }

  static String threadName(String key, boolean subtree) {
    return "kvt-watch " + key + (subtree ? " (sub-tree)" : "");
  }

  void start() {
    thread.start();
  }

  /**
   * The watched key's full name.
   *
   * @return the key
   */
  public String key() {
    return key;
  }

  /**
   * Whether the key's sub-tree is watched too.
   *
   * @return whether it is
   */
  public boolean subtree() {
    return subtree;
  }

  /**
   * Whether the watch still delivers: false once it or its registry is closed.
   *
   * @return whether it is open
   */
  public boolean isOpen() {
    return !closed;
  }

  /** Stops delivery and closes the client's watch. Idempotent; never throws. */
  @Override
  public void close() {
    if (!detach()) {
      return;
    }
    try {
      RegistryNative.watchClose(ctx, handle);
    } catch (RuntimeException e) {
      // The context was closed meanwhile, and the client's watch with it.
      if (LOG.isLoggable(Level.DEBUG)) {
        LOG.log(Level.DEBUG, "closing the watch of " + key + ": " + e.getMessage());
      }
    }
    if (LOG.isLoggable(Level.DEBUG)) {
      LOG.log(Level.DEBUG, "closed the watch of " + key);
    }
  }

  /** Marks the watch closed; false when it was. */
  boolean detach() {
    synchronized (queue) {
      if (closed) {
        return false;
      }
      closed = true;
      queue.clear();
      queue.notifyAll();
    }
    registry.forget(this);
    return true;
  }

  @Override
  public String toString() {
    return "RegistryWatch[" + key + (subtree ? ", sub-tree" : "") + (closed ? ", closed]" : "]");
  }

  // --- the watch's thread

  private void run() {
    deliver(INITIALIZED);
    boolean failing = false;
    while (!closed) {
      RegistryEvent[] events;
      try {
        events = RegistryNative.watchNext(ctx, handle, WAIT_MILLIS);
        failing = false;
      } catch (RegistryException e) {
        if (closed || e.error() == RegistryError.HANDLE) {
          break; // closed, or its registry was
        }
        // The first failure of a run at WARNING, the ones that follow it at DEBUG.
        Level level = failing ? Level.DEBUG : Level.WARNING;
        if (LOG.isLoggable(level)) {
          LOG.log(level, "the watch of " + key + " failed; trying again: " + e.getMessage());
        }
        failing = true;
        if (!pause(RETRY_MILLIS)) {
          break;
        }
        continue;
      } catch (RuntimeException | Error e) {
        LOG.log(Level.WARNING, "the watch of " + key + " ended", e);
        break;
      }
      if (events != null) {
        for (RegistryEvent event : events) {
          deliver(event);
        }
      }
    }
    if (detach()) {
      // Ended by a failure: the watch is closed as by close(), if it is still there.
      try {
        RegistryNative.watchClose(ctx, handle);
      } catch (RuntimeException e) {
        // Closed already with its registry.
      }
    }
  }

  /** Sleeps, waking early on close; false when the watch was closed. */
  private boolean pause(long millis) {
    long end = System.nanoTime() + millis * 1_000_000L;
    synchronized (queue) {
      for (long left = millis; !closed && left > 0; left = (end - System.nanoTime()) / 1_000_000L) {
        try {
          queue.wait(left);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return false;
        }
      }
    }
    return !closed;
  }

  private void deliver(Object item) {
    if (executor == null) {
      call(item);
      return;
    }
    synchronized (queue) {
      // A busy executor holds the watch's thread back, so that events wait in the client (which
      // may coalesce them) rather than here without end.
      while (!closed && queue.size() >= QUEUE_LIMIT) {
        try {
          queue.wait(WAIT_MILLIS);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return;
        }
      }
      if (closed) {
        return;
      }
      queue.add(item);
      if (draining) {
        return;
      }
      draining = true;
    }
    try {
      executor.execute(this::drain);
    } catch (RejectedExecutionException e) {
      LOG.log(Level.WARNING, "the executor of the watch of " + key
          + " refused its events: the watch is closed", e);
      close();
    }
  }

  /** Runs on the executor: the queued calls in order, until none waits. */
  private void drain() {
    while (true) {
      Object item;
      synchronized (queue) {
        item = queue.poll();
        if (item == null) {
          draining = false;
          return;
        }
        queue.notifyAll();
      }
      call(item);
    }
  }

  private void call(Object item) {
    // Looked at under the lock that close() takes: a call that passes here began before close.
    synchronized (queue) {
      if (closed) {
        return;
      }
    }
    try {
      if (item == INITIALIZED) {
        listener.initialized();
        return;
      }
      RegistryEvent event = (RegistryEvent) item;
      if (event.code() == RegistryEvent.RESYNC) {
        listener.resynced();
      } else if (event.kind() != null) {
        listener.changed(event);
      } else if (LOG.isLoggable(Level.DEBUG)) {
        LOG.log(Level.DEBUG, "the watch of " + key + " skips an event of kind " + event.code());
      }
    } catch (Throwable t) {
      LOG.log(Level.WARNING, "the listener of the watch of " + key + " failed on "
          + (item == INITIALIZED ? "initialized" : item) + "; the watch goes on", t);
    }
  }
}
