package kestro.tav.mgmt.prefs;

import java.util.prefs.BackingStoreException;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.RegistryException;
import kestro.tav.mgmt.registry.SecurityType;

/**
 * The registry behind every preference node of the process: opened on first
 * use with {@link Registry#open()} and kept open; each failure of the registry
 * becomes a {@link BackingStoreException} that says what failed and carries the
 * registry's exception as its cause.
 */
final class Store {
  private static Registry registry; // guarded by Store.class

  private Store() {}

  /** One registry operation. */
  interface Operation<T> {
    T run(Registry registry);
  }

  static <T> T call(String what, Operation<T> operation) throws BackingStoreException {
    Registry r = registry();
    try {
      return operation.run(r);
    } catch (RuntimeException | LinkageError e) {
      throw failure(what, e);
    }
  }

  /** Creates the key unless it exists; a key that another process creates meanwhile is no failure. */
  static void create(Registry r, String key, SecurityType security) {
    if (r.exists(key)) {
      return;
    }
    try {
      r.create(key, security);
    } catch (RegistryException e) {
      if (!r.exists(key)) {
        throw e;
      }
    }
  }

  private static synchronized Registry registry() throws BackingStoreException {
    if (registry == null) {
      try {
        registry = Registry.open();
      } catch (RuntimeException | LinkageError e) {
        throw failure("cannot open the registry", e);
      }
    }
    return registry;
  }

  private static BackingStoreException failure(String what, Throwable cause) {
    String reason = cause.getMessage();
    BackingStoreException e = new BackingStoreException(
        reason == null || reason.isEmpty() ? what + " (" + cause.getClass().getName() + ")"
                                           : what + ": " + reason);
    e.initCause(cause);
    return e;
  }
}
