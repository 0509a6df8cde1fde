// The field writer shared by the event writers and the command builders: appends
// "<name>" + value + "</name>" to a message body under construction. Values are escaped with
// xml_escape unless the caller passes text it made itself (numbers, "true"/"false").
//
// Internal to the bus folder; plain functions on a caller's `str`, any thread.
#pragma once

#include <stddef.h>

#include "core/str.h"
#include "core/xml_element.h"

namespace bus_writer {

template <size_t n>
inline void raw(str& out, char const (&text)[n]) {
  out.append_bytes(text, int32_t(n - 1));
}

// "<name>" + escaped value + "</name>".
template <size_t n>
inline void text(str& out, char const (&name)[n], str const& value) {
  out.append_char('<');
  out.append_bytes(name, int32_t(n - 1));
  out.append_char('>');
  xml_escape_append(out, value);
  out.append_bytes("</", 2);
  out.append_bytes(name, int32_t(n - 1));
  out.append_char('>');
}

// The same, left out when the value is empty.
template <size_t n>
inline void optional(str& out, char const (&name)[n], str const& value) {
  if (!value.is_empty()) text(out, name, value);
}

// "<name>" + value as it stands + "</name>" (numbers and flags the writer made itself).
template <size_t n>
inline void made(str& out, char const (&name)[n], str const& value) {
  out.append_char('<');
  out.append_bytes(name, int32_t(n - 1));
  out.append_char('>');
  out += value;
  out.append_bytes("</", 2);
  out.append_bytes(name, int32_t(n - 1));
  out.append_char('>');
}

template <size_t n>
inline void number(str& out, char const (&name)[n], int value) {
  made(out, name, str(value, 0));
}

template <size_t n>
inline void unsigned_number(str& out, char const (&name)[n], unsigned value) {
  made(out, name, str(value, 0));
}

template <size_t n>
inline void flag(str& out, char const (&name)[n], bool value) {
  if (value)
    made(out, name, str::t);
  else
    made(out, name, str::f);
}

}  // namespace bus_writer
