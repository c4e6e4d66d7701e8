package kvttest.jlink;

import java.util.Optional;
import java.util.prefs.Preferences;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;
import kestro.tav.mgmt.registry.Registry;

/**
 * The registry's modules inside a run-time image: the natives with their trace
 * class found in the trace module, the Registry API, and preferences from the
 * prefs module's service.
 * Prints "jlink image: ok" when every check held.
 */
public final class Main {
  public static void main(String[] args) throws Exception {
    String versions = "";
    for (String name : new String[] {"kestro.tav.mgmt.registry", "kestro.tav.mgmt.prefs",
             "kestro.tav.mgmt.trace"}) {
      Optional<Module> module = ModuleLayer.boot().findModule(name);
      versions += " " + module.map(m -> m.getDescriptor().toNameAndVersion()).orElse(name + "?");
    }
    System.out.println("modules:" + versions);
    KVTCaller caller = new KVTCaller(true, null);
    KVTNative.initializeKVTLevel(0, caller);
    check(caller.getStatus(), "the natives");
    try (Registry registry = Registry.open()) {
      registry.set("SYSTEM.jlink", "linked");
      check(registry.get("SYSTEM.jlink").equals(Optional.of("linked")), "a value through Registry");
    }
    Preferences node = Preferences.userRoot().node("jlink");
    check(node.getClass().getModule().getName().equals("kestro.tav.mgmt.prefs"),
        "the preferences of " + node.getClass().getModule());
    node.put("key", "value");
    node.flush();
    try (Registry registry = Registry.open()) {
      String user = System.getProperty("user.name");
      check(registry.get("SYSTEM.java.prefs.user." + user + ".jlink.=key")
                .equals(Optional.of("value")), "a preference in the registry");
    }
    System.out.println("jlink image: ok");
  }

  private static void check(boolean condition, String what) {
    if (!condition) {
      System.out.println("FAILED: " + what);
      System.exit(1);
    }
  }
}
