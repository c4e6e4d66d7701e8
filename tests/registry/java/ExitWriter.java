import java.util.concurrent.CountDownLatch;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.RegistryWatch;

/**
 * exit_writer.c through the Java API, for the exit tests: the same arguments (LOCATION HOW
 * WRITERS COUNT), keys and acknowledgements. Its threads are daemons, so that a return from main
 * ends the JVM while they are still in natives; the registry is never closed. With HOW callback
 * the watch's listener calls System.exit.
 */
public final class ExitWriter {
  public static void main(String[] args) throws Exception {
    Registry r = Registry.open(args[0]);
    String how = args[1];
    int writers = Integer.parseInt(args[2]);
    long count = Long.parseLong(args[3]);
    boolean idle = how.equals("idle");
    CountDownLatch reached = new CountDownLatch(writers);
    CountDownLatch scopeOpen = new CountDownLatch(1);
    boolean callback = how.equals("callback");
    RegistryWatch watch = r.watch("SYSTEM.exit", true, event -> {
      if (callback && reached.getCount() == 0) {
        System.exit(0);
      }
    });
    for (int t = 0; t < writers; t++) {
      int id = t;
      daemon(() -> {
        for (long v = 1; !idle || v <= count; v++) {
          r.set("SYSTEM.exit.w" + id, Long.toString(v));
          ack("w " + id + " " + v);
          if (v == count) {
            reached.countDown();
          }
        }
      });
    }
    daemon(() -> {
      for (long v = 1; ; v++) {
        long value = v;
        r.transaction(x -> {
          x.set("SYSTEM.exit.a", Long.toString(value));
          x.set("SYSTEM.exit.b", Long.toString(value));
          if (idle && reached.getCount() == 0) {
            scopeOpen.countDown();
            sleepForever();
          }
        });
        ack("s " + v);
      }
    });
    reached.await();
    if (idle) {
      scopeOpen.await();
    } else if (how.equals("exit")) {
      daemon(() -> System.exit(0));
      sleepForever();
    } else if (callback) {
      sleepForever();
    }
    if (!watch.isOpen()) {
      System.exit(3);
    }
  }

  private static synchronized void ack(String line) {
    System.out.println(line);
    System.out.flush();
  }

  private static void daemon(Runnable body) {
    Thread t = new Thread(() -> {
      try {
        body.run();
      } catch (RuntimeException e) {
        System.err.println(e);
        Runtime.getRuntime().halt(3);
      }
    });
    t.setDaemon(true);
    t.start();
  }

  private static void sleepForever() {
    for (;;) {
      try {
        Thread.sleep(60_000);
      } catch (InterruptedException e) {
        // keep sleeping
      }
    }
  }
}
