package kestro.tav.mgmt.prefs;

import java.lang.System.Logger.Level;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.prefs.AbstractPreferences;
import java.util.prefs.BackingStoreException;
import java.util.prefs.NodeChangeEvent;
import java.util.prefs.NodeChangeListener;
import java.util.prefs.PreferenceChangeEvent;
import java.util.prefs.PreferenceChangeListener;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.RegistryEvent;
import kestro.tav.mgmt.registry.RegistryListener;
import kestro.tav.mgmt.registry.RegistryWatch;

/**
 * The events of one listened node that come from the store: a registry watch of the node's key
 * and its sub-tree, and what the node's listeners have been told of its entries and children.
 * A change that reaches the store gives an event when what the node shows differs from what was
 * told: so the store's echo of this JVM's own flush (told by the JDK when it was made) gives none,
 * and a change by another process gives the same events as in this JVM: one preference change
 * per entry set or removed, one node added or removed per child. Changes of the keys further
 * below are not the node's (the JDK's listeners are told only of their own node's entries and
 * children); a change that moves or removes the node's key, or a resync, reads the node again.
 */
final class NodeEvents implements RegistryListener {
  private static final System.Logger LOGGER = System.getLogger("kestro.tav.mgmt.prefs");

  final List<PreferenceChangeListener> preferenceListeners = new CopyOnWriteArrayList<>();
  final List<NodeChangeListener> nodeListeners = new CopyOnWriteArrayList<>();
  private final RegistryPreferences node;
  private final String key;
  // What the listeners have been told; guarded by the node's lock.
  private final Map<String, String> entries = new HashMap<>();
  private final Set<String> children = new HashSet<>();
  private boolean stale; // a read failed: the next event reads the node whole
  private boolean known; // the maps hold what was told (else the next read only fills them)
  private RegistryWatch watch; // null when it could not be opened

  /** Opens the watch, then reads the node: every change after this read gives an event. */
  NodeEvents(RegistryPreferences node) {
    this.node = node;
    this.key = node.key();
    try {
      watch = Store.call("cannot watch " + key, r -> r.watch(key, true, this));
      Store.call("cannot read " + key, r -> {
        read(r, entries, children);
        return null;
      });
      known = true;
    } catch (BackingStoreException e) {
      // The listeners still get this JVM's own changes from the JDK.
      LOGGER.log(Level.WARNING, "changes by other processes may not be told: " + e.getMessage(),
          e);
    }
  }

  void close() {
    if (watch != null) {
      watch.close();
    }
  }

  /** An entry's change that the JDK tells; called under the node's lock. */
  void told(String k, String value) {
    if (value == null) {
      entries.remove(k);
    } else {
      entries.put(k, value);
    }
  }

  /** A child made or removed in this JVM, which the JDK tells; under the node's lock. */
  void childTold(String name, boolean added) {
    if (added) {
      children.add(name);
    } else {
      children.remove(name);
    }
  }

  // --- the watch's thread

  @Override
  public void changed(RegistryEvent event) {
    String at = event.key();
    String to = event.newKey().orElse(null);
    if (!concerns(at) && (to == null || !concerns(to))) {
      return; // below a child: not this node's
    }
    boolean one = to == null && event.kind() != RegistryEvent.Kind.MOVED && parentOf(at).equals(key);
    if (event.kind() == RegistryEvent.Kind.SECURITY) {
      return;
    }
    update(one ? at.substring(key.length() + 1) : null);
  }

  @Override
  public void resynced() {
    update(null);
  }

  /** Reads the component of one entry or child (null: the node whole), and tells what differs. */
  private void update(String component) {
    List<Runnable> tell = new ArrayList<>();
    synchronized (node.lock()) {
      if (node.removed() || watch == null || !watch.isOpen()) {
        return;
      }
      try {
        Store.call("cannot read " + key, r -> {
          if (!known) {
            entries.clear();
            children.clear();
            read(r, entries, children);
            known = true;
          } else if (component == null || stale) {
            Map<String, String> nowEntries = new HashMap<>();
            Set<String> nowChildren = new HashSet<>();
            boolean exists = read(r, nowEntries, nowChildren);
            stale = false;
            if (exists) {
              Set<String> names = new HashSet<>(entries.keySet());
              names.addAll(nowEntries.keySet());
              for (String k : names) {
                entry(k, nowEntries.get(k), tell);
              }
            } else {
              // The node's key went (a removal or a move of it or above it): as when a node is
              // removed in this JVM, its children's removals are told, its entries' are not.
              entries.clear();
              entries.putAll(nowEntries);
            }
            Set<String> kids = new HashSet<>(children);
            kids.addAll(nowChildren);
            for (String name : kids) {
              child(name, nowChildren.contains(name), tell);
            }
          } else if (component.startsWith("=")) {
            String k = Names.unescape(component.substring(1));
            if (k != null) {
              entry(k, node.shown(r, k), tell);
            }
          } else {
            String name = Names.unescape(component);
            if (childName(name)) {
              Map<String, String> ignored = new HashMap<>();
              Set<String> unwritten = new HashSet<>();
              node.unwritten(ignored, unwritten);
              child(name, unwritten.contains(name) || r.exists(key + "." + component), tell);
            }
          }
          return null;
        });
      } catch (BackingStoreException | RuntimeException e) {
        stale = true;
        if (LOGGER.isLoggable(Level.DEBUG)) {
          LOGGER.log(Level.DEBUG, "cannot read the change of " + key + ": " + e.getMessage(), e);
        }
      }
    }
    // Told outside the node's lock: a listener may use other nodes from other threads.
    for (Runnable r : tell) {
      r.run();
    }
  }

  private void entry(String k, String now, List<Runnable> tell) {
    if (Objects.equals(entries.get(k), now)) {
      return;
    }
    told(k, now);
    PreferenceChangeEvent event = new PreferenceChangeEvent(node, k, now);
    tell.add(() -> {
      for (PreferenceChangeListener l : preferenceListeners) {
        safely(() -> l.preferenceChange(event));
      }
    });
  }

  private void child(String name, boolean present, List<Runnable> tell) {
    if (children.contains(name) == present) {
      return;
    }
    childTold(name, present);
    AbstractPreferences child = node.childFor(name, present);
    NodeChangeEvent event = new NodeChangeEvent(node, child);
    tell.add(() -> {
      for (NodeChangeListener l : nodeListeners) {
        safely(() -> {
          if (present) {
            l.childAdded(event);
          } else {
            l.childRemoved(event);
          }
        });
      }
    });
  }

  /** The node as it shows: its entries with their values, its children; whether its key exists. */
  private boolean read(Registry r, Map<String, String> nowEntries, Set<String> nowChildren) {
    boolean exists = r.exists(key);
    for (String component : exists ? r.list(key) : List.<String>of()) {
      if (component.startsWith("=")) {
        String k = Names.unescape(component.substring(1));
        if (k != null) {
          String value = r.get(key + "." + component).orElse("");
          nowEntries.put(k, value);
        }
      } else {
        String name = Names.unescape(component);
        if (childName(name)) {
          nowChildren.add(name);
        }
      }
    }
    Map<String, String> waiting = new HashMap<>();
    node.unwritten(waiting, nowChildren);
    waiting.forEach((k, value) -> {
      if (value == null) {
        nowEntries.remove(k);
      } else {
        nowEntries.put(k, value);
      }
    });
    return exists;
  }

  /** Whether a change of the key can change this node's entries or children. */
  private boolean concerns(String changed) {
    return changed.equals(key) || key.startsWith(changed + ".") || parentOf(changed).equals(key);
  }

  private static String parentOf(String k) {
    int dot = k.lastIndexOf('.');
    return dot < 0 ? "" : k.substring(0, dot);
  }

  /** A name that java.util.prefs allows for a node. */
  private static boolean childName(String name) {
    return name != null && !name.isEmpty() && name.indexOf('/') < 0
        && name.length() <= java.util.prefs.Preferences.MAX_NAME_LENGTH;
  }

  private void safely(Runnable call) {
    try {
      call.run();
    } catch (RuntimeException e) {
      LOGGER.log(Level.WARNING, "a listener of " + key + " failed", e);
    }
  }
}
