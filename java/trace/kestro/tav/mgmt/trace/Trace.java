package kestro.tav.mgmt.trace;

/**
 * The Java destination of the natives' trace: put this class on the class path
 * and every trace line goes to the {@link System.Logger} named {@code
 * "kestro.tav.mgmt.trace"}, at level INFO (shown by the default logging
 * configuration).
 */
public final class Trace {
  private static final System.Logger LOGGER = System.getLogger("kestro.tav.mgmt.trace");

  private Trace() {}

  /**
   * Hands one trace line to the logger, without its final line break.
   *
   * @param line the line the natives wrote
   */
  public static void out(String line) {
    String text = line;
    if (text != null && text.endsWith("\n")) {
      text = text.substring(0, text.length() - 1);
    }
    LOGGER.log(System.Logger.Level.INFO, text);
  }
}
