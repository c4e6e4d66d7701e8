import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * copyRecurse of the deepest tree that names allow (128 levels below
 * SYSTEM.s, the last name 264 bytes long) on a thread with a small stack.
 * Argument: the thread's stack size in KB.
 */
public final class DeepCopyEndToEnd {
  private static final KVTCaller CALLER = new KVTCaller();

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what + " (" + CALLER.getErrorCode() + ", "
          + CALLER.getResultString() + ")");
    }
  }

  public static void main(String[] args) throws Exception {
    KVTNative.initializeKVTLevel(0, CALLER);
    KVTNative.openKey("SYSTEM", CALLER);
    check(CALLER.getStatus(), "SYSTEM opened");
    StringBuilder deepest = new StringBuilder("SYSTEM.s");
    int levels = 0;
    while (deepest.length() + 2 <= 264) {
      deepest.append(".a");
      levels++;
    }
    check(levels == 128 && deepest.length() == 264, "128 levels");
    KVTNative.createKey(deepest.toString(), 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "created the deep tree");
    KVTNative.setKeyValue(deepest.toString(), "bottom", 3, "SYSTEM", null, null, CALLER);
    KVTNative.createKey("SYSTEM.t", 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "created the destination");
    long stack = Long.parseLong(args[0]) * 1024;
    Thread copier = new Thread(null,
        () -> KVTNative.copyRecurse("SYSTEM.s", "SYSTEM.t", 3, CALLER), "copier", stack);
    CALLER.reset();
    copier.start();
    copier.join();
    check(CALLER.getStatus(), "copied");
    String copy = "SYSTEM.t" + deepest.substring("SYSTEM.s".length());
    check("bottom".equals(KVTNative.getKeyValue(copy, CALLER)), "the deepest key copied");
    KVTNative.closeKey(CALLER);
    System.out.println("deep copy end to end: ok");
  }
}
