package kvttest;

/**
 * A caller object with status and trace members but neither error member
 * (setKVTErrCode, setKVTResultString) nor getLogFileName.
 */
public class SilentCaller {
  public boolean m_nativeDebugFlag = true;
  public int statusCalls;

  public void setStatus(boolean status) {
    statusCalls++;
  }
}
