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

  public static native void initializeKVTLevel(int level, Object caller);

  public static native void openKey(String keyName, Object caller);

  public static native void closeKey(Object caller);

  public static native boolean keyExists(String keyName, Object caller);

  public static native void deleteKey(String keyName, boolean recurse, Object caller);

  public static native String getKeyValue(String keyName, Object caller);

  public static native String[] getKeyValues(String keyName, Object caller);

  public static native void setTypeKeyValue(String keyName, String value, int type, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  public static native void setKeyValue(String keyName, String value, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  public static native void setKeyValues(String keyName, String[] values, int secType,
      String parentKeyName, String userName, String groupName, Object caller);

  public static native String[] listSubKeys(String keyName, Object caller);

  public static native void createKey(String keyName, int secType, String parentKeyName,
      String userName, String groupName, Object caller);

  public static native String getUserName(String keyName, Object caller);

  public static native String getGroupName(String keyName, Object caller);

  public static native void copyRecurse(String sourceKeyName, String destinationKeyName,
      int secType, Object caller);

  public static native void moveKey(String sourceKeyName, String targetParentKeyName,
      String newKeyName, int flags, Object caller);
}
