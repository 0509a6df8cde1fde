// Conversions between packed IP addresses and their texts, and the tests on such texts.
#include "core/ip_text.h"

#include "core/text.h"
#include "core/text_concat.h"

#include <cstring>

namespace {

using byte = unsigned char;

// The bytes are read as unsigned, so one of 0x80 or above stays positive in comparisons, shifts
// and sums. The pointer is good only while the str it came from keeps its storage.
byte const* bytes_of(str const& s) { return reinterpret_cast<byte const*>(s.data()); }

// A count of zero gives str::null, so an empty input to ipv6_groups_text yields no buffer copy.
str make(void const* p, int n) { return n > 0 ? str(p, n) : str::null; }

bool is_lws(byte c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// [from, to) trimmed of blank, tab, CR and LF, as a view of `text`.
str trimmed(str const& text, int from, int to) {
  byte const* p = bytes_of(text);
  while (from < to && is_lws(p[from])) from++;
  while (to > from && is_lws(p[to - 1])) to--;
  // Nothing left between the bounds gives str::null, as for "[ ]" in host_part.
  return to > from ? text.substr(from, to - from) : str::null;
}

// Field `index` of [p, end) split at `separator`: leading separators skipped, runs count as one,
// a field ends at the separator, CR, LF or the end. False when there is no such field.
bool field_of(byte const* p, byte const* end, byte separator, int index, byte const*& from,
              byte const*& to) {
  while (p < end && *p == separator) p++;
  if (p >= end) return false;
  for (int i = 0; i < index; i++) {
    while (p < end && *p != separator) p++;
    while (p < end && *p == separator) p++;
    // Separators at the end open no field: "1.2.3." has fields 0 to 2 and no field 3, while "1..2"
    // has 2 as field 1.
    if (p >= end) return false;
  }
  from = p;
  while (p < end && *p != separator && *p != '\r' && *p != '\n') p++;
  to = p;
  return true;
}

// Word `index` of [p, end) split at `separator` (no stop at CR or LF).
bool word_of(byte const* p, byte const* end, byte separator, int index, byte const*& from,
             byte const*& to) {
  // field_of finds the start; the end is then pushed on to the next separator, so that a CR or LF
  // stays in the word and makes is_number refuse it.
  if (!field_of(p, end, separator, index, from, to)) return false;
  while (to < end && *to != separator) to++;
  return true;
}

// An optional '-', digits, blanks and tabs around; nothing else.
bool is_number(byte const* p, byte const* end) {
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  bool digits = false;
  byte const* first = p;
  // A '-' counts only as the first byte after the blanks, and the first blank behind the digits
  // ends the loop, so "1 2" fails the final test for the end.
  for (; p < end; p++) {
    if (*p >= '0' && *p <= '9')
      digits = true;
    else if (*p == '-' && p == first)
      continue;
    else if (*p == ' ' || *p == '\t')
      break;
    else
      return false;
  }
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  // The digits flag refuses a lone "-" and a text of blanks.
  return digits && p == end;
}

// is_number lets a sign through, so both ends of the range are tested here.
bool small_number(byte const* from, byte const* to) {
  if (!is_number(from, to)) return false;
  int v = decimal_in(from, to);
  return v >= 0 && v <= 255;
}

// The value 0-15 of a hex digit in either case ('c' gives 12), or -1, which callers also use as
// the test for "no hex digit".
int hex_value(byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted quad exactly as inet_pton reads it: four decimal numbers 0-255 without leading zeros.
bool strict_ipv4(byte const* p, byte const* end, byte* out) {
  int octets = 0;
  bool saw_digit = false;
  unsigned current = 0;
  for (; p < end; p++) {
    if (*p >= '0' && *p <= '9') {
      // A digit after a number that is still 0 means a leading zero: "0" passes, "01" does not.
      if (saw_digit && current == 0) return false;
      current = current * 10 + unsigned(*p - '0');
      if (current > 255) return false;
      // The octet is counted at its first digit, which keeps the index below within the four bytes
      // of `out`.
      if (!saw_digit && ++octets > 4) return false;
      saw_digit = true;
      out[octets - 1] = byte(current);
    } else if (*p == '.' && saw_digit) {
      // A dot behind the fourth number is refused here; a dot without a number before it falls to
      // the last branch.
      if (octets == 4) return false;
      current = 0;
      saw_digit = false;
    } else {
      return false;
    }
  }
  // saw_digit is false after a dot, so a text ending in one fails.
  return octets == 4 && saw_digit;
}

// An IPv6 address exactly as inet_pton reads it (RFC 4291 section 2.2 forms).
bool strict_ipv6(byte const* p, byte const* end, byte* out) {
  memset(out, 0, 16);
  // A leading ':' is valid only as part of "::". One of the two is skipped, so that the loop meets
  // the other with no digits before it and records the gap.
  if (p < end && *p == ':' && (p + 1 >= end || p[1] != ':')) return false;
  if (p < end && *p == ':') p++;
  // `used` counts the bytes written, `gap` is the offset at which "::" stood (-1 for none) and
  // `digits` counts the hex digits of the group being read.
  int used = 0, gap = -1, digits = 0;
  unsigned value = 0;
  byte const* token = p;
  for (; p < end; p++) {
    int v = hex_value(*p);
    if (v >= 0) {
      if (++digits > 4) return false;
      value = (value << 4) | unsigned(v);
    } else if (*p == ':') {
      token = p + 1;
      if (digits == 0) {
        // A second "::" would leave the number of zero groups in each undecided.
        if (gap >= 0) return false;
        gap = used;
        continue;
      }
      // A single ':' must be followed by something: "1:" fails here, while in "1::" the first
      // colon has a successor and the second one sets the gap.
      if (p + 1 >= end || used + 2 > 16) return false;
      out[used++] = byte(value >> 8);
      out[used++] = byte(value);
      digits = 0;
      value = 0;
    } else if (*p == '.') {
      // The IPv4 part is read again from the start of its group, because its first number was
      // already taken in as hex digits. Clearing `digits` drops that hex value, and strict_ipv4
      // has consumed the text up to the end.
      if (used + 4 > 16 || !strict_ipv4(token, end, out + used)) return false;
      used += 4;
      digits = 0;
      break;
    } else {
      return false;
    }
  }
  if (digits > 0) {
    if (used + 2 > 16) return false;
    out[used++] = byte(value >> 8);
    out[used++] = byte(value);
  }
  if (gap >= 0) {
    // A "::" must stand for at least one group, so eight written groups and a gap do not go
    // together.
    if (used == 16) return false;
    // Bytes written after the gap move to the end and zeros fill the hole. For "1::2", used is 4
    // and gap 2: the 2 bytes at offset 2 go to 14, then offsets 2 to 13 are cleared, the old copy
    // included.
    int tail = used - gap;
    memmove(out + 16 - tail, out + gap, size_t(tail));
    memset(out + gap, 0, size_t(16 - tail - gap));
    used = 16;
  }
  return used == 16;
}

// More than two characters are needed, so "[]" is not bracketed and the inside is never empty.
bool bracketed(str const& text) {
  int n = text.length();
  return n > 2 && text.char_at(0) == '[' && text.char_at(n - 1) == ']';
}

// A field that is not there leaves its byte 0, and the cast keeps the low 8 bits: "300.1" gives
// 44.1.0.0. Runs of dots count as one, so "1..2" gives 1.2.0.0.
str parse_ipv4_forgiving(byte const* p, byte const* end) {
  byte out[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    byte const *from, *to;
    if (field_of(p, end, '.', i, from, to)) out[i] = byte(decimal_in(from, to));
  }
  return str(out, 4);
}

// Each group is read through a window of its last four characters (non-hex characters read as
// 0); "::" marks where the zero groups go. A dotted IPv4 part at the end gives the last 32 bits.
str parse_ipv6_forgiving(byte const* p, byte const* end) {
  byte out[64];
  int used = 0, colons = 0, gap = 0;
  char window[4] = {'0', '0', '0', '0'};
  byte previous = 0;
  byte const* group = p;
  bool dotted_tail = false;
  auto emit = [&] {
    if (used + 2 <= int(sizeof out)) {
      out[used++] =
          byte(((hex_value(byte(window[0])) & 15) << 4) | (hex_value(byte(window[1])) & 15));
      out[used++] =
          byte(((hex_value(byte(window[2])) & 15) << 4) | (hex_value(byte(window[3])) & 15));
    }
    // Refilling with '0' lets a short group read right: "1" leaves the window "0001". It also
    // makes the empty group inside "::" two zero bytes.
    memset(window, '0', 4);
  };
  for (; p < end; p++) {
    if (*p == ':') {
      // colons is the index of the empty group between the two colons, which the emit below writes
      // as zeros.
      if (previous == ':') gap = colons;
      emit();
      colons++;
      group = p + 1;
    } else if (*p == '.' && used + 4 <= int(sizeof out) && strict_ipv4(group, end, out + used)) {
      used += 4;
      dotted_tail = true;
      break;
    } else {
      memmove(window, window + 1, 3);
      window[3] = char(*p);
    }
    previous = *p;
  }
  if (!dotted_tail) emit();
  if (used < 16) {
    // The zeros go right behind the empty group. For "::1", three groups are written (used 6) and
    // gap is 1, so at is 4: the last 2 bytes move to offset 14 and 10 zeros go in at 4.
    int at = (gap + 1) * 2;
    if (at > used) at = used;
    int missing = 16 - used;
    memmove(out + at + missing, out + at, size_t(used - at));
    memset(out + at, 0, size_t(missing));
    used = 16;
  }
  return str(out, used);
}

bool all_zero(byte const* p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A 16-byte IPv4-mapped address (::ffff:a.b.c.d) as its 4 IPv4 bytes; others unchanged.
str unmapped(str const& address) {
  byte const* p = bytes_of(address);
  if (address.length() == 16 && all_zero(p, 10) && p[10] == 0xff && p[11] == 0xff)
    return address.substr(12, 4);
  return address;
}

// For 20 bits, 2 whole bytes are compared and then the upper 4 bits of the third (mask 0xf0). Both
// addresses must hold at least `bits` bits; item_matches compares their lengths first.
bool prefix_equal(byte const* a, byte const* b, int bits) {
  int whole = bits / 8;
  if (memcmp(a, b, size_t(whole)) != 0) return false;
  int rest = bits % 8;
  // Returning here keeps a full-length prefix (32 or 128) from reading the byte behind the
  // address.
  if (rest == 0) return true;
  byte mask = byte(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool item_matches(str const& address, str const& item) {
  static byte const loopback[4] = {127, 0, 0, 1};
  if (item.equals_nocase_cstr("localhost")) return address.equals_bytes(loopback, 4);
  str network;
  int bits = 0;
  int slash = item.find(str("/"));
  if (slash < 0) return parse_ip_text(item, network) && address == network;
  if (!parse_ip_network(item, network, bits)) {
    // Prefix lengths out of range leave the plain address.
    return parse_ip_text(item.left(slash), network) && address == network;
  }
  return address.length() == network.length() &&
         prefix_equal(bytes_of(address), bytes_of(network), bits);
}

}  // namespace

str parse_ip_address(str const& text) {
  // `inside` is a named local because p and end point into it for the rest of the function.
  str inside = bracketed(text) ? text.substr(1, text.length() - 2) : text;
  byte const* p = bytes_of(inside);
  byte const* end = p + inside.length();
  for (byte const* q = p; q < end; q++) {
    if (*q == ':') return parse_ipv6_forgiving(p, end);
    if (*q == '.') break;
  }
  return parse_ipv4_forgiving(p, end);
}

bool parse_ip_text(str const& text, str& address) {
  byte out[16];
  if (bracketed(text)) {
    byte const* p = bytes_of(text) + 1;
    if (!strict_ipv6(p, p + text.length() - 2, out)) return false;
    address = str(out, 16);
    return true;
  }
  byte const* p = bytes_of(text);
  byte const* end = p + text.length();
  if (strict_ipv4(p, end, out)) {
    address = str(out, 4);
    return true;
  }
  // The failed IPv4 attempt may have left octets in `out`; strict_ipv6 clears all 16 bytes before
  // it writes.
  if (strict_ipv6(p, end, out)) {
    address = str(out, 16);
    return true;
  }
  return false;
}

bool parse_ip_network(str const& text, str& address, int& bits) {
  int slash = text.find(str("/"));
  if (slash < 0) {
    if (!parse_ip_text(text, address)) return false;
    bits = address.length() * 8;
    return true;
  }
  str number = text.substr_from(slash + 1);
  byte const* p = bytes_of(number);
  int n = number.length();
  // At most three digits keep the value at 999 or below, so the sum cannot overflow; the limit of
  // the family is tested once the address is known.
  if (n < 1 || n > 3) return false;
  int value = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  // A local takes the parsed address, so that a prefix too long for it leaves both results
  // untouched.
  str network;
  if (!parse_ip_text(text.left(slash), network) || value > network.length() * 8) return false;
  address = network;
  bits = value;
  return true;
}

// port is cleared and host may be set before the last checks, so both mean something only when the
// result is true.
bool split_host_port(str const& text, str& host, int& port) {
  byte const* p = bytes_of(text);
  int n = text.length();
  int host_end;
  port = 0;
  if (n > 0 && p[0] == '[') {
    void const* close = memchr(p, ']', size_t(n));
    if (!close) return false;
    host_end = int(static_cast<byte const*>(close) - p) + 1;
    str address;
    if (!parse_ip_text(text.left(host_end), address) || address.length() != 16) return false;
    // The host is handed out without its brackets.
    host = text.substr(1, host_end - 2);
  } else {
    // The first ':' ends the host, which makes an unbracketed IPv6 address fail: "::1" has an
    // empty host, and "fe80::1" leaves ":1" where digits must stand.
    void const* colon = memchr(p, ':', size_t(n));
    host_end = colon ? int(static_cast<byte const*>(colon) - p) : n;
    host = text.left(host_end);
  }
  if (host.is_empty()) return false;
  for (int i = 0; i < host.length(); i++) {
    byte c = byte(host.char_at(i));
    if (is_lws(c) || c == '[' || c == ']' || c == '/') return false;
  }
  if (host_end == n) return true;
  // After the host only ':' and one to five digits may follow, so "host:" and "[::1]x" are
  // refused. Five digits are at most 99999, which the range test below then cuts to a valid port.
  if (p[host_end] != ':' || n - host_end - 1 < 1 || n - host_end - 1 > 5) return false;
  int value = 0;
  for (int i = host_end + 1; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

namespace {

// The address texts below are written by hand into a stack buffer and copied out once: they are
// made for most messages sent (Via, Contact, SDP, route steps), where printf's parsing of the
// format cost more than the text itself.

// A 16-bit group as "%x" writes it: lower case, no leading zeros; returns the count (1-4).
int put_hex_group(char* out, unsigned v) {
  static char const hex[] = "0123456789abcdef";
  int n = 0;
  // The tests look at the whole value, not at the single digit, so zeros inside are kept: 0x1002
  // gives "1002", 0x0db8 gives "db8" and 0 gives "0".
  if (v >= 0x1000) out[n++] = hex[(v >> 12) & 15];
  if (v >= 0x100) out[n++] = hex[(v >> 8) & 15];
  if (v >= 0x10) out[n++] = hex[(v >> 4) & 15];
  out[n++] = hex[v & 15];
  return n;
}

// Colon-separated groups of every two bytes of [p, p + n); a group starts only while fewer
// than `limit` bytes are written (each adds at most 5). Returns the count written.
int put_groups(char* out, byte const* p, int n, int limit) {
  int used = 0;
  // An odd last byte is left out. The limit is tested before a group is written, so the count can
  // pass it by up to 4 and the buffer needs that much room behind it.
  for (int i = 0; i + 1 < n && used < limit; i += 2) {
    if (i != 0) out[used++] = ':';
    used += put_hex_group(out + used, unsigned(p[i] << 8 | p[i + 1]));
  }
  return used;
}

// The compressed text of 16 bytes (see ipv6_text); returns the count written (at most 45).
int put_ipv6(char* out, byte const* p) {
  if (all_zero(p, 10) && p[10] == 0xff && p[11] == 0xff) {
    memcpy(out, "::ffff:", 7);
    int n = 7;
    for (int i = 12; i < 16; i++) {
      if (i != 12) out[n++] = '.';
      n += decimal_digits(p[i], out + n);
    }
    return n;
  }
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && p[2 * j] == 0 && p[2 * j + 1] == 0) j++;
    // Only a longer run replaces the best one, so the first of equal runs wins:
    // 2001:db8:0:0:1:0:0:1 gives best 2 and length 2, written as "2001:db8::1:0:0:1".
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    // Without the step of one for an empty run, the loop would stand still at a nonzero group.
    i = j > i ? j : i + 1;
  }
  if (best < 0) return put_groups(out, p, 16, 16 * 5);
  int n = put_groups(out, p, best * 2, 16 * 5);
  out[n++] = ':';
  out[n++] = ':';
  int const rest = (best + best_length) * 2;
  // This call counts its groups from 0 again and so writes no colon of its own before the first. A
  // run that reaches the last group leaves nothing to write, and the text ends in "::".
  return n + put_groups(out + n, p + rest, 16 - rest, 16 * 5);
}

}  // namespace

str ipv6_groups_text(str const& bytes) {
  char buf[8 * 64];
  // Stops 8 bytes short of the buffer's end, as the limit of an overlong input always did.
  return make(buf, put_groups(buf, bytes_of(bytes), bytes.length(), int(sizeof buf) - 8));
}

// Any length other than 16 falls back to the plain groups, without "::".
str ipv6_text(str const& address) {
  if (address.length() != 16) return ipv6_groups_text(address);
  char buf[48];
  return str(buf, put_ipv6(buf, bytes_of(address)));
}

str ip_address_text(str const& address, bool brackets) {
  byte const* p = bytes_of(address);
  if (address.length() == 16) {
    if (!brackets) return ipv6_text(address);
    // The 45 characters put_ipv6 may write and the two brackets make 47, so they fit.
    char buf[48];
    buf[0] = '[';
    int n = 1 + put_ipv6(buf + 1, p);
    buf[n++] = ']';
    return str(buf, n);
  }
  if (address.length() != 4) return str("0.0.0.0");
  return dotted_quad_text(p[0], p[1], p[2], p[3]);
}

str dotted_quad_text(int a, int b, int c, int d) {
  // Room for four 32-bit numbers of up to 11 characters, sign included, and three dots: 47 in all.
  char buf[48];
  int n = decimal_digits(a, buf);
  buf[n++] = '.';
  n += decimal_digits(b, buf + n);
  buf[n++] = '.';
  n += decimal_digits(c, buf + n);
  buf[n++] = '.';
  n += decimal_digits(d, buf + n);
  return str(buf, n);
}

bool is_ipv4_text(str const& text) {
  byte const* p = bytes_of(text);
  byte const* end = p + text.length();
  for (int i = 0; i < 4; i++) {
    byte const *from, *to;
    if (!field_of(p, end, '.', i, from, to) || !small_number(from, to)) return false;
  }
  byte const *from, *to;
  return !field_of(p, end, '.', 4, from, to) || from == to;
}

bool is_host_name(str const& text) {
  if (bracketed(text)) return false;
  byte const* p = bytes_of(text);
  byte const* end = p + text.length();
  int colons = 0;
  bool hex_only = true;
  for (byte const* q = p; q < end; q++) {
    if (*q == ':')
      colons++;
    else if (hex_value(*q) < 0)
      hex_only = false;
  }
  // Two colons are asked for because a name of hex letters with a port, such as "abc:5060", has
  // one.
  if (hex_only && colons >= 2) return false;
  // An IPv6 literal with a dotted IPv4 end (::ffff:10.0.0.1) is no name either.
  byte out[16];
  if (colons >= 2 && strict_ipv6(p, end, out)) return false;
  for (int i = 0; i < 4; i++) {
    byte const *from, *to;
    if (!word_of(p, end, '.', i, from, to) || !small_number(from, to)) return true;
  }
  byte const *from, *to;
  // Four numbers with a further word are a name too, such as "1.2.3.4.example"; exactly four are
  // an address.
  return word_of(p, end, '.', 4, from, to);
}

bool address_in_list(str const& address, str const& list) {
  str subject = unmapped(address);
  byte const* p = bytes_of(list);
  int n = list.length();
  int i = 0;
  while (i < n) {
    while (i < n && is_lws(p[i])) i++;
    int start = i;
    while (i < n && !is_lws(p[i])) i++;
    if (i > start && item_matches(subject, list.substr(start, i - start))) return true;
  }
  return false;
}

bool is_private_ipv4(int a, int b, int c, int d) {
  if (a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
      is_link_local_ipv4(a, b))
    return true;
  return (a == 0 && b == 0 && c == 0 && d == 0) || (a == 255 && b == 255 && c == 255 && d == 255);
}

bool is_public_ipv4(int a, int b, int c, int d) {
  if (a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) return false;
  if ((a == 0 && b == 0 && c == 0 && d == 0) || (a == 255 && b == 255 && c == 255 && d == 255))
    return false;
  return !(a == 127 && b == 0 && c == 0 && d == 1);
}

bool is_link_local_ipv4(int a, int b) { return a == 169 && b == 254; }

bool is_private_address(str const& address) {
  byte const* p = bytes_of(address);
  // The length test must come first, as it guards the four reads. A 16-byte address is judged by
  // its leading bytes alone, so ::1 reads as 0.0.0.0.
  return address.length() >= 4 && is_private_ipv4(p[0], p[1], p[2], p[3]);
}

bool is_public_address(str const& address) {
  byte const* p = bytes_of(address);
  return address.length() >= 4 && is_public_ipv4(p[0], p[1], p[2], p[3]);
}

bool is_digit_quad(str const& text) {
  byte const* p = bytes_of(text);
  byte const* end = p + text.length();
  for (int i = 0; i < 4; i++) {
    byte const *from, *to;
    if (!field_of(p, end, '.', i, from, to) || from == to) return false;
    for (byte const* q = from; q < to; q++)
      if (*q < '0' || *q > '9') return false;
  }
  return true;
}

// In "[::1]:5060" the colons behind '[' are passed over and ']' ends the host, giving "::1".
// Without brackets the first colon ends it, so "::1" gives str::null. A '[' that is never closed
// returns the whole text.
str host_part(str const& text) {
  byte const* p = bytes_of(text);
  int n = text.length();
  int open = 0;
  bool seen_open = false;
  for (int i = 0; i < n; i++) {
    if (p[i] == '[') {
      open = i + 1;
      seen_open = true;
    } else if (p[i] == ']') {
      return trimmed(text, open, i);
    } else if (p[i] == ':' && !seen_open) {
      return trimmed(text, 0, i);
    }
  }
  return text;
}

// "[::1]:5060" gives "5060". What follows the colon is not tested for digits, and a '[' that is
// never closed hides every later colon.
str port_part(str const& text) {
  byte const* p = bytes_of(text);
  int n = text.length();
  bool inside = false;
  for (int i = 0; i < n; i++) {
    if (p[i] == '[')
      inside = true;
    else if (p[i] == ']')
      inside = false;
    else if (p[i] == ':' && !inside)
      return trimmed(text, i + 1, n);
  }
  return str::null;
}

// The bytes 0x13 0xc4 give 19 * 256 + 196 = 5060.
unsigned u16_be_at(str const& bytes, int offset) {
  if (offset < 0 || bytes.length() < offset + 2) return 0;
  byte const* p = bytes_of(bytes);
  return unsigned(p[offset]) * 256 + p[offset + 1];
}

uint32_t bytes_to_uint_be(str const& bytes) {
  byte const* p = bytes_of(bytes);
  uint32_t value = 0;
  for (int i = 0; i < bytes.length(); i++) value = value * 256 + p[i];
  return value;
}
