package kvttest;

/** A caller object whose class lacks setStatus. */
public class NoStatusCaller {
  public boolean m_nativeDebugFlag;

  public void setKVTErrCode(int code) {}

  public void setKVTResultString(String text) {}

  public String getLogFileName() {
    return null;
  }
}
