import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.sql.SQLException;
import java.util.Arrays;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Loops of native calls, timed by the benchmark program that starts this JVM; and, run as a
 * program, one thread's durable setKeyValue beside sqlite-jdbc's durable UPDATE of the same row.
 */
public final class NativeBench {
  private static final KVTCaller CALLER = new KVTCaller();
  private static volatile Object sink;

  private NativeBench() {}

  public static boolean setUp() {
    KVTNative.initializeKVTLevel(0, CALLER);
    if (!CALLER.getStatus()) {
      return false;
    }
    KVTNative.openKey("SYSTEM", CALLER);
    return CALLER.getStatus();
  }

  public static void getKeyValue(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.getKeyValue(key, CALLER);
    }
  }

  public static void listSubKeys(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.listSubKeys(key, CALLER);
    }
  }

  /** Copies source onto a new key dest, then deletes dest again. */
  public static void copyRecurse(String source, String dest) {
    KVTNative.createKey(dest, 3, "SYSTEM", null, null, CALLER);
    KVTNative.copyRecurse(source, dest, 6, CALLER);
    if (!CALLER.getStatus()) {
      throw new IllegalStateException(CALLER.getResultString());
    }
    KVTNative.deleteKey(dest, true, CALLER);
  }

  public static void keyExists(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.keyExists(key, CALLER);
    }
  }

  /**
   * One thread's durable writes of one key, in short blocks that alternate between the natives'
   * setKeyValue and sqlite-jdbc's autocommit UPDATE of the key's row (WAL, synchronous=FULL) on
   * the same store file, each side first in every other pair of blocks; every write timed (wall
   * clock and the thread's processor time). Prints per side the median and quartiles of the
   * writes, then the ratio of the medians, the median and quartiles of the ratios of the blocks'
   * medians, pair by pair, and the processor time's medians.
   *
   * <p>usage: NativeBench pairs STORE_FILE KEY PAIRS [BLOCK (10)] (KVT_REGISTRY names the file;
   * the natives make the key when it is missing)
   */
  public static void main(String[] args) throws Exception {
    if (args.length < 4 || !args[0].equals("pairs")) {
      throw new IllegalArgumentException("usage: NativeBench pairs STORE_FILE KEY PAIRS [BLOCK]");
    }
    String key = args[2];
    int pairs = Integer.parseInt(args[3]);
    int block = args.length > 4 ? Integer.parseInt(args[4]) : 10;
    if (!setUp()) {
      throw new IllegalStateException(CALLER.getResultString());
    }
    Writer natives = i -> {
      KVTNative.setKeyValue(key, "value " + i, 3, "SYSTEM", null, null, CALLER);
      if (!CALLER.getStatus()) {
        throw new IllegalStateException(CALLER.getResultString());
      }
    };
    natives.write(0); // makes the key when it is missing
    Writer jdbc = jdbcUpdate(args[1], key);
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    int warm = Math.max(pairs / 10, 20);
    long[][] wall = new long[2][pairs * block];
    long[][] cpu = new long[2][pairs * block];
    double[] ratios = new double[pairs];
    long[] mine = new long[block];
    long[] theirs = new long[block];
    for (int p = -warm; p < pairs; p++) {
      for (int turn = 0; turn < 2; turn++) {
        int side = (p + turn) & 1; // 0 the natives, 1 sqlite-jdbc
        Writer w = side == 0 ? natives : jdbc;
        long[] times = side == 0 ? mine : theirs;
        for (int i = 0; i < block; i++) {
          long c0 = threads.getCurrentThreadCpuTime();
          long t0 = System.nanoTime();
          w.write(p * block + i);
          long t1 = System.nanoTime();
          long c1 = threads.getCurrentThreadCpuTime();
          times[i] = t1 - t0;
          if (p >= 0) {
            wall[side][p * block + i] = t1 - t0;
            cpu[side][p * block + i] = c1 - c0;
          }
        }
      }
      if (p >= 0) {
        ratios[p] = (double) median(mine.clone()) / median(theirs.clone());
      }
    }
    String[] names = {"natives setKeyValue", "sqlite-jdbc UPDATE"};
    for (int side = 0; side < 2; side++) {
      long[] w = wall[side].clone();
      Arrays.sort(w);
      System.out.printf("%-20s p25 %6.1f  p50 %6.1f  p75 %6.1f us  cpu p50 %5.1f us%n",
          names[side], w[w.length / 4] / 1e3, w[w.length / 2] / 1e3, w[w.length * 3 / 4] / 1e3,
          median(cpu[side].clone()) / 1e3);
    }
    Arrays.sort(ratios);
    System.out.printf("ratio of medians %.3f; pairs of blocks: p25 %.3f p50 %.3f p75 %.3f;"
            + " cpu ratio %.3f (%d pairs of %d writes)%n",
        (double) median(wall[0].clone()) / median(wall[1].clone()), ratios[pairs / 4],
        ratios[pairs / 2], ratios[pairs * 3 / 4],
        (double) median(cpu[0].clone()) / median(cpu[1].clone()), pairs, block);
  }

  interface Writer {
    void write(int i) throws Exception;
  }

  private static Writer jdbcUpdate(String file, String key) throws SQLException {
    return new JdbcRow(file, key)::write;
  }

  private static long median(long[] v) {
    Arrays.sort(v);
    return v[v.length / 2];
  }
}
