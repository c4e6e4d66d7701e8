package kestro.tav.mgmt.nativesystem;

/**
 * The natives of the registry bridge. Every method reports its outcome to the
 * caller object passed last: any object whose class has the members of {@link
 * KVTCaller} ({@code setStatus(boolean)}, {@code setKVTErrCode(int)}, {@code
 * setKVTResultString(String)}, the boolean field {@code m_nativeDebugFlag} and
 * {@code getLogFileName()}).
 *
 * <p>A null caller object raises {@link NullPointerException} and the native
 * does nothing else. An exception that a caller object's member or the trace
 * class raises ends the native: it changes nothing more and the exception
 * reaches the Java caller.
 *
 * <p>{@link #initializeKVTLevel} must run before any other native, and it,
 * {@link #openKey} and {@link #closeKey} must not run while another native of
 * this class runs.
 *
 * <p>The library is loaded by {@link NativeLibrary#load}: from the file or directory that the
 * system property {@code kvt.native.library} names, else the copy in {@code kvt.jar}, else from
 * {@code java.library.path}.
 */
public final class KVTNative {
  static {
    NativeLibrary.load();
  }

  private KVTNative() {}

  /**
   * Initialises the bridge and the registry client; before any other native.
   *
   * @param level the client's diagnostics level
   * @param caller the caller object that receives the outcome
   */
  public static native void initializeKVTLevel(int level, Object caller);

  /**
   * Opens the root key under which the creating natives make keys.
   *
   * @param keyName the root key's name
   * @param caller the caller object that receives the outcome
   */
  public static native void openKey(String keyName, Object caller);

  /**
   * Closes the root key.
   *
   * @param caller the caller object that receives the outcome
   */
  public static native void closeKey(Object caller);

  /**
   * Whether a key exists.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return whether it exists
   */
  public static native boolean keyExists(String keyName, Object caller);

  /**
   * Deletes a key; a missing key is no failure.
   *
   * @param keyName the key's full name
   * @param recurse whether its sub-keys go too
   * @param caller the caller object that receives the outcome
   */
  public static native void deleteKey(String keyName, boolean recurse, Object caller);

  /**
   * A key's value as one string.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return the value, or null when the key or its value is missing
   */
  public static native String getKeyValue(String keyName, Object caller);

  /**
   * A key's string-list value.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return an array of 128 slots, the strings first and null after; null when missing
   */
  public static native String[] getKeyValues(String keyName, Object caller);

  /**
   * Writes a value of a data type, creating the key when it is missing.
   *
   * @param keyName the key's full name
   * @param value the value as text
   * @param type the data type: 1, 2 or 3
   * @param secType the security type of a key created
   * @param parentKeyName the parent's full name
   * @param userName the user to give, or null
   * @param groupName the group to give, or null
   * @param caller the caller object that receives the outcome
   */
  public static native void setTypeKeyValue(String keyName, String value, int type, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  /**
   * Writes a text, creating the key when it is missing.
   *
   * @param keyName the key's full name
   * @param value the text
   * @param secType the security type of a key created
   * @param parentKeyName the parent's full name
   * @param userName the user to give, or null
   * @param groupName the group to give, or null
   * @param caller the caller object that receives the outcome
   */
  public static native void setKeyValue(String keyName, String value, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  /**
   * Writes a string list, creating the key when it is missing.
   *
   * @param keyName the key's full name
   * @param values the strings
   * @param secType the security type of a key created
   * @param parentKeyName the parent's full name
   * @param userName the user to give, or null
   * @param groupName the group to give, or null
   * @param caller the caller object that receives the outcome
   */
  public static native void setKeyValues(String keyName, String[] values, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  /**
   * The names of a key's direct sub-keys.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return the names, or null when there are none
   */
  public static native String[] listSubKeys(String keyName, Object caller);

  /**
   * Creates a key without a value below the root key.
   *
   * @param keyName the key's full name
   * @param secType the security type
   * @param parentKeyName the parent's full name
   * @param userName the user to give, or null
   * @param groupName the group to give, or null
   * @param caller the caller object that receives the outcome
   */
  public static native void createKey(String keyName, int secType, String parentKeyName,
      String userName, String groupName, Object caller);

  /**
   * A key's owning user.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return the user, or null
   */
  public static native String getUserName(String keyName, Object caller);

  /**
   * A key's owning group.
   *
   * @param keyName the key's full name
   * @param caller the caller object that receives the outcome
   * @return the group, or null
   */
  public static native String getGroupName(String keyName, Object caller);

  /**
   * Copies a key's value and sub-tree onto an existing key.
   *
   * @param sourceKeyName the source's full name
   * @param destinationKeyName the destination's full name
   * @param secType how the destination's security follows the source's
   * @param caller the caller object that receives the outcome
   */
  public static native void copyRecurse(String sourceKeyName, String destinationKeyName,
      int secType, Object caller);

  /**
   * Moves a key and its sub-tree.
   *
   * @param sourceKeyName the key's full name
   * @param targetParentKeyName the new parent's full name
   * @param newKeyName the new name (one component)
   * @param flags 0
   * @param caller the caller object that receives the outcome
   */
  public static native void moveKey(String sourceKeyName, String targetParentKeyName,
      String newKeyName, int flags, Object caller);
}
