package kestro.tav.mgmt.prefs;

import java.util.prefs.BackingStoreException;
import java.util.prefs.Preferences;
import java.util.prefs.PreferencesFactory;

/**
 * Preferences kept in the cluster registry. {@link Preferences} takes this factory
 * when the system property {@code java.util.prefs.PreferencesFactory} names it, or
 * when {@code kvt-prefs.jar} is on the class path (or its module on the module
 * path) and the property is not set.
 *
 * <p>The system tree is the key {@value #SYSTEM_TREE}; the user tree of the user
 * that the system property {@code user.name} names is the key of that name, escaped,
 * below {@value #USER_TREES}. A node is the key of its escaped name below its
 * parent's; an entry is a sub-key of its node named {@code "="} and its escaped key,
 * holding the value as text. Escaping keeps printable ASCII other than the space,
 * {@code "."}, {@code "%"} and {@code "="}, and every character above U+009F (a
 * surrogate only in a pair); any other character becomes {@code %XX}, or {@code
 * %uXXXX} for a lone surrogate, in upper-case hexadecimal. So the entry {@code
 * "width"} of the user node {@code /com/example} of user {@code alice} is the key
 * {@code SYSTEM.java.prefs.user.alice.com.example.=width}.
 *
 * <p>The registry is the one {@code kestro.tav.mgmt.registry.Registry.open()}
 * opens. Changes wait in memory until {@link Preferences#flush()} or {@link
 * Preferences#sync()} writes them, or the JVM exits normally; reads give waiting
 * changes, else what is in the registry, so a node sees what other processes have
 * flushed without a sync. Each failure of the registry is a {@link
 * BackingStoreException} with the registry's exception as its cause; {@link
 * Preferences#get} gives its default then, as for every backend.
 *
 * <p>Preference and node change listeners are told of the changes made through this
 * JVM's nodes when they are made, as by every backend, and also of the changes that
 * reach the registry otherwise (flushed by other processes, or written with
 * {@code kvt}), through a registry watch of each node that has listeners, on that
 * watch's thread; the watch ends with the node's last listener or the node.
 *
 * <p>A name with its node's full key must fit the registry's limits on names
 * (255 bytes of UTF-8 a component, 264 a full name); a node or entry beyond them
 * fails its flush.
 */
public final class RegistryPreferencesFactory implements PreferencesFactory {
  /** The key of the system tree. */
  public static final String SYSTEM_TREE = "SYSTEM.java.prefs.system";
  /** The key below which each user's tree is the key of the user's escaped name. */
  public static final String USER_TREES = "SYSTEM.java.prefs.user";

  /** The factory that {@link Preferences} makes. */
  public RegistryPreferencesFactory() {}

  /** The system tree's root node: {@value #SYSTEM_TREE}. */
  @Override
  public Preferences systemRoot() {
    return Roots.SYSTEM;
  }

  /** The user tree's root node: the escaped {@code user.name} below {@value #USER_TREES}. */
  @Override
  public Preferences userRoot() {
    return Roots.USER;
  }

  /** The two roots, made once; the changes that wait in them are written when the JVM exits. */
  private static final class Roots {
    static final RegistryPreferences SYSTEM = new RegistryPreferences(SYSTEM_TREE, false);
    static final RegistryPreferences USER = new RegistryPreferences(
        USER_TREES + "." + Names.escape(System.getProperty("user.name", "")), true);

    static {
      Runtime.getRuntime().addShutdownHook(new Thread(Roots::flush, "kvt-prefs-flush"));
    }

    private static void flush() {
      for (RegistryPreferences root : new RegistryPreferences[] {SYSTEM, USER}) {
        try {
          root.flush();
        } catch (BackingStoreException | RuntimeException e) {
          // Standard error: the logging configuration may be closing down beside this hook.
          System.err.println("WARNING: preferences not written at exit: " + e.getMessage());
        }
      }
    }
  }
}
