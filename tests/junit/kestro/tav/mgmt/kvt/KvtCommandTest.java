package kestro.tav.mgmt.kvt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Each sub-command of kvt run as a process through the launcher, on a store of its own. */
class KvtCommandTest {
  private static final String LAUNCHER = System.getProperty("kvt.launcher");

  @TempDir Path dir;
  private Path store;

  record Result(int status, String out, String err) {}

  @BeforeEach
  void newStore() {
    store = dir.resolve("registry.db");
  }

  private Result kvt(String... args) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>(List.of(LAUNCHER, "--registry", store.toString()));
    command.addAll(List.of(args));
    ProcessBuilder pb = new ProcessBuilder(command);
    pb.environment().remove("KVT_REGISTRY");
    Path out = dir.resolve("out.txt");
    Path err = dir.resolve("err.txt");
    pb.redirectOutput(out.toFile()).redirectError(err.toFile());
    Process p = pb.start();
    assertTrue(p.waitFor(120, TimeUnit.SECONDS), "kvt finished");
    Result r = new Result(p.exitValue(), Files.readString(out, StandardCharsets.UTF_8),
        Files.readString(err, StandardCharsets.UTF_8));
    assertFalse(r.err.contains("WARNING in native method"), r.err);
    return r;
  }

  private Result ok(String... args) throws Exception {
    Result r = kvt(args);
    assertEquals(0, r.status, () -> String.join(" ", args) + ": " + r.err);
    return r;
  }

  @Test
  void get() throws Exception {
    ok("set", "SYSTEM.app.name", "blue");
    assertEquals("blue\n", ok("get", "SYSTEM.app.name").out);
    JsonNode n = new ObjectMapper().readTree(ok("--json", "get", "SYSTEM.app.name").out);
    assertEquals("blue", n.get("value").asText());
    Result missing = kvt("get", "SYSTEM.app.none");
    assertEquals(1, missing.status);
    assertEquals("kvt: key SYSTEM.app.none does not exist\n", missing.err);
  }

  @Test
  void set() throws Exception {
    ok("set", "--type", "int", "SYSTEM.n.int", "42");
    assertEquals("42\n", ok("get", "SYSTEM.n.int").out);
    ok("set", "-t", "long", "SYSTEM.n.long", "12345678");
    assertEquals("12345678\n", ok("get", "SYSTEM.n.long").out);
    ok("set", "--type", "list", "SYSTEM.n.list", "a", "b c", "d");
    assertEquals("a\nb c\nd\n", ok("get", "--list", "SYSTEM.n.list").out);
    Result two = kvt("set", "SYSTEM.n.text", "one", "two");
    assertEquals(2, two.status);
    assertTrue(two.err.startsWith("kvt: "), two.err);
  }

  @Test
  void ls() throws Exception {
    ok("set", "SYSTEM.p.b", "1");
    ok("set", "SYSTEM.p.a", "2");
    assertEquals("a\nb\n", ok("ls", "SYSTEM.p").out);
    JsonNode a = new ObjectMapper().readTree(ok("ls", "--json", "SYSTEM.p").out);
    assertEquals(2, a.size());
    assertEquals(1, kvt("ls", "SYSTEM.none").status);
  }

  @Test
  void tree() throws Exception {
    ok("set", "SYSTEM.t.x", "1");
    ok("set", "SYSTEM.t.y.z", "2");
    String user = System.getProperty("user.name");
    String out = ok("tree", "--values", "--owners", "SYSTEM.t").out;
    assertTrue(out.startsWith("SYSTEM.t  [" + user + ":"), out);
    assertTrue(out.contains("\u251c\u2500\u2500 x = 1  [" + user + ":"), out);
    assertTrue(out.contains("\u2514\u2500\u2500 y  ["), out);
    assertTrue(out.contains("    \u2514\u2500\u2500 z = 2"), out);
  }

  @Test
  void exists() throws Exception {
    ok("set", "SYSTEM.e", "1");
    assertEquals(0, kvt("exists", "SYSTEM.e").status);
    assertEquals(1, kvt("exists", "SYSTEM.nothing").status);
    assertTrue(kvt("--json", "exists", "SYSTEM.nothing").out.contains("\"exists\" : false"));
  }

  @Test
  void create() throws Exception {
    ok("create", "--security", "USER_OWNED", "--user", "operator", "--group", "ops", "SYSTEM.c");
    assertEquals("operator ops\n", ok("owner", "SYSTEM.c").out);
    Result again = kvt("create", "SYSTEM.c");
    assertEquals(3, again.status);
    assertTrue(again.err.startsWith("kvt: PRKV-8: "), again.err);
    assertEquals(2, kvt("create", "--security", "NOT_A_TYPE", "SYSTEM.d").status);
  }

  @Test
  void rm() throws Exception {
    ok("set", "SYSTEM.r.a", "1");
    Result refused = kvt("rm", "SYSTEM.r");
    assertEquals(3, refused.status);
    assertTrue(refused.err.startsWith("kvt: PRKV-10: "), refused.err);
    ok("rm", "-r", "SYSTEM.r");
    assertEquals(1, kvt("exists", "SYSTEM.r").status);
    assertEquals(1, kvt("rm", "SYSTEM.r").status);
  }

  @Test
  void owner() throws Exception {
    ok("create", "--security", "OPEN", "SYSTEM.o");
    assertEquals("- -\n", ok("owner", "SYSTEM.o").out);
    JsonNode n = new ObjectMapper().readTree(ok("owner", "--json", "SYSTEM.o").out);
    assertTrue(n.get("user").isNull());
    assertEquals(1, kvt("owner", "SYSTEM.absent").status);
  }

  @Test
  void cp() throws Exception {
    ok("set", "SYSTEM.src.a.b", "deep");
    ok("create", "SYSTEM.dst");
    ok("cp", "SYSTEM.src", "SYSTEM.dst");
    assertEquals("deep\n", ok("get", "SYSTEM.dst.a.b").out);
    assertEquals(3, kvt("cp", "SYSTEM.src", "SYSTEM.src.a").status);
  }

  @Test
  void mv() throws Exception {
    ok("set", "SYSTEM.m.a.b", "deep");
    ok("create", "SYSTEM.n");
    ok("mv", "SYSTEM.m.a", "SYSTEM.n", "moved");
    assertEquals("deep\n", ok("get", "SYSTEM.n.moved.b").out);
    Result loop = kvt("mv", "SYSTEM.n", "SYSTEM.n.moved", "x");
    assertEquals(3, loop.status);
    assertTrue(loop.err.startsWith("kvt: PRKV-14: "), loop.err);
  }

  @Test
  void exportAndImportRoundTrip() throws Exception {
    ok("set", "SYSTEM.x.name", "caf\u00e9");
    ok("set", "--type", "list", "SYSTEM.x.list", "a", "b");
    ok("create", "-s", "USER_OWNED", "-u", "svc", "-g", "svcgroup", "SYSTEM.x.owned");
    Path file = dir.resolve("export.json");
    ok("export", "-o", file.toString(), "SYSTEM.x");
    JsonNode tree = new ObjectMapper().readTree(file.toFile());
    assertEquals("SYSTEM.x", tree.get("key").asText());
    ok("import", "--into", "SYSTEM.y", file.toString());
    assertEquals("caf\u00e9\n", ok("get", "SYSTEM.y.name").out);
    assertEquals("a\nb\n", ok("get", "--list", "SYSTEM.y.list").out);
    assertEquals("svc svcgroup\n", ok("owner", "SYSTEM.y.owned").out);
    JsonNode again = new ObjectMapper().readTree(ok("export", "SYSTEM.y").out);
    ((com.fasterxml.jackson.databind.node.ObjectNode) again).put("key", "SYSTEM.x");
    assertEquals(tree, again, "the export of the import is the export");
  }

  @Test
  void usageHelpAndVersion() throws Exception {
    Result bad = kvt("frobnicate");
    assertEquals(2, bad.status);
    assertTrue(bad.err.startsWith("kvt: "), bad.err);
    assertEquals(1, bad.err.split("\n").length, "one line");
    assertTrue(ok("--help").out.contains("Usage: kvt"));
    assertTrue(ok("get", "--help").out.contains("Usage: kvt get"));
    assertTrue(ok("--version").out.startsWith("kvt "));
  }

  @Test
  void traceToAFile() throws Exception {
    Path log = dir.resolve("trace.log");
    ok("--trace-file", log.toString(), "set", "SYSTEM.tr", "v");
    assertTrue(Files.readString(log).contains("setTypeKeyValue: key_name = SYSTEM.tr"));
  }
}
