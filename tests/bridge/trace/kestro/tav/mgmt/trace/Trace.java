package kestro.tav.mgmt.trace;

import java.util.ArrayList;
import java.util.List;

/** The trace class as the tests see it: it keeps every line it is given. */
public final class Trace {
  private static final List<String> LINES = new ArrayList<>();
  private static boolean refusing;

  private Trace() {}

  public static synchronized void out(String line) {
    if (refusing) {
      throw new IllegalStateException("the trace refuses lines");
    }
    LINES.add(line);
  }

  /** From now until clear(), out throws. */
  public static synchronized void refuse() {
    refusing = true;
  }

  /** The lines joined by U+001E. */
  public static synchronized String lines() {
    return String.join("\u001e", LINES);
  }

  public static synchronized void clear() {
    LINES.clear();
    refusing = false;
  }
}
