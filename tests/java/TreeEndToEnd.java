import java.util.Objects;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/** Listing, copying and moving through the real library and store. */
public final class TreeEndToEnd {
  private static final KVTCaller CALLER = new KVTCaller();

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what + " (" + CALLER.getErrorCode() + ", "
          + CALLER.getResultString() + ")");
    }
  }

  private static void set(String key, String value) {
    KVTNative.setKeyValue(key, value, 3, "SYSTEM", null, null, CALLER);
    check(CALLER.getStatus(), "set " + key);
  }

  public static void main(String[] args) {
    KVTNative.initializeKVTLevel(0, CALLER);
    KVTNative.openKey("SYSTEM", CALLER);
    check(CALLER.getStatus(), "SYSTEM opened");

    for (int i = 0; i < 3000; i++) {
      KVTNative.createKey(String.format("SYSTEM.many.k%04d", i), 3, "SYSTEM", null, null, CALLER);
      check(CALLER.getStatus(), "created k" + i);
    }
    String[] names = KVTNative.listSubKeys("SYSTEM.many", CALLER);
    check(CALLER.getStatus() && names != null && names.length == 3000, "listed 3000");
    check(names[0].equals("k0000") && names[2999].equals("k2999"), "in order");
    check(KVTNative.listSubKeys("SYSTEM.many.k0000", CALLER) == null && CALLER.getStatus(),
        "a leaf lists nothing");

    set("SYSTEM.src", "root value");
    set("SYSTEM.src.a", "level one");
    set("SYSTEM.src.a.b", "level two");
    set("SYSTEM.src.c", "other branch");
    KVTNative.createKey("SYSTEM.src.owned", 1, null, "operator", "ops", CALLER);
    check(CALLER.getStatus(), "owned key");
    KVTNative.createKey("SYSTEM.dst", 3, "SYSTEM", null, null, CALLER);
    KVTNative.copyRecurse("SYSTEM.src", "SYSTEM.dst", 6, CALLER);
    check(CALLER.getStatus(), "copied");
    String[][] expected = {
      {"SYSTEM.dst", "root value"}, {"SYSTEM.dst.a", "level one"},
      {"SYSTEM.dst.a.b", "level two"}, {"SYSTEM.dst.c", "other branch"},
    };
    for (String[] e : expected) {
      check(e[1].equals(KVTNative.getKeyValue(e[0], CALLER)), "copied value of " + e[0]);
      check(Objects.equals(KVTNative.getUserName(e[0], CALLER),
          KVTNative.getUserName(e[0].replace("SYSTEM.dst", "SYSTEM.src"), CALLER)),
          "copied owner of " + e[0]);
    }
    check("operator".equals(KVTNative.getUserName("SYSTEM.dst.owned", CALLER)), "owner copied");
    check("ops".equals(KVTNative.getGroupName("SYSTEM.dst.owned", CALLER)), "group copied");

    KVTNative.copyRecurse("SYSTEM.src", "SYSTEM.src.a", 6, CALLER);
    check(!CALLER.getStatus(), "copy into itself refused");
    check(KVTNative.listSubKeys("SYSTEM.src.a", CALLER).length == 1, "nothing created");

    KVTNative.moveKey("SYSTEM.dst.a", "SYSTEM.many", "moved", 0, CALLER);
    check(CALLER.getStatus(), "moved");
    check("level two".equals(KVTNative.getKeyValue("SYSTEM.many.moved.b", CALLER)), "moved tree");
    check(!KVTNative.keyExists("SYSTEM.dst.a", CALLER), "gone from its old place");

    KVTNative.moveKey("SYSTEM.many", "SYSTEM.many.moved", "loop", 0, CALLER);
    check(!CALLER.getStatus() && CALLER.getResultString().startsWith("PRKV-14: "),
        "no move into its own sub-tree");
    KVTNative.moveKey("SYSTEM.src", "SYSTEM", "dst", 0, CALLER);
    check(!CALLER.getStatus() && CALLER.getResultString().startsWith("PRKV-8: "),
        "no move onto an existing name");
    check("root value".equals(KVTNative.getKeyValue("SYSTEM.src", CALLER)), "src as it was");
    check(KVTNative.listSubKeys("SYSTEM.many", CALLER).length == 3001, "many as it was");
    KVTNative.closeKey(CALLER);
    System.out.println("tree end to end: ok");
  }
}
