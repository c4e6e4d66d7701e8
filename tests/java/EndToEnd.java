import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * The natives through the real library against a real store that the test
 * seeded through the client API. Arguments: the log file for trace, or "-"
 * for no log file (standard output, or the trace class when it is present).
 */
public final class EndToEnd {
  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what);
    }
  }

  public static void main(String[] args) {
    String log = args.length > 0 && !args[0].equals("-") ? args[0] : null;
    KVTCaller caller = new KVTCaller(true, log);
    KVTNative.initializeKVTLevel(0, caller);
    check(caller.getStatus(), "initialised: " + caller.getResultString());
    KVTNative.openKey("SYSTEM", caller);
    check(caller.getStatus(), "SYSTEM opened");

    check("blue".equals(KVTNative.getKeyValue("SYSTEM.e2e.name", caller)), "text value");
    check(caller.getStatus(), "status of the read");
    String[] list = KVTNative.getKeyValues("SYSTEM.e2e.list", caller);
    check(list != null && list.length == 128, "a list of 128 elements");
    check("one".equals(list[0]) && "zw\u00f6lf".equals(list[1]) && list[2] == null, "list items");
    check(KVTNative.keyExists("SYSTEM.e2e.name", caller) && caller.getStatus(), "exists");

    caller.reset();
    check(KVTNative.getKeyValue("SYSTEM.e2e.missing", caller) == null, "missing: null");
    check(caller.getStatus(), "missing: status true");
    check(!KVTNative.keyExists("SYSTEM.e2e.missing", caller) && caller.getStatus(), "absent");

    KVTNative.openKey("SYSTEM..bad", caller);
    check(!caller.getStatus(), "malformed name refused");
    check(caller.getResultString() != null && caller.getResultString().startsWith("PRKV-5: "),
        "the client's text: " + caller.getResultString());

    KVTNative.deleteKey("SYSTEM.e2e", true, caller);
    check(caller.getStatus(), "deleted");
    check(!KVTNative.keyExists("SYSTEM.e2e.name", caller), "gone");
    KVTNative.closeKey(caller);
    check(caller.getStatus(), "closed");
    System.out.println("end to end: ok");
  }
}
