// A self-signed server certificate and its key, built from the DER and RSA primitives.
#include "system/server_certificate.h"

#include <time.h>

#include "core/encoding.h"
#include "core/log.h"
#include "core/str_format.h"
#include "crypto/sha1.h"

namespace {

// The universal ASN.1 tags used below. The two container tags include the constructed bit 0x20:
// SEQUENCE is 0x10 + 0x20 and SET is 0x11 + 0x20.
constexpr int tag_integer = 0x02, tag_bit_string = 0x03, tag_octet_string = 0x04, tag_null = 0x05,
              tag_oid = 0x06, tag_printable = 0x13, tag_utc_time = 0x17, tag_sequence = 0x30,
              tag_set = 0x31;

// 1.2.840.113549.1.1.5 sha1WithRSAEncryption and 1.2.840.113549.1.1.1 rsaEncryption.
str const oid_sha1_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05", 9);
str const oid_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
// 2.5.4.3. The first byte packs the first two arcs as 40 * 2 + 5 = 85 = 0x55.
str const oid_common_name("\x55\x04\x03", 3);
str const oid_basic_constraints("\x55\x1d\x13", 3);
// RFC 3447 9.2: the DigestInfo prefix of a SHA-1 hash.
str const sha1_digest_info("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);

// X.690 10.1: DER takes the shortest length form (0x81 for 128 to 255).
str der_encode_element(int tag, str const& value) {
  int n = value.length();
  str out(static_cast<char>(tag), 1);
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    // The casts keep the low byte of each part, most significant first: a value of 300 bytes gets
    // the length 82 01 2c.
    out += str('\x81', static_cast<char>(n));
  } else if (n < 65536) {
    out += str('\x82', static_cast<char>(n >> 8), static_cast<char>(n));
  } else {
    out += str('\x83', static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n));
  }
  out += value;
  return out;
}

str big_bytes(bignum const& number) { return big_to_byte_str(&number); }

// An AlgorithmIdentifier. The RSA identifiers carry an explicit NULL as their parameters, so it is
// written out and not left off.
str algorithm(str const& oid) {
  str body = der_encode_element(tag_oid, oid);
  body += der_encode_element(tag_null, str());
  return der_encode_element(tag_sequence, body);
}

// RFC 5280 4.1.2.4: a Name of one common name; a PrintableString holds host names.
str common_name_der(str const& common_name) {
  // The nesting is Name, then a SET for one relative name, then the SEQUENCE that pairs the type
  // with its text.
  str attribute = der_encode_element(tag_oid, oid_common_name);
  attribute += der_encode_element(tag_printable, common_name);
  return der_encode_element(
      tag_sequence, der_encode_element(tag_set, der_encode_element(tag_sequence, attribute)));
}

// UTCTime has a two-digit year, and X.509 reads 00 to 49 as 2000 to 2049 and 50 to 99 as 1950 to
// 1999. Fields are in UTC, as the closing Z says.
str utc_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm fields = {};
  gmtime_r(&t, &fields);
  return str_format("%02d%02d%02d%02d%02d%02dZ", fields.tm_year % 100, fields.tm_mon + 1,
                    fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

str public_key_info(rsa_key const& key) {
  str rsa_public = der_unsigned_integer(big_bytes(key.n));
  rsa_public += der_unsigned_integer(big_bytes(key.e));
  // The first content byte of a BIT STRING counts the unused bits at its end; whole bytes leave
  // none, hence the zero.
  str bits = str('\0', 1);
  bits += der_encode_element(tag_sequence, rsa_public);
  return der_encode_element(tag_sequence,
                            algorithm(oid_rsa) + der_encode_element(tag_bit_string, bits));
}

// The first byte ends up between 0x01 and 0x7f (0x80 becomes 0x01, 0xff becomes 0x7f). The number
// is therefore positive and has no redundant leading zero, so the 16 bytes can be wrapped without
// der_unsigned_integer. Empty when the random bytes fell short.
str random_serial() {
  str serial = random_bytes(4);  // 16 bytes
  if (serial.length() != 16) return str();
  serial.set_char(0, static_cast<char>((serial[0] & 0x7f) | 0x01));
  return der_encode_element(tag_integer, serial);
}

// Only printable-string characters, so the name encodes as a PrintableString.
str printable_name(str const& name) {
  // Other characters are dropped, not replaced: "my host_1" gives "myhost1". The cut at 64 is the
  // X.520 limit for a common name, and a name with nothing left gets a fixed one.
  str result;
  for (int i = 0; i < name.length() && result.length() < 64; i++) {
    int c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.')
      result += static_cast<char>(c);
  }
  return result.is_empty() ? str("velmora") : result;
}

}  // namespace

str der_unsigned_integer(str const& bytes) {
  str value = bytes;
  int start = 0;
  while (start < value.length() && value[start] == 0) start++;
  value = value.substr_from(start);
  // INTEGER is signed, so a set top bit would read as negative: 80 becomes 00 80, while 00 00 7f
  // was cut to 7f. Zero still needs one content byte.
  if (value.is_empty() || (value[0] & 0x80)) value = str('\0', 1) + value;
  return der_encode_element(tag_integer, value);
}

str rsa_private_key_der(rsa_key const& key) {
  if (key.type != rsa_type_private_crt || big_is_zero(&key.p) || big_is_zero(&key.q)) return str();
  // The key holds no inverse of q modulo p, but PKCS#1 requires it as the last field.
  bignum q_inverse;
  big_init(&q_inverse);
  if (big_invmod(&key.q, &key.p, &q_inverse) != BIG_OK) return str();
  // The version field: the empty string encodes as 02 01 00, version 0 for a key of two primes.
  str body = der_unsigned_integer(str());
  // PKCS#1 fixes this order; the fields have no labels, so a swap would produce a different key
  // without any encoding error.
  bignum const* fields[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &q_inverse};
  for (bignum const* field : fields) body += der_unsigned_integer(big_bytes(*field));
  big_clear(&q_inverse);
  return der_encode_element(tag_sequence, body);
}

str self_signed_certificate_der(rsa_key const& key, str const& common_name, int64_t not_before) {
  str serial = random_serial();
  if (serial.is_empty()) return str();
  str name = common_name_der(printable_name(common_name));
  // Context tag 0 wraps the version, where the value 2 means v3; extensions need v3.
  str tbs = der_encode_element(0xa0, der_encode_element(tag_integer, str('\x02', 1)));
  tbs += serial;
  tbs += algorithm(oid_sha1_rsa);
  tbs += name;
  tbs +=
      der_encode_element(tag_sequence, der_encode_element(tag_utc_time, utc_time(not_before)) +
                                           der_encode_element(tag_utc_time, str("491231235959Z")));
  // The same name stands as issuer before the validity and as subject after it, which is what a
  // self-signed certificate shows.
  tbs += name;
  tbs += public_key_info(key);
  // RFC 5280 4.2.1.9: basicConstraints, not a certificate authority.
  str constraint = der_encode_element(tag_oid, oid_basic_constraints);
  // The empty SEQUENCE says "not an authority": that flag defaults to false, and DER leaves
  // defaults out.
  constraint += der_encode_element(tag_octet_string, der_encode_element(tag_sequence, str()));
  tbs += der_encode_element(
      0xa3, der_encode_element(tag_sequence, der_encode_element(tag_sequence, constraint)));
  tbs = der_encode_element(tag_sequence, tbs);
  // The hash covers the complete element, outer tag and length included, so tbs must not change
  // after this. The block to sign is 15 + 20 = 35 bytes, matching the prefix's 30 21 (2 header
  // bytes and 33 of content).
  str signature = rsa_sign_block(sha1_digest_info + sha1(tbs), &key);
  if (signature.is_empty()) return str();
  str certificate = tbs;
  // Must equal the algorithm inside the signed part; X.509 requires the two to agree.
  certificate += algorithm(oid_sha1_rsa);
  certificate += der_encode_element(tag_bit_string, str('\0', 1) + signature);
  return der_encode_element(tag_sequence, certificate);
}

str pem_block(str const& label, str const& der) {
  str encoded = base64_encode(der, 2147483647);
  str text = str_format("-----BEGIN %s-----\n", label);
  // The last line may be shorter: 100 characters make lines of 64 and 36.
  for (int i = 0; i < encoded.length(); i += 64) {
    text += encoded.substr(i, 64);
    text += "\n";
  }
  text += str_format("-----END %s-----\n", label);
  return text;
}

str make_server_pem(int bits, str const& common_name) {
  rsa_key key;
  rsa_key_init(&key);
  // The key size is passed in bytes: 2048 bits give 256.
  if (!rsa_make_key(bits / 8, 65537, &key)) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, "TLS: Could not make a server key");
    return str();
  }
  // Starting a day (86,400 s) back lets peers whose clocks run somewhat behind accept the
  // certificate at once.
  str certificate =
      self_signed_certificate_der(key, common_name, static_cast<int64_t>(::time(nullptr)) - 86400);
  str key_der = rsa_private_key_der(key);
  // Both encodings are finished here, so the key is cleared before the results are checked, on
  // success and failure alike.
  rsa_key_clear(&key);
  if (certificate.is_empty() || key_der.is_empty()) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, "TLS: Could not sign the server certificate");
    return str();
  }
  return pem_block("CERTIFICATE", certificate) + pem_block("RSA PRIVATE KEY", key_der);
}
