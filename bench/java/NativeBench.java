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

  public static void keyExists(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.keyExists(key, CALLER);
    }
  }
}
