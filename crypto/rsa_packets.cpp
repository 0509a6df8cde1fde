// RSA operations beside the TLS roads: SHA-1 signatures, public-key transforms on blocks, and
// the signature packet with its tripled message block.
#include <cstring>

#include "crypto/rsa.h"

namespace {

// PKCS #1 v1.5 (RFC 8017 9.2 note 1): the DER DigestInfo prefix of a SHA-1 digest.
unsigned char const sha1_digest_info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr int sha1_size = 20;
constexpr int packet_version = 0x0082;
constexpr int packet_header = 8;
constexpr int max_block = BIG_MAX_DIGITS * 4;

uint8_t const* bytes(str const& s) { return reinterpret_cast<uint8_t const*>(s.peek()); }

// The operation on `in`, its result as minimal big-endian bytes; empty on failure.
str transform(uint8_t const* in, int length, bool public_op, rsa_key const* key) {
  uint8_t out[max_block];
  int out_length = max_block;
  if (!rsa_transform(in, length, out, &out_length, public_op, key)) return str();
  return str(reinterpret_cast<char const*>(out), out_length);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

str rsa_sign_sha1(str const& digest, rsa_key const* key) {
  if (digest.length() != sha1_size) return str();
  str data(reinterpret_cast<char const*>(sha1_digest_info), int(sizeof sha1_digest_info));
  data += digest;
  return rsa_sign_block(data, key);
}

str rsa_public_transform(str const& block, rsa_key const* key) {
  int const k = rsa_modulus_size(key);
  if (k == 0 || k > max_block || block.length() > k) return str();
  uint8_t padded[max_block] = {};
  memcpy(padded + k - block.length(), block.peek(), size_t(block.length()));
  return transform(padded, k, true, key);
}

str rsa_public_transform_counted(str const& buffer, int* count, rsa_key const* key) {
  if (*count < 0 || *count > buffer.length()) return str();
  return transform(bytes(buffer), *count, true, key);
}

str rsa_triple_pad(str const& message) {
  int const n = message.length();
  if (n < 1 || n > rsa_packet_max_message) return str();
  str out = str('\xFF', n);
  out += message;
  out += str('\xFF', n);
  return out;
}

str rsa_filler_pad(str const& message) {
  int const n = message.length();
  if (n < 1 || n > rsa_packet_max_message) return str();
  str const filler = random_nonzero_bytes(n - 1);
  if (filler.length() != n - 1) return str();
  return str('\xFF', 1) + filler + message + filler + str('\xFF', 1);
}

bool rsa_triple_unpad(str const& block, str* message) {
  int const n = block.length() / 3;
  if (n < 1 || block.length() != 3 * n) return false;
  for (int i = 0; i < n; i++) {
    if (uint8_t(block[i]) != 0xFF || uint8_t(block[2 * n + i]) != 0xFF) return false;
  }
  *message = block.substr(n, n);
  return true;
}

str rsa_triple_unpad_unchecked(str const& block) {
  int const n = block.length() / 3;
  return block.substr(n, n);
}

int rsa_sign_packet(uint8_t const* message, int length, uint8_t* output, int* output_length,
                    rsa_key const* key) {
  if (length <= rsa_packet_min_message || length > rsa_packet_max_message) return 0;
  if (key->type != rsa_type_private && key->type != rsa_type_private_crt) return 0;
  str const block = rsa_triple_pad(str(reinterpret_cast<char const*>(message), length));
  str const signature = transform(bytes(block), block.length(), false, key);
  if (signature.is_empty() || *output_length < packet_header + signature.length()) return 0;
  output[0] = uint8_t(packet_version & 0xFF);
  output[1] = uint8_t(packet_version >> 8);
  output[2] = 0;  // section
  output[3] = 2;  // subsection
  put_le32(output + 4, uint32_t(signature.length()));
  memcpy(output + packet_header, signature.peek(), size_t(signature.length()));
  *output_length = packet_header + signature.length();
  return 1;
}

int rsa_verify_packet(uint8_t const* packet, int length, str const& message, int* result,
                      rsa_key const* key) {
  *result = 0;
  if (length < packet_header) return 0;
  int const version = packet[0] | packet[1] << 8;
  uint32_t const signature_length = get_le32(packet + 4);
  if (version > packet_version || packet[2] != 0 || packet[3] != 2 ||
      signature_length > uint32_t(length - packet_header))
    return 0;
  str const block = transform(packet + packet_header, int(signature_length), true, key);
  if (block.is_empty()) return 0;
  str middle;
  *result = rsa_triple_unpad(block, &middle) && middle == message ? 1 : 0;
  return 1;
}
