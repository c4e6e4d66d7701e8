package kestro.tav.mgmt.registry;

/**
 * What a {@link RegistryException} reports: every result code of the registry client (the
 * numbers of {@code platform/prkvt.h}), and the API's own refusals of a stored value.
 */
public enum RegistryError {
  /** 1: a null pointer or an argument out of range. */
  ARGUMENT(1),
  /** 2: the store failed (its own message follows). */
  STORE(2),
  /** 3: memory ran out. */
  NO_MEMORY(3),
  /** 4: the key does not exist. */
  NO_SUCH_KEY(4),
  /** 5: an empty component, a separator at an end, a component over 255 bytes. */
  NAME_SYNTAX(5),
  /** 6: a name longer than 264 bytes. */
  NAME_LENGTH(6),
  /** 7: a name that is not UTF-8 text without control characters. */
  NAME_TEXT(7),
  /** 8: the key exists already. */
  EXISTS(8),
  /** 9: an unknown, closed or stale handle or context. */
  HANDLE(9),
  /** 10: a non-recursive delete of a key with sub-keys. */
  HAS_SUBKEYS(10),
  /** 11: a value larger than 1,000,000 bytes. */
  VALUE_SIZE(11),
  /** 12: a buffer too small (the client's; this API sizes its own). */
  BUFFER(12),
  /** 13: the caller lacks a right on the key. */
  ACCESS_DENIED(13),
  /** 14: a move into the moved sub-tree. */
  MOVE_INTO_SELF(14),
  /** 15: flags the call does not define. */
  FLAGS(15),
  /** 16: an enumeration has no further sub-key. */
  NO_MORE_SUBKEYS(16),
  /** 17: the file is not a registry store. */
  NOT_A_STORE(17),
  /** 18: a security record whose names are not NUL-terminated. */
  SECURITY(18),
  /** 19: a full name that does not lie below the parent key. */
  NOT_BELOW(19),
  /** 20: the store cannot be opened or created. */
  OPEN(20),
  /** 21: the thread's last call succeeded (no error to report). */
  NO_ERROR(21),
  /** 22: the store is of a newer format than this client reads. */
  FORMAT(22),
  /** 23: the store file was removed or replaced under the process. */
  STORE_GONE(23),
  /** 24: a top-level key cannot be deleted. */
  TOP_LEVEL(24),
  /** 25: the operation does not fit in one request of the store. */
  TOO_LARGE(25),
  /** 26: concurrent changes kept the operation from completing. */
  CONFLICT(26),
  /** 27: a write's outcome could not be settled. */
  OUTCOME(27),
  /** 28: the store refused the client's credentials. */
  AUTH(28),
  /** 29: a call scope ended that was not begun. */
  SCOPE(29),
  /** 30: the call scope was abandoned: nothing of it was committed. */
  ABANDONED(30),
  /**
   * 31: another client changed what the transaction's calls read, or took a name they gave a new
   * key, before its commit: nothing of it was committed, and running the work again gives its
   * true outcome.
   */
  RERUN(31),
  /** 100: the key holds a value of another type than the one asked for. */
  WRONG_TYPE(100),
  /** 101: the stored value is not in the layout of its type. */
  MALFORMED_VALUE(101),
  /** A code that this version does not know (a newer client's). */
  UNKNOWN(-1);

  private final int code;

  RegistryError(int code) {
    this.code = code;
  }

  /**
   * The number: the client's result code, 100 and up for the API's own; -1 for UNKNOWN.
   *
   * @return the code
   */
  public int code() {
    return code;
  }

  /**
   * The error of a code; {@link #UNKNOWN} for one this version does not know.
   *
   * @param code a result code
   * @return its error
   */
  public static RegistryError of(int code) {
    for (RegistryError e : values()) {
      if (e.code == code) {
        return e;
      }
    }
    return UNKNOWN;
  }
}
