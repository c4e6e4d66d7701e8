package kvttest;

import java.util.ArrayList;
import java.util.List;

/** A caller object that records every callback, in order. */
public class RecordingCaller {
  public boolean m_nativeDebugFlag;
  public String logFileName;
  private final List<String> events = new ArrayList<>();

  public void setStatus(boolean status) {
    events.add("setStatus(" + status + ")");
  }

  public void setKVTErrCode(int code) {
    events.add("setKVTErrCode(" + code + ")");
  }

  public void setKVTResultString(String text) {
    events.add("setKVTResultString(" + text + ")");
  }

  public String getLogFileName() {
    return logFileName;
  }

  public void setBooleanResult(boolean value) {
    events.add("setBooleanResult(" + value + ")");
  }

  public void setStringResult(String value) {
    events.add("setStringResult(" + value + ")");
  }

  public void setOSString(String value) {
    events.add("setOSString(" + value + ")");
  }

  public void setStrings(String[] values) {
    events.add("setStrings(" + String.join(",", values) + ";" + values.length + ")");
  }

  /** The events joined by U+001E. */
  public String log() {
    return String.join("\u001e", events);
  }

  public void clear() {
    events.clear();
  }

  public void traceOn() {
    m_nativeDebugFlag = true;
  }

  public void traceOff() {
    m_nativeDebugFlag = false;
  }
}
