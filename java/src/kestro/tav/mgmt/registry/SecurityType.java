package kestro.tav.mgmt.registry;

/**
 * The security a key gets when the registry creates it, named by what each of
 * the natives' six security types does. Permission words are user/group/other;
 * 63 grants every right, 52 read-enumerate-delete-change, 3 read and enumerate.
 */
public enum SecurityType {
  /** 63/52/3, owned by the user given (required), in the group given or none. */
  USER_OWNED(1),
  /** The parent key's words (an other word of 63 lowered to 3) and group, owned by this process's user. */
  INHERITED(2),
  /** 63/63/3, owned by this process's user and primary group. */
  PROCESS_OWNED(3),
  /** As {@link #PROCESS_OWNED}; a copy's destination takes this process's user and group. */
  PROCESS_GROUP_OWNED(4),
  /** 63/63/63: every right to everyone; no owner unless one is given. */
  OPEN(5),
  /** As {@link #PROCESS_OWNED} for a new key; a copy's destination keeps the source's owners. */
  PRESERVED(6);

  private final int code;

  SecurityType(int code) {
    this.code = code;
  }

  /**
   * The natives' number of this type.
   *
   * @return the number
   */
  public int code() {
    return code;
  }

  /**
   * The type of a natives' number, 1 to 6.
   *
   * @param code the number, 1 to 6
   * @return its type
   */
  public static SecurityType of(int code) {
    for (SecurityType t : values()) {
      if (t.code == code) {
        return t;
      }
    }
    throw new IllegalArgumentException("no security type " + code);
  }
}
