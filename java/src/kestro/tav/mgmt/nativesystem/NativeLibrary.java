package kestro.tav.mgmt.nativesystem;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.System.Logger.Level;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;

/**
 * Loads the JNI library {@code libkvtnative.so} once, for {@link KVTNative} and the registry
 * API alike. The places tried, in order:
 *
 * <ol>
 *   <li>the system property {@code kvt.native.library}: the library file, or a directory that
 *       holds {@code libkvtnative.so};
 *   <li>the copy that {@code kvt.jar} carries for this platform ({@code linux-x86_64}), extracted
 *       to a private, uniquely named directory under {@code kvt.native.tmpdir} (else {@code
 *       java.io.tmpdir}), checked against the jar's bytes, loaded, and removed again at once (the
 *       loaded library stays mapped);
 *   <li>{@code System.loadLibrary("kvtnative")}, that is {@code java.library.path}.
 * </ol>
 *
 * <p>When none loads, {@link #load} throws an {@link UnsatisfiedLinkError} that lists every
 * place tried and why it failed, with the operating system and architecture; every later call
 * throws the same error again (the first one as its cause).
 */
public final class NativeLibrary {
  /** The system property naming the library file or its directory. */
  public static final String LIBRARY_PROPERTY = "kvt.native.library";
  /** The system property naming the directory the jar's copy is extracted under. */
  public static final String TMPDIR_PROPERTY = "kvt.native.tmpdir";

  private static final String FILE = "libkvtnative.so";
  private static final System.Logger LOG = System.getLogger("kestro.tav.mgmt.nativesystem");
  private static final Object LOCK = new Object();
  private static String loadedFrom;
  private static UnsatisfiedLinkError failure;

  private NativeLibrary() {}

  /** Loads the library unless it is loaded already; see the class comment for where from. */
  public static void load() {
    synchronized (LOCK) {
      if (loadedFrom != null) {
        return;
      }
      if (failure == null) {
        List<String> tried = new ArrayList<>();
        String from = tryAll(tried);
        if (from != null) {
          loadedFrom = from;
          if (LOG.isLoggable(Level.DEBUG)) {
            LOG.log(Level.DEBUG, "loaded " + FILE + " from " + from);
          }
          return;
        }
        failure = new UnsatisfiedLinkError("cannot load the JNI library " + FILE + " for "
            + platform() + " (os.name " + System.getProperty("os.name") + ", os.arch "
            + System.getProperty("os.arch") + "); tried: " + String.join("; ", tried));
      }
      UnsatisfiedLinkError again = new UnsatisfiedLinkError(failure.getMessage());
      again.initCause(failure);
      throw again;
    }
  }

  /**
   * Where the library was loaded from (a file, or "java.library.path"); null before.
   *
   * @return the place, or null
   */
  public static String loadedFrom() {
    synchronized (LOCK) {
      return loadedFrom;
    }
  }

  /** The platform name of the jar's copies: {@code linux-x86_64}, for example. */
  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replace(" ", "");
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    if (arch.equals("amd64") || arch.equals("x86-64")) {
      arch = "x86_64";
    } else if (arch.equals("arm64")) {
      arch = "aarch64";
    }
    return os + "-" + arch;
  }

  private static String tryAll(List<String> tried) {
    String named = System.getProperty(LIBRARY_PROPERTY);
    if (named == null || named.isEmpty()) {
      tried.add(LIBRARY_PROPERTY + ": not set");
    } else {
      Path file = Paths.get(named).toAbsolutePath();
      if (Files.isDirectory(file)) {
        file = file.resolve(FILE);
      }
      try {
        System.load(file.toString());
        return file.toString();
      } catch (UnsatisfiedLinkError e) {
        tried.add(LIBRARY_PROPERTY + "=" + named + ": " + e.getMessage());
        LOG.log(Level.WARNING, "the library that " + LIBRARY_PROPERTY + " names does not load: "
            + e.getMessage());
      }
    }
    String resource = platform() + "/" + FILE;
    try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
      if (in == null) {
        tried.add("the jar: no copy for " + platform());
      } else {
        String from = extractAndLoad(in, tried);
        if (from != null) {
          return from;
        }
      }
    } catch (IOException e) {
      tried.add("the jar's copy for " + platform() + ": " + reason(e));
    }
    try {
      System.loadLibrary("kvtnative");
      return "java.library.path";
    } catch (UnsatisfiedLinkError e) {
      tried.add("java.library.path (" + System.getProperty("java.library.path") + "): "
          + e.getMessage());
    }
    return null;
  }

  private static String extractAndLoad(InputStream in, List<String> tried) {
    String base = System.getProperty(TMPDIR_PROPERTY);
    String baseProperty = TMPDIR_PROPERTY;
    if (base == null || base.isEmpty()) {
      base = System.getProperty("java.io.tmpdir");
      baseProperty = "java.io.tmpdir";
    }
    Path dir = null;
    Path file = null;
    try {
      dir = Files.createTempDirectory(Paths.get(base), "kvtnative-",
          PosixFilePermissions.asFileAttribute(EnumSet.of(PosixFilePermission.OWNER_READ,
              PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE)));
      file = dir.resolve(FILE);
      MessageDigest written = sha256();
      try (OutputStream out = Files.newOutputStream(file, StandardOpenOption.CREATE_NEW,
               StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
        byte[] buffer = new byte[65536];
        for (int n; (n = in.read(buffer)) > 0;) {
          written.update(buffer, 0, n);
          out.write(buffer, 0, n);
        }
      }
      check(dir, file, written.digest());
      System.load(file.toString());
      return "the jar (extracted to " + file + ")";
    } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
      tried.add("the jar's copy for " + platform() + " under " + baseProperty + " (" + base
          + "): " + reason(e));
      return null;
    } finally {
      // The loaded library stays mapped; nothing is left behind, even if the JVM is killed.
      remove(file);
      remove(dir);
    }
  }

  /**
   * The extracted file lies in the directory made for it (mode 0700, so that no other user can
   * put anything there), is a regular file of the same owner, and holds exactly the bytes written.
   */
  private static void check(Path dir, Path file, byte[] digest) throws IOException {
    PosixFileAttributes d = Files.readAttributes(dir, PosixFileAttributes.class,
        LinkOption.NOFOLLOW_LINKS);
    PosixFileAttributes f = Files.readAttributes(file, PosixFileAttributes.class,
        LinkOption.NOFOLLOW_LINKS);
    if (!d.isDirectory() || !f.isRegularFile() || !d.owner().equals(f.owner())
        || !d.permissions().equals(EnumSet.of(PosixFilePermission.OWNER_READ,
            PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE))) {
      throw new IOException("the extracted copy " + file + " is not private to this user");
    }
    MessageDigest read = sha256();
    try (InputStream again = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
      byte[] buffer = new byte[65536];
      for (int n; (n = again.read(buffer)) > 0;) {
        read.update(buffer, 0, n);
      }
    }
    if (!Arrays.equals(digest, read.digest())) {
      throw new IOException("the extracted copy " + file + " differs from the jar's");
    }
  }

  /** A failure as a reason: a file system's names only the file, so its kind goes first. */
  private static String reason(Throwable e) {
    if (e instanceof FileSystemException || e.getMessage() == null) {
      return e.getClass().getSimpleName() + (e.getMessage() == null ? "" : ": " + e.getMessage());
    }
    return e.getMessage();
  }

  private static MessageDigest sha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("no SHA-256 in this JVM", e);
    }
  }

  private static void remove(Path path) {
    if (path == null) {
      return;
    }
    try {
      Files.deleteIfExists(path);
    } catch (IOException | SecurityException e) {
      path.toFile().deleteOnExit();
    }
  }
}
