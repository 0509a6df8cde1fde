// The message writer shared by the event writers and the command builders. A `bus_message`
// holds the envelope being written in one buffer of its own: the envelope's opening is in place
// from the start, the message element and its fields are appended to it, and the finished
// envelope is copied once into the `str` that is posted. A registration's messages fit the
// buffer on the stack; a longer one moves to the heap.
//
// The field writers append "<name>" + value + "</name>". Values are escaped as xml_escape
// escapes them unless the caller passes text it made itself (numbers, "true"/"false").
//
// Internal to the bus folder; plain values of one thread, no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bus/bus.h"
#include "core/str.h"
#include "core/xml_element.h"

namespace bus_writer {

inline constexpr char envelope_open[] =
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body>";
inline constexpr char envelope_close[] = "</env:Body></env:Envelope>\r\n";
inline constexpr char envelope_empty[] =
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body/></env:Envelope>\r\n";
inline constexpr int32_t envelope_open_length = int32_t(sizeof envelope_open - 1);
inline constexpr int32_t envelope_close_length = int32_t(sizeof envelope_close - 1);

// The entity xml_escape writes for each byte (length 0: the byte goes in as it is), taken from
// xml_escape itself once, so that the writer escapes exactly as it does.
struct escape_table {
  char entity[256][16];
  uint8_t length[256];
  escape_table();
};
escape_table const& escapes();

}  // namespace bus_writer

class bus_message {
public:
  bus_message() {
    memcpy(start, bus_writer::envelope_open, size_t(bus_writer::envelope_open_length));
    at = start + bus_writer::envelope_open_length;
  }
  bus_message(bus_message const&) = delete;
  bus_message& operator=(bus_message const&) = delete;
  ~bus_message() {
    if (start != local) free(start);
  }

  // Room for n more bytes, which the caller then writes at the returned position: a tag or a
  // text of a known length goes in with one check of the room and one fixed-size copy.
  char* take(int32_t n) {
    if (limit - at < n) grow(n);
    char* const w = at;
    at += n;
    return w;
  }
  void append_char(char c) {
    if (at == limit) grow(1);
    *at++ = c;
  }
  void append_bytes(void const* p, int32_t n) {
    if (n <= 0) return;
    if (limit - at < n) grow(n);
    memcpy(at, p, size_t(n));
    at += n;
  }
  bus_message& operator+=(str const& text) {
    append_bytes(text.peek(), text.length());
    return *this;
  }
  // The value as xml_escape writes it, in one pass, each run of plain bytes copied whole: room
  // for the bytes still to come is kept ahead of the writer, and an entity asks for its own room
  // on top. The writing position is a local while the bytes go in: a store through a char
  // pointer may alias the members, which would otherwise be loaded and stored again each time.
  void append_escaped(str const& value) {
    unsigned char const* p = reinterpret_cast<unsigned char const*>(value.peek());
    unsigned char const* const end = p + value.length();
    bus_writer::escape_table const& table = bus_writer::escapes();
    if (limit - at < end - p) grow(end - p);
    char* w = at;
    while (p < end) {
      unsigned char const* const plain = p;
      while (p < end && table.length[*p] == 0) p++;
      memcpy(w, plain, size_t(p - plain));
      w += p - plain;
      if (p == end) break;
      uint8_t const n = table.length[*p];
      if (limit - w < n + (end - p - 1)) {
        at = w;
        grow(n + (end - p - 1));
        w = at;
      }
      memcpy(w, table.entity[*p], n);
      w += n;
      p++;
    }
    at = w;
  }
  // A decimal number, as str(value, 0) writes it.
  void append_number(int value) {
    if (value < 0) {
      append_char('-');
      append_digits(0u - unsigned(value));
    } else {
      append_digits(unsigned(value));
    }
  }
  void append_digits(unsigned value) {
    char text[12];
    int n = 0;
    do {
      text[sizeof text - 1 - n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    append_bytes(text + sizeof text - n, n);
  }

  // Whether anything follows the envelope's opening.
  bool has_body() const { return at > start + bus_writer::envelope_open_length; }
  // The envelope: the opening, what was written, the closing and CR LF, in one block.
  str envelope() const {
    int32_t const written = int32_t(at - start);
    str out(nullptr, written + bus_writer::envelope_close_length);
    char* p = out.writable_data();
    memcpy(p, start, size_t(written));
    memcpy(p + written, bus_writer::envelope_close, size_t(bus_writer::envelope_close_length));
    return out;
  }

private:
  void grow(int64_t n) {
    int64_t const used = at - start;
    int64_t capacity = (limit - start) * 2;
    while (capacity < used + n) capacity *= 2;
    // A value past 2 GiB cannot be posted as a str.
    if (capacity > (int64_t(1) << 31)) abort();
    char* bigger = static_cast<char*>(malloc(size_t(capacity)));
    if (bigger == nullptr) abort();
    memcpy(bigger, start, size_t(used));
    if (start != local) free(start);
    start = bigger;
    at = start + used;
    limit = start + capacity;
  }

  char local[1024];
  char* start = local;
  char* at = local;
  char* limit = local + sizeof local;
};

// Post a finished message: to the server half (srv_queue, as ctrl_send_envelope) or to the
// control half (ctrl_queue, as srv_send_envelope).
void ctrl_post(bus_message const& message);
bool srv_post(bus_message const& message, bus_kind kind = bus_kind::ordinary);

namespace bus_writer {

// The names and texts below are literals: their lengths are constants, so each copy is a few
// moves in place, inlined even where the compiler would otherwise call out for it.
template <size_t n>
[[gnu::always_inline]] inline void raw(bus_message& out, char const (&text)[n]) {
  memcpy(out.take(int32_t(n - 1)), text, n - 1);
}

// "<name>" and "</name>", the halves of every field below.
template <size_t n>
[[gnu::always_inline]] inline void open_tag(bus_message& out, char const (&name)[n]) {
  char* const w = out.take(int32_t(n + 1));
  w[0] = '<';
  memcpy(w + 1, name, n - 1);
  w[n] = '>';
}
template <size_t n>
[[gnu::always_inline]] inline void close_tag(bus_message& out, char const (&name)[n]) {
  char* const w = out.take(int32_t(n + 2));
  w[0] = '<';
  w[1] = '/';
  memcpy(w + 2, name, n - 1);
  w[n + 1] = '>';
}

// "<name>" + escaped value + "</name>".
template <size_t n>
inline void text(bus_message& out, char const (&name)[n], str const& value) {
  open_tag(out, name);
  out.append_escaped(value);
  close_tag(out, name);
}

// The same, left out when the value is empty.
template <size_t n>
inline void optional(bus_message& out, char const (&name)[n], str const& value) {
  if (!value.is_empty()) text(out, name, value);
}

// "<name>" + value as it stands + "</name>" (numbers and flags the writer made itself).
template <size_t n>
inline void made(bus_message& out, char const (&name)[n], str const& value) {
  open_tag(out, name);
  out += value;
  close_tag(out, name);
}

template <size_t n>
inline void number(bus_message& out, char const (&name)[n], int value) {
  open_tag(out, name);
  out.append_number(value);
  close_tag(out, name);
}

template <size_t n>
inline void unsigned_number(bus_message& out, char const (&name)[n], unsigned value) {
  open_tag(out, name);
  out.append_digits(value);
  close_tag(out, name);
}

template <size_t n>
inline void raw_field(bus_message& out, char const (&name)[n], char const* value, int32_t length) {
  open_tag(out, name);
  out.append_bytes(value, length);
  close_tag(out, name);
}

template <size_t n>
inline void flag(bus_message& out, char const (&name)[n], bool value) {
  open_tag(out, name);
  if (value)
    raw(out, "true");
  else
    raw(out, "false");
  close_tag(out, name);
}

}  // namespace bus_writer
