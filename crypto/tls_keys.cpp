// TLS 1.0 and SSL 3.0 key derivations.
#include "crypto/tls_keys.h"

#include <cstring>

#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"

namespace {

// These two overloads give both hash types one closing call, so the templates below can work with
// either. The caller's buffer must hold 20 bytes for SHA-1 and 16 for MD5.
void finish(sha1_context& h, uint8_t* out) { h.final(out); }
void finish(md5_context& h, uint8_t* out) { h.final_raw(out); }

// The hash of up to four byte ranges, one after the other.
template <typename Context, int size>
str digest_of(str const& a, str const& b, str const& c, str const& d) {
  Context h;
  h.update(a.data(), static_cast<size_t>(a.length()));
  h.update(b.data(), static_cast<size_t>(b.length()));
  h.update(c.data(), static_cast<size_t>(c.length()));
  h.update(d.data(), static_cast<size_t>(d.length()));
  uint8_t out[size];
  finish(h, out);
  return str(out, size);
}

// Picks SHA-1 (20 bytes) or MD5 (16 bytes) at run time. Ranges left out are empty and add nothing
// to the hash, so one function serves one to four parts.
str digest(bool sha1, str const& a, str const& b = str(), str const& c = str(),
           str const& d = str()) {
  if (sha1) return digest_of<sha1_context, 20>(a, b, c, d);
  return digest_of<md5_context, 16>(a, b, c, d);
}

// Exactly `length` bytes: cut, or filled up with zero bytes.
str sized(str const& bytes, int32_t length) {
  if (bytes.length() >= length) return bytes.left(length);
  str out = bytes;
  out += str('\0', length - bytes.length());
  return out;
}

// RFC 6101 5.2.3.1: hash(secret + pad_2 + hash(secret + pad_1 + head + fragment)), the pads 48
// bytes for MD5 and 40 for SHA-1.
template <typename Context, int size>
str ssl3_mac(str const& secret, uint8_t const* head, size_t head_length, char const* data,
             size_t length) {
  // Both pad buffers are 48 bytes long, enough for either hash; SHA-1 feeds only the first 40
  // bytes of each.
  size_t const pad = size == 20 ? 40 : 48;
  uint8_t pad_1[48], pad_2[48];
  memset(pad_1, 0x36, sizeof pad_1);
  memset(pad_2, 0x5c, sizeof pad_2);
  Context inner;
  inner.update(secret.data(), static_cast<size_t>(secret.length()));
  inner.update(pad_1, pad);
  inner.update(head, head_length);
  inner.update(data, length);
  uint8_t out[size];
  finish(inner, out);
  Context outer;
  outer.update(secret.data(), static_cast<size_t>(secret.length()));
  outer.update(pad_2, pad);
  // The inner digest must be fed in before the next call, which overwrites the same buffer with
  // the outer digest.
  outer.update(out, size);
  finish(outer, out);
  return str(out, size);
}

}  // namespace

str tls_prf(str const& secret, str const& label, str const& seed, int32_t length) {
  // Rounding up makes the halves of an odd secret share the middle byte: for 5 bytes half is 3, so
  // s1 takes bytes 0 to 2 and s2 bytes 2 to 4. A 48-byte secret splits cleanly into 24 and 24.
  int32_t half = (secret.length() + 1) / 2;
  str s1 = secret.left(half);
  str s2 = secret.substr_from(secret.length() - half);
  str const label_seed = label + seed;
  // RFC 2246 5: P_hash(secret, seed) = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) ...
  str a = sized(tls_p_md5(s1, label_seed, length), length);
  str const b = tls_p_sha1(s2, label_seed, length);
  if (length <= 0) return a;
  char* p = a.writable_data();
  for (int32_t i = 0; i < length; i++) p[i] = static_cast<char>(p[i] ^ b[i]);
  return a;
}

str ssl3_key_material(str const& secret, str const& seed, int32_t length) {
  str out;
  // Each round adds 16 bytes under a new salt: "A", then "BB", then "CCC". 48 bytes take three
  // rounds; 104 take seven, whose 112 bytes are cut at the end. Stopping at 26 keeps the salt
  // letter within A to Z and the derived bytes at 416 at most.
  for (int i = 1; out.length() < length && i <= 26; i++) {
    str salt(static_cast<char>('A' + i - 1), i);
    out += digest(false, secret, digest(true, salt, secret, seed));
  }
  return sized(out, length);
}

str tls_master_secret(bool ssl3, str const& pre_master, str const& client_random,
                      str const& server_random) {
  // The client's random comes first here, while tls_key_block puts the server's first. Both peers
  // must join them in the same order or their keys differ.
  if (ssl3) return ssl3_key_material(pre_master, client_random + server_random, 48);
  return tls_prf(pre_master, "master secret", client_random + server_random, 48);
}

str tls_key_block(bool ssl3, str const& master, str const& client_random, str const& server_random,
                  int32_t length) {
  if (ssl3) return ssl3_key_material(master, server_random + client_random, length);
  return tls_prf(master, "key expansion", server_random + client_random, length);
}

str tls_finished_data(bool ssl3, bool from_client, str const& master,
                      str const& handshake_messages) {
  if (!ssl3) {
    // The seed is 36 bytes, MD5's 16 followed by SHA-1's 20, and the PRF turns it into 12 bytes of
    // finished data.
    str hashes = digest(false, handshake_messages) + digest(true, handshake_messages);
    return tls_prf(master, from_client ? "client finished" : "server finished", hashes, 12);
  }
  // RFC 6101 5.6.9: hash(master + pad2 + hash(messages + sender + master + pad1)).
  str sender = from_client ? "CLNT" : "SRVR";
  // The messages lead the inner hash and the master secret follows them; the outer hash starts
  // with the master secret instead.
  str md5_inner = digest(false, handshake_messages, sender, master, str('\x36', 48));
  str sha_inner = digest(true, handshake_messages, sender, master, str('\x36', 40));
  // The result is 36 bytes, the MD5 part first.
  return digest(false, master, str('\x5c', 48), md5_inner) +
         digest(true, master, str('\x5c', 40), sha_inner);
}

// Called for every record sent and received: the hashes run over the caller's bytes, without
// copies.
str tls_record_mac(bool ssl3, bool sha1, str const& secret, uint64_t sequence, uint8_t type,
                   uint16_t version, char const* data, int32_t length) {
  // Room for the longer TLS header: 8 bytes of sequence, 1 of type, 2 of version and 2 of length.
  // SSL 3.0 leaves the version out and uses 11.
  uint8_t head[13];
  size_t n = 0;
  // Most significant byte first: sequence 258 becomes six zero bytes, then 1 and 2. Since the
  // number enters the MAC, sender and receiver must count records alike.
  for (int i = 7; i >= 0; i--) head[n++] = static_cast<uint8_t>((sequence >> (8 * i)) & 0xff);
  head[n++] = type;
  if (!ssl3) {
    head[n++] = static_cast<uint8_t>(version >> 8);
    head[n++] = static_cast<uint8_t>(version & 0xff);
  }
  // High byte first, so a length of 300 is written as 1 and 44.
  head[n++] = static_cast<uint8_t>((length >> 8) & 0xff);
  head[n++] = static_cast<uint8_t>(length & 0xff);
  // A negative length counts as no data; cast directly, it would become a huge size_t.
  size_t const size = length > 0 ? static_cast<size_t>(length) : 0;
  if (ssl3) {
    if (sha1) return ssl3_mac<sha1_context, 20>(secret, head, n, data, size);
    return ssl3_mac<md5_context, 16>(secret, head, n, data, size);
  }
  uint8_t out[20];
  if (sha1) {
    hmac_sha1_key key(secret);
    key.mac(head, n, data, size, out);
    return str(out, 20);
  }
  hmac_md5_key key;
  key.set(secret.data(), static_cast<size_t>(secret.length()));
  key.mac(head, n, data, size, out);
  return str(out, 16);
}
