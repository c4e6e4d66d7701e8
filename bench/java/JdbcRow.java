import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.SQLException;
import java.sql.Statement;

/**
 * The peer of a durable value write: sqlite-jdbc's UPDATE of one key's row in the store's own
 * file, in WAL mode with synchronous=FULL, as a Java tool would write it without the registry.
 */
final class JdbcRow {
  private final PreparedStatement update;
  private final byte[] path;
  private final String key;

  JdbcRow(String file, String key) throws SQLException {
    Connection c = DriverManager.getConnection("jdbc:sqlite:" + file);
    try (Statement s = c.createStatement()) {
      s.execute("PRAGMA journal_mode=WAL");
      s.execute("PRAGMA synchronous=FULL");
      s.execute("PRAGMA busy_timeout=30000");
    }
    this.update = c.prepareStatement("UPDATE kvt_keys SET value = ? WHERE path = ?");
    this.path = key.getBytes(StandardCharsets.UTF_8);
    this.key = key;
  }

  /** Writes "value i" to the row, which must exist (made by the natives first). */
  void write(int i) throws SQLException {
    update.setBytes(1, ("value " + i + "\0").getBytes(StandardCharsets.UTF_8));
    update.setBytes(2, path);
    if (update.executeUpdate() != 1) {
      throw new IllegalStateException("no row " + key + " (run the natives first)");
    }
  }
}
