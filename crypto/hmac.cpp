/*
 * Hashes the two pad blocks of a key into stored contexts, then answers each MAC by copying those
 * contexts and finishing the copies. set() has to run before mac(), which never changes the stored
 * contexts, so one key serves any number of messages. The expansion functions share a template
 * that chains such MACs, while the one-shot functions build a key for a single message.
 */
#include "crypto/hmac.h"

#include <cstring>

namespace {

// RFC 2104 2: both hashes work on 64-byte blocks.
constexpr size_t block_size = 64;

// Fills `pad` with the key, shortened by `digest` when it is longer than a block, zero-filled
// to a block and XORed with `value`.
template <typename Digest>
void make_pad(void const* key, size_t length, uint8_t value, uint8_t pad[block_size],
              Digest digest) {
  // The zero fill is the padding: after a 16-byte key or digest, bytes 16 to 63 stay 0 and the pad
  // holds the bare XOR value there.
  uint8_t k[block_size] = {};
  // A key of exactly 64 bytes is used as it stands; one of 65 bytes is replaced by its digest.
  if (length > block_size) {
    digest(key, length, k);
  } else if (length) {
    memcpy(k, key, length);
  }
  for (size_t i = 0; i < block_size; i++) pad[i] = k[i] ^ value;
}

// Starts the inner and outer hashes with their pad blocks (RFC 2104 2).
template <typename Context, typename Digest>
void start_hashes(Context& inner, Context& outer, void const* key, size_t length, Digest digest) {
  uint8_t pad[block_size];
  make_pad(key, length, 0x36, pad, digest);
  // Starting from a fresh context lets set() replace an earlier key without mixing the two.
  inner = Context();
  inner.update(pad, block_size);
  make_pad(key, length, 0x5c, pad, digest);
  outer = Context();
  outer.update(pad, block_size);
}

template <typename Key>
str p_hash(str const& secret, str const& seed, int length, size_t block) {
  if (length <= 0) return str();
  Key key;
  key.set(secret.data(), static_cast<size_t>(secret.length()));
  size_t seed_length = static_cast<size_t>(seed.length());
  // Rounds up: 48 bytes in 20-byte blocks give (48 + 19) / 20 = 3 blocks, so 60 bytes are
  // returned.
  size_t blocks = (static_cast<size_t>(length) + block - 1) / block;
  str out(static_cast<unsigned char>(0), static_cast<int>(blocks * block));
  auto dest = reinterpret_cast<uint8_t*>(out.writable_data());
  // A(1) = HMAC(S, seed); each block is HMAC(S, A(i) + seed), then A(i+1) = HMAC(S, A(i)).
  uint8_t a[20];
  key.mac(seed.data(), seed_length, nullptr, 0, a);
  for (size_t i = 0; i < blocks; i++) {
    key.mac(a, block, seed.data(), seed_length, dest + i * block);
    // The same array can be input and output because mac() writes its result only after all input
    // has been hashed.
    key.mac(a, block, nullptr, 0, a);
  }
  return out;
}

}  // namespace

void hmac_sha1_key::set(void const* key, size_t length) {
  start_hashes(inner, outer, key, length, sha1_raw);
}

void hmac_sha1_key::mac(void const* a, size_t a_length, void const* b, size_t b_length,
                        uint8_t out[20]) const {
  sha1_context context = inner;
  if (a_length) context.update(a, a_length);
  if (b_length) context.update(b, b_length);
  uint8_t digest[20];
  context.final(digest);
  // The inner result is already in digest, so the working copy can be reused for the outer hash.
  context = outer;
  context.update(digest, 20);
  context.final(out);
}

void hmac_md5_key::set(void const* key, size_t length) {
  start_hashes(inner, outer, key, length, md5_raw);
}

void hmac_md5_key::mac(void const* a, size_t a_length, void const* b, size_t b_length,
                       uint8_t out[16]) const {
  md5_context context = inner;
  if (a_length) context.update(a, a_length);
  if (b_length) context.update(b, b_length);
  uint8_t digest[16];
  context.final_raw(digest);
  context = outer;
  context.update(digest, 16);
  context.final_raw(out);
}

str hmac_md5(str const& key, str const& data) {
  hmac_md5_key k;
  k.set(key.data(), static_cast<size_t>(key.length()));
  uint8_t out[16];
  k.mac(data.data(), static_cast<size_t>(data.length()), nullptr, 0, out);
  return str(out, 16);
}

str hmac_sha1(str const& key, str const& data) {
  hmac_sha1_key k;
  k.set(key.data(), static_cast<size_t>(key.length()));
  uint8_t out[20];
  k.mac(data.data(), static_cast<size_t>(data.length()), nullptr, 0, out);
  return str(out, 20);
}

str tls_p_md5(str const& secret, str const& seed, int length) {
  return p_hash<hmac_md5_key>(secret, seed, length, 16);
}

str tls_p_sha1(str const& secret, str const& seed, int length) {
  return p_hash<hmac_sha1_key>(secret, seed, length, 20);
}
