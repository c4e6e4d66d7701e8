/**
 * A {@link java.util.prefs.PreferencesFactory} over the cluster registry: with this
 * module (or {@code kvt-prefs.jar} on the class path) the preference trees of
 * {@link java.util.prefs.Preferences} live in the registry, below the keys that
 * {@link kestro.tav.mgmt.prefs.RegistryPreferencesFactory} names.
 */
module kestro.tav.mgmt.prefs {
  requires transitive java.prefs;
  requires kestro.tav.mgmt.registry;

  exports kestro.tav.mgmt.prefs;

  provides java.util.prefs.PreferencesFactory
      with kestro.tav.mgmt.prefs.RegistryPreferencesFactory;
}
