// RSA keys and operations, PKCS #1 v1.5 blocks, random bytes and modular powers of hex texts.
#include "crypto/rsa.h"

#include <cstring>

namespace {

// PKCS #1 v1.5: a block holds 00, the block type, at least eight padding bytes and 00.
constexpr int pkcs1_overhead = 11;

// Up to 512-byte blocks (4096-bit keys) with room for a longer input to be refused.
constexpr int max_block = BIG_MAX_DIGITS * 4;

bool is_one_or_less(bignum const* a) { return big_cmp_digit(a, 1) != BIG_GT; }

// A blinding pair for one key: blind = r^e and unblind = r^-1 mod n for a random r. Finding
// the inverse costs about as much as the private operation itself, so each thread keeps its
// last pair and squares both halves for the next operation (r becomes r^2), drawing a fresh r
// after a few uses or when the key changes.
struct blinding {
  bignum n, e, blind, unblind;
  int uses;
};
constexpr int blinding_reuse = 32;
thread_local blinding thread_blinding;  // per thread, so no lock

bool fresh_blinding(rsa_key const* key, blinding* b) {
  uint8_t bytes[max_block];
  int size = big_byte_size(&key->n);
  bignum r;
  big_init(&r);
  bool ok = false;
  for (int tries = 0; tries < 16 && !ok; tries++) {
    if (!big_random_bytes(bytes, size)) break;
    if (big_from_bytes(&r, bytes, size) != BIG_OK || big_mod(&r, &key->n, &r) != BIG_OK) break;
    ok = !is_one_or_less(&r) && big_invmod(&r, &key->n, &b->unblind) == BIG_OK;
  }
  ok = ok && big_exptmod(&r, &key->e, &key->n, &b->blind) == BIG_OK;
  big_clear(&r);
  if (!ok) return false;
  (void)big_copy(&key->n, &b->n);
  (void)big_copy(&key->e, &b->e);
  b->uses = 0;
  return true;
}

// Makes `b` a pair for the key that has not been used before.
bool next_blinding(rsa_key const* key, blinding* b) {
  bool same_key = b->uses > 0 && b->uses < blinding_reuse && big_cmp(&b->n, &key->n) == BIG_EQ &&
                  big_cmp(&b->e, &key->e) == BIG_EQ;
  bool ok = same_key && big_sqrmod(&b->blind, &key->n, &b->blind) == BIG_OK &&
            big_sqrmod(&b->unblind, &key->n, &b->unblind) == BIG_OK;
  if (!ok) ok = fresh_blinding(key, b);
  if (ok)
    b->uses++;
  else
    b->uses = 0;
  return ok;
}

// y = x^d mod n through the primes when the key has them.
int raw_private(bignum const* x, rsa_key const* key, bignum* y) {
  if (key->type == rsa_type_private) return big_exptmod(x, &key->d, &key->n, y);
  bignum a, b;
  big_init_list(&a, &b, nullptr);
  int status = big_exptmod(x, &key->dp, &key->p, &a);
  if (status == BIG_OK) status = big_exptmod(x, &key->dq, &key->q, &b);
  if (status == BIG_OK) status = big_mul(&a, &key->qp, &a);
  if (status == BIG_OK) status = big_mul(&b, &key->pq, &b);
  if (status == BIG_OK) status = big_add(&a, &b, &a);
  if (status == BIG_OK) status = big_mod(&a, &key->n, y);
  big_clear_list(&a, &b, nullptr);
  return status;
}

// y = x^d mod n for 0 <= x < n. The input is blinded with r^e for a random r and the result
// unblinded with r^-1, so the time taken says nothing about x; the result is checked with the
// public exponent, so a fault in the CRT halves cannot hand out a value that reveals a prime.
bool private_operation(bignum const* x, rsa_key const* key, bignum* y) {
  if (key->type != rsa_type_private && key->type != rsa_type_private_crt) return false;
  if (is_one_or_less(&key->n) || big_is_zero(&key->e)) return false;
  blinding* b = &thread_blinding;
  bignum t, check;
  big_init_list(&t, &check, nullptr);
  bool ok = next_blinding(key, b);
  int status = ok ? big_mulmod(x, &b->blind, &key->n, &t) : BIG_ERR_VALUE;
  if (status == BIG_OK) status = raw_private(&t, key, &t);
  if (status == BIG_OK) status = big_mulmod(&t, &b->unblind, &key->n, &t);
  if (status == BIG_OK) status = big_exptmod(&t, &key->e, &key->n, &check);
  ok = status == BIG_OK && big_cmp(&check, x) == BIG_EQ;
  if (ok) big_swap(&t, y);
  big_clear_list(&t, &check, nullptr);
  return ok;
}

// x^e or x^d mod n of bytes, as a number; fails for x >= n.
bool transform_number(uint8_t const* in, int in_len, bool public_op, rsa_key const* key,
                      bignum* y) {
  bignum x;
  big_init(&x);
  bool ok = in_len >= 0 && big_from_bytes(&x, in, in_len) == BIG_OK && !big_is_zero(&key->n) &&
            !key->n.sign && big_cmp(&x, &key->n) == BIG_LT;
  if (ok && public_op) {
    ok = !big_is_zero(&key->e) && big_exptmod(&x, &key->e, &key->n, y) == BIG_OK;
  } else if (ok) {
    ok = private_operation(&x, key, y);
  }
  big_clear(&x);
  return ok;
}

// The operation on a whole block, the result zero-padded to the modulus length.
bool transform_block(str const& block, bool public_op, rsa_key const* key, uint8_t* out) {
  int k = rsa_modulus_size(key);
  bignum y;
  big_init(&y);
  bool ok =
      block.length() == k &&
      transform_number(reinterpret_cast<uint8_t const*>(block.peek()), k, public_op, key, &y) &&
      big_to_bytes_fixed(&y, out, k) == BIG_OK;
  big_clear(&y);
  return ok;
}

str bytes_of(bignum const* a, int max) {
  int size = big_byte_size(a);
  if (size > max) return str();
  str out(nullptr, size);
  if (size) big_to_bytes(a, reinterpret_cast<uint8_t*>(out.writable_data()), size);
  return out;
}

str modexp_hex_limited(str const& base, str const& exponent, str const& modulus, int max) {
  bignum g, e, m, y;
  big_init_list(&g, &e, &m, &y, nullptr);
  str out;
  if (big_read_hex(&g, base) == BIG_OK && big_read_hex(&e, exponent) == BIG_OK &&
      big_read_hex(&m, modulus) == BIG_OK && big_exptmod(&g, &e, &m, &y) == BIG_OK) {
    out = bytes_of(&y, max);
  }
  big_clear_list(&g, &e, &m, &y, nullptr);
  return out;
}

}  // namespace

int big_read_hex(bignum* a, str const& text) {
  char const* p = text.peek();
  return big_read_radix(a, p, p + text.length(), 16);
}

void rsa_key_init(rsa_key* key) {
  key->type = rsa_type_private;
  rsa_key_clear(key);
}

void rsa_key_clear(rsa_key* key) {
  big_init_list(&key->e, &key->d, &key->n, &key->qp, &key->pq, &key->dp, &key->dq, &key->p, &key->q,
                nullptr);
}

int rsa_modulus_size(rsa_key const* key) { return big_byte_size(&key->n); }

bool rsa_key_from_primes(str const& e_hex, str const& p_hex, str const& q_hex, rsa_key* key) {
  rsa_key_clear(key);
  bignum e, p, q, p1, q1, phi, t;
  big_init_list(&e, &p, &q, &p1, &q1, &phi, &t, nullptr);
  bool ok = big_read_hex(&e, e_hex) == BIG_OK && big_read_hex(&p, p_hex) == BIG_OK &&
            big_read_hex(&q, q_hex) == BIG_OK && !is_one_or_less(&e) &&
            big_cmp_digit(&p, 2) == BIG_GT && big_cmp_digit(&q, 2) == BIG_GT &&
            big_cmp(&p, &q) != BIG_EQ;
  ok = ok && big_sub_digit(&p, 1, &p1) == BIG_OK && big_sub_digit(&q, 1, &q1) == BIG_OK &&
       big_mul(&p1, &q1, &phi) == BIG_OK && big_invmod(&e, &phi, &key->d) == BIG_OK &&
       big_mul(&p, &q, &key->n) == BIG_OK && big_mod(&key->d, &p1, &key->dp) == BIG_OK &&
       big_mod(&key->d, &q1, &key->dq) == BIG_OK;
  ok = ok && big_invmod(&q, &p, &t) == BIG_OK && big_mulmod(&t, &q, &key->n, &key->qp) == BIG_OK &&
       big_invmod(&p, &q, &t) == BIG_OK && big_mulmod(&t, &p, &key->n, &key->pq) == BIG_OK;
  if (ok) {
    (void)big_copy(&e, &key->e);
    (void)big_copy(&p, &key->p);
    (void)big_copy(&q, &key->q);
    key->type = rsa_type_private_crt;
  } else {
    rsa_key_clear(key);
  }
  big_clear_list(&e, &p, &q, &p1, &q1, &phi, &t, nullptr);
  return ok;
}

bool rsa_public_key_from_hex(str const& e_hex, str const& n_hex, rsa_key* key) {
  rsa_key_clear(key);
  bool ok = big_read_hex(&key->e, e_hex) == BIG_OK && big_read_hex(&key->n, n_hex) == BIG_OK &&
            !is_one_or_less(&key->e) && !is_one_or_less(&key->n);
  if (!ok) rsa_key_clear(key);
  key->type = rsa_type_public;
  return ok;
}

int rsa_transform(uint8_t const* in, int in_len, uint8_t* out, int* out_len, bool public_op,
                  rsa_key const* key) {
  bignum y;
  big_init(&y);
  bool ok = transform_number(in, in_len, public_op, key, &y);
  int size = big_byte_size(&y);
  ok = ok && size <= *out_len;
  if (ok) {
    big_to_bytes(&y, out, size);
    *out_len = size;
  }
  big_clear(&y);
  return ok ? 1 : 0;
}

str rsa_sign_block(str const& data, rsa_key const* key) {
  int k = rsa_modulus_size(key);
  int length = data.length();
  if (k > max_block || length > k - pkcs1_overhead) return str();
  str block(nullptr, k);
  uint8_t* b = reinterpret_cast<uint8_t*>(block.writable_data());
  b[0] = 0;
  b[1] = 1;
  memset(b + 2, 0xFF, size_t(k - 3 - length));
  b[k - length - 1] = 0;
  memcpy(b + k - length, data.peek(), size_t(length));
  str signature(nullptr, k);
  if (!transform_block(block, false, key, reinterpret_cast<uint8_t*>(signature.writable_data())))
    return str();
  return signature;
}

bool rsa_verify_block(str const& signature, str const& data, rsa_key const* key) {
  int k = rsa_modulus_size(key);
  int length = data.length();
  if (k > max_block || length > k - pkcs1_overhead) return false;
  uint8_t b[max_block];
  if (!transform_block(signature, true, key, b)) return false;
  if (b[0] != 0 || b[1] != 1 || b[k - length - 1] != 0) return false;
  for (int i = 2; i < k - length - 1; i++) {
    if (b[i] != 0xFF) return false;
  }
  return memcmp(b + k - length, data.peek(), size_t(length)) == 0;
}

str rsa_private_transform(str const& data, int count, rsa_key const* key) {
  if (count != rsa_modulus_size(key) || data.length() != count) return str();
  bignum y;
  big_init(&y);
  str out;
  if (transform_number(reinterpret_cast<uint8_t const*>(data.peek()), count, false, key, &y))
    out = bytes_of(&y, count);
  big_clear(&y);
  return out;
}

bool rsa_decrypt_pkcs1(str const& cipher, rsa_key const* key, str* message) {
  int k = rsa_modulus_size(key);
  uint8_t b[max_block];
  if (k > max_block || k < pkcs1_overhead || !transform_block(cipher, false, key, b)) return false;
  if (b[0] != 0 || b[1] != 2) return false;
  int sep = 2;
  while (sep < k && b[sep] != 0) sep++;
  if (sep == k || sep < 2 + 8) return false;
  *message = str(b + sep + 1, k - sep - 1);
  return true;
}

str random_nonzero_bytes(int n) {
  if (n <= 0) return str();
  str out(nullptr, n);
  uint8_t* o = reinterpret_cast<uint8_t*>(out.writable_data());
  int have = 0;
  uint8_t pool[64];
  while (have < n) {
    if (!big_random_bytes(pool, sizeof pool)) return str();
    for (size_t i = 0; i < sizeof pool && have < n; i++) {
      if (pool[i] != 0 && pool[i] != 0xFF) o[have++] = pool[i];
    }
  }
  return out;
}

str random_bytes(int count) {
  if (count <= 0) return str();
  str out(nullptr, 4 * count);
  if (!big_random_bytes(out.writable_data(), 4 * count)) return str();
  return out;
}

str make_random(int count) { return random_bytes(count); }

str modexp_hex(str const& base, str const& exponent, str const& modulus) {
  return modexp_hex_limited(base, exponent, modulus, 1024);
}

str modexp_hex_long(str const& base, str const& exponent, str const& modulus) {
  return modexp_hex_limited(base, exponent, modulus, 2048);
}

str big_to_byte_str(bignum const* a) {
  if (a->sign) return str();
  return bytes_of(a, max_block);
}
