/**
 * The cluster registry for Java: the {@link kestro.tav.mgmt.registry.Registry} API and the
 * natives of {@link kestro.tav.mgmt.nativesystem.KVTNative} beneath it, with the
 * ready caller object {@link kestro.tav.mgmt.nativesystem.KVTCaller}.
 *
 * <p>The natives look up their caller objects and the optional trace class
 * {@code kestro.tav.mgmt.trace.Trace} through JNI, which the module's
 * boundaries do not restrict: both work from the class path and from other
 * modules alike.
 */
module kestro.tav.mgmt.registry {
  exports kestro.tav.mgmt.registry;
  exports kestro.tav.mgmt.nativesystem;
}
