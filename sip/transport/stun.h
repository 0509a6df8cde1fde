// STUN messages in the classic layout of RFC 3489: a 20-byte header (type, length of the
// attribute part, 16-byte transaction id) followed by type-length-value attributes.
//
// Two users share this codec: the trunks send Binding Requests to a STUN server (to learn the
// address it sees, and as keep-alives) and read the MAPPED-ADDRESS of the Binding Response; a
// SIP connection over TCP or TLS recognises Binding Requests on its stream and answers them.
// Sockets, timers, retries and DNS belong to those users.
//
// `stun_message` is a plain value; nothing here is shared between threads. Parsing never reads
// past the bytes it was given: short or inconsistent input gives short or empty fields, and
// `stun_is_well_formed` tells the users whether a received message is one to act on.
#pragma once

#include "core/str.h"

// Message types the system sends and expects.
constexpr int stun_binding_request = 0x0001;
constexpr int stun_binding_response = 0x0101;

// Attribute types with a role in the program (RFC 3489 11.2).
constexpr int stun_mapped_address_type = 1;
constexpr int stun_change_request_type = 3;
constexpr int stun_message_integrity_type = 8;
// Slots of `attribute_values`: types 1 to 21 (slot 0 is unused).
constexpr int stun_attribute_slots = 22;

class stun_message {
public:
  str message_bytes;     // the whole message as parsed, or as last encoded
  str integrity_key;     // MESSAGE-INTEGRITY key; empty: no integrity attribute is written
  int message_type = 0;  // 16-bit message type
  str transaction_id;    // 16 random characters for a message made here without an id
  str attribute_values[stun_attribute_slots];  // by type 1..21; empty means absent
  str unknown_types;  // types not in 1..21 and not above 0x7FFF, two bytes each

  // A new message of `type`; an empty id is replaced by 16 random characters.
  stun_message(int type, str const& id);
  // A message parsed from received bytes.
  explicit stun_message(str const& bytes);

  // Fills an empty record from the bytes (see the file comment); never fails.
  void parse(str const& bytes);
  // Rebuilds `message_bytes` from the record and returns a copy: attribute 15 first, then the
  // others by type (8 is never written from its slot), then MESSAGE-INTEGRITY when a key is set.
  str encode();
  void set_key(str const& key) { integrity_key = key; }
  // True when the last 24 bytes of `message_bytes` are a MESSAGE-INTEGRITY attribute whose HMAC
  // matches the bytes before it under `key`.
  [[nodiscard]] bool check_integrity(str const& key) const;
};

// Appends an attribute: type (2 bytes), value length (2 bytes), value.
void stun_append_attribute(str& message, str const& value, int type);
// The IPv4 address (4 raw bytes) and port of an address attribute value (8 bytes, family 1).
// Any other value is logged and leaves the outputs unchanged; the result says whether they
// were set.
bool stun_mapped_address(str const& value, str& address, int& port);
// Big-endian 16-bit value at the offset; bytes past the end read as 0.
int stun_get_u16(str const& bytes, int offset);
// Big-endian 32-bit value of the first four bytes (missing bytes read as 0).
int stun_get_u32(str const& bytes);
int stun_message_type(str const& bytes);
// 20 + the length field for at least 20 bytes, else 0: the size of a message with a 16-byte id.
int stun_message_length(str const& bytes);
// True when there are more than 27 bytes and bytes 24..27 are 72 C6 4B C6.
bool stun_has_cookie(str const& bytes);
// An address attribute value: 0, family 1, port (2 bytes), address bytes.
str stun_address_value(str const& address, int port);
str stun_u32_bytes(int value);

// A received message that a user may act on: at least the 20-byte header, the top two bits of
// the type clear, a length field that matches the bytes exactly, and attributes that end
// exactly at the end of the message. Anything else is dropped by the users.
[[nodiscard]] bool stun_is_well_formed(str const& bytes);
