package kestro.tav.mgmt.prefs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.prefs.NodeChangeEvent;
import java.util.prefs.NodeChangeListener;
import java.util.prefs.PreferenceChangeListener;
import java.util.prefs.Preferences;
import org.junit.jupiter.api.Test;

/**
 * The preference and node change listeners of the java.util.prefs backend, on the store of the
 * test run: the events of another process's changes (kvt on the same store), and the watch
 * behind them ended with the node's last listener or the node.
 */
class PrefsListenerTest {
  private static final long WAIT_SECONDS = 30;
  private static final String STORE = System.getenv("KVT_REGISTRY");
  private static final Preferences ROOT = new RegistryPreferencesFactory().userRoot();
  private static final String ROOT_KEY = RegistryPreferencesFactory.USER_TREES + "."
      + Names.escape(System.getProperty("user.name"));

  /** Each listener call as text, with the node and thread it came with. */
  private static final class Told implements PreferenceChangeListener, NodeChangeListener {
    final BlockingQueue<String> calls = new LinkedBlockingQueue<>();
    final Preferences node;
    final Thread caller = Thread.currentThread();

    Told(Preferences node) {
      this.node = node;
    }

    @Override
    public void preferenceChange(java.util.prefs.PreferenceChangeEvent e) {
      record(e.getNode(), e.getKey() + "=" + e.getNewValue());
    }

    @Override
    public void childAdded(NodeChangeEvent e) {
      record(e.getParent(), "added " + e.getChild().name());
    }

    @Override
    public void childRemoved(NodeChangeEvent e) {
      record(e.getParent(), "removed " + e.getChild().name());
    }

    // A call from another node or on the caller's thread is marked so, to fail the comparison.
    private void record(Preferences source, String call) {
      Thread t = Thread.currentThread();
      calls.add(source == node && t != caller ? call : call + " [" + source + ", " + t + "]");
    }

    String next() throws InterruptedException {
      String call = calls.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      assertNotNull(call, "a listener call within " + WAIT_SECONDS + " s");
      return call;
    }

    /** The calls up to and with the given one. */
    List<String> until(String last) throws InterruptedException {
      List<String> got = new ArrayList<>();
      while (got.isEmpty() || !got.get(got.size() - 1).equals(last)) {
        got.add(next());
        assertTrue(got.size() < 100, got.toString());
      }
      return got;
    }
  }

  private interface Step {
    void run() throws Exception;
  }

  /** kvt changes the node's entries and children: the listeners get java.util.prefs' events. */
  @Test
  void anotherProcessesChangesAreTold() throws Exception {
    assumeFalse(STORE == null || STORE.startsWith("mem:"), "another process reaches the store");
    ROOT.node("kvt-listener-test/another").removeNode(); // a former run's
    Preferences node = ROOT.node("kvt-listener-test/another");
    node.flush();
    String key = ROOT_KEY + ".kvt-listener-test.another";
    Told told = new Told(node);
    node.addPreferenceChangeListener(told);
    node.addNodeChangeListener(told);
    Object[][] steps = {
      // kvt's arguments, the call it gives
      {List.of("set", key + ".=greeting", "hello"), "greeting=hello"},
      {List.of("set", key + ".=greeting", "again"), "greeting=again"},
      {List.of("set", key + ".child.=deep", "x"), "added child"}, // the deeper entry: nothing
      {List.of("set", key + ".child.=deep", "y"), null},
      {List.of("rm", key + ".=greeting"), "greeting=null"},
      {List.of("rm", "-r", "-f", key + ".child"), "removed child"},
      {List.of("set", key + ".=last", "z"), "last=z"},
    };
    for (Object[] step : steps) {
      @SuppressWarnings("unchecked")
      List<String> arguments = (List<String>) step[0];
      kvt(arguments);
      if (step[1] != null) {
        // Nothing else: a step without a call shows up as an extra call before the next one.
        assertEquals(List.of(step[1]), told.until((String) step[1]), "the calls of " + arguments);
      }
    }
    assertEquals("z", node.get("last", null));
    // This JVM's own changes: the JDK's events when they are made, none more when the store has
    // them (the store's echo would come before the marker, on the watch's thread).
    Object[][] own = {
      // what this JVM does, the calls it gives with the marker's
      {(Step) () -> {
        node.put("local", "1");
        node.node("kid");
        node.flush();
      }, List.of("added kid", "local=1", "marker=1")},
      {(Step) () -> {
        node.node("kid").removeNode();
        node.remove("local");
        node.flush();
      }, List.of("local=null", "marker=2", "removed kid")},
    };
    int marker = 0;
    for (Object[] step : own) {
      ((Step) step[0]).run();
      String last = "marker=" + ++marker;
      kvt(List.of("set", key + ".=marker", Integer.toString(marker)));
      @SuppressWarnings("unchecked")
      List<String> wanted = (List<String>) step[1];
      List<String> got = new ArrayList<>();
      while (!got.contains(last) || got.size() < wanted.size()) {
        got.add(told.next()); // the JDK's thread may be later than the watch's
      }
      assertEquals(wanted, got.stream().sorted().toList(), got.toString());
    }
    node.removePreferenceChangeListener(told);
    node.removeNodeChangeListener(told);
    node.removeNode();
  }

  /** The watch behind the listeners: one per listened node, ended with its last listener. */
  @Test
  void theWatchEndsWithTheLastListenerOrTheNode() throws Exception {
    Preferences node = ROOT.node("kvt-listener-test/ends");
    node.flush();
    String thread = "kvt-watch " + ROOT_KEY + ".kvt-listener-test.ends (sub-tree)";
    Told told = new Told(node);
    node.addPreferenceChangeListener(told);
    node.addNodeChangeListener(told);
    assertEquals(1, threads(thread, 1));
    node.removePreferenceChangeListener(told);
    assertEquals(1, threads(thread, 1));
    node.removeNodeChangeListener(told);
    assertEquals(0, threads(thread, 0), "ended with the last listener");
    node.addNodeChangeListener(told);
    assertEquals(1, threads(thread, 1));
    node.removeNode();
    assertEquals(0, threads(thread, 0), "ended with the node");
  }

  /** The threads of that name, waiting (bounded) until there are as many as wanted. */
  private static int threads(String name, int wanted) throws InterruptedException {
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
    while (true) {
      int n = (int) Thread.getAllStackTraces().keySet().stream()
          .filter(t -> t.getName().equals(name) && t.isAlive()).count();
      if (n == wanted || System.nanoTime() > end) {
        return n;
      }
      Thread.sleep(20);
    }
  }

  private static void kvt(List<String> arguments) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("kvt.launcher"));
    command.add("--registry");
    command.add(STORE);
    command.addAll(arguments);
    Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "kvt finishes");
    assertEquals(0, p.exitValue(), command + ": " + out);
  }
}
