import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.RegistryWatch;

/**
 * Registry.watch on a store file: the latency from another process's commit to the Java
 * listener (a second JVM writes, one set every 10 ms; the latency is the listener's clock minus
 * the event's commit time, both in milliseconds), its median, p99 and largest over the rounds;
 * and the processor time of this JVM while 100 watches are open and idle (from 2 s after they
 * were opened), as a share of one core, beside the same JVM idle without them.
 *
 * <p>usage: WatchBench STORE_FILE [ROUNDS]; WatchBench STORE_FILE write N (the writer).
 */
public final class WatchBench {
  private static final String TREE = "SYSTEM.bench.watch";

  private WatchBench() {}

  public static void main(String[] args) throws Exception {
    Path store = Path.of(args[0]);
    if (args.length > 2 && args[1].equals("write")) {
      write(store, Integer.parseInt(args[2]));
      return;
    }
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 5;
    int writes = 200;
    List<Long> latencies = Collections.synchronizedList(new ArrayList<>());
    try (Registry registry = Registry.open(store)) {
      registry.create(TREE, kestro.tav.mgmt.registry.SecurityType.PROCESS_OWNED);
      for (int round = 0; round <= rounds; round++) {
        CountDownLatch all = new CountDownLatch(writes);
        boolean warmUp = round == 0;
        try (RegistryWatch w = registry.watch(TREE, true, event -> {
          long latency = System.currentTimeMillis() - event.time().toEpochMilli();
          if (!warmUp) {
            latencies.add(latency);
          }
          all.countDown();
        })) {
          Process writer = new ProcessBuilder(javaCommand(store, writes)).inheritIO().start();
          if (!all.await(120, TimeUnit.SECONDS) || writer.waitFor() != 0) {
            throw new IllegalStateException("the writer failed or its events did not come");
          }
        }
      }
      List<Long> sorted = new ArrayList<>(latencies);
      Collections.sort(sorted);
      System.out.printf("latency from another process's commit to the listener, %d events: "
          + "median %d ms, p99 %d ms, largest %d ms (target: p99 <= 50 ms)%n", sorted.size(),
          sorted.get(sorted.size() / 2), sorted.get((int) Math.ceil(sorted.size() * 0.99) - 1),
          sorted.get(sorted.size() - 1));
      // Idle: this JVM's processor time over 10 s, without watches, then with 100, then without.
      double without1 = cpuShare(10);
      List<RegistryWatch> watches = new ArrayList<>();
      for (int i = 0; i < 100; i++) {
        watches.add(registry.watch(TREE + ".idle" + i, false, event -> {}));
      }
      Thread.sleep(2000); // their threads started and settled
      long threads = watchThreadsCpu();
      long start = System.nanoTime();
      double with = cpuShare(10);
      double own = (double) (watchThreadsCpu() - threads) / (System.nanoTime() - start);
      for (RegistryWatch w : watches) {
        w.close();
      }
      double without2 = cpuShare(10);
      System.out.printf("100 idle watches: the JVM %.2f%% of a core, their threads %.3f%%; the JVM"
          + " without them: %.2f%%, %.2f%% (target: the watches' share < 1%%)%n", with * 100,
          own * 100, without1 * 100, without2 * 100);
      registry.delete(TREE, true);
    }
  }

  /** The processor time of the watches' threads so far, in nanoseconds. */
  private static long watchThreadsCpu() {
    java.lang.management.ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    long sum = 0;
    for (Thread t : Thread.getAllStackTraces().keySet()) {
      if (t.getName().startsWith("kvt-watch ")) {
        sum += Math.max(0, mx.getThreadCpuTime(t.getId()));
      }
    }
    return sum;
  }

  /** This process's processor time over the next seconds, as a share of one core. */
  private static double cpuShare(int seconds) throws InterruptedException {
    com.sun.management.OperatingSystemMXBean os =
        (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
    long cpu = os.getProcessCpuTime();
    long start = System.nanoTime();
    Thread.sleep(seconds * 1000L);
    return (double) (os.getProcessCpuTime() - cpu) / (System.nanoTime() - start);
  }

  private static List<String> javaCommand(Path store, int writes) {
    List<String> command = new ArrayList<>();
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-XX:-UsePerfData");
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    String library = System.getProperty("kvt.native.library");
    if (library != null) {
      command.add("-Dkvt.native.library=" + library);
    }
    command.add(WatchBench.class.getName());
    command.add(store.toString());
    command.add("write");
    command.add(Integer.toString(writes));
    return command;
  }

  private static void write(Path store, int writes) throws InterruptedException {
    try (Registry registry = Registry.open(store)) {
      for (int i = 0; i < writes; i++) {
        registry.setInt(TREE + ".k" + (i % 10), i % 1000);
        Thread.sleep(10);
      }
    }
  }
}
