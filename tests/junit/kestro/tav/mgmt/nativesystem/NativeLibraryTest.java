package kestro.tav.mgmt.nativesystem;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Where the JNI library comes from: programs in JVMs of their own (-Xcheck:jni), with only
 * kvt.jar on their class path.
 */
class NativeLibraryTest {
  private static final String PROGRAM = String.join("\n",
      "import kestro.tav.mgmt.nativesystem.NativeLibrary;",
      "import kestro.tav.mgmt.registry.Registry;",
      "public class Prog {",
      "  public static void main(String[] args) {",
      "    for (int i = 0; i < 2; i++) {",
      "      try (Registry r = Registry.open(args[0])) {",
      "        r.setInt(\"SYSTEM.port\", 7100 + i);",
      "        System.out.println(\"port \" + r.getInt(\"SYSTEM.port\").getAsInt());",
      "        System.out.println(\"from \" + NativeLibrary.loadedFrom());",
      "      } catch (UnsatisfiedLinkError e) {",
      "        System.out.println(\"failed: \" + e.getMessage());",
      "      }",
      "    }",
      "  }",
      "}", "");

  @TempDir Path dir;

  @Test
  void aProgramWithOnlyKvtJarRuns() throws Exception {
    String out = run(jar(), List.of(), dir.resolve("s.db"));
    assertTrue(out.contains("port 7100\n") && out.contains("port 7101\n"), out);
    assertTrue(out.contains("from the jar (extracted to "), out);
  }

  @Test
  void theExtractedCopyIsPrivateAndRemoved() throws Exception {
    Path tmp = Files.createDirectory(dir.resolve("tmp"));
    String out = run(jar(), List.of("-Dkvt.native.tmpdir=" + tmp), dir.resolve("s.db"));
    assertTrue(out.contains("from the jar (extracted to " + tmp + "/kvtnative-"), out);
    try (Stream<Path> left = Files.list(tmp)) {
      assertEquals(List.of(), left.toList(), "nothing is left behind");
    }
  }

  @Test
  void anExtractionThatFailsSaysWhy() throws Exception {
    Path bare = dir.resolve("no-such-dir");
    String out = run(jar(), List.of("-Dkvt.native.tmpdir=" + bare,
        "-Djava.library.path=" + dir.resolve("nolib")), dir.resolve("s.db"));
    assertTrue(out.contains("under kvt.native.tmpdir (" + bare + "): NoSuchFileException: "),
        out);
  }

  @Test
  void theNamedLibraryFileOrDirectoryComesFirst() throws Exception {
    Path library = Paths.get(System.getProperty(NativeLibrary.LIBRARY_PROPERTY));
    for (Path named : List.of(library, library.getParent())) {
      String out = run(jar(), List.of("-Dkvt.native.library=" + named), dir.resolve("s.db"));
      assertTrue(out.contains("from " + library + "\n"), out);
    }
  }

  @Test
  void aFailureListsEverythingTriedAndStays() throws Exception {
    Path bare = withoutLibrary(jar());
    String out = run(bare, List.of("-Dkvt.native.library=" + dir.resolve("none.so"),
        "-Djava.library.path=" + dir.resolve("nolib")), dir.resolve("s.db"));
    String[] lines = out.lines().filter(l -> l.startsWith("failed: ")).toArray(String[]::new);
    assertEquals(2, lines.length, out);
    assertEquals(lines[0], lines[1], "the second call gives the same cause");
    for (String word : List.of("libkvtnative.so", NativeLibrary.platform(), "os.arch",
        "kvt.native.library=" + dir.resolve("none.so"), "the jar: no copy for",
        "java.library.path (" + dir.resolve("nolib") + ")")) {
      assertTrue(lines[0].contains(word), word + ": " + lines[0]);
    }
    assertFalse(out.contains("port "), out);
  }

  private static Path jar() {
    return Paths.get(System.getProperty("kvt.jar"));
  }

  /** A copy of the jar without its JNI library. */
  private Path withoutLibrary(Path jar) throws IOException {
    Path copy = dir.resolve("bare.jar");
    try (ZipFile in = new ZipFile(jar.toFile());
        ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(copy))) {
      for (Enumeration<? extends ZipEntry> e = in.entries(); e.hasMoreElements();) {
        ZipEntry entry = e.nextElement();
        if (entry.getName().endsWith(".so")) {
          continue;
        }
        out.putNextEntry(new ZipEntry(entry.getName()));
        try (InputStream data = in.getInputStream(entry)) {
          data.transferTo(out);
        }
        out.closeEntry();
      }
    }
    return copy;
  }

  /** Runs the program from its source with the jar alone on the class path. */
  private String run(Path jar, List<String> options, Path store) throws Exception {
    Path source = dir.resolve("Prog.java");
    Files.writeString(source, PROGRAM);
    List<String> command = new ArrayList<>();
    command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-Xcheck:jni");
    command.addAll(options);
    command.addAll(List.of("-cp", jar.toString(), source.toString(), store.toString()));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    Map<String, String> env = builder.environment();
    env.remove("LD_LIBRARY_PATH");
    env.remove("KVT_REGISTRY");
    env.remove("JAVA_TOOL_OPTIONS");
    Process p = builder.start();
    try (OutputStream stdin = p.getOutputStream()) {
      // no input
    }
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the program finishes");
    assertEquals(0, p.exitValue(), out);
    assertFalse(out.contains("WARNING in native method"), out);
    return out;
  }
}
