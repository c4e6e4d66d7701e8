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

  static void pause(long ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Median over rounds of one timed run each, in milliseconds. */
  static double timed(Call setup, Call run, Call cleanup, int rounds, double[] out)
      throws Exception {
    for (int r = 0; r < rounds; r++) {
      setup.run(r);
      long start = System.nanoTime();
      run.run(r);
      out[r] = (System.nanoTime() - start) / 1e6;
      cleanup.run(r);
    }
    return mid(out);
  }

  static void report(String label, String what, double[] mine, double[] theirs, String target) {
    if (mine.length == 0) {
      return; // no rounds of it asked for (-Dkvt.bench.tree.rounds=0: the single calls alone)
    }
    double[] ratio = new double[mine.length];
    for (int r = 0; r < mine.length; r++) {
      ratio[r] = mine[r] / theirs[r];
    }
    System.out.printf(
        "%s %s: %.3f ms beside %.3f ms, ratio %.2f (%.2f-%.2f over %d rounds; target %s)%n",
        label, what, mid(mine), mid(theirs), mid(ratio), min(ratio), max(ratio), mine.length,
        target);
  }

  static List<Op> creates(String top, int keys, byte[] data) {
    List<Op> ops = new ArrayList<>();
    ops.add(Op.create(top, new byte[0], ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT));
    for (int i = 0; i < keys; i++) {
      ops.add(
          Op.create(top + "/k" + i, data, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT));
    }
    return ops;
  }

  static List<Op> deletes(String top, int keys) {
    List<Op> ops = new ArrayList<>();
    for (int i = 0; i < keys; i++) {
      ops.add(Op.delete(top + "/k" + i, -1));
    }
    ops.add(Op.delete(top, -1));
    return ops;
  }

  /** Reads each of the keys below top, times times, all in flight at once. */
  static void pipelinedGets(ZooKeeper zk, String top, int keys, int times) throws Exception {
    CountDownLatch done = new CountDownLatch(keys * times);
    for (int t = 0; t < times; t++) {
      for (int i = 0; i < keys; i++) {
        zk.getData(top + "/k" + i, false, (rc, path, ctx, value, stat) -> done.countDown(), null);
      }
    }
    if (!done.await(60, TimeUnit.SECONDS)) {
      throw new IllegalStateException("pipelined getData unanswered");
    }
  }

  public static void main(String[] args) throws Exception {
    String hosts = args[0];
    String chroot = args[1];
    String label = args[2];
    boolean syncMode = args.length > 3 && args[3].equals("sync");
    // "user": run by an ordinary user on a store of its own making (the keys
    // its own), only the tree operations, for the recursive delete's check.
    boolean userMode = args.length > 3 && args[3].equals("user");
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
    // The Java client's own node beside the store's, with the same data size.
    String node = "/jbench";
    byte[] data = "value".getBytes("UTF-8");
    if (zk.exists(node, false) == null) {
      zk.create(node, data, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT);
    }

    // Interleaved rounds, the order of the two sides alternating, so that a
    // change of the machine's load meets both: each round gives one ratio
    // per benchmark, and the figures are the medians over the rounds.
    final int rounds = userMode ? 0 : Integer.getInteger("kvt.bench.rounds", 15);
    final int reads = 1000;
    final int writes = 200;
    if (syncMode) {
      // KVT_ZK_READS=sync: one sync per native call, beside a sync and a getData.
      double[] mine = new double[rounds];
      double[] theirs = new double[rounds];
      for (int round = 0; round < rounds; round++) {
        for (int side = 0; side < 2; side++) {
          if ((side + round) % 2 == 0) {
            mine[round] =
                median(writes, i -> sink = KVTNative.getKeyValue("SYSTEM.bench.v", CALLER)) / 1e3;
            check("getKeyValue");
          } else {
            theirs[round] =
                median(
                        writes,
                        i -> {
                          CountDownLatch synced = new CountDownLatch(1);
                          zk.sync(node, (rc, path, ctx) -> synced.countDown(), null);
                          synced.await();
                          sink = zk.getData(node, false, null);
                        })
                    / 1e3;
          }
        }
      }
      report(label, "sync getKeyValue / Java sync+getData", mine, theirs, "<= 1.2");
      zk.close();
      return;
    }
    double[][] perRound = new double[7][rounds];
    for (int round = 0; round < rounds; round++) {
      final int r = round;
      for (int side = 0; side < 2; side++) {
        if ((side + round) % 2 == 0) {
          perRound[0][round] =
              median(reads, i -> sink = KVTNative.getKeyValue("SYSTEM.bench.v", CALLER)) / 1e3;
          check("getKeyValue");
          perRound[4][round] =
              median(reads, i -> sink = KVTNative.getKeyValue("SYSTEM.bench.absent", CALLER))
                  / 1e3;
          perRound[2][round] =
              median(
                      writes,
                      i ->
                          KVTNative.setKeyValue(
                              "SYSTEM.bench.v", "value", 3, "SYSTEM.bench", null, null, CALLER))
                  / 1e3;
          check("setKeyValue");
          perRound[5][round] =
              median(
                      writes,
                      i ->
                          KVTNative.createKey(
                              "SYSTEM.bench.c" + r + "x" + i, 3, "SYSTEM.bench", null, null,
                              CALLER))
                  / 1e3;
          check("createKey");
        } else {
          perRound[1][round] = median(reads, i -> sink = zk.getData(node, false, null)) / 1e3;
          perRound[3][round] = median(writes, i -> zk.setData(node, data, -1)) / 1e3;
          perRound[6][round] =
              median(
                      writes,
                      i ->
                          zk.create(
                              "/jc" + r + "x" + i,
                              new byte[0],
                              ZooDefs.Ids.OPEN_ACL_UNSAFE,
                              CreateMode.PERSISTENT))
                  / 1e3;
        }
      }
    }
    double[] javaCreate = perRound[6];
    if (!userMode) {
      double[] presentRead = perRound[0];
      report(label, "getKeyValue / Java getData", perRound[0], perRound[1], "<= 1.0");
      report(label, "setKeyValue / Java setData", perRound[2], perRound[3], "<= 1.3");
      report(label, "createKey / Java create", perRound[5], javaCreate, "<= 1.2");
      report(label, "getKeyValue of an absent key / of a present key", perRound[4], presentRead,
          "<= 1.5");
    }

    // Tree operations on 1,000 keys, beside the Java client's multi of the
    // same 1,000 creates or deletes, or one setData; a few rounds.
    final int keys = 1000;
    final int treeRounds = Integer.getInteger("kvt.bench.tree.rounds", 5);
    final long reclaimPause = Long.getLong("kvt.bench.reclaim.pause.ms", 500);
    KVTNative.createKey("SYSTEM.bench.src", 3, "SYSTEM.bench", null, null, CALLER);
    for (int i = 0; i < keys; i++) {
      KVTNative.setKeyValue(
          "SYSTEM.bench.src.k" + i, "value " + i, 3, "SYSTEM.bench.src", null, null, CALLER);
      check("setKeyValue of the source");
    }
    double[] copyNative = new double[treeRounds];
    double[] copyJava = new double[treeRounds];
    double[] deleteNative = new double[treeRounds];
    double[] deleteJava = new double[treeRounds];
    double[] moveNative = new double[treeRounds];
    double[] moveJava = new double[treeRounds];
    double[] deleteListed = new double[treeRounds];
    double[] readsJava = new double[treeRounds];
    Call none = i -> {};
    for (int round = 0; round < treeRounds; round++) {
      final double[] one = new double[1];
      timed(
          i -> {
            // The previous round's recursive delete is reclaimed by the
            // client's reclaiming thread after the delete returned (2,000
            // node deletes and their watch events): the copy begins once
            // that is over, so that it does not share the client with it.
            pause(reclaimPause);
            KVTNative.createKey("SYSTEM.bench.dst", 3, "SYSTEM.bench", null, null, CALLER);
          },
          i -> KVTNative.copyRecurse("SYSTEM.bench.src", "SYSTEM.bench.dst", 6, CALLER),
          i -> check("copyRecurse"),
          1,
          one);
      copyNative[round] = one[0];
      timed(
          none,
          i -> KVTNative.moveKey("SYSTEM.bench.dst", "SYSTEM", "bmoved", 0, CALLER),
          i -> check("moveKey"),
          1,
          one);
      moveNative[round] = one[0];
      timed(
          none,
          i -> KVTNative.deleteKey("SYSTEM.bmoved", true, CALLER),
          i -> check("deleteKey"),
          1,
          one);
      deleteNative[round] = one[0];
      timed(none, i -> zk.multi(creates("/jcopy", keys, data)), none, 1, one);
      copyJava[round] = one[0];
      if (userMode) {
        // What the check of a tree not read before asks of the servers: two
        // reads a key, here 2,000 getData of the Java client, pipelined.
        timed(none, i -> pipelinedGets(zk, "/jcopy", keys, 2), none, 1, one);
        readsJava[round] = one[0];
      }
      timed(none, i -> zk.setData(node, data, -1), none, 1, one);
      moveJava[round] = one[0];
      timed(none, i -> zk.multi(deletes("/jcopy", keys)), none, 1, one);
      deleteJava[round] = one[0];
      if (userMode) {
        // The same delete of a tree listed first, whose nodes the store's
        // cache then holds under watches.
        KVTNative.createKey("SYSTEM.bench.dst", 3, "SYSTEM.bench", null, null, CALLER);
        KVTNative.copyRecurse("SYSTEM.bench.src", "SYSTEM.bench.dst", 6, CALLER);
        check("copyRecurse");
        sink = KVTNative.listSubKeys("SYSTEM.bench.dst", CALLER);
        check("listSubKeys");
        timed(
            none,
            i -> KVTNative.deleteKey("SYSTEM.bench.dst", true, CALLER),
            i -> check("deleteKey"),
            1,
            one);
        deleteListed[round] = one[0];
      }
    }
    zk.close();
    if (userMode) {
      report(label, "recursive deleteKey of 1,000 keys by an ordinary user / Java multi of the"
          + " deletes", deleteNative, deleteJava, "<= 3");
      report(label, "the same of a tree listed before", deleteListed, deleteJava, "<= 3");
      report(label, "the same (not read before) / Java 2,000 pipelined getData", deleteNative,
          readsJava, "none: the floor of its reads");
      return;
    }
    report(label, "copyRecurse of 1,000 keys / Java multi of the creates", copyNative, copyJava,
        "<= 2.5");
    report(label, "moveKey of a 1,000-key tree / Java setData", moveNative, moveJava, "<= 2");
    report(label, "recursive deleteKey of 1,000 keys / Java multi of the deletes", deleteNative,
        deleteJava, "<= 3");
  }
}
