/*
 * Looks up posted fields by name, so that an empty value and a missing field give the same answer.
 */
#include "web/forms/form_fields.h"

#include <cstring>

str form_field(parameter_map const& fields, char const* name) {
  auto it = fields.find(str(name));
  return it == fields.end() ? str() : it->second;
}

bool form_has_value(parameter_map const& fields, char const* name) {
  return !form_field(fields, name).is_empty();
}

bool form_has_button(parameter_map const& fields, char const* name) {
  if (form_has_value(fields, name)) return true;
  char coordinate[96];
  size_t n = std::strlen(name);
  // Room for ".x" and the closing zero: names up to 93 characters fit, a longer one counts as not
  // pressed.
  if (n + 3 > sizeof coordinate) return false;
  std::memcpy(coordinate, name, n);
  std::memcpy(coordinate + n, ".x", 3);
  return form_has_value(fields, coordinate);
}
