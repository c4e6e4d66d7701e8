import java.sql.SQLException;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Durable writes of distinct keys (SYSTEM.gw0, SYSTEM.gw1, ...) from threads of this JVM for a
 * given time: by the natives (setKeyValue), or by sqlite-jdbc (one connection per thread, the
 * autocommit UPDATE of the key's row, synchronous=FULL). Prints one line: the mode, the threads,
 * the writes per second of all threads together (those that ended within the time; a write under
 * way then counts in the latencies alone), and the median, 99th and 99.9th percentile and maximum
 * of the writes' latency over all threads, in microseconds, then the 90th percentile and the fewest
 * and the most writes one thread made (how evenly the threads got their turns).
 *
 * <p>usage: GroupBench natives|jdbc STORE_FILE THREADS MILLISECONDS
 */
public final class GroupBench {
  private GroupBench() {}

  interface Writer {
    void write(int i) throws Exception;
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    String file = args[1];
    int threads = Integer.parseInt(args[2]);
    long millis = Long.parseLong(args[3]);
    if (mode.equals("natives")) {
      KVTCaller caller = new KVTCaller();
      KVTNative.initializeKVTLevel(0, caller);
      check(caller);
      KVTNative.openKey("SYSTEM", caller);
      check(caller);
    }
    Writer[] writers = new Writer[threads];
    for (int t = 0; t < threads; t++) {
      writers[t] = mode.equals("natives") ? natives("SYSTEM.gw" + t) : jdbc(file, "SYSTEM.gw" + t);
      writers[t].write(0); // the key exists, the statements are ready
    }
    long[][] latencies = new long[threads][];
    int[] counts = new int[threads];
    int[] inTime = new int[threads];
    CountDownLatch start = new CountDownLatch(1);
    long[] window = new long[2];
    Thread[] running = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int me = t;
      running[t] = new Thread(() -> {
        long[] mine = new long[1 << 16];
        int n = 0;
        int ended = 0;
        try {
          start.await();
          long end = window[1];
          for (int i = 1; ; i++) {
            long before = System.nanoTime();
            if (before >= end) {
              break;
            }
            writers[me].write(i);
            long after = System.nanoTime();
            if (after <= end) {
              ended++;
            }
            if (n == mine.length) {
              mine = Arrays.copyOf(mine, n * 2);
            }
            mine[n++] = after - before;
          }
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
        latencies[me] = mine;
        counts[me] = n;
        inTime[me] = ended;
      });
      running[t].start();
    }
    window[0] = System.nanoTime();
    window[1] = window[0] + millis * 1_000_000L;
    start.countDown();
    for (Thread t : running) {
      t.join();
    }
    int total = 0;
    long ended = 0;
    for (int t = 0; t < threads; t++) {
      total += counts[t];
      ended += inTime[t];
    }
    long[] all = new long[total];
    int at = 0;
    for (int t = 0; t < threads; t++) {
      System.arraycopy(latencies[t], 0, all, at, counts[t]);
      at += counts[t];
    }
    Arrays.sort(all);
    int fewest = Arrays.stream(counts).min().getAsInt();
    int most = Arrays.stream(counts).max().getAsInt();
    System.out.printf("%s %d %.0f %.1f %.1f %.1f %.1f %.1f %d %d%n", mode, threads,
        ended * 1e3 / millis, all[total / 2] / 1e3, all[(int) (total * 0.99)] / 1e3,
        all[(int) (total * 0.999)] / 1e3, all[total - 1] / 1e3, all[(int) (total * 0.9)] / 1e3,
        fewest, most);
  }

  private static Writer natives(String key) {
    KVTCaller caller = new KVTCaller();
    return i -> {
      KVTNative.setKeyValue(key, "value " + i, 3, "SYSTEM", null, null, caller);
      check(caller);
    };
  }

  private static Writer jdbc(String file, String key) throws SQLException {
    return new JdbcRow(file, key)::write;
  }

  private static void check(KVTCaller caller) {
    if (!caller.getStatus()) {
      throw new IllegalStateException(caller.getErrorCode() + ": " + caller.getResultString());
    }
  }
}
