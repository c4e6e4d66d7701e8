import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Threads that write the same absent key at once, round after round: every
 * write must succeed, the later ones on the key that the first created. Then
 * every thread writes a key of its own again and again, all at once (the
 * first write creates it, the others write the value of a key that exists:
 * their commits are shared), and reads each value back. Between the two, every thread creates
 * the same absent key with createKey at once, round after round.
 * Arguments: threads, rounds.
 */
public final class RaceEndToEnd {
  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    int rounds = Integer.parseInt(args[1]);
    KVTCaller setup = new KVTCaller();
    KVTNative.initializeKVTLevel(0, setup);
    KVTNative.openKey("SYSTEM", setup);
    if (!setup.getStatus()) {
      throw new AssertionError("SYSTEM not opened");
    }
    AtomicInteger failures = new AtomicInteger();
    AtomicInteger firstCode = new AtomicInteger();
    CyclicBarrier barrier = new CyclicBarrier(threads);
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int id = t;
      workers[t] = new Thread(() -> {
        KVTCaller caller = new KVTCaller();
        try {
          for (int r = 0; r < rounds; r++) {
            barrier.await();
            KVTNative.setKeyValue("SYSTEM.race.k" + r, "t" + id, 3, "SYSTEM", null, null, caller);
            if (!caller.getStatus()) {
              failures.incrementAndGet();
              firstCode.compareAndSet(0, caller.getErrorCode());
              System.out.println("failed: " + caller.getResultString());
            }
          }
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      workers[t].start();
    }
    for (Thread w : workers) {
      w.join();
    }
    // createKey of the same absent key by every thread (and every process)
    // at once, round after round: each call either creates it or fails with
    // code 8 (it exists), and of all of them exactly one creates it, which
    // the test that runs several processes adds up.
    AtomicInteger created = new AtomicInteger();
    for (int t = 0; t < threads; t++) {
      final int id = t;
      workers[t] = new Thread(() -> {
        KVTCaller caller = new KVTCaller();
        try {
          for (int r = 0; r < rounds; r++) {
            barrier.await();
            caller.reset();
            KVTNative.createKey("SYSTEM.race.c" + r, 3, "SYSTEM", null, null, caller);
            if (caller.getStatus()) {
              created.incrementAndGet();
            } else if (caller.getResultString() == null
                || !caller.getResultString().startsWith("PRKV-8: ")) {
              failures.incrementAndGet();
              System.out.println("createKey " + id + ": " + caller.getResultString());
            }
          }
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      workers[t].start();
    }
    for (Thread w : workers) {
      w.join();
    }
    System.out.println("race end to end: created " + created.get() + " of " + rounds);
    long process = ProcessHandle.current().pid();
    for (int t = 0; t < threads; t++) {
      final String key = "SYSTEM.race.p" + process + "t" + t;
      workers[t] = new Thread(() -> {
        KVTCaller caller = new KVTCaller();
        for (int i = 0; i < rounds; i++) {
          String value = "v" + i;
          KVTNative.setKeyValue(key, value, 3, "SYSTEM", null, null, caller);
          String read = caller.getStatus() ? KVTNative.getKeyValue(key, caller) : null;
          if (!caller.getStatus() || !value.equals(read)) {
            failures.incrementAndGet();
            System.out.println("own key " + key + ": wrote " + value + ", read " + read + " ("
                + caller.getResultString() + ")");
          }
        }
      });
      workers[t].start();
    }
    for (Thread w : workers) {
      w.join();
    }
    KVTNative.closeKey(setup);
    System.out.println("race end to end: " + failures.get() + " failed");
  }
}
