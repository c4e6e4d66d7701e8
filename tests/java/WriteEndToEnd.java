import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Writers, creation and ownership through the real library and store.
 * Arguments: "write USER GROUP" (the process's user and group names) or
 * "refused KEY" (a write the caller has no right to).
 */
public final class WriteEndToEnd {
  private static final KVTCaller CALLER = new KVTCaller();

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what + " (" + CALLER.getErrorCode() + ", "
          + CALLER.getResultString() + ")");
    }
  }

  private static void write(String user, String group) {
    String[][] keys = {
      // key, security type, user name, group name, expected user, expected group
      {"SYSTEM.w.t1", "1", "operator", null, "operator", null},
      {"SYSTEM.w.t2", "2", null, null, user, group},
      {"SYSTEM.w.t3", "3", null, null, user, group},
      {"SYSTEM.w.t4", "4", null, "staff", user, "staff"},
      {"SYSTEM.w.t5", "5", null, null, null, null},
      {"SYSTEM.w.t6", "6", "svc", "svcgroup", "svc", "svcgroup"},
    };
    for (String[] k : keys) {
      KVTNative.createKey(k[0], Integer.parseInt(k[1]), "SYSTEM", k[2], k[3], CALLER);
      check(CALLER.getStatus(), "created " + k[0]);
      String owner = KVTNative.getUserName(k[0], CALLER);
      check(CALLER.getStatus() && java.util.Objects.equals(owner, k[4]), k[0] + " user " + owner);
      String grp = KVTNative.getGroupName(k[0], CALLER);
      check(CALLER.getStatus() && java.util.Objects.equals(grp, k[5]), k[0] + " group " + grp);
    }
    String[] texts = {"plain", "caf\u00e9", "\ud83d\ude00 smile", "nul\u0000inside", "\u65e5\u672c"};
    for (String t : texts) {
      KVTNative.setKeyValue("SYSTEM.w.text", t, 3, "SYSTEM", null, null, CALLER);
      check(CALLER.getStatus(), "wrote " + t);
      check(t.equals(KVTNative.getKeyValue("SYSTEM.w.text", CALLER)), "read back " + t);
    }
    KVTNative.setKeyValues("SYSTEM.w.list", texts, 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "wrote the list");
    String[] back = KVTNative.getKeyValues("SYSTEM.w.list", CALLER);
    for (int i = 0; i < texts.length; i++) {
      check(texts[i].equals(back[i]), "list item " + i + ": " + back[i]);
    }
    check(back[texts.length] == null, "the list ends");
    KVTNative.setTypeKeyValue("SYSTEM.w.int", "1234", 1, 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "wrote an int");
    KVTNative.setKeyValue("SYSTEM.w.locked", "old", 5, null, "someone-else", "nobody-group",
        CALLER);
    check(CALLER.getStatus(), "wrote the locked key");
  }

  private static void refused(String key) {
    KVTNative.setKeyValue(key, "new", 3, "SYSTEM", null, null, CALLER);
    check(!CALLER.getStatus(), "the write was refused");
    check(CALLER.getResultString() != null && CALLER.getResultString().startsWith("PRKV-13: "),
        "refused by the client's rights");
    check("old".equals(KVTNative.getKeyValue(key, CALLER)), "the key keeps its value");
  }

  public static void main(String[] args) {
    KVTNative.initializeKVTLevel(0, CALLER);
    check(CALLER.getStatus(), "initialised");
    KVTNative.openKey("SYSTEM", CALLER);
    check(CALLER.getStatus(), "SYSTEM opened");
    if (args[0].equals("write")) {
      write(args[1], args[2]);
    } else {
      refused(args[1]);
    }
    KVTNative.closeKey(CALLER);
    System.out.println("writers end to end: ok");
  }
}
