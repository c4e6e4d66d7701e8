import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import kestro.tav.mgmt.nativesystem.KVTCaller;
import kestro.tav.mgmt.nativesystem.KVTNative;

/**
 * Loops of native calls and, beside them, sqlite-jdbc doing the same reads and writes of the
 * same rows of the same store file, timed by the benchmark program that starts this JVM.
 */
public final class StoreBench {
  private static final KVTCaller CALLER = new KVTCaller();
  private static volatile Object sink;
  private static Connection jdbc;
  private static PreparedStatement select;
  private static PreparedStatement update;

  private StoreBench() {}

  /** The natives on the store of KVT_REGISTRY, and a JDBC connection to its file. */
  public static boolean setUp(String file) throws SQLException {
    KVTNative.initializeKVTLevel(0, CALLER);
    if (!CALLER.getStatus()) {
      return false;
    }
    KVTNative.openKey("SYSTEM", CALLER);
    if (!CALLER.getStatus()) {
      return false;
    }
    jdbc = DriverManager.getConnection("jdbc:sqlite:" + file);
    try (Statement s = jdbc.createStatement()) {
      s.execute("PRAGMA journal_mode=WAL");
      s.execute("PRAGMA synchronous=FULL");
      s.execute("PRAGMA busy_timeout=30000");
    }
    select = jdbc.prepareStatement("SELECT value FROM kvt_keys WHERE path = ?");
    update = jdbc.prepareStatement("UPDATE kvt_keys SET value = ? WHERE path = ?");
    return true;
  }

  public static void getKeyValue(String key, int times) {
    for (int i = 0; i < times; i++) {
      sink = KVTNative.getKeyValue(key, CALLER);
    }
  }

  /** The autocommit SELECT of the same row by its primary key. */
  public static void jdbcSelect(String key, int times) throws SQLException {
    byte[] path = key.getBytes(StandardCharsets.UTF_8);
    for (int i = 0; i < times; i++) {
      select.setBytes(1, path);
      try (ResultSet rs = select.executeQuery()) {
        if (!rs.next()) {
          throw new IllegalStateException("no row " + key);
        }
        sink = rs.getBytes(1);
      }
    }
  }

  public static void setKeyValue(String key, int times) {
    for (int i = 0; i < times; i++) {
      KVTNative.setKeyValue(key, "value " + i, 3, "SYSTEM", null, null, CALLER);
      if (!CALLER.getStatus()) {
        throw new IllegalStateException(CALLER.getResultString());
      }
    }
  }

  /** The durable autocommit UPDATE of the same row. */
  public static void jdbcUpdate(String key, int times) throws SQLException {
    byte[] path = key.getBytes(StandardCharsets.UTF_8);
    for (int i = 0; i < times; i++) {
      update.setBytes(1, ("value " + i + "\0").getBytes(StandardCharsets.UTF_8));
      update.setBytes(2, path);
      if (update.executeUpdate() != 1) {
        throw new IllegalStateException("no row " + key);
      }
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
}
