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

  /** A caller that does not trace. */
  public KVTCaller() {}

  /**
   * A caller that traces, to the Java trace class or else to {@code logFileName}.
   *
   * @param trace whether the natives trace
   * @param logFileName where trace goes without the trace class; null for standard output
   */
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

  /**
   * Called by the natives with their outcome.
   *
   * @param status true on success
   */
  public void setStatus(boolean status) {
    this.status = status;
  }

  /**
   * Called by the natives on a failure without a text.
   *
   * @param code the code
   */
  public void setKVTErrCode(int code) {
    this.errorCode = code;
  }

  /**
   * Called by the natives on a failure with the registry client's text.
   *
   * @param text the text
   */
  public void setKVTResultString(String text) {
    this.resultString = text;
  }

  /**
   * Keeps a boolean result.
   *
   * @param value the result
   */
  public void setBooleanResult(boolean value) {
    this.booleanResult = value;
  }

  /**
   * Keeps a string result.
   *
   * @param value the result
   */
  public void setStringResult(String value) {
    this.stringResult = value;
  }

  /**
   * Keeps an operating-system string.
   *
   * @param value the string
   */
  public void setOSString(String value) {
    this.osString = value;
  }

  /**
   * Asked by the natives where trace goes when the trace class is missing.
   *
   * @return the file name, or null for standard output
   */
  public String getLogFileName() {
    return logFileName;
  }

  /**
   * Sets where trace goes when the trace class is missing.
   *
   * @param logFileName the file name, or null for standard output
   */
  public void setLogFileName(String logFileName) {
    this.logFileName = logFileName;
  }

  /**
   * Switches trace on or off.
   *
   * @param on whether the natives trace
   */
  public void setTrace(boolean on) {
    this.m_nativeDebugFlag = on;
  }

  /**
   * The last outcome.
   *
   * @return true when the last call succeeded
   */
  public boolean getStatus() {
    return status;
  }

  /**
   * The registry client's result code of the last failure, when it gave no text.
   *
   * @return the code
   */
  public int getErrorCode() {
    return errorCode;
  }

  /**
   * The registry client's error text of the last failure.
   *
   * @return the text, or null
   */
  public String getResultString() {
    return resultString;
  }

  /**
   * The boolean result kept.
   *
   * @return the result
   */
  public boolean getBooleanResult() {
    return booleanResult;
  }

  /**
   * The string result kept.
   *
   * @return the result, or null
   */
  public String getStringResult() {
    return stringResult;
  }

  /**
   * The operating-system string kept.
   *
   * @return the string, or null
   */
  public String getOSString() {
    return osString;
  }
}
