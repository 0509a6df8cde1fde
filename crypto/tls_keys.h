// Key derivations of TLS 1.0 (RFC 2246 5, 6.3, 7.4.9) and SSL 3.0 (RFC 6101 5.2.3, 6.1, 6.2.3.1):
// the pseudo-random function, master secret, key block, Finished data and record MACs.
//
// Pure computation on byte strings; no locks, no logging, any thread.
#pragma once

#include <cstdint>

#include "core/str.h"

// TLS 1.0 PRF: P_MD5(S1, label + seed) XOR P_SHA1(S2, label + seed), the secret halves
// overlapping by one byte when its length is odd.
str tls_prf(str const& secret, str const& label, str const& seed, int32_t length);
// SSL 3.0 key material: MD5(secret + SHA1("A" + secret + seed)) + MD5(secret + SHA1("BB" ...)).
str ssl3_key_material(str const& secret, str const& seed, int32_t length);

// The 48-byte master secret from the pre-master secret and both randoms.
str tls_master_secret(bool ssl3, str const& pre_master, str const& client_random,
                      str const& server_random);
// The key block (server random first in the seed).
str tls_key_block(bool ssl3, str const& master, str const& client_random, str const& server_random,
                  int32_t length);
// The Finished data of one side over the handshake messages so far: 12 bytes for TLS 1.0,
// 36 (MD5 and SHA-1 hashes) for SSL 3.0.
str tls_finished_data(bool ssl3, bool from_client, str const& master,
                      str const& handshake_messages);

// The MAC of one record: sequence number, type, (version for TLS), length, fragment.
str tls_record_mac(bool ssl3, bool sha1, str const& secret, uint64_t sequence, uint8_t type,
                   uint16_t version, char const* data, int32_t length);
