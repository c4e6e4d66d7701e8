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
 * <p>usage: RegistryBench STORE_FILE [ROUNDS]; or RegistryBench zk://... [ROUNDS] for the
 * Registry's own figures on ZooKeeper (no JDBC peer there).
 */
public final class RegistryBench {
  private static final String KEY = "SYSTEM.bench.group.value";
  private static final String ABSENT = "SYSTEM.bench.group.absent";
  private static volatile Object sink;

  private interface Loop {
    void run(int times) throws Exception;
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
      if (jdbc != null) {
        jdbc.close();
      }
      registry.delete("SYSTEM.bench", true);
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
