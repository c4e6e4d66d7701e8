package kestro.tav.mgmt.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The API's trace through System.Logger (java.util.logging here). */
class LoggingTest {
  @TempDir Path dir;

  @Test
  void operationsAndKeysAtDebugValuesOnlyWhenAsked() {
    Logger logger = Logger.getLogger("kestro.tav.mgmt.registry");
    List<LogRecord> records = new ArrayList<>();
    Handler handler = new Handler() {
      @Override
      public void publish(LogRecord r) {
        records.add(r);
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    };
    Level before = logger.getLevel();
    try (Registry registry = Registry.open(dir.resolve("log.db"))) {
      registry.set("SYSTEM.quiet", "not-logged-1");
      assertEquals(List.of(), records, "nothing below the logger's level");
      logger.addHandler(handler);
      logger.setLevel(Level.ALL);
      registry.set("SYSTEM.secret", "not-logged-2");
      registry.get("SYSTEM.secret");
      registry.transaction(r -> r.setInt("SYSTEM.n", 5));
    } finally {
      logger.removeHandler(handler);
      logger.setLevel(before);
    }
    List<String> messages = new ArrayList<>();
    for (LogRecord r : records) {
      messages.add(r.getLevel() + " " + r.getMessage());
    }
    assertTrue(messages.contains("FINE set SYSTEM.secret"), messages.toString());
    assertTrue(messages.contains("FINE get SYSTEM.secret"), messages.toString());
    assertTrue(messages.contains("FINE transaction committed"), messages.toString());
    assertTrue(messages.stream().anyMatch(m -> m.startsWith("FINE closed the registry")),
        messages.toString());
    assertFalse(messages.toString().contains("not-logged"), "values are not logged unless asked");
  }
}
