package kvttest;

import java.util.ArrayList;
import java.util.List;

/** A caller object with the reporting methods only: no debug flag, no log file name. */
public class BareCaller {
  protected final List<String> events = new ArrayList<>();

  public void setStatus(boolean status) {
    note("setStatus", status);
  }

  public void setKVTErrCode(int code) {
    note("setKVTErrCode", code);
  }

  public void setKVTResultString(String text) {
    note("setKVTResultString", text);
  }

  /** Records the call of a callback with its argument, as "call(argument)". */
  protected void note(String call, Object argument) {
    events.add(call + "(" + argument + ")");
  }

  /** The events joined by U+001E. */
  public String log() {
    return String.join("\u001e", events);
  }

  public void clear() {
    events.clear();
  }
}
