// RSA keys and operations, PKCS #1 v1.5 blocks, and the byte-string helpers that connect the
// TLS code to the big numbers (random bytes, modular powers of hexadecimal numbers).
//
// Numbers cross this interface as unsigned big-endian bytes in a `str` (the minimal form: no
// leading zero byte, zero is the empty string) or as hexadecimal text of either case. Keys of
// 1024 to 4096 bits work. Failures are reported by the result (false, 0 or an empty `str`);
// nothing here logs, so that a peer cannot fill the log with bad handshakes.
//
// Random bytes come from the kernel (getrandom). The private operation blinds its input with a
// fresh random factor and checks its result with the public exponent before it is returned, so
// neither its timing nor a computing fault reveals the key.
//
// Threads: every operation keeps its state on the caller's stack (up to about 60 KB for the
// private operation); a key may be used by several threads at once as long as nobody changes
// it meanwhile.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "crypto/bignum.h"

struct rsa_key {
  int32_t type;  // 0 private key without the CRT values, 1 public key, 2 private key with them
  bignum e;      // public exponent
  bignum d;      // private exponent
  bignum n;      // modulus
  bignum qp;     // (q^-1 mod p) * q mod n
  bignum pq;     // (p^-1 mod q) * p mod n
  bignum dp;     // d mod (p - 1)
  bignum dq;     // d mod (q - 1)
  bignum p;      // first prime
  bignum q;      // second prime
};

inline constexpr int rsa_type_private = 0;
inline constexpr int rsa_type_public = 1;
inline constexpr int rsa_type_private_crt = 2;

// A zeroed key: type 0, all numbers zero, so every operation on it fails.
void rsa_key_init(rsa_key* key);
// Zeroes the nine numbers (the type stays).
void rsa_key_clear(rsa_key* key);
// Bytes of the modulus (the length of every block and signature of the key); 0 for no key.
int rsa_modulus_size(rsa_key const* key);

// Sets up a private key with its CRT values from the hexadecimal texts of the public exponent
// and the two primes. On failure (an exponent without inverse, equal or too small primes,
// values above the capacity) the numbers are left zero and the type unchanged, so the key
// refuses every later operation.
[[nodiscard]] bool rsa_key_from_primes(str const& e_hex, str const& p_hex, str const& q_hex,
                                       rsa_key* key);

// A public key from the hexadecimal texts of its exponent and modulus; type 1.
[[nodiscard]] bool rsa_public_key_from_hex(str const& e_hex, str const& n_hex, rsa_key* key);

// The RSA operation on the in_len bytes at in, read as an unsigned big-endian number x, which
// must be below the modulus. *out_len holds the room at out on entry and the count written on
// success: the result as minimal big-endian bytes. public_op selects x^e, else the private
// operation (keys of type 0 or 2 only). Returns 1 on success, 0 on failure.
[[nodiscard]] int rsa_transform(uint8_t const* in, int in_len, uint8_t* out, int* out_len,
                                bool public_op, rsa_key const* key);

// PKCS #1 v1.5 block type 1 signature of data (the TLS CertificateVerify hash: MD5 then SHA-1,
// 36 bytes): 00 01, at least eight FF bytes, 00, data, as long as the modulus; private
// operation; the result zero-padded to the modulus length. Empty on failure or when data is
// longer than the modulus length minus 11.
str rsa_sign_block(str const& data, rsa_key const* key);

// The private operation on data, which must be exactly `count` bytes, the length of the
// modulus; the result as minimal big-endian bytes without any unpadding (a type 2 block comes
// back one byte shorter than the modulus). Empty on failure.
str rsa_private_transform(str const& data, int count, rsa_key const* key);

// Decrypts a PKCS #1 v1.5 type 2 block (the modulus length exactly) and checks its padding:
// 00 02, at least eight non-zero bytes, 00, message. False for any other form.
[[nodiscard]] bool rsa_decrypt_pkcs1(str const& cipher, rsa_key const* key, str* message);

// Checks a PKCS #1 v1.5 type 1 signature over data with the public exponent.
[[nodiscard]] bool rsa_verify_block(str const& signature, str const& data, rsa_key const* key);

// ---- Operations beside the TLS roads (nothing in the exchange calls them yet) -------------

// PKCS #1 v1.5 signature of a 20-byte SHA-1 digest (RFC 8017 8.2.1 with the SHA-1 DigestInfo),
// as long as the modulus. Empty for another digest length or on failure.
str rsa_sign_sha1(str const& digest, rsa_key const* key);
// The public operation on `block`, left-padded with zero bytes to the modulus length; the
// result as minimal big-endian bytes. Empty when the block is longer than the modulus, not
// below it, or on failure.
str rsa_public_transform(str const& block, rsa_key const* key);
// The public operation on the first *count bytes of `buffer`; *count stays as given (every
// byte is consumed). Empty on failure.
str rsa_public_transform_counted(str const& buffer, int* count, rsa_key const* key);

// The signature packet: version 0x0082 (2 bytes, little-endian; a reader takes any version up
// to it), section 0, subsection 2, the signature length L (4 bytes, little-endian), then the
// private operation on the tripled message block (n bytes 0xFF, the message, n bytes 0xFF).
// The block must stay below the modulus: a 1024-bit key signs messages of at most 42 bytes.
inline constexpr int rsa_packet_min_message = 15;  // a message must be longer
inline constexpr int rsa_packet_max_message = 512;
// Writes the packet of the `length` message bytes into output; *output_length holds the room
// on entry and the packet's length on success. 1 on success; 0 for a message of 15 bytes or
// fewer or above 512, a public key, too little room or a failed operation.
[[nodiscard]] int rsa_sign_packet(uint8_t const* message, int length, uint8_t* output,
                                  int* output_length, rsa_key const* key);
// Checks a packet against `message`: *result = 1 when the signature is the message's, else 0.
// Returns 0 only for a malformed packet or a failed operation.
[[nodiscard]] int rsa_verify_packet(uint8_t const* packet, int length, str const& message,
                                    int* result, rsa_key const* key);
// The tripled block of a message of 1 to 512 bytes; empty otherwise.
str rsa_triple_pad(str const& message);
// 0xFF, n - 1 random non-zero filler bytes, the message, the same filler, 0xFF.
str rsa_filler_pad(str const& message);
// The middle third of a tripled block whose outer thirds are all 0xFF; false otherwise.
[[nodiscard]] bool rsa_triple_unpad(str const& block, str* message);
// The middle third of a block, unchecked.
str rsa_triple_unpad_unchecked(str const& block);

// ---- Key generation (a server key made for this installation) -----------------------------

// Generates a private key with CRT values whose modulus has exactly `size` bytes (64 to 512,
// even) for the odd public exponent e >= 3. Takes well under a second for 2048 bits on a
// desktop, several seconds on a small board: run it where a pause does not matter.
[[nodiscard]] bool rsa_make_key(int size, uint32_t e, rsa_key* key);
// A random probable prime of `length` bytes (2 to 256) with its two top bits set; a negative
// length asks for one that is 3 mod 4. Random bytes from the kernel.
[[nodiscard]] bool random_prime(bignum* number, int length);
// Replaces the number by the next probable prime above it in steps of `step` (the number
// itself is never returned); false when none is within 2^31 or on a bad argument.
[[nodiscard]] bool next_probable_prime(bignum* number, uint32_t step);
// *prime = whether the number is a probable prime (trial division by the primes up to 1619,
// then Miller-Rabin with the bases 2 to 19). False only when the arithmetic failed.
[[nodiscard]] bool is_probable_prime(bignum const* number, bool* prime);

// ---- Byte strings for the TLS code ----------------------------------------------------------

// n random bytes, none of them 0 or 255 (PKCS #1 padding); empty for n <= 0 or when the kernel
// gives no random bytes.
str random_nonzero_bytes(int n);
// 4 * count random bytes (nonces, session ids, secrets); empty for count <= 0 or on failure.
str random_bytes(int count);
str make_random(int count);

// base^exponent mod modulus for three hexadecimal texts (reading stops at the first character
// that is no hex digit), as minimal big-endian bytes of at most 1,024 bytes; the long variant
// allows 2,048. Empty for a zero modulus, a failed exponentiation or a larger result.
str modexp_hex(str const& base, str const& exponent, str const& modulus);
str modexp_hex_long(str const& base, str const& exponent, str const& modulus);

// The magnitude of a non-negative number as minimal big-endian bytes; empty for zero and for a
// negative number.
str big_to_byte_str(bignum const* a);

// Reads hexadecimal text into a (reading stops at the first non-hex character).
[[nodiscard]] int big_read_hex(bignum* a, str const& text);
