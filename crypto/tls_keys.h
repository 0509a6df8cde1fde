// Key derivations of TLS 1.0 (RFC 2246 5, 6.3, 7.4.9) and SSL 3.0 (RFC 6101 5.2.3, 6.1, 6.2.3.1):
// the pseudo-random function, master secret, key block, Finished data and record MACs.
//
// Pure computation on byte strings (std::string used as a byte buffer); no locks, no logging,
// any thread.
#pragma once

#include <cstdint>
#include <string>

// TLS 1.0 PRF: P_MD5(S1, label + seed) XOR P_SHA1(S2, label + seed), the secret halves
// overlapping by one byte when its length is odd.
std::string tls_prf(std::string const& secret, std::string const& label, std::string const& seed,
                    size_t length);
// SSL 3.0 key material: MD5(secret + SHA1("A" + secret + seed)) + MD5(secret + SHA1("BB" ...)).
std::string ssl3_key_material(std::string const& secret, std::string const& seed, size_t length);

// The 48-byte master secret from the pre-master secret and both randoms.
std::string tls_master_secret(bool ssl3, std::string const& pre_master,
                              std::string const& client_random, std::string const& server_random);
// The key block (server random first in the seed).
std::string tls_key_block(bool ssl3, std::string const& master, std::string const& client_random,
                          std::string const& server_random, size_t length);
// The Finished data of one side over the handshake messages so far: 12 bytes for TLS 1.0,
// 36 (MD5 and SHA-1 hashes) for SSL 3.0.
std::string tls_finished_data(bool ssl3, bool from_client, std::string const& master,
                              std::string const& handshake_messages);

std::string hmac_bytes(bool sha1, std::string const& key, std::string const& data);
// The MAC of one record: sequence number, type, (version for TLS), length, fragment.
std::string tls_record_mac(bool ssl3, bool sha1, std::string const& secret, uint64_t sequence,
                           uint8_t type, uint16_t version, char const* data, size_t length);
