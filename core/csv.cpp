#include "core/csv.h"

str csv_quote_field(str const& value, char separator) {
  bool needs_quotes = false;
  for (int32_t i = 0; i < value.length() && !needs_quotes; i++) {
    char c = static_cast<char>(value[i]);
    needs_quotes = c == separator || c == '"' || c == '\r' || c == '\n';
  }
  if (!needs_quotes) return value;
  str out("\"");
  for (int32_t i = 0; i < value.length(); i++) {
    char c = static_cast<char>(value[i]);
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

str csv_take_line(str& text) {
  bool quoted = false;
  int32_t n = text.length();
  char const* d = text.data();
  int32_t i = 0;
  for (; i < n; i++) {
    if (d[i] == '"') quoted = !quoted;  // a doubled quote toggles twice
    if (d[i] == '\n' && !quoted) break;
  }
  int32_t end = i;
  if (end > 0 && d[end - 1] == '\r') end--;
  str line = text.view(0, end);
  text = i < n ? text.substr_from(i + 1) : str();
  return line;
}

str csv_take_field(str& line, char separator) {
  int32_t n = line.length();
  char const* d = line.data();
  if (n == 0) return str();
  if (d[0] != '"') {
    int32_t i = 0;
    while (i < n && d[i] != separator) i++;
    str field = line.view(0, i);
    line = i < n ? line.substr_from(i + 1) : str();
    return field;
  }
  str field;
  int32_t i = 1;
  for (; i < n; i++) {
    if (d[i] != '"') {
      field += d[i];
    } else if (i + 1 < n && d[i + 1] == '"') {
      field += '"';
      i++;
    } else {
      break;  // the closing quote
    }
  }
  while (i < n && d[i] != separator) i++;
  line = i < n ? line.substr_from(i + 1) : str();
  return field;
}

namespace {

bool is_separator(char c) { return c == ';' || c == ',' || c == '\t'; }

}  // namespace

char csv_detect_separator(str const& text) {
  int32_t n = text.length();
  char const* d = text.data();
  if (n == 0 || d[0] != '"') {
    for (int32_t i = 0; i < n && d[i] != '\n'; i++)
      if (is_separator(d[i])) return d[i];
    return ';';
  }
  // A quoted first field: the byte after a quote that is not escaped by a backslash. A doubled
  // quote inside the field stops the scan too, and its second quote is no separator.
  for (int32_t i = 2; i < n; i++) {
    if (d[i - 1] == '"' && d[i - 2] != '\\') return is_separator(d[i]) ? d[i] : ';';
    if (d[i] == '\n') return ';';
  }
  return ';';
}
