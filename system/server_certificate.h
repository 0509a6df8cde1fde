// A server certificate and key made for this installation.
//
// No private key ships with the source: two installations must never share one. The first
// start makes a 2048-bit RSA key and a self-signed X.509 v3 certificate for it (SHA-1 with
// RSA, valid from a day ago to the end of 2049) and keeps them as PEM in a file of mode 0600.
//
// Pure computation apart from the random bytes (getrandom); any thread, no lock. Making a key
// takes from a fraction of a second to several seconds on a small board.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "crypto/rsa.h"

// The DER INTEGER of an unsigned big-endian byte string (a zero byte is put in front when the
// top bit is set; the empty string is 0).
str der_unsigned_integer(str const& bytes);

// The PKCS#1 RSAPrivateKey DER of a private key with its CRT values; empty when the key is not
// complete.
str rsa_private_key_der(rsa_key const& key);

// A self-signed certificate (DER) for `common_name` and the key, valid from `not_before` to
// 2049-12-31 23:59:59 UTC (seconds since 1970); empty when signing failed.
str self_signed_certificate_der(rsa_key const& key, str const& common_name, int64_t not_before);

// A PEM block with base64 lines of 64 characters.
str pem_block(str const& label, str const& der);

// A new key of `bits` bits and its certificate as one PEM text ("CERTIFICATE" block, then
// "RSA PRIVATE KEY" block); empty (logged) when the key could not be made.
str make_server_pem(int bits, str const& common_name);
