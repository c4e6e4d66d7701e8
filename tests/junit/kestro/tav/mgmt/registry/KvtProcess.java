package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** The kvt command of the build (the property kvt.launcher) run as a child process. */
final class KvtProcess {
  private KvtProcess() {}

  /**
   * Runs kvt on the store (a file or a zk:// location), after the words of {@code as} (to run it
   * as another user: then a copy of kvt that every user may run, in {@code scratch}); its output,
   * once it exited with 0.
   */
  static String run(List<String> as, String store, Path scratch, List<String> arguments)
      throws Exception {
    List<String> command = new ArrayList<>(as);
    command.add(as.isEmpty() ? System.getProperty("kvt.launcher") : copyForOthers(scratch));
    command.add("--registry");
    command.add(store);
    command.addAll(arguments);
    Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "kvt finishes");
    assertEquals(0, p.exitValue(), command + ": " + out);
    return out;
  }

  /**
   * kvt and the libraries beside it (as in the build tree) copied to bin in {@code scratch}, where
   * every user may run them: the build tree may lie below a directory only its owner can reach.
   */
  private static String copyForOthers(Path scratch) throws Exception {
    Path built = Paths.get(System.getProperty("kvt.launcher")).toRealPath();
    Path bin = scratch.resolve("bin");
    Path copy = bin.resolve("kvt");
    if (!Files.exists(copy)) {
      for (String lib : List.of("registry/libprkvt.so.0", "services/libkvtplatform.so.0")) {
        Path from = built.resolveSibling(lib);
        if (!Files.exists(from)) {
          continue;
        }
        Files.createDirectories(bin.resolve(lib).getParent());
        Files.copy(from, bin.resolve(lib));
      }
      Files.createDirectories(bin);
      Files.copy(built, copy);
      try (Stream<Path> all = Files.walk(bin)) {
        for (Path f : all.toList()) {
          Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rwxr-xr-x"));
        }
      }
    }
    return copy.toString();
  }
}
