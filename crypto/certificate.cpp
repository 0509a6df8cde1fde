// DER, PEM, key files and trusted roots.
#include "crypto/certificate.h"

#include <cstdint>

#include "core/encoding.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "crypto/certificate_chain.h"

// Turns DER and PEM bytes into keys, authority names and trusted roots. Parsing rests on der_next:
// the key readers narrow cursors inside the caller's string, while certificate_ca_name goes
// through der_read_element, which copies each value out and shortens its input. At start-up
// load_root_certificates splits each file into PEM blocks, passes each block to add_trusted_root,
// and records the issuer name found in the joined blocks in root_ca.
std::map<str, str> root_ca;

// *tag is written as soon as two bytes are present, so it may change even when the call fails; c
// and *value change only on success.
bool der_next(der_cursor& c, int* tag, der_cursor* value) {
  if (c.end - c.p < 2) return false;
  *tag = c.p[0];
  size_t length = c.p[1];
  unsigned char const* q = c.p + 2;
  // With the top bit set, the low seven bits count the length bytes that follow, high byte first.
  // For example 82 01 0a gives count 2 and length 0x010a, 266 bytes.
  if (length & 0x80) {
    size_t count = length & 0x7f;
    // Lengths over three bytes (16 MB) never occur in our inputs; 0x80 is BER's indefinite form.
    if (count == 0 || count > 3 || static_cast<size_t>(c.end - q) < count) return false;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | *q++;
  }
  // The length is compared with the bytes left before q + length is formed, so no pointer beyond
  // the end is ever made.
  if (static_cast<size_t>(c.end - q) < length) return false;
  value->p = q;
  value->end = q + length;
  c.p = q + length;
  return true;
}

namespace {

// DER puts a zero byte before an integer whose top bit is set, so 00 c3 5f becomes c3 5f. The
// value zero becomes an empty string, which the callers test for.
str integer_bytes(der_cursor v) {
  while (v.p < v.end && *v.p == 0) v.p++;
  return str(v.p, static_cast<int32_t>(v.end - v.p));
}

// On a wrong tag c has still moved past the element. An optional element therefore has to be tried
// on a copy of the cursor, as the peek variables below do.
bool expect(der_cursor& c, int want, der_cursor* value) {
  int tag = 0;
  return der_next(c, &tag, value) && tag == want;
}

}  // namespace

bool der_read_element(str& input, int* tag, str* value) {
  *tag = 0;
  // value is emptied before input is read, so the two must be different strings.
  value->clear();
  der_cursor c = der_cursor_of(input);
  der_cursor v{};
  if (input.length() < 2) {
    if (log_enabled(log_web, 4))
      log_message(log_web, 4, str("Certificate: Cannot read certificate"));
    input.clear();
    return false;
  }
  int t = 0;
  if (!der_next(c, &t, &v)) {
    if (log_enabled(log_web, 4))
      log_message(log_web, 4,
                  str_format("Certificate: Cannot read %d bytes of certificate", input.length()));
    input.clear();
    return false;
  }
  *tag = t;
  *value = str(reinterpret_cast<char const*>(v.p), static_cast<int32_t>(v.end - v.p));
  // The value has to be copied out before this assignment, because v points into the old bytes of
  // input. The offset covers header and value together.
  input = input.substr_from(
      static_cast<int32_t>(c.p - reinterpret_cast<unsigned char const*>(input.data())));
  return true;
}

// Only the low byte of tag is written. A value of 300 bytes gets the header tag 82 01 2c, since
// 300 is 0x012c.
str der_encode_element(int tag, str const& value) {
  str out(static_cast<char>(tag), 1);
  uint32_t n = static_cast<uint32_t>(value.length());
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n <= 65535) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += '\x83';
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
  out += value;
  return out;
}

void certificate_ca_name(str const& der, str* name, str* common_name) {
  str input = der;
  int tag = 0;
  str cert;
  while (!input.is_empty() && der_read_element(input, &tag, &cert)) {
    if (tag != 0x30) continue;
    str tbs;
    // The signature algorithm is a SEQUENCE too and goes through the same loop, but with fewer
    // than four elements it never reaches index 3.
    while (!cert.is_empty() && der_read_element(cert, &tag, &tbs)) {
      if (tag != 0x30) continue;
      str element;
      // index counts elements of every tag, not just sequences: with version at 0, serial at 1 and
      // algorithm at 2, the issuer is at 3.
      for (int index = 0; !tbs.is_empty() && der_read_element(tbs, &tag, &element); index++) {
        if (index != 3 || tag != 0x30) continue;
        *name = der_encode_element(0x30, element);
        str rdn;
        while (!element.is_empty() && der_read_element(element, &tag, &rdn)) {
          if (tag != 0x31) continue;
          str attribute;
          while (!rdn.is_empty() && der_read_element(rdn, &tag, &attribute)) {
            if (tag != 0x30) continue;
            str type, text, part;
            while (!attribute.is_empty() && der_read_element(attribute, &tag, &part)) {
              if (tag == 6) type = part;
              if (tag == 0x13) text = part;
            }
            // text is filled from PrintableString (0x13) only. A common name in another string
            // type sets *common_name to empty, and load_root_certificates then adds no root_ca
            // entry.
            if (type.equals_bytes("\x55\x04\x03", 3)) *common_name = text;
          }
        }
      }
    }
  }
}

std::vector<str> pem_block_list(str const& text, str const& label) {
  std::vector<str> blocks;
  str base64;
  bool open = false;
  int32_t pos = 0;
  int32_t const size = text.length();
  while (pos < size) {
    int32_t eol = text.find_char('\n', pos);
    if (eol < 0) eol = size;
    int32_t line_end = eol;
    if (line_end > pos && text[line_end - 1] == '\r') line_end--;
    str line = text.view(pos, line_end);
    pos = eol + 1;
    if (line.starts_with("-----BEGIN ")) {
      // The label starts after the 11 characters of "-----BEGIN ", and the closing dashes are
      // trimmed. In "-----BEGIN CERTIFICATE-----" what_end drops from 27 to 22, leaving characters
      // 11 to 21.
      int32_t what_end = line.length();
      while (what_end > 11 && line[what_end - 1] == '-') what_end--;
      str what = line.view(11, what_end);
      open = what == label || (label == "PRIVATE KEY" && what == "RSA PRIVATE KEY");
      base64.clear();
    } else if (line.starts_with("-----END ")) {
      // A block is stored only when its END line arrives, so text cut off before that line yields
      // no block. The label on the END line is not compared.
      str der = base64_decode(base64);
      if (open) blocks.push_back(der);
      open = false;
    } else if (open) {
      base64 += line;
    }
  }
  return blocks;
}

// Returns the first block, or an empty string if there is none. The bytes of all blocks are
// appended to *all_der, which keeps what it already held.
str pem_blocks(str const& text, str const& label, str* all_der) {
  std::vector<str> blocks = pem_block_list(text, label);
  if (all_der)
    for (auto const& block : blocks) *all_der += block;
  return blocks.empty() ? str() : blocks[0];
}

// Rebuilds the key from e, p and q; d is read only to step over it. *key is written last, so a
// failed call leaves it untouched.
bool rsa_private_key_from_der(str const& der, rsa_key* key) {
  der_cursor c = der_cursor_of(der);
  der_cursor seq{}, v{};
  if (!expect(c, 0x30, &seq) || !expect(seq, 0x02, &v)) return false;
  der_cursor body = seq;
  int tag = 0;
  // PKCS#8: version, AlgorithmIdentifier, OCTET STRING holding the PKCS#1 key.
  der_cursor peek = seq;
  // The element after the version tells the formats apart: a SEQUENCE means PKCS#8, an INTEGER is
  // already the PKCS#1 modulus. For PKCS#8, body moves into the octet string and past the inner
  // version, so both formats continue at n.
  if (der_next(peek, &tag, &v) && tag == 0x30) {
    der_cursor octets{};
    seq = peek;
    if (!expect(seq, 0x04, &octets) || !expect(octets, 0x30, &body) || !expect(body, 0x02, &v))
      return false;
  }
  der_cursor n{}, e{}, d{}, p{}, q{};
  if (!expect(body, 0x02, &n) || !expect(body, 0x02, &e) || !expect(body, 0x02, &d) ||
      !expect(body, 0x02, &p) || !expect(body, 0x02, &q))
    return false;
  str pb = integer_bytes(p), qb = integer_bytes(q), eb = integer_bytes(e);
  // Each prime may have up to 256 bytes (2048 bits) and the exponent 1 to 8 bytes.
  if (pb.length() > 256 || qb.length() > 256 || eb.is_empty() || eb.length() > 8) return false;
  rsa_key made;
  rsa_key_init(&made);
  if (!rsa_key_from_primes(hex_encode(eb), hex_encode(pb), hex_encode(qb), &made)) return false;
  // The stored modulus must equal the one computed from the primes; otherwise the parts do not
  // belong together and the key is refused.
  if (big_to_byte_str(&made.n) != integer_bytes(n)) return false;
  *key = made;
  return true;
}

bool certificate_public_key(str const& der, str* modulus, str* exponent) {
  der_cursor c = der_cursor_of(der);
  der_cursor cert{}, tbs{}, v{};
  if (!expect(c, 0x30, &cert) || !expect(cert, 0x30, &tbs)) return false;
  int tag = 0;
  // Skip version, serial, signature algorithm, issuer, validity, subject.
  der_cursor peek = tbs;
  if (der_next(peek, &tag, &v) && tag == 0xa0) tbs = peek;
  // The five are serial, signature algorithm, issuer, validity and subject; the optional version
  // was dealt with above.
  for (int i = 0; i < 5; i++)
    if (!der_next(tbs, &tag, &v)) return false;
  der_cursor spki{}, alg{}, bits{}, key{}, n{}, e{};
  if (!expect(tbs, 0x30, &spki) || !expect(spki, 0x30, &alg) || !expect(spki, 0x03, &bits))
    return false;
  // The first byte of a BIT STRING counts its unused bits. It must be 0 here, since the rest is
  // read as whole DER bytes.
  if (bits.p == bits.end || *bits.p != 0) return false;
  bits.p++;
  if (!expect(bits, 0x30, &key) || !expect(key, 0x02, &n) || !expect(key, 0x02, &e)) return false;
  *modulus = integer_bytes(n);
  *exponent = integer_bytes(e);
  return !modulus->is_empty() && !exponent->is_empty();
}

void load_root_certificates() {
  str const lines = list_directory(str("certs"), false);
  int32_t pos = 0;
  while (pos < lines.length()) {
    int32_t eol = lines.find_char('\n', pos);
    if (eol < 0) eol = lines.length();
    int32_t entry_end = pos;
    // The file name ends at the first space, tab or carriage return, so a name containing a space
    // is cut there.
    while (entry_end < eol && !char_in_set(static_cast<char>(lines[entry_end]), str(" \t\r")))
      entry_end++;
    str entry = lines.view(pos, entry_end);
    pos = eol + 1;
    if (entry.length() < 4) continue;
    if (!entry.right(4).equals_nocase_cstr(".cer")) continue;
    str text = read_file(str_format("certs/%s", entry), true);
    str all;
    for (auto const& der : pem_block_list(text, "CERTIFICATE")) {
      // The blocks are joined because certificate_ca_name keeps the name of the last certificate
      // it meets, giving one root_ca entry per file. A later file with the same common name
      // replaces the earlier entry.
      all += der;
      // The same certificates are the roots the TLS client checks servers against.
      add_trusted_root(der);
    }
    str name, common_name;
    certificate_ca_name(all, &name, &common_name);
    if (!common_name.is_empty()) root_ca[common_name] = name;
  }
}
