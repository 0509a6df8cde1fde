// X.509 parsing (RFC 5280 4.1) and the server chain check of the TLS client.
#include "crypto/certificate_chain.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/encoding.h"
#include "core/lock.h"
#include "core/time_value.h"
#include "crypto/certificate.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

namespace {

// Decides whether the certificates a server sent lead to a trusted root. x509_parse copies the
// needed fields out of the DER; check_server_chain parses chain and roots, checks the server's key
// size and name, and then walk_chain goes from issuer to issuer until a root ends the path. The
// shared state is the root list, a vector that is never altered once published: add_trusted_root
// swaps in a longer copy under the mutex, so a caller holding the pointer from trusted_roots reads
// its snapshot without a lock.
mutex trusted_roots_mutex;
// Never null: it starts as an empty vector and is only ever replaced by another vector, so it is
// dereferenced without a test.
std::shared_ptr<std::vector<str> const> roots_list GUARDED_BY(trusted_roots_mutex) =
    std::make_shared<std::vector<str> const>();

// Object identifiers, as the content bytes of their DER OID elements.
str const oid_rsa_encryption("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
str const oid_sha1_with_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05", 9);
str const oid_sha256_with_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b", 9);
str const oid_common_name("\x55\x04\x03", 3);
str const oid_basic_constraints("\x55\x1d\x13", 3);
str const oid_key_usage("\x55\x1d\x0f", 3);
str const oid_subject_alt_name("\x55\x1d\x11", 3);
str const oid_ext_key_usage("\x55\x1d\x25", 3);
str const oid_certificate_policies("\x55\x1d\x20", 3);

// RFC 8017 9.2 note 1: the DigestInfo prefixes of SHA-1 and SHA-256.
str const digest_info_sha1("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
// The length is passed explicitly because the prefix contains a zero byte, at which a C string
// would end.
str const digest_info_sha256(
    "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);

// The largest key we verify with: 4096 bits.
constexpr int32_t max_modulus = 512;
// Longest path from the server's certificate to a root.
constexpr int max_depth = 8;

str text_of(der_cursor v) { return str(v.p, static_cast<int32_t>(v.end - v.p)); }

// The whole element (header and value) that starts at `start` and ends where `value` ends.
str element_of(unsigned char const* start, der_cursor value) {
  // The tag and length bytes have to be included: the signature is computed over them, and issuer
  // and subject are compared as whole elements.
  return str(start, static_cast<int32_t>(value.end - start));
}

// Moves c only when the tag matches, so a failed call doubles as the test for an optional element
// such as the version or a critical flag. *value may be overwritten even then.
bool expect(der_cursor& c, int want, der_cursor* value) {
  int tag = 0;
  der_cursor peek = c;
  if (!der_next(peek, &tag, value) || tag != want) return false;
  c = peek;
  return true;
}

str integer_bytes(der_cursor v) {
  while (v.p < v.end && *v.p == 0) v.p++;
  return text_of(v);
}

// Does no bounds check: the caller guarantees count readable bytes. On a non-digit it returns
// false with *value partly built.
bool digits(unsigned char const* p, int count, int* value) {
  *value = 0;
  for (int i = 0; i < count; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    *value = *value * 10 + (p[i] - '0');
  }
  return true;
}

// RFC 5280 4.1.2.5: UTCTime YYMMDDHHMMSSZ (years 1950-2049) or GeneralizedTime YYYYMMDDHHMMSSZ.
bool read_time(int tag, der_cursor v, int64_t* seconds) {
  size_t n = static_cast<size_t>(v.end - v.p);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (tag == 0x17 && n == 13) {
    if (!digits(v.p, 2, &year)) return false;
    // 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
  } else if (tag == 0x18 && n == 15) {
    if (!digits(v.p, 4, &year)) return false;
  } else {
    return false;
  }
  // Both forms end in the same 11 bytes, MMDDHHMMSSZ, so counting back from the end finds the
  // month at offset 2 of 13 or offset 4 of 15.
  unsigned char const* p = v.end - 11;
  if (p[10] != 'Z' || !digits(p, 2, &month) || !digits(p + 2, 2, &day) ||
      !digits(p + 4, 2, &hour) || !digits(p + 6, 2, &minute) || !digits(p + 8, 2, &second))
    return false;
  // Second 60 is accepted because a leap second is written that way.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  calendar_time fields;
  fields.year = year;
  fields.month = month;
  fields.day = day;
  fields.hour = hour;
  fields.minute = minute;
  fields.second = second;
  *seconds = utc_seconds(fields);
  return true;
}

// The last commonName of a Name, in whatever string type it is written.
str common_name_of(der_cursor name) {
  str found;
  der_cursor rdn{}, attribute{}, type{}, value{};
  int tag = 0;
  // One SET may hold several attributes, hence the inner loop. Both loops end at the first element
  // with another tag, and each later match overwrites found.
  while (expect(name, 0x31, &rdn)) {
    while (expect(rdn, 0x30, &attribute)) {
      if (expect(attribute, 0x06, &type) && der_next(attribute, &tag, &value) &&
          text_of(type) == oid_common_name)
        found = text_of(value);
    }
  }
  return found;
}

// Fails for any algorithm other than RSA, which makes x509_parse fail too. The modulus length is
// not limited here; find_issuer and check_server_chain compare it with max_modulus before the key
// is used.
bool read_public_key(der_cursor spki, x509_certificate* out) {
  der_cursor algorithm{}, oid{}, bits{}, key{}, n{}, e{};
  if (!expect(spki, 0x30, &algorithm) || !expect(algorithm, 0x06, &oid) ||
      text_of(oid) != oid_rsa_encryption || !expect(spki, 0x03, &bits))
    return false;
  // The leading byte is the count of unused bits; a key is whole bytes, so it must be 0.
  if (bits.p == bits.end || *bits.p != 0) return false;
  bits.p++;
  if (!expect(bits, 0x30, &key) || !expect(key, 0x02, &n) || !expect(key, 0x02, &e)) return false;
  out->modulus = integer_bytes(n);
  out->exponent = integer_bytes(e);
  return !out->modulus.is_empty() && !out->exponent.is_empty() && out->exponent.length() <= 8;
}

bool read_basic_constraints(der_cursor value, x509_certificate* out) {
  der_cursor sequence{}, flag{};
  if (!expect(value, 0x30, &sequence)) return false;
  // DER leaves out a flag that has its default value, so a missing cA means false and is_ca keeps
  // its initial value.
  if (expect(sequence, 0x01, &flag)) out->is_ca = flag.end - flag.p == 1 && *flag.p != 0;
  return true;
}

// For the content bytes 01 06, the first says one bit is unused and 06 & 04 is non-zero, so the
// certificate may sign others. With the unused-bits byte alone no usage is granted.
bool read_key_usage(der_cursor value, x509_certificate* out) {
  der_cursor bits{};
  if (!expect(value, 0x03, &bits) || bits.end - bits.p < 1) return false;
  out->key_usage_present = true;
  // Bit 5, keyCertSign, is the mask 0x04 of the first content byte after the unused-bits byte.
  out->may_sign_certificates = bits.end - bits.p >= 2 && (bits.p[1] & 0x04) != 0;
  return true;
}

bool read_alt_names(der_cursor value, x509_certificate* out) {
  der_cursor names{}, name{};
  int tag = 0;
  if (!expect(value, 0x30, &names)) return false;
  while (names.p < names.end) {
    // A damaged entry fails the whole certificate instead of ending the list early, so no name is
    // silently lost. Kinds other than 0x82 (DNS name) and 0x87 (IP address) are stepped over.
    if (!der_next(names, &tag, &name)) return false;
    if (tag == 0x82) out->dns_names.push_back(text_of(name));
    if (tag == 0x87) out->ip_addresses.push_back(text_of(name));
  }
  return true;
}

bool read_extension(der_cursor extension, x509_certificate* out) {
  der_cursor oid{}, flag{}, value{};
  if (!expect(extension, 0x06, &oid)) return false;
  // The flag is optional and false by default; when it is absent, expect leaves the cursor on the
  // value that follows.
  bool critical = expect(extension, 0x01, &flag) && flag.end - flag.p == 1 && *flag.p != 0;
  if (!expect(extension, 0x04, &value)) return false;
  // An unknown critical extension does not fail the parse. It sets a flag that check_usable later
  // turns into chain_critical_extension, so it is reported separately from a malformed
  // certificate.
  str id = text_of(oid);
  if (id == oid_basic_constraints) return read_basic_constraints(value, out);
  if (id == oid_key_usage) return read_key_usage(value, out);
  if (id == oid_subject_alt_name) return read_alt_names(value, out);
  // Extended key usage and policies restrict uses we do not distinguish; any other critical
  // extension must make the certificate unusable (RFC 5280 4.2).
  if (critical && id != oid_ext_key_usage && id != oid_certificate_policies)
    out->unknown_critical_extension = true;
  return true;
}

bool read_extensions(der_cursor tbs, x509_certificate* out) {
  der_cursor wrapper{}, list{}, extension{};
  int tag = 0;
  // tbs holds what follows the public key. A certificate without extensions may have nothing left,
  // in which case the loop does not run and the result is true.
  while (tbs.p < tbs.end) {
    if (!der_next(tbs, &tag, &wrapper)) return false;
    if (tag != 0xa3) continue;  // issuerUniqueID, subjectUniqueID
    if (!expect(wrapper, 0x30, &list)) return false;
    // Looping on the remaining bytes, not on the success of expect, makes stray data in the list
    // an error.
    while (list.p < list.end)
      if (!expect(list, 0x30, &extension) || !read_extension(extension, out)) return false;
  }
  return true;
}

bool read_tbs(der_cursor tbs, str* signature_oid, x509_certificate* out) {
  der_cursor v{}, algorithm{}, oid{}, validity{}, name{}, spki{};
  int tag = 0;
  // The result is ignored on purpose: without a version the cursor stays where it is and the
  // serial number is read next.
  expect(tbs, 0xa0, &v);  // version, absent in version 1
  if (!expect(tbs, 0x02, &v) || !expect(tbs, 0x30, &algorithm) || !expect(algorithm, 0x06, &oid))
    return false;
  *signature_oid = text_of(oid);
  // Taken before expect moves the cursor, because element_of needs the address of the header.
  unsigned char const* start = tbs.p;
  if (!expect(tbs, 0x30, &name)) return false;
  out->issuer = element_of(start, name);
  if (!expect(tbs, 0x30, &validity) || !der_next(validity, &tag, &v) ||
      !read_time(tag, v, &out->not_before) || !der_next(validity, &tag, &v) ||
      !read_time(tag, v, &out->not_after))
    return false;
  start = tbs.p;
  if (!expect(tbs, 0x30, &name)) return false;
  out->subject = element_of(start, name);
  out->common_name = common_name_of(name);
  // The order matters: expect moves tbs past the key, so read_extensions receives only the
  // optional fields behind it.
  return expect(tbs, 0x30, &spki) && read_public_key(spki, out) && read_extensions(tbs, out);
}

// Hashes the subject's signed part, puts the algorithm prefix in front (19 + 32 = 51 bytes for
// SHA-256, 15 + 20 = 35 for SHA-1) and checks the signature against that with the issuer's key.
// Any OID other than the SHA-256 one is handled as SHA-1, so check_usable must have accepted the
// subject first, as walk_chain ensures.
bool verify_signature(x509_certificate const& subject, x509_certificate const& issuer) {
  str digest_info;
  size_t const signed_length = static_cast<size_t>(subject.signed_part.length());
  if (subject.signature_oid == oid_sha256_with_rsa) {
    uint8_t hash[32];
    sha256_raw(subject.signed_part.data(), signed_length, hash);
    digest_info = digest_info_sha256 + str(hash, 32);
  } else {
    uint8_t hash[20];
    sha1_raw(subject.signed_part.data(), signed_length, hash);
    digest_info = digest_info_sha1 + str(hash, 20);
  }
  rsa_key key;
  rsa_key_init(&key);
  return rsa_public_key_from_hex(hex_encode(issuer.exponent), hex_encode(issuer.modulus), &key) &&
         rsa_verify_block(subject.signature, digest_info, &key);
}

str lower(str const& s) {
  str out = s.to_lower();
  // A fully qualified name may end in a dot; "Example.COM." and "example.com" have to compare
  // equal.
  if (!out.is_empty() && out[out.length() - 1] == '.') out = out.left(out.length() - 1);
  return out;
}

// RFC 6125 6.4.3: "*" may stand for the whole leftmost label only, and never for a label of
// a public suffix-like name with a single dot ("*.com").
bool dns_name_matches(str const& written, str const& host) {
  // Only the certificate's name is normalised here; host must already have gone through lower, as
  // certificate_matches_host does.
  str const pattern = lower(written);
  if (pattern.is_empty() || host.is_empty()) return false;
  if (!pattern.starts_with("*.")) return pattern == host;
  str const rest = pattern.substr_from(1);  // ".example.com"
  // For "*.com" rest is ".com" with no second dot, so the pattern is refused.
  if (rest.find_char('.', 1) < 0) return false;
  int32_t const dot = host.find_char('.');
  return dot > 0 && host.substr_from(dot) == rest;
}

// The first certificate of candidates whose subject is the issuer of `child` and whose key
// verifies its signature; *named tells whether any candidate had the right subject.
x509_certificate const* find_issuer(x509_certificate const& child,
                                    std::vector<x509_certificate> const& candidates, bool* named) {
  for (auto const& candidate : candidates) {
    // Skipping the child itself keeps a self-signed certificate from being found as its own
    // issuer, which would make the walk stand still.
    if (candidate.subject != child.issuer || candidate.der == child.der) continue;
    *named = true;
    // A candidate that fails here does not end the search, since several certificates can share a
    // subject with different keys. An oversized key is passed over, yet *named stays true.
    if (candidate.modulus.length() <= max_modulus && verify_signature(child, candidate))
      return &candidate;
  }
  return nullptr;
}

// Both limits are inclusive: a certificate is still good in the very second of not_after.
chain_result check_dates(x509_certificate const& certificate, int64_t now) {
  if (now < certificate.not_before) return chain_not_yet_valid;
  if (now > certificate.not_after) return chain_expired;
  return chain_ok;
}

chain_result check_usable(x509_certificate const& certificate) {
  if (certificate.unknown_critical_extension) return chain_critical_extension;
  if (certificate.signature_oid != oid_sha256_with_rsa &&
      certificate.signature_oid != oid_sha1_with_rsa)
    return chain_unsupported;
  return chain_ok;
}

// A single certificate that does not parse rejects the whole chain, unlike the roots, where
// check_server_chain skips it.
bool parse_all(std::vector<str> const& ders, std::vector<x509_certificate>* out) {
  for (auto const& der : ders) {
    x509_certificate certificate;
    if (!x509_parse(der, &certificate)) return false;
    out->push_back(std::move(certificate));
  }
  return true;
}

// Walks from the server's certificate to a root, one issuer per step.
chain_result walk_chain(std::vector<x509_certificate> const& chain,
                        std::vector<x509_certificate> const& roots, int64_t now) {
  // chain must not be empty; check_server_chain makes sure of that. The pointers used here lead
  // into chain and roots, which stay unchanged during the walk.
  x509_certificate const* current = &chain[0];
  for (int depth = 0; depth < max_depth; depth++) {
    if (chain_result r = check_dates(*current, now); r != chain_ok) return r;
    // Comes before check_usable, so a listed certificate ends the walk whatever its signature
    // algorithm or extensions.
    for (auto const& root : roots)
      if (root.der == current->der) return chain_ok;
    if (chain_result r = check_usable(*current); r != chain_ok) return r;
    bool named = false;
    // Roots are tried before the sent certificates, so the path ends as early as possible and
    // extra certificates the server sent do not matter. Of the root itself only the dates are
    // still checked.
    if (x509_certificate const* root = find_issuer(*current, roots, &named))
      return check_dates(*root, now);
    x509_certificate const* next = find_issuer(*current, chain, &named);
    // named collects over both searches: if some certificate had the right subject but none
    // verified, the signature is blamed, otherwise the issuer is unknown.
    if (!next) return named ? chain_bad_signature : chain_unknown_issuer;
    // A missing keyUsage puts no limit on the key; if present, it must include certificate
    // signing.
    if (!next->is_ca || (next->key_usage_present && !next->may_sign_certificates))
      return chain_not_a_ca;
    current = next;
  }
  // The depth limit also ends the walk when certificates name each other as issuers in a circle.
  return chain_unknown_issuer;
}

}  // namespace

// *out is reset first and filled along the way, so after a false result its contents are
// incomplete and must not be used.
bool x509_parse(str const& der, x509_certificate* out) {
  *out = x509_certificate();
  der_cursor c = der_cursor_of(der), certificate{}, tbs{}, algorithm{}, oid{}, bits{};
  // Bytes after the outer SEQUENCE are refused, so der is exactly one certificate; duplicate and
  // root tests compare it byte by byte.
  if (!expect(c, 0x30, &certificate) || c.p != c.end) return false;
  unsigned char const* start = certificate.p;
  if (!expect(certificate, 0x30, &tbs)) return false;
  out->signed_part = element_of(start, tbs);
  str inner_oid;
  if (!read_tbs(tbs, &inner_oid, out)) return false;
  if (!expect(certificate, 0x30, &algorithm) || !expect(algorithm, 0x06, &oid) ||
      !expect(certificate, 0x03, &bits) || bits.p == bits.end || *bits.p != 0)
    return false;
  out->signature_oid = text_of(oid);
  // RFC 5280 4.1.1.2: the outer algorithm must be the one inside the signed part.
  if (out->signature_oid != inner_oid) return false;
  bits.p++;
  out->signature = text_of(bits);
  out->der = der;
  return true;
}

// Without a default case a compiler can warn when a new chain_result has no text; the return after
// the switch covers values outside the enum.
char const* chain_result_text(chain_result result) {
  switch (result) {
    case chain_ok: return "good";
    case chain_malformed: return "malformed certificate";
    case chain_unknown_issuer: return "unknown root";
    case chain_bad_signature: return "signature does not verify";
    case chain_unsupported: return "unsupported signature algorithm";
    case chain_expired: return "expired";
    case chain_not_yet_valid: return "not yet valid";
    case chain_not_a_ca: return "issuer is not a certificate authority";
    case chain_name_mismatch: return "name does not match";
    case chain_critical_extension: return "unknown critical extension";
  }
  return "unknown";
}

bool certificate_matches_host(x509_certificate const& certificate, str const& host) {
  unsigned char address[16];
  int32_t address_length = 0;
  str terminated = host;
  if (inet_pton(AF_INET, terminated.c_str(), address) == 1)
    address_length = 4;
  else if (inet_pton(AF_INET6, terminated.c_str(), address) == 1)
    address_length = 16;
  str const wanted = lower(host);
  if (address_length) {
    str const raw(address, address_length);
    for (auto const& ip : certificate.ip_addresses)
      if (ip == raw) return true;
  } else {
    for (auto const& name : certificate.dns_names)
      if (dns_name_matches(name, wanted)) return true;
  }
  // Once either list has an entry the common name no longer counts, even if the entries are of the
  // other kind than host.
  if (!certificate.dns_names.empty() || !certificate.ip_addresses.empty()) return false;
  // No alternative names at all: older certificates name their host in the common name.
  return address_length ? lower(certificate.common_name) == wanted
                        : dns_name_matches(certificate.common_name, wanted);
}

chain_result check_server_chain(std::vector<str> const& chain, str const& host, int64_t now,
                                std::vector<str> const& roots) {
  std::vector<x509_certificate> parsed, anchors;
  if (chain.empty() || !parse_all(chain, &parsed)) return chain_malformed;
  // A root that does not parse is left out, so one bad entry does not block the others.
  for (auto const& der : roots) {
    x509_certificate root;
    if (x509_parse(der, &root)) anchors.push_back(std::move(root));
  }
  if (parsed[0].modulus.length() > max_modulus) return chain_unsupported;
  // Runs before the walk, so a certificate that is both expired and for another host is reported
  // as a name mismatch.
  if (!host.is_empty() && !certificate_matches_host(parsed[0], host)) return chain_name_mismatch;
  return walk_chain(parsed, anchors, now);
}

void add_trusted_root(str const& der) {
  x509_certificate parsed;
  // Parsing needs no shared state and is done before the lock is taken, which keeps the lock
  // short.
  if (!x509_parse(der, &parsed)) return;
  mutex_guard guard(trusted_roots_mutex);
  if (std::find(roots_list->begin(), roots_list->end(), der) != roots_list->end()) return;
  // The list is copied, not extended in place, because other threads may be reading the current
  // vector without the lock.
  auto copy = std::make_shared<std::vector<str>>(*roots_list);
  copy->push_back(der);
  roots_list = copy;
}

// Callers that already hold a list from trusted_roots keep it; only later calls see the empty one.
void clear_trusted_roots() {
  mutex_guard guard(trusted_roots_mutex);
  roots_list = std::make_shared<std::vector<str> const>();
}

// The lock covers just the copying of the pointer. The returned pointer keeps its vector alive
// even if the list is replaced meanwhile.
std::shared_ptr<std::vector<str> const> trusted_roots() {
  mutex_guard guard(trusted_roots_mutex);
  return roots_list;
}
