/** A program linked into a run-time image with the registry's modules. */
module kvttest.jlink {
  requires kestro.tav.mgmt.registry;
  requires java.prefs;
}
