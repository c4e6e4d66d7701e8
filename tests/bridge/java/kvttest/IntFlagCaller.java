package kvttest;

/** A caller object whose debug flag is an int, not a boolean. */
public class IntFlagCaller extends BareCaller {
  public int m_nativeDebugFlag = 1;
}
