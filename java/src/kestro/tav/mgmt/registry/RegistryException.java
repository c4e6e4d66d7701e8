package kestro.tav.mgmt.registry;

/**
 * A failure of the registry: the client's result code (see {@link RegistryError}) and its
 * text, {@code "PRKV-<code>: <text>"}, which names the key and the reason.
 */
public class RegistryException extends RuntimeException {
  private static final long serialVersionUID = 2L;

  /** The client's code for a key that does not exist. */
  public static final int NO_SUCH_KEY = 4;
  /** The client's code for a refusal by the key's permissions. */
  public static final int ACCESS_DENIED = 13;

  /** The result code. */
  private final int code;

  /**
   * Makes the exception.
   *
   * @param code the client's result code, or one of the API's own (100 and up)
   * @param message the text, which names the key and the reason
   */
  public RegistryException(int code, String message) {
    super(message);
    this.code = code;
  }

  /**
   * The client's result code, or the API's own code (100 and up).
   *
   * @return the code
   */
  public int code() {
    return code;
  }

  /**
   * The code as a name.
   *
   * @return the error
   */
  public RegistryError error() {
    return RegistryError.of(code);
  }

  /**
   * Whether the failure is a key that does not exist.
   *
   * @return whether the code is 4
   */
  public boolean isNoSuchKey() {
    return code == NO_SUCH_KEY;
  }
}
