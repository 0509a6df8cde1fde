// TLS 1.0 and SSL 3.0 key derivations.
#include "crypto/tls_keys.h"

#include "crypto/md5.h"
#include "crypto/sha1.h"

namespace {

std::string digest(bool sha1, std::string const& a, std::string const& b = std::string(),
                   std::string const& c = std::string(), std::string const& d = std::string()) {
  uint8_t out[20];
  if (sha1) {
    sha1_context h;
    h.update(a.data(), a.size());
    h.update(b.data(), b.size());
    h.update(c.data(), c.size());
    h.update(d.data(), d.size());
    h.final(out);
    return std::string(reinterpret_cast<char*>(out), 20);
  }
  md5_context h;
  h.update(a.data(), a.size());
  h.update(b.data(), b.size());
  h.update(c.data(), c.size());
  h.update(d.data(), d.size());
  h.final_raw(out);
  return std::string(reinterpret_cast<char*>(out), 16);
}

// RFC 2246 5: P_hash(secret, seed) = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) ...
std::string p_hash(bool sha1, std::string const& secret, std::string const& seed, size_t length) {
  std::string out;
  std::string a = hmac_bytes(sha1, secret, seed);
  while (out.size() < length) {
    out += hmac_bytes(sha1, secret, a + seed);
    a = hmac_bytes(sha1, secret, a);
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string hmac_bytes(bool sha1, std::string const& key, std::string const& data) {
  std::string k = key.size() > 64 ? digest(sha1, key) : key;
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (int i = 0; i < 64; i++) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  return digest(sha1, opad, digest(sha1, ipad, data));
}

std::string tls_prf(std::string const& secret, std::string const& label, std::string const& seed,
                    size_t length) {
  size_t half = (secret.size() + 1) / 2;
  std::string s1 = secret.substr(0, half);
  std::string s2 = secret.substr(secret.size() - half);
  std::string a = p_hash(false, s1, label + seed, length);
  std::string b = p_hash(true, s2, label + seed, length);
  for (size_t i = 0; i < length; i++) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

std::string ssl3_key_material(std::string const& secret, std::string const& seed, size_t length) {
  std::string out;
  for (int i = 1; out.size() < length && i <= 26; i++) {
    std::string salt(static_cast<size_t>(i), static_cast<char>('A' + i - 1));
    out += digest(false, secret, digest(true, salt, secret, seed));
  }
  out.resize(length);
  return out;
}

std::string tls_master_secret(bool ssl3, std::string const& pre_master,
                              std::string const& client_random, std::string const& server_random) {
  if (ssl3) return ssl3_key_material(pre_master, client_random + server_random, 48);
  return tls_prf(pre_master, "master secret", client_random + server_random, 48);
}

std::string tls_key_block(bool ssl3, std::string const& master, std::string const& client_random,
                          std::string const& server_random, size_t length) {
  if (ssl3) return ssl3_key_material(master, server_random + client_random, length);
  return tls_prf(master, "key expansion", server_random + client_random, length);
}

std::string tls_finished_data(bool ssl3, bool from_client, std::string const& master,
                              std::string const& handshake_messages) {
  if (!ssl3) {
    std::string hashes = digest(false, handshake_messages) + digest(true, handshake_messages);
    return tls_prf(master, from_client ? "client finished" : "server finished", hashes, 12);
  }
  // RFC 6101 5.6.9: hash(master + pad2 + hash(messages + sender + master + pad1)).
  std::string sender = from_client ? "CLNT" : "SRVR";
  std::string md5_inner =
      digest(false, handshake_messages, sender, master, std::string(48, '\x36'));
  std::string sha_inner = digest(true, handshake_messages, sender, master, std::string(40, '\x36'));
  return digest(false, master, std::string(48, '\x5c'), md5_inner) +
         digest(true, master, std::string(40, '\x5c'), sha_inner);
}

std::string tls_record_mac(bool ssl3, bool sha1, std::string const& secret, uint64_t sequence,
                           uint8_t type, uint16_t version, char const* data, size_t length) {
  std::string head;
  for (int i = 7; i >= 0; i--) head += static_cast<char>((sequence >> (8 * i)) & 0xff);
  head += static_cast<char>(type);
  if (!ssl3) {
    head += static_cast<char>(version >> 8);
    head += static_cast<char>(version & 0xff);
  }
  head += static_cast<char>((length >> 8) & 0xff);
  head += static_cast<char>(length & 0xff);
  std::string body(data, length);
  if (!ssl3) return hmac_bytes(sha1, secret, head + body);
  // RFC 6101 5.2.3.1: the pads are 48 bytes for MD5 and 40 for SHA-1.
  size_t pad = sha1 ? 40 : 48;
  std::string inner = digest(sha1, secret, std::string(pad, '\x36'), head, body);
  return digest(sha1, secret, std::string(pad, '\x5c'), inner);
}
