/**
 * The optional destination of the registry natives' trace: with this module
 * (or {@code kvt-trace.jar} on the class path) trace lines go to a {@link
 * System.Logger}.
 */
module kestro.tav.mgmt.trace {
  exports kestro.tav.mgmt.trace;
}
