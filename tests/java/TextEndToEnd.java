import java.util.Arrays;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Characters and lists as a C client of the same store sees them. "write"
 * stores keys named and valued with supplementary characters for the C side
 * to find; "read" finds those that the C side stored in UTF-8; both check the
 * round trips from Java and the list refusals.
 */
public final class TextEndToEnd {
  static final String FACE = "\ud83d\ude00";
  private static final KVTCaller CALLER = new KVTCaller();

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what + " (" + CALLER.getErrorCode() + ", "
          + CALLER.getResultString() + ")");
    }
  }

  private static String[] list(String key) {
    String[] back = KVTNative.getKeyValues(key, CALLER);
    check(CALLER.getStatus() && back != null, "read list " + key);
    int n = 0;
    while (n < back.length && back[n] != null) {
      n++;
    }
    return Arrays.copyOf(back, n);
  }

  private static void write() {
    KVTNative.setKeyValue("SYSTEM.text.java" + FACE, "value " + FACE, 3, "SYSTEM", null, null,
        CALLER);
    check(CALLER.getStatus(), "wrote the face key");
    String[] exotic = {"lone \ud800 high", "lone \udc00 low", "nul\u0000inside", FACE + FACE};
    for (int i = 0; i < exotic.length; i++) {
      String key = "SYSTEM.text.exotic" + i;
      KVTNative.setKeyValue(key, exotic[i], 3, "SYSTEM", null, null, CALLER);
      check(CALLER.getStatus(), "wrote " + key);
      check(exotic[i].equals(KVTNative.getKeyValue(key, CALLER)), "read back " + key);
    }
    KVTNative.setKeyValues("SYSTEM.text.list", exotic, 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "wrote the exotic list");
    check(Arrays.equals(exotic, list("SYSTEM.text.list")), "the exotic list reads back");

    String[] large = new String[40];
    Arrays.fill(large, "x".repeat(100));
    KVTNative.setKeyValues("SYSTEM.text.large", large, 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "wrote a list of 4041 bytes");
    check(Arrays.equals(large, list("SYSTEM.text.large")), "a list over 1024 bytes reads back");

    String[] many = new String[200];
    Arrays.fill(many, "m");
    String[][] refused = {{"a", "", "b"}, many};
    for (String[] values : refused) {
      KVTNative.setKeyValues("SYSTEM.text.refused", values, 3, "SYSTEM", null, null, CALLER);
      check(!CALLER.getStatus() && CALLER.getErrorCode() == 1, "refused " + values.length);
      check(!KVTNative.keyExists("SYSTEM.text.refused", CALLER), "nothing written");
    }
  }

  private static void read() {
    check(("from C " + FACE).equals(KVTNative.getKeyValue("SYSTEM.text.c" + FACE, CALLER)),
        "the C client's value");
    String[] names = KVTNative.listSubKeys("SYSTEM.text", CALLER);
    check(CALLER.getStatus() && Arrays.asList(names).contains("c" + FACE), "listed c" + FACE);
    check(("owner" + FACE).equals(KVTNative.getUserName("SYSTEM.text.c" + FACE, CALLER)),
        "the C client's owner");
    check(Arrays.equals(new String[] {"one", FACE}, list("SYSTEM.text.clist")),
        "the C client's list");
  }

  public static void main(String[] args) {
    KVTNative.initializeKVTLevel(0, CALLER);
    KVTNative.openKey("SYSTEM", CALLER);
    check(CALLER.getStatus(), "SYSTEM opened");
    if (args[0].equals("write")) {
      write();
    } else {
      read();
    }
    KVTNative.closeKey(CALLER);
    System.out.println("text end to end: ok");
  }
}
