package kestro.tav.mgmt.registry;

/**
 * A key as operators see it ({@code kvt stat}): its value's type and size, its owners and its
 * three permission words (bits 1 read, 2 enumerate, 4 write, 8 create, 16 delete, 32 change
 * security). Immutable.
 */
public final class KeyInfo {
  private final ValueType type;
  private final int typeCode;
  private final long size;
  private final String user;
  private final String group;
  private final int userPermissions;
  private final int groupPermissions;
  private final int otherPermissions;

  // Made by the natives.
  KeyInfo(int typeCode, long size, String user, String group, int userPermissions,
      int groupPermissions, int otherPermissions) {
    this.type = ValueType.of(typeCode);
    this.typeCode = typeCode;
    this.size = size;
    this.user = user;
    this.group = group;
    this.userPermissions = userPermissions;
    this.groupPermissions = groupPermissions;
    this.otherPermissions = otherPermissions;
  }

  /**
   * The value's type; {@link ValueType#NONE} for a key without a value.
   *
   * @return the type
   */
  public ValueType type() {
    return type;
  }

  /**
   * The stored data type number, also for {@link ValueType#OTHER}.
   *
   * @return the number
   */
  public int typeCode() {
    return typeCode;
  }

  /**
   * The stored value's size in bytes (a text's NUL and an int's padding included).
   *
   * @return the size
   */
  public long size() {
    return size;
  }

  /**
   * The owning user; empty when the key has none.
   *
   * @return the user name, or ""
   */
  public String user() {
    return user;
  }

  /**
   * The owning group; empty when the key has none.
   *
   * @return the group name, or ""
   */
  public String group() {
    return group;
  }

  /**
   * The permission word of the owning user, 0 to 63.
   *
   * @return the word
   */
  public int userPermissions() {
    return userPermissions;
  }

  /**
   * The permission word of the owning group's members, 0 to 63.
   *
   * @return the word
   */
  public int groupPermissions() {
    return groupPermissions;
  }

  /**
   * The permission word of everyone else, 0 to 63.
   *
   * @return the word
   */
  public int otherPermissions() {
    return otherPermissions;
  }

  @Override
  public String toString() {
    return type.name().toLowerCase(java.util.Locale.ROOT) + " " + size + " bytes, " + user + ":"
        + group + " " + userPermissions + "/" + groupPermissions + "/" + otherPermissions;
  }
}
