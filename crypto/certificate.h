// DER elements, PEM blocks, RSA keys inside certificates and key files, and the trusted root
// certificates read from the "certs" directory at start-up.
//
// Every reader walks a bounded range and checks each length against the bytes present; a
// malformed input gives a false result (logged with "Certificate: "), never a read past its end.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"
#include "crypto/rsa.h"

// A bounded cursor over DER bytes that the caller keeps alive.
struct der_cursor {
  unsigned char const* p;
  unsigned char const* end;
};
// A cursor over the bytes of s, valid while s is neither changed nor destroyed.
inline der_cursor der_cursor_of(str const& s) {
  auto const* p = reinterpret_cast<unsigned char const*>(s.data());
  return der_cursor{p, p + s.length()};
}
// Reads the tag and value of the element at the front of c and moves c past it. False (c
// unchanged) when the element does not fit or uses a length form other than one to three
// length bytes.
[[nodiscard]] bool der_next(der_cursor& c, int* tag, der_cursor* value);

// Reads one element from the front of input and removes it. A short input or a length beyond
// the data (or a length form other than one to three length bytes) logs, empties the input and
// returns false.
[[nodiscard]] bool der_read_element(str& input, int* tag, str* value);
// One DER element: the tag, the length (short form below 128, else 0x82 or 0x83 and two or
// three bytes), the value.
str der_encode_element(int tag, str const& value);
// The authority name (the certificate's issuer, re-encoded) and its PrintableString common name
// of the last certificate in der.
void certificate_ca_name(str const& der, str* name, str* common_name);

// Authority common name -> DER name. Filled once at start-up by load_root_certificates, then
// only read (no lock needed afterwards).
extern std::map<str, str> root_ca;
// Reads every "*.cer" PEM file of the "certs" directory below the working directory; its
// certificates also become trusted roots of the TLS client (add_trusted_root).
void load_root_certificates();

// The DER bytes of each PEM block marked with `label`, in order ("PRIVATE KEY" also takes
// "RSA PRIVATE KEY" blocks).
std::vector<str> pem_block_list(str const& text, str const& label);
// The bytes of every PEM block marked with `label` ("CERTIFICATE", "PRIVATE KEY", ...), in order.
// For "PRIVATE KEY" the "RSA PRIVATE KEY" blocks count as well.
str pem_blocks(str const& text, str const& label, str* all_der);

// A private key from DER: PKCS#1 RSAPrivateKey or an unencrypted PKCS#8 PrivateKeyInfo
// holding one.
[[nodiscard]] bool rsa_private_key_from_der(str const& der, rsa_key* key);
// The RSA public key (modulus and exponent as minimal big-endian bytes) of a DER certificate.
[[nodiscard]] bool certificate_public_key(str const& der, str* modulus, str* exponent);
