import java.io.BufferedReader;
import java.io.FileReader;
import java.io.IOException;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * A writer for the crash tests through the natives: runs the operations of a
 * file ("set NAME VALUE", "move NAME TARGET NEW", "delete NAME 0|1") and
 * acknowledges each one that succeeded by printing its number, numbered from
 * START. Arguments: OPS START. Exit 3 when an operation fails.
 */
public final class CrashWriter {
  public static void main(String[] args) throws IOException {
    KVTCaller caller = new KVTCaller();
    KVTNative.initializeKVTLevel(0, caller);
    check(caller, "initialise");
    KVTNative.openKey("SYSTEM", caller);
    check(caller, "open SYSTEM");
    long index = Long.parseLong(args[1]);
    try (BufferedReader ops = new BufferedReader(new FileReader(args[0]))) {
      for (String line; (line = ops.readLine()) != null; index++) {
        String[] op = line.split(" ");
        caller.reset();
        switch (op[0]) {
          case "set":
            KVTNative.setKeyValue(op[1], op[2], 3, "SYSTEM", null, null, caller);
            break;
          case "move":
            KVTNative.moveKey(op[1], op[2], op[3], 0, caller);
            break;
          default:
            KVTNative.deleteKey(op[1], op[2].equals("1"), caller);
            break;
        }
        check(caller, line);
        System.out.println(index);
        System.out.flush();
      }
    }
    KVTNative.closeKey(caller);
  }

  private static void check(KVTCaller caller, String what) {
    if (!caller.getStatus()) {
      System.err.println(what + ": " + caller.getErrorCode() + " " + caller.getResultString());
      System.exit(3);
    }
  }
}
