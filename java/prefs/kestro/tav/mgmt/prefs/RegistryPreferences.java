package kestro.tav.mgmt.prefs;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.prefs.AbstractPreferences;
import java.util.prefs.BackingStoreException;
import java.util.prefs.NodeChangeListener;
import java.util.prefs.PreferenceChangeListener;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.SecurityType;

/**
 * One preference node: a registry key whose sub-keys are its child nodes (named
 * by their escaped names) and its entries (named {@code "="} and the escaped key,
 * each holding the value as text).
 *
 * <p>Writes wait in memory until the node is flushed (or synced, or the JVM
 * exits), each node's in one transaction; reads see them, and otherwise read the
 * store, so they see every change that any process has flushed. Removing a node
 * removes its key at once.
 *
 * <p>Listeners get java.util.prefs' own events for the changes made through this
 * JVM's nodes, when they are made; while a node has listeners, a registry watch of
 * its key ({@link NodeEvents}) adds the events of the changes that reach the store
 * otherwise (other processes, other registries), on the watch's thread.
 */
final class RegistryPreferences extends AbstractPreferences {
  private static final System.Logger LOGGER = System.getLogger("kestro.tav.mgmt.prefs");

  private final String key;
  private final String root; // the key of the tree's root
  private final boolean user;
  // Entries put (a value) or removed (null) since they were last written.
  private final Map<String, String> pending = new HashMap<>(); // guarded by lock
  private volatile boolean stored; // the key is known to exist; written under lock
  private NodeEvents events; // while the node has listeners; guarded by lock

  /** A root node on {@code key}. */
  RegistryPreferences(String key, boolean user) {
    super(null, "");
    this.key = key;
    this.root = key;
    this.user = user;
  }

  private RegistryPreferences(RegistryPreferences parent, String name) {
    super(parent, name);
    this.key = parent.key + "." + Names.escape(name);
    this.root = parent.root;
    this.user = parent.user;
    try {
      newNode = !Store.call("cannot read " + key, r -> r.exists(key));
    } catch (BackingStoreException e) {
      newNode = true;
    }
    stored = !newNode;
  }

  @Override
  public boolean isUserNode() {
    return user;
  }

  @Override
  protected void putSpi(String k, String value) {
    pending.put(k, value);
    if (events != null) {
      events.told(k, value); // the JDK tells this change to the listeners
    }
  }

  @Override
  protected String getSpi(String k) {
    if (pending.containsKey(k)) {
      return pending.get(k);
    }
    String entry = entry(k);
    try {
      // An empty text reads as no value: the entry's key tells them apart.
      return Store.call("cannot read " + entry,
          r -> r.get(entry).orElseGet(() -> r.exists(entry) ? "" : null));
    } catch (BackingStoreException e) {
      // The contract of get: a failure gives the default.
      if (LOGGER.isLoggable(System.Logger.Level.DEBUG)) {
        LOGGER.log(System.Logger.Level.DEBUG, e.getMessage(), e);
      }
      return null;
    }
  }

  @Override
  protected void removeSpi(String k) {
    pending.put(k, null);
    if (events != null) {
      events.told(k, null);
    }
  }

  @Override
  protected void removeNodeSpi() throws BackingStoreException {
    Store.call("cannot remove " + key, r -> {
      r.delete(key, true);
      return null;
    });
    pending.clear(); // kept when the removal fails: the node stays as it was
    if (events != null) {
      events.close();
      events = null;
    }
    // The JDK tells the parent's listeners; the parent's lock is held here.
    RegistryPreferences parent = (RegistryPreferences) parent();
    if (parent != null && parent.events != null) {
      parent.events.childTold(name(), false);
    }
  }

  @Override
  protected String[] keysSpi() throws BackingStoreException {
    TreeSet<String> keys = new TreeSet<>();
    for (String component : subKeys()) {
      if (component.startsWith("=")) {
        String k = Names.unescape(component.substring(1));
        if (k != null) {
          keys.add(k);
        }
      }
    }
    pending.forEach((k, value) -> {
      if (value == null) {
        keys.remove(k);
      } else {
        keys.add(k);
      }
    });
    return keys.toArray(new String[0]);
  }

  @Override
  protected String[] childrenNamesSpi() throws BackingStoreException {
    List<String> names = new ArrayList<>();
    for (String component : subKeys()) {
      if (!component.startsWith("=")) {
        String name = Names.unescape(component);
        if (name != null) {
          names.add(name);
        }
      }
    }
    return names.toArray(new String[0]);
  }

  @Override
  protected AbstractPreferences childSpi(String name) {
    RegistryPreferences child = new RegistryPreferences(this, name);
    if (child.newNode && events != null) {
      events.childTold(name, true); // the JDK tells the new node to the listeners
    }
    return child;
  }

  // --- listeners: the JDK's, and a registry watch while there are any

  @Override
  public void addPreferenceChangeListener(PreferenceChangeListener listener) {
    synchronized (lock) {
      super.addPreferenceChangeListener(listener);
      listened().preferenceListeners.add(listener);
    }
  }

  @Override
  public void removePreferenceChangeListener(PreferenceChangeListener listener) {
    synchronized (lock) {
      super.removePreferenceChangeListener(listener);
      if (events != null) {
        events.preferenceListeners.remove(listener);
        closeUnlistened();
      }
    }
  }

  @Override
  public void addNodeChangeListener(NodeChangeListener listener) {
    synchronized (lock) {
      super.addNodeChangeListener(listener);
      listened().nodeListeners.add(listener);
    }
  }

  @Override
  public void removeNodeChangeListener(NodeChangeListener listener) {
    synchronized (lock) {
      super.removeNodeChangeListener(listener);
      if (events != null) {
        events.nodeListeners.remove(listener);
        closeUnlistened();
      }
    }
  }

  /** The node's events from the store, made with its first listener. */
  private NodeEvents listened() {
    if (events == null) {
      events = new NodeEvents(this);
    }
    return events;
  }

  private void closeUnlistened() {
    if (events.preferenceListeners.isEmpty() && events.nodeListeners.isEmpty()) {
      events.close();
      events = null;
    }
  }

  /** The lock of the node's state, which {@link NodeEvents} holds while it reads. */
  Object lock() {
    return lock;
  }

  String key() {
    return key;
  }

  /** The node's entry as its get shows it: what waits, else the store's; null when none. */
  String shown(Registry r, String k) {
    if (pending.containsKey(k)) {
      return pending.get(k);
    }
    String entry = entry(k);
    return r.get(entry).orElseGet(() -> r.exists(entry) ? "" : null);
  }

  /** The entries that wait, and the children made in this JVM that are not written yet. */
  void unwritten(Map<String, String> entries, Set<String> children) {
    entries.putAll(pending);
    for (AbstractPreferences child : cachedChildren()) {
      if (!((RegistryPreferences) child).stored) {
        children.add(child.name());
      }
    }
  }

  /** The child for an event: this JVM's node when it has one, else a node of its own. */
  AbstractPreferences childFor(String name, boolean added) {
    for (AbstractPreferences child : cachedChildren()) {
      if (child.name().equals(name)) {
        return child;
      }
    }
    return added ? (AbstractPreferences) node(name) : new RegistryPreferences(this, name);
  }

  boolean removed() {
    return isRemoved();
  }

  /** Reads see the store already: syncing writes what waits. */
  @Override
  protected void syncSpi() throws BackingStoreException {
    flushSpi();
  }

  /** One transaction: the node's key and every change that waits, or nothing. */
  @Override
  protected void flushSpi() throws BackingStoreException {
    // A root's key is made when something is written in it or below it.
    if (isRemoved() || pending.isEmpty() && (stored || key.equals(root))) {
      return;
    }
    Store.call("cannot write " + key, r -> {
      r.transaction(t -> {
        createKeys(t);
        pending.forEach((k, value) -> {
          String entry = entry(k);
          if (value == null) {
            t.delete(entry, false);
          } else {
            Store.create(t, entry, SecurityType.INHERITED);
            t.set(entry, value);
          }
        });
      });
      return null;
    });
    pending.clear();
    stored = true;
  }

  /**
   * Creates this node's key and the missing keys above it: the shared keys above
   * the tree's root open to everyone (so that each user can make a root), the
   * root owned by this process's user, the nodes with their parent's rights.
   */
  private void createKeys(Registry r) {
    // Asked each time: another process may have removed the node meanwhile.
    if (r.exists(key)) {
      return;
    }
    int at = key.indexOf('.');
    while (true) {
      int dot = key.indexOf('.', at + 1);
      String name = dot < 0 ? key : key.substring(0, dot);
      SecurityType security = name.length() < root.length() ? SecurityType.OPEN
          : name.length() == root.length() ? SecurityType.PROCESS_OWNED : SecurityType.INHERITED;
      Store.create(r, name, security);
      if (dot < 0) {
        break;
      }
      at = dot;
    }
  }

  private String entry(String k) {
    return key + ".=" + Names.escape(k);
  }

  private List<String> subKeys() throws BackingStoreException {
    return Store.call("cannot list " + key, r -> r.list(key));
  }
}
