package kvttest;

/** A tracing caller object whose getLogFileName throws. */
public class ThrowingLogCaller extends BareCaller {
  public boolean m_nativeDebugFlag = true;

  public String getLogFileName() {
    throw new IllegalStateException("no log file today");
  }
}
