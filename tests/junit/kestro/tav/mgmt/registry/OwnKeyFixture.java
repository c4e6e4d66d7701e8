package kestro.tav.mgmt.registry;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.TestInfo;

/**
 * The store that {@link Registry#open()} finds, open for each test, and a key of the test's own
 * (the prefix and the test method's name), made new before the test and deleted after it.
 */
abstract class OwnKeyFixture {
  private final String prefix;
  protected Registry registry;
  protected String base;

  OwnKeyFixture(String prefix) {
    this.prefix = prefix;
  }

  @BeforeEach
  void open(TestInfo info) {
    registry = Registry.open();
    base = prefix + info.getTestMethod().orElseThrow().getName();
    registry.delete(base, true);
    registry.create(base, SecurityType.PROCESS_OWNED);
  }

  @AfterEach
  void close() {
    registry.delete(base, true);
    registry.close();
  }
}
