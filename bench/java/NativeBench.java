import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/** Loops of native calls, timed by the benchmark program that starts this JVM. */
public final class NativeBench {
  private static final KVTCaller CALLER = new KVTCaller();
  private static volatile Object sink;

  private NativeBench() {}

  public static boolean setUp() {
    KVTNative.initializeKVTLevel(0, CALLER);
    if (!CALLER.getStatus()) {
      return false;
    }
    KVTNative.openKey("SYSTEM", CALLER);
    return CALLER.getStatus();
  }

  public static void getKeyValue(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.getKeyValue(key, CALLER);
    }
  }

  public static void listSubKeys(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.listSubKeys(key, CALLER);
    }
  }

  /** Copies source onto a new key dest, then deletes dest again. */
  public static void copyRecurse(String source, String dest) {
    KVTNative.createKey(dest, 3, "SYSTEM", null, null, CALLER);
    KVTNative.copyRecurse(source, dest, 6, CALLER);
    if (!CALLER.getStatus()) {
      throw new IllegalStateException(CALLER.getResultString());
    }
    KVTNative.deleteKey(dest, true, CALLER);
  }

  public static void keyExists(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.keyExists(key, CALLER);
    }
  }
}
