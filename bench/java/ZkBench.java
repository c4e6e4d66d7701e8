import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;
import org.apache.zookeeper.CreateMode;
import org.apache.zookeeper.Op;
import org.apache.zookeeper.Watcher;
import org.apache.zookeeper.ZooDefs;
import org.apache.zookeeper.ZooKeeper;

/**
 * The natives on the ZooKeeper store (KVT_REGISTRY=zk://HOSTS/CHROOT) beside the ZooKeeper Java
 * client on the same node in the same JVM: usage ZkBench HOSTS CHROOT LABEL.
 */
public final class ZkBench {
  private static final KVTCaller CALLER = new KVTCaller();
  private static volatile Object sink;

  private ZkBench() {}

  interface Call {
    void run(int i) throws Exception;
  }

  /** Median time of one call, in microseconds, over n calls. */
  static double median(int n, Call call) throws Exception {
    long[] t = new long[n];
    for (int i = 0; i < n; i++) {
      long start = System.nanoTime();
      call.run(i);
      t[i] = System.nanoTime() - start;
    }
    Arrays.sort(t);
    return t[n / 2] / 1000.0;
  }

  static double mid(double[] v) {
    double[] s = v.clone();
    Arrays.sort(s);
    return s[s.length / 2];
  }

  static double min(double[] v) {
    return Arrays.stream(v).min().getAsDouble();
  }

  static double max(double[] v) {
    return Arrays.stream(v).max().getAsDouble();
  }

  static void check(String what) {
    if (!CALLER.getStatus()) {
      throw new IllegalStateException(what + ": " + CALLER.getResultString());
    }
  }

  public static void main(String[] args) throws Exception {
    String hosts = args[0];
    String chroot = args[1];
    String label = args[2];
    KVTNative.initializeKVTLevel(0, CALLER);
    check("initializeKVTLevel");
    KVTNative.openKey("SYSTEM", CALLER);
    check("openKey");
    KVTNative.createKey("SYSTEM.bench", 3, "SYSTEM", null, null, CALLER);
    KVTNative.setKeyValue("SYSTEM.bench.v", "value", 3, "SYSTEM.bench", null, null, CALLER);
    check("setKeyValue");

    CountDownLatch connected = new CountDownLatch(1);
    ZooKeeper zk =
        new ZooKeeper(
            hosts + chroot,
            10000,
            e -> {
              if (e.getState() == Watcher.Event.KeeperState.SyncConnected) {
                connected.countDown();
              }
            });
    connected.await(10, TimeUnit.SECONDS);
    String node = "/SYSTEM/bench/v";
    byte[] data = zk.getData(node, false, null);

    // Interleaved rounds, the order of the two sides alternating, so that a
    // change of the machine's load meets both: each round gives one ratio
    // per benchmark, and the figures are the medians over the rounds.
    final int rounds = Integer.getInteger("kvt.bench.rounds", 15);
    final int reads = 1000;
    final int writes = 200;
    double[][] perRound = new double[4][rounds];
    byte[] current = zk.getData(node, false, null);
    for (int round = 0; round < rounds; round++) {
      for (int side = 0; side < 2; side++) {
        if ((side + round) % 2 == 0) {
          perRound[0][round] =
              median(reads, i -> sink = KVTNative.getKeyValue("SYSTEM.bench.v", CALLER));
          check("getKeyValue");
          perRound[2][round] =
              median(
                  writes,
                  i ->
                      KVTNative.setKeyValue(
                          "SYSTEM.bench.v", "value", 3, "SYSTEM.bench", null, null, CALLER));
          check("setKeyValue");
          current = zk.getData(node, false, null);
        } else {
          perRound[1][round] = median(reads, i -> sink = zk.getData(node, false, null));
          final byte[] same = current;
          perRound[3][round] = median(writes, i -> zk.setData(node, same, -1));
        }
      }
    }
    // copyRecurse of 1,000 keys, beside the Java client's multi of the same 1,000 creates.
    final int keys = 1000;
    KVTNative.createKey("SYSTEM.bench.src", 3, "SYSTEM.bench", null, null, CALLER);
    for (int i = 0; i < keys; i++) {
      KVTNative.setKeyValue(
          "SYSTEM.bench.src.k" + i, "value " + i, 3, "SYSTEM.bench.src", null, null, CALLER);
      check("setKeyValue of the source");
    }
    double[] copyNative = new double[3];
    double[] copyJava = new double[3];
    for (int round = 0; round < 3; round++) {
      KVTNative.createKey("SYSTEM.bench.dst", 3, "SYSTEM.bench", null, null, CALLER);
      long start = System.nanoTime();
      KVTNative.copyRecurse("SYSTEM.bench.src", "SYSTEM.bench.dst", 6, CALLER);
      copyNative[round] = (System.nanoTime() - start) / 1e6;
      check("copyRecurse");
      KVTNative.deleteKey("SYSTEM.bench.dst", true, CALLER);
      check("deleteKey");
      List<Op> ops = new ArrayList<>();
      ops.add(Op.create("/jcopy", new byte[0], ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT));
      for (int i = 0; i < keys; i++) {
        ops.add(
            Op.create(
                "/jcopy/k" + i, data, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT));
      }
      start = System.nanoTime();
      zk.multi(ops);
      copyJava[round] = (System.nanoTime() - start) / 1e6;
      List<Op> deletes = new ArrayList<>();
      for (int i = 0; i < keys; i++) {
        deletes.add(Op.delete("/jcopy/k" + i, -1));
      }
      deletes.add(Op.delete("/jcopy", -1));
      zk.multi(deletes);
    }
    zk.close();

    double[] getRatio = new double[rounds];
    double[] setRatio = new double[rounds];
    for (int r = 0; r < rounds; r++) {
      getRatio[r] = perRound[0][r] / perRound[1][r];
      setRatio[r] = perRound[2][r] / perRound[3][r];
    }
    Arrays.sort(copyNative);
    Arrays.sort(copyJava);
    System.out.printf(
        "%s getKeyValue p50 %.1f us, Java getData p50 %.1f us, ratio %.2f (%.2f-%.2f over %d"
            + " rounds; target <= 1.0)%n",
        label, mid(perRound[0]), mid(perRound[1]), mid(getRatio), min(getRatio), max(getRatio),
        rounds);
    System.out.printf(
        "%s setKeyValue p50 %.1f us, Java setData p50 %.1f us, ratio %.2f (%.2f-%.2f over %d"
            + " rounds; target <= 1.3)%n",
        label, mid(perRound[2]), mid(perRound[3]), mid(setRatio), min(setRatio), max(setRatio),
        rounds);
    System.out.printf(
        "%s copyRecurse of %d keys %.1f ms, Java multi of %d creates %.1f ms, ratio %.2f%n",
        label, keys, copyNative[1], keys, copyJava[1], copyNative[1] / copyJava[1]);
  }
}
