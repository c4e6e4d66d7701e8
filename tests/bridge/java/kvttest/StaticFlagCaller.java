package kvttest;

/** A caller object whose debug flag is a static field. */
public class StaticFlagCaller extends BareCaller {
  public static boolean m_nativeDebugFlag = true;
}
