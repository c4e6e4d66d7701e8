package kestro.tav.mgmt.nativesystem;

/**
 * A ready caller object for {@link KVTNative}: it keeps the last status, error
 * code and error text that a native reported, and switches trace on and off.
 * One instance serves one call at a time.
 */
public class KVTCaller {
  /** Read by the natives before every trace line. */
  public boolean m_nativeDebugFlag;

  private String logFileName;
  private boolean status;
  private int errorCode;
  private String resultString;
  private boolean booleanResult;
  private String stringResult;
  private String osString;

  public KVTCaller() {}

  /** A caller that traces, to the Java trace class or else to {@code logFileName}. */
  public KVTCaller(boolean trace, String logFileName) {
    this.m_nativeDebugFlag = trace;
    this.logFileName = logFileName;
  }

  /** Forgets the outcome of the previous call. */
  public void reset() {
    status = false;
    errorCode = 0;
    resultString = null;
    booleanResult = false;
    stringResult = null;
    osString = null;
  }

  public void setStatus(boolean status) {
    this.status = status;
  }

  public void setKVTErrCode(int code) {
    this.errorCode = code;
  }

  public void setKVTResultString(String text) {
    this.resultString = text;
  }

  public void setBooleanResult(boolean value) {
    this.booleanResult = value;
  }

  public void setStringResult(String value) {
    this.stringResult = value;
  }

  public void setOSString(String value) {
    this.osString = value;
  }

  public String getLogFileName() {
    return logFileName;
  }

  public void setLogFileName(String logFileName) {
    this.logFileName = logFileName;
  }

  public void setTrace(boolean on) {
    this.m_nativeDebugFlag = on;
  }

  public boolean getStatus() {
    return status;
  }

  /** The registry client's result code of the last failure, when it gave no text. */
  public int getErrorCode() {
    return errorCode;
  }

  /** The registry client's error text of the last failure, or null. */
  public String getResultString() {
    return resultString;
  }

  public boolean getBooleanResult() {
    return booleanResult;
  }

  public String getStringResult() {
    return stringResult;
  }

  public String getOSString() {
    return osString;
  }
}
