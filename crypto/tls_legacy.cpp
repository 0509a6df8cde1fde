// TLS 1.0 record layer and handshakes of both roles (RFC 2246), for old phones.
#include "crypto/tls_legacy.h"

#include <sys/random.h>
#include <time.h>

#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "core/encoding.h"
#include "core/log.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/des.h"
#include "crypto/sha1.h"
#include "crypto/tls_keys.h"

namespace {

// TLS serves SIP, the web server, mail and the HTTP client alike: its lines go to "general".

// Largest record body we accept: 2^14 plaintext plus 2048 bytes of expansion (RFC 2246 6.2.3).
constexpr int32_t max_record = 16384 + 2048;
// Most certificates we take from a server's chain.
constexpr size_t max_chain = 10;
// Largest handshake message (a certificate chain of a few 4096-bit certificates fits easily).
constexpr int32_t max_handshake = 65536;

struct suite_info {
  uint16_t code;
  tls_cipher cipher;
  bool sha1;
  size_t key_length;
  size_t iv_length;
};

// RC4 (RFC 7465), DES and 3DES are never negotiated, whatever a peer offers.
constexpr suite_info suites[] = {
    {0x002F, tls_cipher::aes, true, 16, 16},
    {0x0035, tls_cipher::aes, true, 32, 16},
};

suite_info const* find_suite(uint16_t code) {
  for (auto const& s : suites)
    if (s.code == code) return &s;
  return nullptr;
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

str random_string(int32_t n) {
  str out(nullptr, n);
  char* p = out.writable_data();
  size_t got = 0;
  while (got < static_cast<size_t>(n)) {
    ssize_t r = getrandom(p + got, static_cast<size_t>(n) - got, 0);
    if (r <= 0) continue;
    got += static_cast<size_t>(r);
  }
  return out;
}

void put16(str& s, size_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}
void put24(str& s, size_t v) {
  s += static_cast<char>((v >> 16) & 0xff);
  put16(s, v);
}

// A bounded reader over one handshake message body.
struct reader {
  unsigned char const* p;
  unsigned char const* end;
  bool ok = true;
  explicit reader(str const& s)
      : p(reinterpret_cast<unsigned char const*>(s.data())), end(p + s.length()) {}
  size_t left() const { return static_cast<size_t>(end - p); }
  size_t number(int bytes) {
    if (!ok || left() < static_cast<size_t>(bytes)) return ok = false, 0;
    size_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | *p++;
    return v;
  }
  str bytes(size_t n) {
    if (!ok || left() < n) return ok = false, str();
    str v(p, static_cast<int32_t>(n));
    p += n;
    return v;
  }
};

// The cipher block of a CBC direction; 0 for a stream cipher or none.
size_t block_size(tls_cipher cipher) {
  if (cipher == tls_cipher::aes) return 16;
  if (cipher == tls_cipher::des || cipher == tls_cipher::triple_des) return 8;
  return 0;
}

// The parts of one record's body under a direction: the fragment, then while a cipher is
// active its MAC (20 bytes with SHA-1, 16 with MD5) and for CBC the padding and its length byte.
struct record_layout {
  size_t mac;
  size_t pad;
  size_t body;
};

record_layout layout_of(tls_direction const& d, size_t length) {
  if (!d.active) return {0, 0, length};
  size_t const mac = d.sha1 ? 20 : 16;
  size_t const block = block_size(d.cipher);
  size_t const plain = length + mac;
  if (!block) return {mac, 0, plain};
  size_t const pad = block - 1 - plain % block;
  return {mac, pad, plain + pad + 1};
}

// Fragments of application data: below the 2^14 limit with room to spare.
constexpr int32_t max_fragment = 16000;

void encrypt_block(tls_direction& d, uint8_t* block) {
  if (d.cipher == tls_cipher::aes)
    aes_encrypt(block, d.aes);
  else if (d.cipher == tls_cipher::des)
    des_crypt_raw(block, block, d.schedules);
  else
    des3_crypt_raw(block, block, d.schedules);
}

void decrypt_block(tls_direction& d, uint8_t* block) {
  if (d.cipher == tls_cipher::aes)
    aes_decrypt(block, d.aes);
  else if (d.cipher == tls_cipher::des)
    des_crypt_raw(block, block, d.schedules);
  else
    des3_crypt_raw(block, block, d.schedules);
}

// All ones when a < b, else zero, without a branch; both below 2^63 (record sizes are).
size_t mask_less(size_t a, size_t b) {
  return static_cast<size_t>(0) - ((a - b) >> (sizeof(size_t) * 8 - 1));
}

// SHA-1 blocks the inner hash of a record MAC runs over a payload of `length` bytes: the key
// block (TLS) or the secret and pad (SSL 3.0), the 13 (11) byte head, the payload, and the
// hash's own 9 or more bytes of padding.
size_t mac_hash_blocks(bool ssl3, size_t length) {
  size_t const before = ssl3 ? 20 + 40 + 11 : 64 + 13;
  return (before + length + 8) / 64 + 1;
}

bool equal_constant_time(char const* a, char const* b, size_t n) {
  unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void log_tls(char const* text) {
  if (log_enabled(log_general, 4)) log_message(log_general, 4, str(text));
}

}  // namespace

tls_legacy::tls_legacy(bool client_role) : client(client_role), expect(client_role ? 2 : 1) {}

void tls_legacy::set_offered_suites(std::initializer_list<uint16_t> list) {
  offered.clear();
  for (uint16_t code : list)
    if (find_suite(code)) put16(offered, code);
}

tls_session tls_legacy::session() const {
  tls_session s;
  if (state != tls_established) return s;
  s.session_id = session_id;
  s.master_secret = master_secret;
  s.cipher_suite = suite;
  s.version = version;
  if (peer_checked) s.server_name = server_name;
  return s;
}

str tls_legacy::take_output() { return std::exchange(output, str()); }
str tls_legacy::take_plaintext() { return std::exchange(plaintext, str()); }

void tls_legacy::fail(int description) {
  if (state == tls_closed || state == tls_failed) return;
  char body[2] = {2, static_cast<char>(description)};
  send_record(21, body, 2);
  alert = description;
  state = tls_failed;
  if (log_enabled(log_general, 4)) {
    char text[64];
    snprintf(text, sizeof text, "TLS: Session ended with alert %d", description);
    log_message(log_general, 4, str(text));
  }
}

void tls_legacy::close() {
  if (state == tls_closed || state == tls_failed) return;
  char body[2] = {1, 0};
  send_record(21, body, 2);
  state = tls_closed;
}

void tls_legacy::send(str const& data) {
  if (state == tls_closed || state == tls_failed) return;
  if (state != tls_established) {
    pending += data;
    if (client && !started) start_client();
    return;
  }
  char const* bytes = data.data();
  int32_t const length = data.length();
  if (length == 0) return;
  // The records are sealed one after the other in room taken once: growing the output record
  // by record would copy it again and again once it is large.
  int64_t room = 0;
  for (int32_t done = 0; done < length; done += max_fragment)
    room += 5 + static_cast<int64_t>(
                    layout_of(write, static_cast<size_t>(std::min(length - done, max_fragment)))
                        .body);
  if (room > INT32_MAX - static_cast<int64_t>(output.length())) {
    // Past what one buffer holds: record by record, as far as it goes.
    for (int32_t done = 0; done < length; done += max_fragment)
      send_record(23, bytes + done, std::min(length - done, max_fragment));
    return;
  }
  int32_t const at = output.length();
  output.extend(static_cast<int32_t>(room));
  auto* record = reinterpret_cast<uint8_t*>(output.writable_data()) + at;
  for (int32_t done = 0; done < length; done += max_fragment)
    record += seal_record(23, bytes + done, std::min(length - done, max_fragment), record);
}

// Records are framed by their 5-byte header alone, so short records (an alert, a
// ChangeCipherSpec) are taken as soon as they are complete.
void tls_legacy::receive(str const& bytes) {
  if (state == tls_closed || state == tls_failed) return;
  input += bytes;
  int32_t pos = 0;
  if (awaits_first_client_hello() && input.length() >= 2 && (input[0] & 0x80)) {
    // RFC 2246 E.1: a client that also speaks SSL 2.0 opens with its CLIENT-HELLO in the SSL 2.0
    // record format: two length bytes whose top bit is set, then the message.
    int32_t n = ((input[0] & 0x7F) << 8) | input[1];
    if (input.length() < 2 + n) return;
    str message = input.substr(2, n);
    pos = 2 + n;
    server_sslv2_client_hello(message);
  }
  while (state != tls_closed && state != tls_failed && input.length() - pos >= 5) {
    auto const* h = reinterpret_cast<unsigned char const*>(input.data() + pos);
    int32_t n = (h[3] << 8) | h[4];
    if (h[0] < 20 || h[0] > 23 || h[1] != 3) {
      fail(h[0] == 0x80 ? tls_alert_protocol_version : tls_alert_unexpected_message);
      break;
    }
    if (n > max_record) {
      fail(tls_alert_record_overflow);
      break;
    }
    if (input.length() - pos < 5 + n) break;
    str body = input.substr(pos + 5, n);
    pos += 5 + n;
    handle_record(h[0], body);
  }
  if (pos > 0) input = input.substr_from(std::min(pos, input.length()));
}

void tls_legacy::handle_record(uint8_t type, str& body) {
  if (!open_record(type, body)) return;
  switch (type) {
    case 20:
      if (body.length() != 1 || body[0] != 1 || !expect_ccs)
        return fail(tls_alert_unexpected_message);
      return change_cipher_spec();
    case 21: return handle_alert(body);
    case 22: return handle_handshake_bytes(body);
    case 23:
      if (state != tls_established) return fail(tls_alert_unexpected_message);
      plaintext += body;
      return;
  }
}

void tls_legacy::handle_alert(str const& body) {
  if (body.length() != 2) return fail(tls_alert_decode_error);
  alert = body[1];
  if (alert == tls_alert_close_notify) {
    char reply[2] = {1, 0};
    send_record(21, reply, 2);
    state = tls_closed;
  } else if (body[0] != 1) {
    state = tls_failed;
  }
  // RFC 2246 7.2: a warning (a server's unrecognized_name answer to our server_name, a refused
  // renegotiation) leaves the connection as it is.
}

void tls_legacy::handle_handshake_bytes(str const& body) {
  handshake_input += body;
  while (handshake_input.length() >= 4 && state != tls_failed && state != tls_closed) {
    auto const* h = reinterpret_cast<unsigned char const*>(handshake_input.data());
    int32_t n = (h[1] << 16) | (h[2] << 8) | h[3];
    if (n > max_handshake) return fail(tls_alert_decode_error);
    if (handshake_input.length() < 4 + n) return;
    uint8_t type = h[0];
    str message = handshake_input.substr(0, 4 + n);
    handshake_input = handshake_input.substr_from(4 + n);
    handle_message(type, message);
  }
}

void tls_legacy::handle_message(uint8_t type, str const& message) {
  str body = message.substr_from(4);
  if (state == tls_established) {
    // We never renegotiate: a HelloRequest or a new ClientHello gets a warning (RFC 5746 4.5).
    char reply[2] = {1, 100};
    if (type == 0 || type == 1) send_record(21, reply, 2);
    return;
  }
  if (type == 0 && client) return;  // HelloRequest during a handshake is ignored
  // A CertificateRequest may come between the server's Certificate and ServerHelloDone.
  if (client && type == 13 && expect == 14 && !expect_ccs && !certificate_requested) {
    certificate_requested = true;
    handshake_messages += message;
    return;
  }
  if (type != expect || expect_ccs) return fail(tls_alert_unexpected_message);
  if (type == 20) return finished(body);
  handshake_messages += message;
  if (!client && type == 1) return server_client_hello(body);
  if (!client && type == 16) return server_key_exchange(body);
  if (client && type == 2) return client_server_hello(body);
  if (client && type == 11) return client_certificate(body);
  if (client && type == 14) return client_hello_done();
  fail(tls_alert_unexpected_message);
}

void tls_legacy::send_handshake(uint8_t type, str const& body) {
  str message(static_cast<char>(type), 1);
  put24(message, static_cast<size_t>(body.length()));
  message += body;
  handshake_messages += message;
  // A message longer than a record (a long certificate chain) goes out in several records of
  // at most 2^14 bytes (RFC 2246 6.2.1); the peer joins them again.
  for (int32_t done = 0; done < message.length(); done += 16384)
    send_record(22, message.data() + done, std::min(message.length() - done, int32_t{16384}));
}

str tls_legacy::certificate_request() {
  if (root_ca.empty()) return str();
  // RFC 2246 7.4.4: certificate types (rsa_sign only), then the distinguished names of the
  // authorities we trust. Names that would carry the message past one record (RFC 2246 6.2.1)
  // are left out rather than sending a record a peer must refuse.
  str names;
  for (auto const& [common_name, name] : root_ca) {
    if (4 + 3 + 2 + names.length() + 2 + name.length() > 16384) break;
    put16(names, size_t(name.length()));
    names += name;
  }
  str body("\x01\x01", 2);
  put16(body, size_t(names.length()));
  body += names;
  str message('\x0d', 1);
  put24(message, size_t(body.length()));
  message += body;
  handshake_messages += message;
  str record('\x16', 1);
  put16(record, version);
  put16(record, size_t(message.length()));
  return record + message;
}

void tls_legacy::start_client() {
  started = true;
  client_random = random_string(32);
  str body;
  put16(body, 0x0301);
  body += client_random;
  // A session checked for another name (or not checked) would let a resumption skip the
  // certificate check for this one.
  bool may_resume = !verify_peer || (!server_name.is_empty() && offer.server_name == server_name);
  if (!may_resume || offer.session_id.length() > 32) offer = tls_session();
  str sid = offer.session_id;
  body += static_cast<char>(sid.length());
  body += sid;
  // The empty renegotiation_info SCSV (RFC 5746 3.3): we never renegotiate.
  put16(body, size_t(offered.length()) + 2);
  body += offered;
  put16(body, 0x00FF);
  body.append_bytes("\x01\x00", 2);
  body += client_hello_extensions();
  send_handshake(1, body);
  expect = 2;
}

// RFC 6066 3: the server_name extension, so that a server with several names picks the
// certificate for ours. Address literals are not sent.
str tls_legacy::client_hello_extensions() const {
  unsigned char address[16];
  str name = server_name;
  if (name.is_empty() || name.length() > 255 || inet_pton(AF_INET, name.c_str(), address) == 1 ||
      inet_pton(AF_INET6, name.c_str(), address) == 1)
    return str();
  str name_list('\0', 1);
  put16(name_list, size_t(name.length()));
  name_list += name;
  str extension;
  put16(extension, 0x0000);
  put16(extension, size_t(name_list.length()) + 2);
  put16(extension, size_t(name_list.length()));
  extension += name_list;
  str block;
  put16(block, size_t(extension.length()));
  return block + extension;
}

void tls_legacy::server_client_hello(str const& body) {
  reader r(body);
  client_version = static_cast<uint16_t>(r.number(2));
  client_random = r.bytes(32);
  str sid = r.bytes(r.number(1));
  size_t suites_length = r.number(2);
  str list = r.bytes(suites_length);
  str compressions = r.bytes(r.number(1));
  if (!r.ok || sid.length() > 32 || suites_length % 2 || suites_length == 0)
    return fail(tls_alert_decode_error);
  // RFC 7568: SSL 3.0 is never spoken; a hello that asks for nothing newer is refused.
  if (client_version < 0x0301 || (client_version >> 8) != 3)
    return fail(tls_alert_protocol_version);
  version = 0x0301;
  if (!compressions.contains_char('\0')) return fail(tls_alert_handshake_failure);
  // The client's preference wins among the suites we support.
  suite = 0;
  for (int32_t i = 0; i + 1 < list.length(); i += 2) {
    uint16_t code = static_cast<uint16_t>((list[i] << 8) | list[i + 1]);
    if (code == 0x00FF) secure_renegotiation = true;
    if (!suite && find_suite(code)) suite = code;
  }
  if (r.left() >= 2) {
    size_t ext_length = r.number(2);
    str extensions = r.bytes(ext_length);
    reader ext(extensions);
    while (r.ok && ext.ok && ext.left() >= 4) {
      size_t ext_type = ext.number(2);
      ext.bytes(ext.number(2));
      if (ext_type == 0xff01) secure_renegotiation = true;
    }
  }
  if (!suite) {
    log_tls("TLS: No common cipher suite with the client");
    return fail(tls_alert_handshake_failure);
  }
  identity = tls_server_identity();
  // A pasted ECDSA pair serves the current versions only: this engine signs nothing and can
  // only decrypt an RSA key exchange.
  if (!identity || identity->chain_length == 0 || !identity->has_rsa_key) {
    log_tls("TLS: No server certificate");
    return fail(tls_alert_handshake_failure);
  }
  server_random = random_string(32);
  tls_session cached;
  if (!sid.is_empty()) {
    mutex_guard guard(tls_sessions_mutex);
    auto it = tls_sessions.find(sid);
    if (it != tls_sessions.end() && it->second.expires_ns > now_ns() &&
        it->second.cipher_suite == suite && it->second.version == version)
      cached = it->second;
  }
  resumed_session = !cached.master_secret.is_empty();
  session_id = resumed_session ? sid : random_string(32);
  str hello;
  put16(hello, version);
  hello += server_random;
  hello += static_cast<char>(session_id.length());
  hello += session_id;
  put16(hello, suite);
  hello += '\0';
  if (secure_renegotiation && version == 0x0301)
    hello.append_bytes("\x00\x05\xff\x01\x00\x01\x00", 7);
  send_handshake(2, hello);
  if (resumed_session) {
    master_secret = cached.master_secret;
    derive_keys();
    send_change_cipher_spec_and_finished();
    expect_ccs = true;
    expect = 20;
    return;
  }
  str chain;
  for (int i = 0; i < identity->chain_length; i++) {
    put24(chain, size_t(identity->chain[i].length()));
    chain += identity->chain[i];
  }
  str certificate;
  put24(certificate, size_t(chain.length()));
  certificate += chain;
  send_handshake(11, certificate);
  send_handshake(14, str());
  expect = 16;
}

bool tls_legacy::awaits_first_client_hello() const {
  return !client && expect == 1 && handshake_messages.is_empty() && handshake_input.is_empty() &&
         !handshake_done;
}

// RFC 2246 E.1 and RFC 6101 E.1: the SSL 2.0 CLIENT-HELLO of a client that also speaks SSL 3.0
// or TLS 1.0. It is taken as the ClientHello it stands for: the cipher specs whose first byte
// is 0 are the TLS suites, the challenge, right-aligned in 32 bytes, is the client random, and
// the message itself (from msg_type on) starts the handshake hashes.
void tls_legacy::server_sslv2_client_hello(str const& message) {
  reader r(message);
  size_t const type = r.number(1);
  size_t const hello_version = r.number(2);
  size_t const specs_length = r.number(2);
  size_t const sid_length = r.number(2);
  size_t const challenge_length = r.number(2);
  str const specs = r.bytes(specs_length);
  str const sid = r.bytes(sid_length);
  str const challenge = r.bytes(challenge_length);
  if (!r.ok || type != 1 || specs_length == 0 || specs_length % 3 || challenge_length < 16 ||
      challenge_length > 32 || (sid_length != 0 && sid_length != 16) || r.left() != 0)
    return fail(tls_alert_decode_error);
  // A hello that offers SSL 2.0 only has no version this server speaks.
  if (hello_version < 0x0301) return fail(tls_alert_protocol_version);
  str hello;
  put16(hello, static_cast<uint16_t>(hello_version));
  hello += str('\0', static_cast<int32_t>(32 - challenge_length));
  hello += challenge;
  hello += static_cast<char>(sid.length());
  hello += sid;
  str suites;
  for (int32_t i = 0; i + 2 < specs.length(); i += 3)
    if (specs[i] == 0) suites += specs.substr(i + 1, 2);
  if (suites.is_empty()) {
    log_tls("TLS: No common cipher suite with the client");
    return fail(tls_alert_handshake_failure);
  }
  put16(hello, static_cast<uint16_t>(suites.length()));
  hello += suites;
  hello.append_bytes("\x01\x00", 2);  // the null compression, the only one SSL 2.0 knows
  handshake_messages += message;
  server_client_hello(hello);
}

// RFC 5246 7.4.7.1: whatever is wrong with the encrypted pre-master secret, go on with a random
// one, so that the peer cannot tell a padding failure from a bad Finished.
void tls_legacy::server_key_exchange(str const& body) {
  str encrypted = body;
  if (!ssl3()) {
    reader r(body);
    encrypted = r.bytes(r.number(2));
    if (!r.ok || r.left() != 0) return fail(tls_alert_decode_error);
  }
  str pre_master = random_string(48);
  pre_master.set_char(0, static_cast<char>(client_version >> 8));
  pre_master.set_char(1, static_cast<char>(client_version & 0xff));
  str message;
  int size = rsa_modulus_size(&identity->key);
  bool good = encrypted.length() == size && rsa_decrypt_pkcs1(encrypted, &identity->key, &message);
  good = good && message.length() == 48 && message.char_at(0) == (client_version >> 8) &&
         message.char_at(1) == (client_version & 0xff);
  if (good) pre_master = message;
  master_secret = tls_master_secret(ssl3(), pre_master, client_random, server_random);
  derive_keys();
  expect_ccs = true;
  expect = 20;
}

void tls_legacy::client_server_hello(str const& body) {
  reader r(body);
  uint16_t server_version = static_cast<uint16_t>(r.number(2));
  server_random = r.bytes(32);
  str sid = r.bytes(r.number(1));
  suite = static_cast<uint16_t>(r.number(2));
  size_t compression = r.number(1);
  if (!r.ok || sid.length() > 32) return fail(tls_alert_decode_error);
  if (server_version != 0x0301) return fail(tls_alert_protocol_version);
  version = server_version;
  bool offered_suite = false;
  for (int32_t i = 0; i + 1 < offered.length(); i += 2)
    if (((offered[i] << 8) | offered[i + 1]) == suite) offered_suite = true;
  if (!offered_suite || compression != 0) {
    log_tls("TLS: The server chose a suite we did not offer");
    return fail(tls_alert_illegal_parameter);
  }
  session_id = sid;
  if (!sid.is_empty() && sid == offer.session_id && offer.cipher_suite == suite &&
      offer.version == version && offer.master_secret.length() == 48) {
    resumed_session = true;
    peer_checked = !offer.server_name.is_empty();
    master_secret = offer.master_secret;
    derive_keys();
    expect_ccs = true;
    expect = 20;
    return;
  }
  expect = 11;
}

void tls_legacy::client_certificate(str const& body) {
  reader r(body);
  size_t total = r.number(3);
  if (!r.ok || total != r.left() || total < 3) return fail(tls_alert_decode_error);
  std::vector<str> chain;
  while (r.ok && r.left() > 0) chain.push_back(r.bytes(r.number(3)));
  if (!r.ok || chain[0].is_empty()) return fail(tls_alert_decode_error);
  if (chain.size() > max_chain) {
    log_tls("TLS: The server's certificate chain is too long");
    return fail(tls_alert_bad_certificate);
  }
  str const& first = chain[0];
  peer_certificate_der = first;
  if (!certificate_public_key(first, &peer_modulus, &peer_exponent) ||
      peer_modulus.length() > 512 || peer_modulus.length() < 64) {
    log_tls("TLS: Cannot use the server's certificate");
    return fail(tls_alert_bad_certificate);
  }
  if (verify_peer && !check_peer_chain(chain)) return;
  expect = 14;
}

// Refuses (with a log line and the matching alert) a server whose chain does not lead to a
// trusted root or whose certificate is not for the name we connected to.
bool tls_legacy::check_peer_chain(std::vector<str> const& chain) {
  chain_result result = chain_name_mismatch;
  if (!server_name.is_empty())
    result = check_server_chain(chain, server_name, static_cast<int64_t>(time(nullptr)),
                                *trusted_roots());
  if (result == chain_ok) return peer_checked = true;
  if (log_enabled(log_general, 4)) {
    char text[400];
    snprintf(text, sizeof text, "TLS: Refusing the certificate of server \"%.255s\": %s",
             server_name.c_str(),
             server_name.is_empty() ? "no server name to check" : chain_result_text(result));
    log_message(log_general, 4, str(text));
  }
  int description = tls_alert_bad_certificate;
  if (result == chain_unknown_issuer) description = tls_alert_unknown_ca;
  if (result == chain_expired || result == chain_not_yet_valid)
    description = tls_alert_certificate_expired;
  if (result == chain_unsupported) description = tls_alert_unsupported_certificate;
  fail(description);
  return false;
}

void tls_legacy::client_hello_done() {
  // We have no client certificate: TLS 1.0 sends an empty Certificate (RFC 2246 7.4.6), SSL 3.0
  // a no_certificate warning (RFC 6101 5.4).
  if (certificate_requested && !ssl3()) send_handshake(11, str('\0', 3));
  if (certificate_requested && ssl3()) {
    char warning[2] = {1, 41};
    send_record(21, warning, 2);
  }
  str pre_master = random_string(48);
  pre_master.set_char(0, 3);
  pre_master.set_char(1, 1);
  size_t k = static_cast<size_t>(peer_modulus.length());
  // PKCS #1 v1.5 type 2 block: 00 02, non-zero random padding, 00, the secret.
  str pad = random_nonzero_bytes(static_cast<int>(k - 3 - 48));
  str block("\x00\x02", 2);
  block += pad;
  block += '\0';
  block += pre_master;
  rsa_key key;
  rsa_key_init(&key);
  str e = hex_encode(peer_exponent);
  str n = hex_encode(peer_modulus);
  std::vector<uint8_t> out(k + 1);
  int out_length = static_cast<int>(out.size());
  if (static_cast<size_t>(block.length()) != k || !rsa_public_key_from_hex(e, n, &key) ||
      !rsa_transform(reinterpret_cast<uint8_t const*>(block.data()), static_cast<int>(k),
                     out.data(), &out_length, true, &key)) {
    log_tls("TLS: Cannot encrypt to the server's key");
    return fail(tls_alert_internal_error);
  }
  str encrypted('\0', static_cast<int32_t>(k) - out_length);
  encrypted.append_bytes(out.data(), out_length);
  str exchange;
  if (!ssl3()) put16(exchange, size_t(encrypted.length()));
  exchange += encrypted;
  send_handshake(16, exchange);
  master_secret = tls_master_secret(ssl3(), pre_master, client_random, server_random);
  derive_keys();
  send_change_cipher_spec_and_finished();
  expect_ccs = true;
  expect = 20;
}

void tls_legacy::derive_keys() {
  suite_info const* s = find_suite(suite);
  int32_t mac_length = s->sha1 ? 20 : 16;
  str block = tls_key_block(ssl3(), master_secret, client_random, server_random,
                            2 * (mac_length + s->key_length + s->iv_length));
  int32_t at = 0;
  auto take = [&](int32_t n) {
    str v = block.substr(at, n);
    at += n;
    return v;
  };
  str client_mac = take(mac_length), server_mac = take(mac_length);
  str client_key = take(s->key_length), server_key = take(s->key_length);
  str client_iv = take(s->iv_length), server_iv = take(s->iv_length);
  for (tls_direction* d : {&read, &write}) {
    bool client_side = (d == &write) == client;
    d->cipher = s->cipher;
    d->sha1 = s->sha1;
    d->active = false;
    d->mac_secret = client_side ? client_mac : server_mac;
    str const& key = client_side ? client_key : server_key;
    str const& iv = client_side ? client_iv : server_iv;
    if (s->cipher == tls_cipher::rc4) rc4_setup(d->rc4, key);
    if (!iv.is_empty()) memcpy(d->iv, iv.data(), static_cast<size_t>(iv.length()));
    auto const* k = reinterpret_cast<uint8_t const*>(key.data());
    bool decrypt = d == &read;
    // The key block holds exactly the suite's key length, which aes_set_key accepts.
    if (s->cipher == tls_cipher::aes)
      (void)aes_set_key(k, static_cast<size_t>(key.length()), decrypt, d->aes);
    if (s->cipher == tls_cipher::des) des_key_schedule(k, decrypt, d->schedules);
    if (s->cipher == tls_cipher::triple_des) {
      // EDE: encrypt with K1, decrypt with K2, encrypt with K3; the reverse to decrypt.
      des_key_schedule(k + (decrypt ? 16 : 0), decrypt, d->schedules);
      des_key_schedule(k + 8, !decrypt, d->schedules + 32);
      des_key_schedule(k + (decrypt ? 0 : 16), decrypt, d->schedules + 64);
    }
  }
}

void tls_legacy::send_change_cipher_spec_and_finished() {
  char ccs = 1;
  send_record(20, &ccs, 1);
  write.active = true;
  write.sequence = 0;
  send_handshake(20, tls_finished_data(ssl3(), client, master_secret, handshake_messages));
}

void tls_legacy::change_cipher_spec() {
  expect_ccs = false;
  read.active = true;
  read.sequence = 0;
}

void tls_legacy::finished(str const& body) {
  str want = tls_finished_data(ssl3(), !client, master_secret, handshake_messages);
  if (body.length() != want.length() ||
      !equal_constant_time(body.data(), want.data(), static_cast<size_t>(want.length()))) {
    log_tls("TLS: The peer's Finished does not verify");
    return fail(ssl3() ? tls_alert_handshake_failure : tls_alert_decrypt_error);
  }
  str message('\x14', 1);
  put24(message, size_t(body.length()));
  handshake_messages += message;
  handshake_messages += body;
  bool we_finish = client ? !resumed_session : resumed_session;
  if (!we_finish) send_change_cipher_spec_and_finished();
  finish_handshake();
}

void tls_legacy::finish_handshake() {
  state = tls_established;
  handshake_done = true;
  handshake_messages.clear();
  if (!client && !resumed_session) {
    tls_session s;
    s.session_id = session_id;
    s.master_secret = master_secret;
    s.cipher_suite = suite;
    s.version = version;
    s.expires_ns = now_ns() + tls_session_lifetime_ns;
    mutex_guard guard(tls_sessions_mutex);
    int64_t now = now_ns();
    for (auto it = tls_sessions.begin(); it != tls_sessions.end();)
      it = it->second.expires_ns <= now ? tls_sessions.erase(it) : std::next(it);
    if (tls_sessions.size() >= tls_session_limit) tls_sessions.erase(tls_sessions.begin());
    tls_sessions[session_id] = s;
  }
  str waiting = std::exchange(pending, str());
  if (!waiting.is_empty()) send(waiting);
}

// One record at the end of `output`.
void tls_legacy::send_record(uint8_t type, char const* data, int32_t length) {
  int32_t const at = output.length();
  output.extend(static_cast<int32_t>(5 + layout_of(write, static_cast<size_t>(length)).body));
  (void)seal_record(type, data, length,
                    reinterpret_cast<uint8_t*>(output.writable_data()) + at);
}

// Writes one record at `record` (room for 5 + layout_of(write, length).body bytes) and returns
// its size: header, fragment, MAC, padding, then encrypted where it stands.
size_t tls_legacy::seal_record(uint8_t type, char const* data, int32_t length, uint8_t* record) {
  tls_direction& d = write;
  record_layout const layout = layout_of(d, static_cast<size_t>(length));
  size_t const size = layout.body;
  record[0] = type;
  record[1] = static_cast<uint8_t>(version >> 8);
  record[2] = static_cast<uint8_t>(version & 0xff);
  record[3] = static_cast<uint8_t>((size >> 8) & 0xff);
  record[4] = static_cast<uint8_t>(size & 0xff);
  uint8_t* p = record + 5;
  if (length > 0) memcpy(p, data, static_cast<size_t>(length));
  if (!d.active) return 5 + size;
  str const mac =
      tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type, version, data, length);
  memcpy(p + length, mac.data(), layout.mac);
  size_t const plain = static_cast<size_t>(length) + layout.mac;
  if (d.cipher == tls_cipher::rc4) {
    rc4_crypt_raw(d.rc4, p, size);
  } else if (size_t const block = block_size(d.cipher)) {
    memset(p + plain, static_cast<int>(layout.pad), layout.pad + 1);
    for (size_t i = 0; i < size; i += block) {
      for (size_t j = 0; j < block; j++) p[i + j] ^= d.iv[j];
      encrypt_block(d, p + i);
      memcpy(d.iv, p + i, block);
    }
  }
  return 5 + size;
}

// Decrypts and checks one received record in place. The MAC is compared in constant time, and
// a padding fault is reported the same way as a MAC fault (bad_record_mac), after the same
// work: see the note in tls.h.
bool tls_legacy::open_record(uint8_t type, str& body) {
  tls_direction& d = read;
  if (!d.active) return true;
  size_t mac_length = d.sha1 ? 20 : 16;
  size_t const block = block_size(d.cipher);
  size_t const size = static_cast<size_t>(body.length());
  if (d.cipher == tls_cipher::rc4) {
    if (size) rc4_crypt_raw(d.rc4, reinterpret_cast<uint8_t*>(body.writable_data()), size);
  } else if (block) {
    // The size alone (public) decides this: at least one block and room for the MAC and the
    // padding length byte.
    if (size == 0 || size % block || size < mac_length + 1) {
      fail(tls_alert_bad_record_mac);
      return false;
    }
    auto* p = reinterpret_cast<uint8_t*>(body.writable_data());
    uint8_t next_iv[16];
    for (size_t i = 0; i < size; i += block) {
      memcpy(next_iv, p + i, block);
      decrypt_block(d, p + i);
      for (size_t j = 0; j < block; j++) p[i + j] ^= d.iv[j];
      memcpy(d.iv, next_iv, block);
    }
    return open_cbc_payload(type, body);
  }
  if (size < mac_length) {
    fail(tls_alert_bad_record_mac);
    return false;
  }
  int32_t length = static_cast<int32_t>(size - mac_length);
  str want = tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type, version, body.data(),
                            length);
  if (!equal_constant_time(want.data(), body.data() + length, mac_length)) {
    fail(tls_alert_bad_record_mac);
    return false;
  }
  body = body.left(length);
  return true;
}

// The padding and MAC check of a decrypted CBC record. A bad padding counts as no padding (RFC
// 4346 6.2.3.2), so the MAC is still computed and compared; the padding bytes are read over a
// span that depends on the record size only, and dummy SHA-1 blocks make up the difference
// between the payload's MAC and that of the longest payload the record could hold.
bool tls_legacy::open_cbc_payload(uint8_t type, str& body) {
  tls_direction& d = read;
  size_t const mac_length = d.sha1 ? 20 : 16;
  size_t const size = static_cast<size_t>(body.length());
  auto const* p = reinterpret_cast<uint8_t const*>(body.data());
  size_t const pad_byte = p[size - 1];
  // The padding fits before the MAC; SSL 3.0 pads less than one block (RFC 6101 5.2.3.2).
  size_t fits = mask_less(pad_byte + mac_length, size);
  if (ssl3()) fits &= mask_less(pad_byte, block_size(d.cipher));
  size_t const pad = pad_byte & fits;
  size_t bad = ~fits & 1;
  if (!ssl3()) {
    // TLS 1.0 6.2.3.2: every padding byte holds the padding length.
    size_t const span = std::min<size_t>(255, size - 1);
    unsigned diff = 0;
    for (size_t i = 0; i < span; i++) {
      size_t const in_pad = mask_less(i, pad);
      diff |= static_cast<unsigned>((p[size - 2 - i] ^ pad) & in_pad);
    }
    bad |= static_cast<size_t>(diff != 0);
  }
  size_t const length = size - pad - 1 - mac_length;
  str const want = tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type, version,
                                  body.data(), static_cast<int32_t>(length));
  size_t const longest = size - 1 - mac_length;
  if (d.sha1) {
    size_t const extra = mac_hash_blocks(ssl3(), longest) - mac_hash_blocks(ssl3(), length);
    sha1_context dummy;
    uint8_t filler[64] = {};
    for (size_t i = 0; i < extra; i++) sha1_transform(dummy, filler);
  }
  bool const mac_good = equal_constant_time(want.data(), body.data() + length, mac_length);
  if (!mac_good || bad) {
    fail(tls_alert_bad_record_mac);
    return false;
  }
  body = body.left(static_cast<int32_t>(length));
  return true;
}
