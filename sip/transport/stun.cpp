/*
 * Converts STUN messages between wire bytes and the `stun_message` record, and signs and checks
 * them with HMAC-SHA1. Parsing takes the header apart and files each attribute in the slot of its
 * type; encoding walks the slots in a fixed order and fills in the length field last. Parsing
 * tolerates malformed input, so the strict layout test is a separate function that callers run on
 * the raw bytes. The free functions at the end read and build single fields and attribute values.
 */
#include "sip/transport/stun.h"

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "crypto/hmac.h"

namespace {

// Attribute order of the encoder: 15 first (some servers want it first), 8 never from its slot.
constexpr int encode_order[] = {15, 1,  2,  3,  4,  5,  6,  7,  9,  10,
                                11, 12, 13, 14, 16, 17, 18, 19, 20, 21};

constexpr int header_size = 20;
constexpr int integrity_attribute_size = 24;  // type, length and a 20-byte HMAC-SHA1

void put_u16(str& bytes, int offset, int value) {
  bytes.set_char(offset, static_cast<char>((value >> 8) & 0xff));
  bytes.set_char(offset + 1, static_cast<char>(value & 0xff));
}

void append_u16(str& bytes, int value) {
  bytes.append_char(static_cast<char>((value >> 8) & 0xff));
  bytes.append_char(static_cast<char>(value & 0xff));
}

// Types 1 to 21 go to their slot, where a repeated attribute replaces the earlier one. Type 0 and
// types from 22 to 0x7fff are collected in `unknown_types`; higher ones are only logged.
void store_attribute(stun_message& message, int type, str const& value) {
  if (type >= 1 && type < stun_attribute_slots) {
    message.attribute_values[type] = value;
    return;
  }
  if (log_enabled(log_sip, 8))
    log_message(log_sip, 8, str_format("STUN: Unknown message attribute type %d", type));
  if (type <= 0x7fff) append_u16(message.unknown_types, type);
}

// Equal length and bytes, without an early exit that would time the first difference.
bool same_bytes(str const& a, str const& b) {
  if (a.length() != b.length()) return false;
  unsigned difference = 0;
  for (int32_t i = 0; i < a.length(); i++) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

stun_message::stun_message(int type, str const& id) : message_type(type), transaction_id(id) {
  if (transaction_id.is_empty()) transaction_id = random_text(16);
}

stun_message::stun_message(str const& bytes) { parse(bytes); }

// Slots are not cleared and `unknown_types` is appended to, so a record that was already filled
// would mix two messages.
void stun_message::parse(str const& bytes) {
  message_bytes = bytes;
  message_type = stun_get_u16(bytes, 0);
  int32_t const declared = stun_get_u16(bytes, 2);
  // The id takes what the length field leaves; a length field larger than the data makes the
  // count negative, which takes everything after the first four bytes.
  transaction_id = bytes.substr(4, bytes.length() - declared - 4);
  str rest = bytes.substr_from(4 + transaction_id.length());
  while (!rest.is_empty()) {
    int const type = stun_get_u16(rest, 0);
    int32_t const n = stun_get_u16(rest, 2);
    store_attribute(*this, type, rest.substr(4, n));
    // Each attribute consumes at least its four header bytes, so the loop ends.
    rest = n + 4 < rest.length() ? rest.substr_from(n + 4) : str();
  }
}

str stun_message::encode() {
  message_bytes.clear();
  append_u16(message_bytes, message_type);
  // Placeholder for the length, overwritten in place by `put_u16` once the size of the attributes
  // is known.
  append_u16(message_bytes, 0);
  message_bytes += transaction_id;
  for (int type : encode_order) {
    // An attribute that arrived with an empty value looks the same as an absent one, so it is not
    // written again.
    if (!attribute_values[type].is_empty())
      stun_append_attribute(message_bytes, attribute_values[type], type);
  }
  // The 4 stands for the type and length fields; what remains after the id is attributes alone.
  int const attributes = message_bytes.length() - transaction_id.length() - 4;
  if (integrity_key.is_empty()) {
    put_u16(message_bytes, 2, attributes);
  } else {
    // The length already counts the integrity attribute that the HMAC is computed before.
    put_u16(message_bytes, 2, attributes + integrity_attribute_size);
    stun_append_attribute(message_bytes, hmac_sha1(integrity_key, message_bytes),
                          stun_message_integrity_type);
  }
  return message_bytes;
}

// The attribute must come last: in a 56-byte message it starts at n = 32, its length is at 34 and
// its HMAC at 36. The HMAC covers the first 32 bytes, including the length field just as it was
// received.
bool stun_message::check_integrity(str const& key) const {
  int32_t const n = message_bytes.length() - integrity_attribute_size;
  if (n < header_size) return false;
  if (stun_get_u16(message_bytes, n) != stun_message_integrity_type) return false;
  if (stun_get_u16(message_bytes, n + 2) != 20) return false;
  return same_bytes(hmac_sha1(key, message_bytes.left(n)), message_bytes.substr_from(n + 4));
}

// Values are not padded. They must not exceed 65535 bytes, because `append_u16` keeps only the low
// 16 bits of the length.
void stun_append_attribute(str& message, str const& value, int type) {
  append_u16(message, type);
  append_u16(message, value.length());
  message += value;
}

bool stun_mapped_address(str const& value, str& address, int& port) {
  if (value.length() != 8) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, str_format("Cannot extract address (wrong size %d)", value.length()));
    return false;
  }
  if (value[1] != 1) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, str("Cannot extract address (No IPv4 address)"));
    return false;
  }
  // Port 5060 arrives as the bytes 19 and 196: 19 * 256 + 196.
  port = value[2] * 256 + value[3];
  address = value.substr(4, 4);
  return true;
}

int stun_get_u16(str const& bytes, int offset) {
  return bytes.char_at(offset) * 256 + bytes.char_at(offset + 1);
}

// Shifting as unsigned keeps a high first byte from overflowing an int; values from 0x80000000 up
// come back negative, and `stun_u32_bytes` turns them into the same four bytes again.
int stun_get_u32(str const& bytes) {
  unsigned const value = (static_cast<unsigned>(bytes.char_at(0)) << 24) |
                         (static_cast<unsigned>(bytes.char_at(1)) << 16) |
                         (static_cast<unsigned>(bytes.char_at(2)) << 8) |
                         static_cast<unsigned>(bytes.char_at(3));
  return static_cast<int>(value);
}

int stun_message_type(str const& bytes) { return stun_get_u16(bytes, 0); }

int stun_message_length(str const& bytes) {
  if (bytes.length() < header_size) return 0;
  return header_size + stun_get_u16(bytes, 2);
}

// After a 20-byte header, these are the first four value bytes of the first attribute. The length
// test comes first so that the indexing stays in range.
bool stun_has_cookie(str const& bytes) {
  return bytes.length() > 27 && bytes[24] == 0x72 && bytes[25] == 0xc6 && bytes[26] == 0x4b &&
         bytes[27] == 0xc6;
}

str stun_address_value(str const& address, int port) {
  str value;
  value.append_char(0);
  value.append_char(1);
  append_u16(value, port);
  value += address;
  return value;
}

str stun_u32_bytes(int value) {
  unsigned const v = static_cast<unsigned>(value);
  return str(static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
             static_cast<char>(v));
}

// An exact length field also ensures that `parse` finds a 16-byte id. The walk moves at least four
// bytes per attribute, so it ends even when values are empty.
bool stun_is_well_formed(str const& bytes) {
  if (bytes.length() < header_size) return false;
  if (bytes[0] & 0xc0) return false;  // RFC 3489 11.1: the top two bits are always zero
  if (stun_message_length(bytes) != bytes.length()) return false;
  int32_t at = header_size;
  while (at < bytes.length()) {
    if (bytes.length() - at < 4) return false;
    int32_t const next = at + 4 + stun_get_u16(bytes, at + 2);
    if (next > bytes.length()) return false;
    at = next;
  }
  return true;
}
