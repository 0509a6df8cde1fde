/*
 * Cuts a multipart body into named fields. parse_multipart_fields first looks for the closing
 * delimiter, which bounds all further searching, then walks from delimiter to delimiter and gives
 * each piece to store_part. That function separates head from value and takes the field name and
 * the file mark from the Content-Disposition line. Results gather in a local map and reach the
 * caller's map only once the whole body has been accepted.
 */
#include "web/forms/multipart_form.h"

#include <cstring>

#include "core/log.h"
#include "core/str_format.h"

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// Position of `needle` in text[from, to); -1 when absent.
int32_t find_in(str const& text, int32_t from, int32_t to, str const& needle) {
  int32_t n = needle.length();
  // The length test also catches a range with to before from, which would turn into a huge size_t
  // in the call below. memmem takes lengths, so zero bytes in an uploaded file do not end the
  // search.
  if (n == 0 || to - from < n) return -1;
  void const* at = memmem(text.data() + from, size_t(to - from), needle.data(), size_t(n));
  return at == nullptr ? -1 : int32_t(static_cast<char const*>(at) - text.data());
}

bool is_head_blank(char c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

str trim_lws(str const& t) { return t.trim(str(" \t\r\n")); }

// The parameters of a Content-Disposition after its type, split at ";" outside double quotes.
void disposition_parameters(str const& list, str& name, bool& is_file) {
  // For name="a;b"; filename="x.zip" the quoted ";" does not split, so name becomes a;b and
  // is_file is set. The loop runs to i == n so that the last parameter, which has no ";" after it,
  // is handled too.
  int32_t n = list.length(), start = 0;
  bool quoted = false;
  for (int32_t i = 0; i <= n; i++) {
    if (i < n && list[i] == '"') quoted = !quoted;
    if (i < n && (list[i] != ';' || quoted)) continue;
    str item = trim_lws(list.substr(start, i - start));
    start = i + 1;
    int32_t eq = item.find_char('=');
    // Skips items without "=" and items with nothing before it.
    if (eq <= 0) continue;
    str key = trim_lws(item.left(eq));
    str value = trim_lws(item.substr_from(eq + 1));
    if (value.length() >= 2 && value[0] == '"' && value[value.length() - 1] == '"')
      value = value.substr(1, value.length() - 2);
    if (key.equals_nocase_cstr("name")) name = value;
    // The parameter's presence alone counts: a file field with an empty filename is still a file
    // part.
    if (key.equals_nocase_cstr("filename")) is_file = true;
  }
}

// The end of the head (the index after its empty line), or -1.
int32_t head_end(str const& part, int32_t from) {
  // An empty line is two equal line ends in a row: CR CR, LF LF or CR LF CR LF. Only the first one
  // counts, so empty lines inside the value stay part of it.
  for (int32_t i = from; i + 1 < part.length(); i++) {
    char a = char(part[i]), b = char(part[i + 1]);
    if ((a == '\r' && b == '\r') || (a == '\n' && b == '\n')) return i + 2;
    if (a == '\r' && b == '\n' && i + 3 < part.length() && part[i + 2] == '\r' &&
        part[i + 3] == '\n')
      return i + 4;
  }
  return -1;
}

void store_part(str const& part, parameter_map& fields) {
  int32_t start = 0;
  while (start < part.length() && is_head_blank(char(part[start]))) start++;
  int32_t end = head_end(part, start);
  // Without an empty line the whole part is taken as head and the value is empty.
  str head = end < 0 ? part.substr_from(start) : part.substr(start, end - start);
  str raw = end < 0 ? str() : part.substr_from(end);
  str name;
  bool is_file = false;
  for (int32_t from = 0; from < head.length();) {
    int32_t stop = from;
    while (stop < head.length() && head[stop] != '\r' && head[stop] != '\n') stop++;
    str text = head.substr(from, stop - from);
    // A CR LF pair yields an extra empty line here, which has no colon and is skipped below.
    from = stop + 1;
    int32_t colon = text.find_char(':');
    if (colon <= 0 || !trim_lws(text.left(colon)).equals_nocase_cstr("Content-Disposition"))
      continue;
    str value = trim_lws(text.substr_from(colon + 1));
    int32_t semicolon = value.find_char(';');
    if (semicolon >= 0) disposition_parameters(trim_lws(value.substr_from(semicolon + 1)), name, is_file);
    // The first Content-Disposition line decides; later head lines are not looked at.
    break;
  }
  str value = is_file ? raw : raw.trim(str(" \t"));
  // Only the name and the sizes: a value may be a password.
  if (value.length() != raw.length())
    web_log(6, str_format("Removing whitespace in field %s (%d of %d bytes kept)", name,
                          value.length(), raw.length()));
  fields[name] = value;
}

}  // namespace

bool parse_multipart_fields(str const& body, str const& boundary, parameter_map& fields) {
  str closing = str("\r\n--") + boundary + str("--");
  int32_t close = boundary.is_empty() ? -1 : find_in(body, 0, body.length(), closing);
  if (close < 0) {
    web_log(3, str_format("multipart/form-data: Could not find end %s in body", boundary));
    return false;
  }
  str const delimiter = str("--") + boundary;
  // The line end before a delimiter belongs to the delimiter, so a value does not gain a trailing
  // CR LF.
  str const next = str("\r\n--") + boundary;
  // If no delimiter precedes the closing one, at starts at close, the loop does not run, and the
  // body counts as valid with no fields.
  int32_t first = find_in(body, 0, close, delimiter);
  // The line end after the first delimiter goes with the blanks that open every part's head,
  // so a body with bare LF line ends loses no byte of its first head.
  int32_t at = first < 0 ? close : first + delimiter.length();
  parameter_map parsed;
  for (int parts = 0; at < close; parts++) {
    // Tested before storing: exactly 1000 parts pass, because at has then reached close, and part
    // 1001 refuses the body.
    if (parts == max_multipart_parts) {
      web_log(3, str_format("multipart/form-data: more than %d parts, body refused",
                            max_multipart_parts));
      return false;
    }
    int32_t end = find_in(body, at, close, next);
    // The last part ends at the closing delimiter; at then moves past close and ends the loop.
    if (end < 0) end = close;
    store_part(body.substr(at, end - at), parsed);
    at = end + next.length();
  }
  // Fields already in the caller's map stay unless a part has the same name.
  for (auto& [name, value] : parsed) fields[name] = value;
  return true;
}

