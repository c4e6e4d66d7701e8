package kvttest;

/** A caller object with every member, that records every callback in order. */
public class RecordingCaller extends BareCaller {
  public boolean m_nativeDebugFlag;
  public String logFileName;

  public String getLogFileName() {
    return logFileName;
  }

  public void setBooleanResult(boolean value) {
    note("setBooleanResult", value);
  }

  public void setStringResult(String value) {
    note("setStringResult", value);
  }

  public void setOSString(String value) {
    note("setOSString", value);
  }

  public void setStrings(String[] values) {
    note("setStrings", String.join(",", values) + ";" + values.length);
  }

  public void traceOn() {
    m_nativeDebugFlag = true;
  }

  public void traceOff() {
    m_nativeDebugFlag = false;
  }
}
