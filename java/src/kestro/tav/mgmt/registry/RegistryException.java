package kestro.tav.mgmt.registry;

/**
 * A failure of the registry: the registry client's result code and text
 * ({@code "PRKV-<code>: <text>"}), or the bridge's own code when there is no
 * text.
 */
public class RegistryException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** The client's code for a key that does not exist. */
  public static final int NO_SUCH_KEY = 4;
  /** The client's code for a refusal by the key's permissions. */
  public static final int ACCESS_DENIED = 13;

  private final int code;

  public RegistryException(int code, String message) {
    super(message);
    this.code = code;
  }

  /** The registry client's result code (0 or 1 for failures of the bridge itself). */
  public int code() {
    return code;
  }

  /** Whether the failure is a key that does not exist. */
  public boolean isNoSuchKey() {
    return code == NO_SUCH_KEY;
  }
}
