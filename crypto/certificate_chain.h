// X.509 certificates as a TLS client checks them: parsing, the chain from the server's
// certificate up to one of the trusted roots, validity dates, signatures and the server's name.
//
// Signatures: sha256WithRSAEncryption and sha1WithRSAEncryption, RSA keys up to 4096 bits.
// Names: subjectAltName dNSName and iPAddress entries; the subject's common name only when the
// certificate has neither (RFC 6125 6.4.4). A wildcard stands for the whole leftmost label.
//
// Parsing and checking are pure computations (no logging; the TLS layer logs the refusal).
// The trusted roots are a process-wide list: filled at start-up from the "certs" directory
// (load_root_certificates), read by every client handshake; guarded by trusted_roots_mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/str.h"

// The parts of one certificate the chain check uses, copied out of its DER bytes.
struct x509_certificate {
  str der;            // the whole certificate
  str signed_part;    // the TBSCertificate element, the bytes the signature covers
  str signature_oid;  // content of the signatureAlgorithm OID
  str signature;      // the signature bits, without the unused-bits byte
  str issuer;         // Name elements, whole, for byte comparison
  str subject;
  int64_t not_before = 0;  // seconds since 1970 (UTC)
  int64_t not_after = 0;
  str modulus;  // RSA public key, minimal big-endian bytes
  str exponent;
  bool is_ca = false;  // basicConstraints cA
  bool key_usage_present = false;
  bool may_sign_certificates = false;  // keyUsage keyCertSign
  bool unknown_critical_extension = false;
  std::vector<str> dns_names;     // subjectAltName dNSName
  std::vector<str> ip_addresses;  // subjectAltName iPAddress, 4 or 16 raw bytes
  str common_name;                // the subject's last commonName, any string type
};

// Parses a DER certificate with an RSA key. False for anything malformed, for another key type,
// or for dates that are not UTCTime or GeneralizedTime in their "Z" form.
[[nodiscard]] bool x509_parse(str const& der, x509_certificate* out);

enum chain_result {
  chain_ok = 0,
  chain_malformed,       // a certificate that does not parse, or an empty chain
  chain_unknown_issuer,  // no path to a trusted root
  chain_bad_signature,   // an issuer was found but its signature does not verify
  chain_unsupported,     // a signature algorithm or key we do not accept
  chain_expired,
  chain_not_yet_valid,
  chain_not_a_ca,            // an intermediate without cA (or without keyCertSign)
  chain_name_mismatch,       // the server's certificate is not for the name we connected to
  chain_critical_extension,  // a critical extension we do not understand
};
// A short English text for log lines ("unknown root", "expired", ...).
char const* chain_result_text(chain_result result);

// Checks the chain a server sent (its own certificate first, then any intermediates in any
// order) against the roots (DER) at the time now (seconds since 1970). An empty host skips the
// name check. A certificate that is itself one of the roots is trusted as it stands.
[[nodiscard]] chain_result check_server_chain(std::vector<str> const& chain, str const& host,
                                              int64_t now, std::vector<str> const& roots);

// True when the certificate names host (a DNS name or an IPv4/IPv6 address literal).
[[nodiscard]] bool certificate_matches_host(x509_certificate const& certificate, str const& host);

// The process-wide trusted roots. add_trusted_root ignores a certificate that does not parse
// and one already present; all three take trusted_roots_mutex (a leaf lock).
void add_trusted_root(str const& der);
void clear_trusted_roots();
std::shared_ptr<std::vector<str> const> trusted_roots();
