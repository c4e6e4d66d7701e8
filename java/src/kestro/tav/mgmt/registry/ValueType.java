package kestro.tav.mgmt.registry;

/** How {@link Registry#set(String, String, ValueType)} stores a text. */
public enum ValueType {
  /** The first 4 bytes of the text's UTF-8, zero-padded (data type 1). */
  INT(1),
  /** The first 8 bytes of the text's UTF-8, zero-padded (data type 2). */
  LONG(2),
  /** The text with its terminating NUL (data type 3). */
  TEXT(3);

  private final int code;

  ValueType(int code) {
    this.code = code;
  }

  /** The natives' data type number. */
  public int code() {
    return code;
  }
}
