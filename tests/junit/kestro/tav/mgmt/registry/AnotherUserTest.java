package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The key permissions against a second real user (nobody), in a JVM of its own. */
class AnotherUserTest {
  private static final String PROGRAM = String.join("\n",
      "import kestro.tav.mgmt.registry.*;",
      "public class Other {",
      "  public static void main(String[] args) {",
      "    try (Registry r = Registry.open(args[0])) {",
      "      System.out.println(\"open: \" + r.get(\"SYSTEM.open.k\").orElse(\"-\"));",
      "      for (Runnable call : new Runnable[] {() -> r.get(\"SYSTEM.closed.k\"),",
      "          () -> r.set(\"SYSTEM.open.k\", \"mine\"), () -> r.chmod(\"SYSTEM.open.k\", 63, 63, 63),",
      "          () -> r.delete(\"SYSTEM.closed\", true),",
      "          () -> r.watch(\"SYSTEM.closed.k\", false, e -> {}).close()}) {",
      "        try {",
      "          call.run();",
      "          System.out.println(\"allowed\");",
      "        } catch (RegistryException e) {",
      "          System.out.println(e.error() + \" \" + e.code() + \" \" + e.getMessage());",
      "        }",
      "      }",
      "      System.out.println(\"after: \" + r.get(\"SYSTEM.open.k\").orElse(\"-\"));",
      "    }",
      "  }",
      "}", "");

  @TempDir Path dir;

  @Test
  void refusalsNameTheUserTheRightAndTheKey() throws Exception {
    assumeTrue("root".equals(System.getProperty("user.name")), "needs root to change user");
    // The store in a directory of root's that others may not write (as a privileged process
    // requires), its files writable by the other user, so that only the key permissions refuse.
    Path shared = Files.createDirectory(dir.resolve("shared"));
    Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxr-xr-x"));
    Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
    Path tmp = Files.createDirectory(dir.resolve("tmp"));
    Files.setPosixFilePermissions(tmp, PosixFilePermissions.fromString("rwxrwxrwx"));
    Path store = shared.resolve("r.db");
    try (Registry registry = Registry.open(store)) {
      registry.set("SYSTEM.open.k", "readable");
      registry.chmod("SYSTEM.open.k", 63, 63, 1);  // others read only
      registry.set("SYSTEM.closed.k", "secret");
      registry.chmod("SYSTEM.closed.k", 63, 63, 0);
      registry.chmod("SYSTEM.closed", 63, 63, 0);
    }
    Path jar = Files.copy(Paths.get(System.getProperty("kvt.jar")), shared.resolve("kvt.jar"));
    Path source = Files.writeString(shared.resolve("Other.java"), PROGRAM);
    try (Stream<Path> files = Files.list(shared)) {
      for (Path f : files.toList()) {
        Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rw-rw-rw-"));
      }
    }
    Process p = new ProcessBuilder(List.of("setpriv", "--reuid=nobody", "--regid=nogroup",
        "--clear-groups", Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
        "-Xcheck:jni", "-Djava.io.tmpdir=" + tmp, "-cp", jar.toString(), source.toString(),
        store.toString())).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the program finishes");
    assertEquals(0, p.exitValue(), out);
    List<String> lines = out.lines().filter(l -> !l.startsWith("WARNING")).toList();
    assertEquals("open: readable", lines.get(0), out);
    for (int i = 1; i <= 5; i++) {
      assertTrue(lines.get(i).startsWith("ACCESS_DENIED 13 PRKV-13: ")
          && lines.get(i).contains("nobody"), out);
    }
    assertTrue(lines.get(1).contains("SYSTEM.closed.k"), out);
    assertEquals("after: readable", lines.get(6), "nothing changed: " + out);
  }
}
