import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;
import kestro.tav.mgmt.registry.Registry;

/**
 * The Registry API beside sqlite-jdbc (Debian's, over the same system SQLite) reading and
 * writing the same row of the same store file in one JVM, in interleaved rounds: Registry.get of
 * a present key against an autocommit SELECT by the primary key, of an absent key against a
 * present one, a durable set against a durable autocommit UPDATE (WAL, synchronous=FULL on both
 * sides), getList of 10,000 items against a list of one (and, without a target, the same list
 * with every string read). Prints the median time of each operation over the rounds, and the
 * ratios with their targets.
 *
 * <p>The durable writes are then compared in short pairs of runs, so that a change of the disk's
 * sync time lands on both sides alike: a run of a few writes of one side, then as many of
 * jdbc's UPDATE (which side goes first alternates from pair to pair), Registry.set and, when
 * KVT_REGISTRY names the same store file, the natives' setKeyValue, their pairs interleaved.
 * Prints each side's median write with its quartiles, and the median of the pairs' ratios with
 * their quartiles.
 *
 * <p>usage: RegistryBench STORE_FILE [ROUNDS [PAIRS]]; or RegistryBench zk://... [ROUNDS] for
 * the Registry's own figures on ZooKeeper (no JDBC peer there).
 */
public final class RegistryBench {
  private static final String KEY = "SYSTEM.bench.group.value";
  private static final String ABSENT = "SYSTEM.bench.group.absent";
  private static volatile Object sink;

  /** Writes in a pair's run of each side. */
  private static final int RUN = 4;

  private interface Loop {
    void run(int times) throws Exception;
  }

  private interface Write {
    void write(int i) throws Exception;
  }

  private RegistryBench() {}

  public static void main(String[] args) throws Exception {
    String location = args[0];
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 7;
    boolean zk = location.startsWith("zk://");
    try (Registry registry = Registry.open(location)) {
      registry.delete("SYSTEM.bench", true);
      registry.set(KEY, "a value");
      registry.setList("SYSTEM.bench.one", List.of("item-0"));
      List<String> many = new ArrayList<>();
      for (int i = 0; i < 10_000; i++) {
        many.add("item-" + i);
      }
      registry.setList("SYSTEM.bench.many", many);
      Connection jdbc = zk ? null : DriverManager.getConnection("jdbc:sqlite:" + location);
      PreparedStatement select = null;
      PreparedStatement update = null;
      if (jdbc != null) {
        try (Statement s = jdbc.createStatement()) {
          s.execute("PRAGMA journal_mode=WAL");
          s.execute("PRAGMA synchronous=FULL");
          s.execute("PRAGMA busy_timeout=30000");
        }
        select = jdbc.prepareStatement("SELECT value FROM kvt_keys WHERE path = ?");
        update = jdbc.prepareStatement("UPDATE kvt_keys SET value = ? WHERE path = ?");
      }
      final PreparedStatement sel = select;
      final PreparedStatement upd = update;
      byte[] path = KEY.getBytes(StandardCharsets.UTF_8);
      int reads = zk ? 2000 : 20_000;
      int writes = zk ? 20 : 100;
      Map<String, Object[]> ops = new LinkedHashMap<>();
      ops.put("get present", new Object[] {reads, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          sink = registry.get(KEY).orElseThrow();
        }
      }});
      ops.put("get absent", new Object[] {reads, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          sink = registry.get(ABSENT).orElse("default");
        }
      }});
      if (sel != null) {
        ops.put("jdbc select", new Object[] {reads, (Loop) n -> {
          for (int i = 0; i < n; i++) {
            sel.setBytes(1, path);
            try (ResultSet rs = sel.executeQuery()) {
              if (!rs.next()) {
                throw new IllegalStateException("no row " + KEY);
              }
              sink = rs.getBytes(1);
            }
          }
        }});
      }
      ops.put("set durable", new Object[] {writes, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          registry.set(KEY, "value " + i);
        }
      }});
      if (upd != null) {
        ops.put("jdbc update", new Object[] {writes, (Loop) n -> {
          for (int i = 0; i < n; i++) {
            upd.setBytes(1, ("value " + i + "\0").getBytes(StandardCharsets.UTF_8));
            upd.setBytes(2, path);
            if (upd.executeUpdate() != 1) {
              throw new SQLException("no row " + KEY);
            }
          }
        }});
      }
      ops.put("getList of 1", new Object[] {reads / 4, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          sink = registry.getList("SYSTEM.bench.one");
        }
      }});
      ops.put("getList of 10000", new Object[] {zk ? 20 : 200, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          sink = registry.getList("SYSTEM.bench.many");
        }
      }});
      // The same list with every string read (no target: what a caller that uses it all pays).
      ops.put("getList+read 10000", new Object[] {zk ? 10 : 50, (Loop) n -> {
        for (int i = 0; i < n; i++) {
          int chars = 0;
          for (String item : registry.getList("SYSTEM.bench.many")) {
            chars += item.length();
          }
          sink = chars;
        }
      }});
      Map<String, double[]> times = new LinkedHashMap<>();
      for (String name : ops.keySet()) {
        times.put(name, new double[rounds]);
      }
      for (int round = -1; round < rounds; round++) {  // round -1 warms up
        for (Map.Entry<String, Object[]> op : ops.entrySet()) {
          int n = (Integer) op.getValue()[0];
          Loop loop = (Loop) op.getValue()[1];
          long start = System.nanoTime();
          loop.run(n);
          double ns = (System.nanoTime() - start) / (double) n;
          if (round >= 0) {
            times.get(op.getKey())[round] = ns;
          }
        }
      }
      Map<String, Double> median = new LinkedHashMap<>();
      System.out.printf("Registry API on %s, median of %d interleaved rounds%n",
          zk ? "ZooKeeper" : "SQLite", rounds);
      for (Map.Entry<String, double[]> t : times.entrySet()) {
        double[] v = t.getValue().clone();
        Arrays.sort(v);
        median.put(t.getKey(), v[v.length / 2]);
        System.out.printf("  %-18s %12.0f ns%n", t.getKey(), v[v.length / 2]);
      }
      ratio(median, "get present", "jdbc select", 0.15);
      ratio(median, "get absent", "get present", 1.5);
      ratio(median, "set durable", "jdbc update", 1.1);
      ratio(median, "getList of 10000", "getList of 1", 10);
      if (upd != null) {
        int pairs = args.length > 2 ? Integer.parseInt(args[2]) : 200;
        Map<String, Write> sides = new LinkedHashMap<>();
        sides.put("set durable", i -> registry.set(KEY, "value " + i));
        if (location.equals(System.getenv("KVT_REGISTRY"))) {
          sides.put("natives setKeyValue", natives());
        }
        Write peer = i -> {
          upd.setBytes(1, ("value " + i + "\0").getBytes(StandardCharsets.UTF_8));
          upd.setBytes(2, path);
          if (upd.executeUpdate() != 1) {
            throw new SQLException("no row " + KEY);
          }
        };
        paired(sides, peer, pairs);
      }
      if (jdbc != null) {
        jdbc.close();
      }
      registry.delete("SYSTEM.bench", true);
    }
  }

  /**
   * Each side beside the peer in pairs of runs of RUN writes, the side first in every other pair,
   * the sides' pairs taken in turn; a warm-up of a tenth of the pairs is left out.
   */
  private static void paired(Map<String, Write> sides, Write peer, int pairs) throws Exception {
    int n = sides.size();
    List<Write> side = new ArrayList<>(sides.values());
    List<String> names = new ArrayList<>(sides.keySet());
    int warm = Math.max(2, pairs / 10);
    long[][] mine = new long[n][pairs * RUN];
    long[][] theirs = new long[n][pairs * RUN];
    double[][] ratios = new double[n][pairs];
    // This thread's processor time a write, by run: what each side costs above its waits.
    double[][] cpu = new double[n][pairs];
    double[][] peerCpu = new double[n][pairs];
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    int at = 0;
    for (int p = -warm; p < pairs; p++) {
      for (int s = 0; s < n; s++) {
        boolean first = ((p + warm + s) & 1) == 0;
        long a = 0;
        long b = 0;
        for (int half = 0; half < 2; half++) {
          boolean ours = (half == 0) == first;
          Write w = ours ? side.get(s) : peer;
          long cpuStart = threads.getCurrentThreadCpuTime();
          for (int i = 0; i < RUN; i++) {
            long start = System.nanoTime();
            w.write(at++);
            long t = System.nanoTime() - start;
            if (p >= 0) {
              (ours ? mine : theirs)[s][p * RUN + i] = t;
            }
            if (ours) {
              a += t;
            } else {
              b += t;
            }
          }
          if (p >= 0) {
            (ours ? cpu : peerCpu)[s][p] = (threads.getCurrentThreadCpuTime() - cpuStart) / 1e3 / RUN;
          }
        }
        if (p >= 0) {
          ratios[s][p] = (double) a / b;
        }
      }
    }
    System.out.printf("Durable writes in %d pairs of %d writes a side (median [quartiles])%n",
        pairs, RUN);
    for (int s = 0; s < n; s++) {
      String name = names.get(s);
      System.out.printf("  %-20s %s us; jdbc update %s us; pairs' ratio %s (target <= %s)%n",
          name, quartiles(mine[s], 1e-3), quartiles(theirs[s], 1e-3), quartiles(ratios[s]),
          name.startsWith("natives") ? "1.05" : "1.1");
      System.out.printf("  %-20s processor time a write %s us; jdbc update %s us%n", "",
          quartiles(cpu[s], "%.1f"), quartiles(peerCpu[s], "%.1f"));
    }
  }

  private static String quartiles(long[] v, double scale) {
    double[] d = new double[v.length];
    for (int i = 0; i < v.length; i++) {
      d[i] = v[i] * scale;
    }
    return quartiles(d, "%.1f");
  }

  private static String quartiles(double[] v) {
    return quartiles(v, "%.3f");
  }

  private static String quartiles(double[] v, String format) {
    double[] d = v.clone();
    Arrays.sort(d);
    int n = d.length;
    return String.format(format + " [" + format + " " + format + "]", d[n / 2], d[n / 4],
        d[(3 * n) / 4]);
  }

  /** The natives' setKeyValue of the key, which exists (the key is never created here). */
  private static Write natives() {
    KVTCaller caller = new KVTCaller();
    KVTNative.initializeKVTLevel(0, caller);
    check(caller);
    KVTNative.openKey("SYSTEM", caller);
    check(caller);
    return i -> {
      KVTNative.setKeyValue(KEY, "value " + i, 3, "SYSTEM", null, null, caller);
      check(caller);
    };
  }

  private static void check(KVTCaller caller) {
    if (!caller.getStatus()) {
      throw new IllegalStateException(caller.getErrorCode() + ": " + caller.getResultString());
    }
  }

  private static void ratio(Map<String, Double> median, String a, String b, double target) {
    if (!median.containsKey(a) || !median.containsKey(b)) {
      return;
    }
    double r = median.get(a) / median.get(b);
    System.out.printf("  %-18s / %-12s = %7.3f (target <= %s)%n", a, b, r, target);
  }
}
