package kestro.tav.mgmt.registry;

/**
 * The data type of a stored value, in the layouts that the natives and kvt use, so that each
 * reads what the others write.
 */
public enum ValueType {
  /** A key without a value (data type 0). */
  NONE(0),
  /** Decimal text in 4 bytes, zero-padded: -999 to 9999 (data type 1). */
  INT(1),
  /** Decimal text in 8 bytes, zero-padded: -9999999 to 99999999 (data type 2). */
  LONG(2),
  /** UTF-8 text and its terminating NUL (data type 3). */
  TEXT(3),
  /** NUL-terminated non-empty strings, one more NUL after the last (data type 5). */
  LIST(5),
  /** A data type that this API does not read, as a C client may store one. */
  OTHER(-1);

  private final int code;

  ValueType(int code) {
    this.code = code;
  }

  /**
   * The data type number as stored; -1 for {@link #OTHER}.
   *
   * @return the number
   */
  public int code() {
    return code;
  }

  /**
   * The type of a stored data type number; {@link #OTHER} for one this API does not read.
   *
   * @param code a stored data type number
   * @return its type
   */
  public static ValueType of(int code) {
    for (ValueType t : values()) {
      if (t.code == code) {
        return t;
      }
    }
    return OTHER;
  }
}
