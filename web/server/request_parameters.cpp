// Parsing of query texts and form bodies.
#include "web/server/request_parameters.h"

namespace {

// 0-9, a-f and A-F give their value; any other byte counts as 32, so an escape of two
// non-digits yields a blank.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 32;
}

char escape_byte(unsigned char high, unsigned char low) {
  return static_cast<char>((16 * hex_value(high) + hex_value(low)) & 0xff);
}

}  // namespace

void store_parameter(parameter_map& parameters, str const& name, str const& value) {
  parameters[name.to_lower()] = value.trim(" \t\r\n");
}

void parse_url_parameters(str const& text, parameter_map& parameters) {
  str name, value;
  unsigned char const* p = reinterpret_cast<unsigned char const*>(text.data());
  int32_t n = text.length();
  for (int32_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c == '+') {
      value += ' ';
    } else if (c == '&') {
      if (!name.is_empty()) store_parameter(parameters, name, value);
      name = str();
      value = str();
    } else if (c == '=') {
      name = value;
      value = str();
    } else if (c == '%' && i + 2 < n) {
      value += escape_byte(p[i + 1], p[i + 2]);
      i += 2;
    } else {
      value += static_cast<char>(c);
    }
  }
  if (!name.is_empty()) store_parameter(parameters, name, value);
}

str decode_form_urlencoded(str const& text) {
  str out;
  unsigned char const* p = reinterpret_cast<unsigned char const*>(text.data());
  int32_t n = text.length();
  for (int32_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c == '+')
      out += ' ';
    else if (c == '&')
      out += '\n';
    else if (c == '=')
      out += ':';
    else if (c == '%' && i + 2 < n) {
      out += escape_byte(p[i + 1], p[i + 2]);
      i += 2;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

void copy_parameter(parameter_map const& source, parameter_map& destination, str const& name) {
  auto it = source.find(name);
  if (it != source.end()) destination[name] = it->second;
}
