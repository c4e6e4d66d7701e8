package kvttest;

/** A caller object whose setStatus throws. */
public class ThrowingCaller extends RecordingCaller {
  @Override
  public void setStatus(boolean status) {
    super.setStatus(status);
    throw new IllegalStateException("setStatus refused");
  }
}
