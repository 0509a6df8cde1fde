// RSA key generation: probable primes and keys made from them.
#include "crypto/rsa.h"

namespace {

// The first 256 primes, 2 to 1619.
constexpr uint32_t small_primes[256] = {
    2,    3,    5,    7,    11,   13,   17,   19,   23,   29,   31,   37,   41,   43,   47,   53,
    59,   61,   67,   71,   73,   79,   83,   89,   97,   101,  103,  107,  109,  113,  127,  131,
    137,  139,  149,  151,  157,  163,  167,  173,  179,  181,  191,  193,  197,  199,  211,  223,
    227,  229,  233,  239,  241,  251,  257,  263,  269,  271,  277,  281,  283,  293,  307,  311,
    313,  317,  331,  337,  347,  349,  353,  359,  367,  373,  379,  383,  389,  397,  401,  409,
    419,  421,  431,  433,  439,  443,  449,  457,  461,  463,  467,  479,  487,  491,  499,  503,
    509,  521,  523,  541,  547,  557,  563,  569,  571,  577,  587,  593,  599,  601,  607,  613,
    617,  619,  631,  641,  643,  647,  653,  659,  661,  673,  677,  683,  691,  701,  709,  719,
    727,  733,  739,  743,  751,  757,  761,  769,  773,  787,  797,  809,  811,  821,  823,  827,
    829,  839,  853,  857,  859,  863,  877,  881,  883,  887,  907,  911,  919,  929,  937,  941,
    947,  953,  967,  971,  977,  983,  991,  997,  1009, 1013, 1019, 1021, 1031, 1033, 1039, 1049,
    1051, 1061, 1063, 1069, 1087, 1091, 1093, 1097, 1103, 1109, 1117, 1123, 1129, 1151, 1153, 1163,
    1171, 1181, 1187, 1193, 1201, 1213, 1217, 1223, 1229, 1231, 1237, 1249, 1259, 1277, 1279, 1283,
    1289, 1291, 1297, 1301, 1303, 1307, 1319, 1321, 1327, 1361, 1367, 1373, 1381, 1399, 1409, 1423,
    1427, 1429, 1433, 1439, 1447, 1451, 1453, 1459, 1471, 1481, 1483, 1487, 1489, 1493, 1499, 1511,
    1523, 1531, 1543, 1549, 1553, 1559, 1567, 1571, 1579, 1583, 1597, 1601, 1607, 1609, 1613, 1619,
};

// Miller-Rabin with the first eight primes as bases; for a number above them. The error
// probability for random candidates of key size is far below 2^-80.
bool passes_miller_rabin(bignum const* n, bool* prime) {
  bignum n1, r, y, base;
  big_init_list(&n1, &r, &y, &base, nullptr);
  int status = big_sub_digit(n, 1, &n1);
  int s = 0;
  // n - 1 = 2^s * r with r odd
  (void)big_copy(&n1, &r);
  while (status == BIG_OK && !big_is_zero(&r) && big_is_even(&r)) {
    big_div_2(&r, &r);
    s++;
  }
  *prime = true;
  for (int i = 0; i < 8 && status == BIG_OK && *prime; i++) {
    if (big_cmp_digit(n, small_primes[i]) != BIG_GT) break;  // bases must be below n
    big_set_digit(&base, small_primes[i]);
    status = big_exptmod(&base, &r, n, &y);
    if (status != BIG_OK || big_cmp_digit(&y, 1) == BIG_EQ || big_cmp(&y, &n1) == BIG_EQ) continue;
    bool reached = false;
    for (int j = 1; j < s && status == BIG_OK && !reached; j++) {
      status = big_sqrmod(&y, n, &y);
      if (big_cmp_digit(&y, 1) == BIG_EQ) break;  // a non-trivial root of 1
      reached = big_cmp(&y, &n1) == BIG_EQ;
    }
    if (!reached) *prime = false;
  }
  big_clear_list(&n1, &r, &y, &base, nullptr);
  return status == BIG_OK;
}

}  // namespace

bool is_probable_prime(bignum const* number, bool* prime) {
  *prime = false;
  if (number->sign || big_cmp_digit(number, 2) == BIG_LT) return true;
  for (uint32_t p : small_primes) {
    if (big_cmp_digit(number, p) == BIG_EQ) {
      *prime = true;
      return true;
    }
    uint32_t rest;
    if (big_mod_digit(number, p, &rest) != BIG_OK) return false;
    if (rest == 0) return true;
  }
  return passes_miller_rabin(number, prime);
}

bool next_probable_prime(bignum* number, uint32_t step) {
  if (step == 0 || step > (1u << 20) || number->sign) return false;
  // Residues modulo the small primes are kept up to date as the offset grows, so that most
  // candidates are ruled out without touching the big number.
  uint32_t residues[256];
  for (int i = 0; i < 256; i++) {
    if (big_mod_digit(number, small_primes[i], &residues[i]) != BIG_OK) return false;
  }
  // A small number's candidates may be small primes themselves, which divide them.
  uint64_t small = number->used <= 1 ? (number->used ? number->digits[0] : 0) : 0;
  uint32_t offset = 0;
  for (;;) {
    bool divisible;
    do {
      offset += step;
      if (offset > BIG_DIGIT_MASK - step) return false;  // no prime in reach
      divisible = false;
      for (int i = 0; i < 256 && !divisible; i++) {
        uint64_t r = (uint64_t(residues[i]) + offset) % small_primes[i];
        divisible = r == 0 && small + offset != small_primes[i];
      }
    } while (divisible);
    bignum candidate;
    big_init(&candidate);
    bool prime = false;
    bool ok = big_add_digit(number, offset, &candidate) == BIG_OK &&
              passes_miller_rabin(&candidate, &prime);
    if (ok && prime) {
      big_swap(&candidate, number);
      big_clear(&candidate);
      return true;
    }
    big_clear(&candidate);
    if (!ok) return false;
  }
}

bool random_prime(bignum* number, int length) {
  bool three_mod_four = length < 0;
  if (three_mod_four) length = -length;
  if (length < 2 || length > 256) return false;
  str bytes = random_bytes((length + 3) / 4);
  if (bytes.length() < length) return false;
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.writable_data());
  // The two top bits set: a product of two such primes has exactly twice their bit count.
  b[0] |= 0xC0;
  b[length - 1] |= three_mod_four ? 3 : 1;
  if (big_from_bytes(number, b, length) != BIG_OK) return false;
  return next_probable_prime(number, three_mod_four ? 4 : 2);
}

bool rsa_make_key(int size, uint32_t e, rsa_key* key) {
  if (size < 64 || size > 512 || size % 2 || e < 3 || e % 2 == 0) return false;
  bignum p, q, be, t, g;
  big_init_list(&p, &q, &be, &t, &g, nullptr);
  (void)big_set_u32(&be, e);
  // Primes p with gcd(p - 1, e) = 1, so that e has an inverse.
  auto draw = [&](bignum* prime) {
    for (int tries = 0; tries < 100; tries++) {
      if (!random_prime(prime, size / 2)) return false;
      if (big_sub_digit(prime, 1, &t) != BIG_OK || big_gcd(&t, &be, &g) != BIG_OK) return false;
      if (big_cmp_digit(&g, 1) == BIG_EQ) return true;
    }
    return false;
  };
  bool ok = false;
  for (int attempt = 0; attempt < 4 && !ok; attempt++) {
    ok = draw(&p);
    do ok = ok && draw(&q);
    while (ok && big_cmp(&p, &q) == BIG_EQ);
    if (!ok) break;
    char e_hex[16], p_hex[600], q_hex[600];
    ok = big_to_radix(&be, e_hex, sizeof e_hex, 16) == BIG_OK &&
         big_to_radix(&p, p_hex, sizeof p_hex, 16) == BIG_OK &&
         big_to_radix(&q, q_hex, sizeof q_hex, 16) == BIG_OK &&
         rsa_key_from_primes(str(e_hex), str(p_hex), str(q_hex), key);
    // A prime pushed past its top byte by the search would make the modulus a bit longer.
    ok = ok && rsa_modulus_size(key) == size && big_count_bits(&key->n) == 8 * size;
  }
  big_clear_list(&p, &q, &be, &t, &g, nullptr);
  return ok;
}
