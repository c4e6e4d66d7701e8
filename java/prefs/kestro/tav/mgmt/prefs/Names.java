package kestro.tav.mgmt.prefs;

/**
 * The reversible escaping of preference node names and keys into registry key
 * components.
 *
 * <p>A character stays as it is when it is printable ASCII other than the space,
 * {@code "."} (the registry's separator), {@code "%"} and {@code "="} (the mark
 * of an entry's key), or when it is a character above U+009F (a surrogate only
 * in a pair). Every other character below U+0100 becomes {@code %XX}, every
 * other one (a lone surrogate) {@code %uXXXX}, in upper-case hexadecimal.
 */
final class Names {
  private Names() {}

  static String escape(String name) {
    StringBuilder b = new StringBuilder(name.length() + 8);
    for (int i = 0; i < name.length(); i++) {
      char c = name.charAt(i);
      if (c > 0x20 && c < 0x7F && c != '.' && c != '%' && c != '=') {
        b.append(c);
      } else if (c >= 0xA0 && !Character.isSurrogate(c)) {
        b.append(c);
      } else if (Character.isHighSurrogate(c) && i + 1 < name.length()
          && Character.isLowSurrogate(name.charAt(i + 1))) {
        b.append(c).append(name.charAt(++i));
      } else if (c < 0x100) {
        b.append('%').append(hex(c >> 4)).append(hex(c & 0xF));
      } else {
        b.append("%u");
        for (int shift = 12; shift >= 0; shift -= 4) {
          b.append(hex((c >> shift) & 0xF));
        }
      }
    }
    return b.toString();
  }

  /** The name that {@link #escape} turns into {@code component}; null when escape makes no such component. */
  static String unescape(String component) {
    StringBuilder b = new StringBuilder(component.length());
    int i = 0;
    while (i < component.length()) {
      char c = component.charAt(i);
      if (c != '%') {
        b.append(c);
        i++;
        continue;
      }
      int digits = i + 1 < component.length() && component.charAt(i + 1) == 'u' ? 4 : 2;
      int start = digits == 4 ? i + 2 : i + 1;
      if (start + digits > component.length()) {
        return null;
      }
      int code = 0;
      for (int j = start; j < start + digits; j++) {
        int d = Character.digit(component.charAt(j), 16);
        if (d < 0 || Character.isLowerCase(component.charAt(j))) {
          return null;
        }
        code = code << 4 | d;
      }
      b.append((char) code);
      i = start + digits;
    }
    String name = b.toString();
    return escape(name).equals(component) ? name : null;
  }

  private static char hex(int digit) {
    return Character.toUpperCase(Character.forDigit(digit, 16));
  }
}
