import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.apache.zookeeper.CreateMode;
import org.apache.zookeeper.Op;
import org.apache.zookeeper.ZooDefs;
import org.apache.zookeeper.ZooKeeper;
import org.apache.zookeeper.data.Stat;

/**
 * The servers' cost of each operation of the store's multi for a value write of an existing key
 * (the key two levels down: two ancestor checks, the key node's set, the journal entry, the fence
 * marker's set), measured with the Java client beside one setData: the multi, the multi with the
 * lock assertion it once had (a create and a delete), the multi less one kind of operation, and
 * the set with the fence alone, in interleaved rounds (the order rotating). Usage: ZkMultiBench
 * HOSTS LABEL.
 */
public final class ZkMultiBench {
  private ZkMultiBench() {}

  static final String ROOT = "/kvt-multi-bench";
  static final byte[] RECORD = new byte[56];
  static final byte[] ENTRY = new byte[31];
  static final byte[] STAMP = "w 0123456789abcdef0123456789abcdef".getBytes();

  // The parts of the multi, by name.
  static final String[] SHAPES = {
      "setData", "multi", "+lock", "-checks", "-journal", "-fence", "set+fence"};

  static ZooKeeper zk;
  static int keyVersion;
  static int fenceVersion;

  static List<Op> ops(String shape) throws Exception {
    List<Op> ops = new ArrayList<>();
    boolean all = !shape.equals("set+fence");
    if (all && !shape.equals("-checks")) {
      ops.add(Op.check(ROOT + "/k/1", 0));
      ops.add(Op.check(ROOT + "/k/2", 0));
    }
    ops.add(Op.setData(ROOT + "/k/3", RECORD, keyVersion));
    if (all && !shape.equals("-journal")) {
      ops.add(Op.create(
          ROOT + "/j/e", ENTRY, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT_SEQUENTIAL));
    }
    if (shape.equals("+lock")) {
      ops.add(Op.create(
          ROOT + "/locks/k3", new byte[0], ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT));
      ops.add(Op.delete(ROOT + "/locks/k3", -1));
    }
    if (!shape.equals("-fence"))
      ops.add(Op.setData(ROOT + "/fence", STAMP, fenceVersion));
    return ops;
  }

  static void once(String shape) throws Exception {
    if (shape.equals("setData")) {
      zk.setData(ROOT + "/plain", RECORD, -1);
      return;
    }
    zk.multi(ops(shape));
    keyVersion++;
    if (!shape.equals("-fence"))
      fenceVersion++;
  }

  static double median(int n, String shape) throws Exception {
    return ZkBench.median(n, i -> once(shape));
  }

  static void make(String path, byte[] data) throws Exception {
    if (zk.exists(path, false) == null) {
      zk.create(path, data, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT);
    }
  }

  public static void main(String[] args) throws Exception {
    String hosts = args[0];
    String label = args[1];
    CountDownLatch connected = new CountDownLatch(1);
    zk = new ZooKeeper(hosts, 10000, e -> {
      if (e.getState() == org.apache.zookeeper.Watcher.Event.KeeperState.SyncConnected) {
        connected.countDown();
      }
    });
    if (!connected.await(10, TimeUnit.SECONDS))
      throw new IllegalStateException("no server");
    for (String p : new String[] {"", "/k", "/k/1", "/k/2", "/j", "/locks"}) {
      make(ROOT + p, new byte[0]);
    }
    make(ROOT + "/k/3", RECORD);
    make(ROOT + "/fence", STAMP);
    make(ROOT + "/plain", RECORD);
    Stat st = new Stat();
    zk.getData(ROOT + "/k/3", false, st);
    keyVersion = st.getVersion();
    zk.getData(ROOT + "/fence", false, st);
    fenceVersion = st.getVersion();

    int rounds = Integer.getInteger("kvt.bench.rounds", 15);
    int writes = 200;
    double[][] t = new double[SHAPES.length][rounds];
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < SHAPES.length; k++) {
        int s = (k + r) % SHAPES.length;
        t[s][r] = median(writes, SHAPES[s]);
      }
    }
    for (int s = 0; s < SHAPES.length; s++) {
      double[] ratio = new double[rounds];
      for (int r = 0; r < rounds; r++) ratio[r] = t[s][r] / t[0][r];
      System.out.printf("%s %-9s %.3f ms, ratio to setData %.2f%n", label, SHAPES[s],
          ZkBench.mid(t[s]) / 1e3, ZkBench.mid(ratio));
    }
    zk.close();
  }
}
