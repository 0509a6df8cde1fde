// TLS 1.0 / SSL 3.0 record layer and handshakes of both roles (RFC 2246, RFC 6101).
#include "crypto/tls.h"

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

mutex tls_sessions_mutex;
std::map<std::string, tls_session> tls_sessions;

namespace {

// TLS serves SIP, the web server, mail and the HTTP client alike: its lines go to "general".

mutex tls_identity_mutex;
std::shared_ptr<tls_identity const> server_identity GUARDED_BY(tls_identity_mutex);

// Largest record body we accept: 2^14 plaintext plus 2048 bytes of expansion (RFC 2246 6.2.3).
constexpr size_t max_record = 16384 + 2048;
// Most certificates we take from a server's chain.
constexpr size_t max_chain = 10;
// Largest handshake message (a certificate chain of a few 4096-bit certificates fits easily).
constexpr size_t max_handshake = 65536;

struct suite_info {
  uint16_t code;
  tls_cipher cipher;
  bool sha1;
  size_t key_length;
  size_t iv_length;
};

constexpr suite_info suites[] = {
    {0x002F, tls_cipher::aes, true, 16, 16},
    {0x0035, tls_cipher::aes, true, 32, 16},
    {0x0004, tls_cipher::rc4, false, 16, 0},
    {0x0005, tls_cipher::rc4, true, 16, 0},
    {0x000A, tls_cipher::triple_des, true, 24, 8},
    {0x0009, tls_cipher::des, true, 8, 8},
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

std::string random_string(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r <= 0) continue;
    got += static_cast<size_t>(r);
  }
  return out;
}

void put16(std::string& s, size_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}
void put24(std::string& s, size_t v) {
  s += static_cast<char>((v >> 16) & 0xff);
  put16(s, v);
}

// A bounded reader over one handshake message body.
struct reader {
  unsigned char const* p;
  unsigned char const* end;
  bool ok = true;
  explicit reader(std::string const& s)
      : p(reinterpret_cast<unsigned char const*>(s.data())), end(p + s.size()) {}
  size_t left() const { return static_cast<size_t>(end - p); }
  size_t number(int bytes) {
    if (!ok || left() < static_cast<size_t>(bytes)) return ok = false, 0;
    size_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | *p++;
    return v;
  }
  std::string bytes(size_t n) {
    if (!ok || left() < n) return ok = false, std::string();
    std::string v(reinterpret_cast<char const*>(p), n);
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

int tls_session_count() {
  mutex_guard guard(tls_sessions_mutex);
  return static_cast<int>(tls_sessions.size());
}

bool tls_set_server_identity(std::string const& certificate_pem, std::string const& key_pem) {
  auto made = std::make_shared<tls_identity>();
  std::string first = pem_blocks(certificate_pem, "CERTIFICATE", nullptr);
  std::string key_der = pem_blocks(key_pem, "PRIVATE KEY", nullptr);
  std::string modulus, exponent;
  rsa_key_init(&made->key);
  if (first.empty() || !certificate_public_key(first, &modulus, &exponent) ||
      !rsa_private_key_from_der(key_der, &made->key)) {
    log_tls("TLS: Cannot read the server certificate or key; keeping the old ones");
    return false;
  }
  str n = big_to_byte_str(&made->key.n);
  if (std::string(n.data(), static_cast<size_t>(n.length())) != modulus) {
    log_tls("TLS: The server key does not belong to the certificate; keeping the old ones");
    return false;
  }
  // The chain in the order of the file, own certificate first.
  size_t pos = 0;
  while (made->chain_length < 4) {
    size_t begin = certificate_pem.find("-----BEGIN CERTIFICATE-----", pos);
    if (begin == std::string::npos) break;
    size_t end = certificate_pem.find("-----END CERTIFICATE-----", begin);
    if (end == std::string::npos) break;
    end += 25;
    std::string der =
        pem_blocks(certificate_pem.substr(begin, end - begin), "CERTIFICATE", nullptr);
    if (!der.empty()) made->chain[made->chain_length++] = der;
    pos = end;
  }
  mutex_guard guard(tls_identity_mutex);
  server_identity = made;
  return true;
}

std::shared_ptr<tls_identity const> tls_server_identity() {
  mutex_guard guard(tls_identity_mutex);
  return server_identity;
}

tls::tls(bool client_role) : client(client_role), expect(client_role ? 2 : 1) {}

void tls::set_offered_suites(std::initializer_list<uint16_t> list) {
  offered.clear();
  for (uint16_t code : list)
    if (find_suite(code)) put16(offered, code);
}

tls_session tls::session() const {
  tls_session s;
  if (state != tls_established) return s;
  s.session_id = session_id;
  s.master_secret = master_secret;
  s.cipher_suite = suite;
  s.version = version;
  if (peer_checked) s.server_name = server_name;
  return s;
}

str tls::take_output() {
  str out(output.data(), static_cast<int32_t>(output.size()));
  output.clear();
  return out;
}
str tls::take_plaintext() {
  str out(plaintext.data(), static_cast<int32_t>(plaintext.size()));
  plaintext.clear();
  return out;
}
std::string tls::take_output_bytes() { return std::exchange(output, std::string()); }
std::string tls::take_plaintext_bytes() { return std::exchange(plaintext, std::string()); }

void tls::fail(int description) {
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

void tls::close() {
  if (state == tls_closed || state == tls_failed) return;
  char body[2] = {1, 0};
  send_record(21, body, 2);
  state = tls_closed;
}

void tls::send(str const& data) { send_bytes(data.data(), static_cast<size_t>(data.length())); }

void tls::send_bytes(char const* data, size_t length) {
  if (state == tls_closed || state == tls_failed) return;
  if (state != tls_established) {
    pending.append(data, length);
    if (client && !started) start_client();
    return;
  }
  for (size_t done = 0; done < length;) {
    size_t n = std::min<size_t>(length - done, 16000);
    send_record(23, data + done, n);
    done += n;
  }
}

void tls::receive(str const& bytes) {
  receive_bytes(bytes.data(), static_cast<size_t>(bytes.length()));
}

// Records are framed by their 5-byte header alone, so short records (an alert, a
// ChangeCipherSpec) are taken as soon as they are complete.
void tls::receive_bytes(char const* data, size_t length) {
  if (state == tls_closed || state == tls_failed) return;
  input.append(data, length);
  size_t pos = 0;
  if (awaits_first_client_hello() && input.size() >= 2 &&
      (static_cast<unsigned char>(input[0]) & 0x80)) {
    // RFC 2246 E.1: a client that also speaks SSL 2.0 opens with its CLIENT-HELLO in the SSL 2.0
    // record format: two length bytes whose top bit is set, then the message.
    auto const* h = reinterpret_cast<unsigned char const*>(input.data());
    size_t n = (static_cast<size_t>(h[0] & 0x7F) << 8) | h[1];
    if (input.size() < 2 + n) return;
    std::string message = input.substr(2, n);
    pos = 2 + n;
    server_sslv2_client_hello(message);
  }
  while (state != tls_closed && state != tls_failed && input.size() - pos >= 5) {
    auto const* h = reinterpret_cast<unsigned char const*>(input.data() + pos);
    size_t n = (static_cast<size_t>(h[3]) << 8) | h[4];
    if (h[0] < 20 || h[0] > 23 || h[1] != 3) {
      fail(h[0] == 0x80 ? tls_alert_protocol_version : tls_alert_unexpected_message);
      break;
    }
    if (n > max_record) {
      fail(tls_alert_record_overflow);
      break;
    }
    if (input.size() - pos < 5 + n) break;
    std::string body = input.substr(pos + 5, n);
    pos += 5 + n;
    handle_record(h[0], body);
  }
  input.erase(0, std::min(pos, input.size()));
}

void tls::handle_record(uint8_t type, std::string& body) {
  if (!open_record(type, body)) return;
  switch (type) {
    case 20:
      if (body.size() != 1 || body[0] != 1 || !expect_ccs)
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

void tls::handle_alert(std::string const& body) {
  if (body.size() != 2) return fail(tls_alert_decode_error);
  alert = static_cast<unsigned char>(body[1]);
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

void tls::handle_handshake_bytes(std::string const& body) {
  handshake_input += body;
  while (handshake_input.size() >= 4 && state != tls_failed && state != tls_closed) {
    auto const* h = reinterpret_cast<unsigned char const*>(handshake_input.data());
    size_t n = (static_cast<size_t>(h[1]) << 16) | (static_cast<size_t>(h[2]) << 8) | h[3];
    if (n > max_handshake) return fail(tls_alert_decode_error);
    if (handshake_input.size() < 4 + n) return;
    uint8_t type = h[0];
    std::string message = handshake_input.substr(0, 4 + n);
    handshake_input.erase(0, 4 + n);
    handle_message(type, message);
  }
}

void tls::handle_message(uint8_t type, std::string const& message) {
  std::string body = message.substr(4);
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

void tls::send_handshake(uint8_t type, std::string const& body) {
  std::string message(1, static_cast<char>(type));
  put24(message, body.size());
  message += body;
  handshake_messages += message;
  send_record(22, message.data(), message.size());
}

std::string tls::certificate_request() {
  if (root_ca.empty()) return std::string();
  // RFC 2246 7.4.4: certificate types (rsa_sign only), then the distinguished names of the
  // authorities we trust. Names that would carry the message past one record (RFC 2246 6.2.1)
  // are left out rather than sending a record a peer must refuse.
  std::string names;
  for (auto const& [common_name, name] : root_ca) {
    if (4 + 3 + 2 + names.size() + 2 + size_t(name.length()) > 16384) break;
    put16(names, size_t(name.length()));
    names.append(name.data(), size_t(name.length()));
  }
  std::string body("\x01\x01", 2);
  put16(body, names.size());
  body += names;
  std::string message(1, '\x0d');
  put24(message, body.size());
  message += body;
  handshake_messages += message;
  std::string record(1, '\x16');
  put16(record, version);
  put16(record, message.size());
  return record + message;
}

void tls::start_client() {
  started = true;
  client_random = random_string(32);
  std::string body;
  put16(body, 0x0301);
  body += client_random;
  // A session checked for another name (or not checked) would let a resumption skip the
  // certificate check for this one.
  bool may_resume = !verify_peer || (!server_name.empty() && offer.server_name == server_name);
  if (!may_resume || offer.session_id.size() > 32) offer = tls_session();
  std::string sid = offer.session_id;
  body += static_cast<char>(sid.size());
  body += sid;
  // The empty renegotiation_info SCSV (RFC 5746 3.3): we never renegotiate.
  put16(body, offered.size() + 2);
  body += offered;
  put16(body, 0x00FF);
  body += std::string("\x01\x00", 2);
  body += client_hello_extensions();
  send_handshake(1, body);
  expect = 2;
}

// RFC 6066 3: the server_name extension, so that a server with several names picks the
// certificate for ours. Address literals are not sent.
std::string tls::client_hello_extensions() const {
  unsigned char address[16];
  if (server_name.empty() || server_name.size() > 255 ||
      inet_pton(AF_INET, server_name.c_str(), address) == 1 ||
      inet_pton(AF_INET6, server_name.c_str(), address) == 1)
    return std::string();
  std::string name_list(1, '\0');
  put16(name_list, server_name.size());
  name_list += server_name;
  std::string extension;
  put16(extension, 0x0000);
  put16(extension, name_list.size() + 2);
  put16(extension, name_list.size());
  extension += name_list;
  std::string block;
  put16(block, extension.size());
  return block + extension;
}

void tls::server_client_hello(std::string const& body) {
  reader r(body);
  client_version = static_cast<uint16_t>(r.number(2));
  client_random = r.bytes(32);
  std::string sid = r.bytes(r.number(1));
  size_t suites_length = r.number(2);
  std::string list = r.bytes(suites_length);
  std::string compressions = r.bytes(r.number(1));
  if (!r.ok || sid.size() > 32 || suites_length % 2 || suites_length == 0)
    return fail(tls_alert_decode_error);
  if (client_version < 0x0300 || (client_version >> 8) != 3)
    return fail(tls_alert_protocol_version);
  version = client_version >= 0x0301 ? 0x0301 : 0x0300;
  if (compressions.find('\0') == std::string::npos) return fail(tls_alert_handshake_failure);
  // The client's preference wins among the suites we support.
  suite = 0;
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    uint16_t code = static_cast<uint16_t>((static_cast<unsigned char>(list[i]) << 8) |
                                          static_cast<unsigned char>(list[i + 1]));
    if (code == 0x00FF) secure_renegotiation = true;
    if (!suite && find_suite(code)) suite = code;
  }
  if (r.left() >= 2) {
    size_t ext_length = r.number(2);
    std::string extensions = r.bytes(ext_length);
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
  if (!identity || identity->chain_length == 0) {
    log_tls("TLS: No server certificate");
    return fail(tls_alert_handshake_failure);
  }
  server_random = random_string(32);
  tls_session cached;
  if (!sid.empty()) {
    mutex_guard guard(tls_sessions_mutex);
    auto it = tls_sessions.find(sid);
    if (it != tls_sessions.end() && it->second.expires_ns > now_ns() &&
        it->second.cipher_suite == suite && it->second.version == version)
      cached = it->second;
  }
  resumed_session = !cached.master_secret.empty();
  session_id = resumed_session ? sid : random_string(32);
  std::string hello;
  put16(hello, version);
  hello += server_random;
  hello += static_cast<char>(session_id.size());
  hello += session_id;
  put16(hello, suite);
  hello += '\0';
  if (secure_renegotiation && version == 0x0301)
    hello += std::string("\x00\x05\xff\x01\x00\x01\x00", 7);
  send_handshake(2, hello);
  if (resumed_session) {
    master_secret = cached.master_secret;
    derive_keys();
    send_change_cipher_spec_and_finished();
    expect_ccs = true;
    expect = 20;
    return;
  }
  std::string chain;
  for (int i = 0; i < identity->chain_length; i++) {
    put24(chain, identity->chain[i].size());
    chain += identity->chain[i];
  }
  std::string certificate;
  put24(certificate, chain.size());
  certificate += chain;
  send_handshake(11, certificate);
  send_handshake(14, std::string());
  expect = 16;
}

bool tls::awaits_first_client_hello() const {
  return !client && expect == 1 && handshake_messages.empty() && handshake_input.empty() &&
         !handshake_done;
}

// RFC 2246 E.1 and RFC 6101 E.1: the SSL 2.0 CLIENT-HELLO of a client that also speaks SSL 3.0
// or TLS 1.0. It is taken as the ClientHello it stands for: the cipher specs whose first byte
// is 0 are the TLS suites, the challenge, right-aligned in 32 bytes, is the client random, and
// the message itself (from msg_type on) starts the handshake hashes.
void tls::server_sslv2_client_hello(std::string const& message) {
  reader r(message);
  size_t const type = r.number(1);
  size_t const hello_version = r.number(2);
  size_t const specs_length = r.number(2);
  size_t const sid_length = r.number(2);
  size_t const challenge_length = r.number(2);
  std::string const specs = r.bytes(specs_length);
  std::string const sid = r.bytes(sid_length);
  std::string const challenge = r.bytes(challenge_length);
  if (!r.ok || type != 1 || specs_length == 0 || specs_length % 3 || challenge_length < 16 ||
      challenge_length > 32 || (sid_length != 0 && sid_length != 16) || r.left() != 0)
    return fail(tls_alert_decode_error);
  // A hello that offers SSL 2.0 only has no version this server speaks.
  if (hello_version < 0x0300) return fail(tls_alert_protocol_version);
  std::string hello;
  put16(hello, static_cast<uint16_t>(hello_version));
  hello += std::string(32 - challenge_length, '\0') + challenge;
  hello += static_cast<char>(sid.size());
  hello += sid;
  std::string suites;
  for (size_t i = 0; i + 2 < specs.size(); i += 3)
    if (specs[i] == '\0') suites += specs.substr(i + 1, 2);
  if (suites.empty()) {
    log_tls("TLS: No common cipher suite with the client");
    return fail(tls_alert_handshake_failure);
  }
  put16(hello, static_cast<uint16_t>(suites.size()));
  hello += suites;
  hello += std::string("\x01\x00", 2);  // the null compression, the only one SSL 2.0 knows
  handshake_messages += message;
  server_client_hello(hello);
}

// RFC 5246 7.4.7.1: whatever is wrong with the encrypted pre-master secret, go on with a random
// one, so that the peer cannot tell a padding failure from a bad Finished.
void tls::server_key_exchange(std::string const& body) {
  std::string encrypted = body;
  if (!ssl3()) {
    reader r(body);
    encrypted = r.bytes(r.number(2));
    if (!r.ok || r.left() != 0) return fail(tls_alert_decode_error);
  }
  std::string pre_master = random_string(48);
  pre_master[0] = static_cast<char>(client_version >> 8);
  pre_master[1] = static_cast<char>(client_version & 0xff);
  str message;
  int size = rsa_modulus_size(&identity->key);
  bool good = static_cast<int>(encrypted.size()) == size &&
              rsa_decrypt_pkcs1(str(encrypted.data(), static_cast<int32_t>(encrypted.size())),
                                &identity->key, &message);
  good = good && message.length() == 48 && message.char_at(0) == (client_version >> 8) &&
         message.char_at(1) == (client_version & 0xff);
  if (good) pre_master.assign(message.data(), 48);
  master_secret = tls_master_secret(ssl3(), pre_master, client_random, server_random);
  derive_keys();
  expect_ccs = true;
  expect = 20;
}

void tls::client_server_hello(std::string const& body) {
  reader r(body);
  uint16_t server_version = static_cast<uint16_t>(r.number(2));
  server_random = r.bytes(32);
  std::string sid = r.bytes(r.number(1));
  suite = static_cast<uint16_t>(r.number(2));
  size_t compression = r.number(1);
  if (!r.ok || sid.size() > 32) return fail(tls_alert_decode_error);
  if (server_version != 0x0301 && server_version != 0x0300) return fail(tls_alert_protocol_version);
  version = server_version;
  bool offered_suite = false;
  for (size_t i = 0; i + 1 < offered.size(); i += 2)
    if (((static_cast<unsigned char>(offered[i]) << 8) |
         static_cast<unsigned char>(offered[i + 1])) == suite)
      offered_suite = true;
  if (!offered_suite || compression != 0) {
    log_tls("TLS: The server chose a suite we did not offer");
    return fail(tls_alert_illegal_parameter);
  }
  session_id = sid;
  if (!sid.empty() && sid == offer.session_id && offer.cipher_suite == suite &&
      offer.version == version && offer.master_secret.size() == 48) {
    resumed_session = true;
    peer_checked = !offer.server_name.empty();
    master_secret = offer.master_secret;
    derive_keys();
    expect_ccs = true;
    expect = 20;
    return;
  }
  expect = 11;
}

void tls::client_certificate(std::string const& body) {
  reader r(body);
  size_t total = r.number(3);
  if (!r.ok || total != r.left() || total < 3) return fail(tls_alert_decode_error);
  std::vector<std::string> chain;
  while (r.ok && r.left() > 0) chain.push_back(r.bytes(r.number(3)));
  if (!r.ok || chain[0].empty()) return fail(tls_alert_decode_error);
  if (chain.size() > max_chain) {
    log_tls("TLS: The server's certificate chain is too long");
    return fail(tls_alert_bad_certificate);
  }
  std::string const& first = chain[0];
  peer_certificate_der = first;
  if (!certificate_public_key(first, &peer_modulus, &peer_exponent) || peer_modulus.size() > 512 ||
      peer_modulus.size() < 64) {
    log_tls("TLS: Cannot use the server's certificate");
    return fail(tls_alert_bad_certificate);
  }
  if (verify_peer && !check_peer_chain(chain)) return;
  expect = 14;
}

// Refuses (with a log line and the matching alert) a server whose chain does not lead to a
// trusted root or whose certificate is not for the name we connected to.
bool tls::check_peer_chain(std::vector<std::string> const& chain) {
  chain_result result = chain_name_mismatch;
  if (!server_name.empty())
    result = check_server_chain(chain, server_name, static_cast<int64_t>(time(nullptr)),
                                *trusted_roots());
  if (result == chain_ok) return peer_checked = true;
  if (log_enabled(log_general, 4)) {
    char text[400];
    snprintf(text, sizeof text, "TLS: Refusing the certificate of server \"%.255s\": %s",
             server_name.c_str(),
             server_name.empty() ? "no server name to check" : chain_result_text(result));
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

void tls::client_hello_done() {
  // We have no client certificate: TLS 1.0 sends an empty Certificate (RFC 2246 7.4.6), SSL 3.0
  // a no_certificate warning (RFC 6101 5.4).
  if (certificate_requested && !ssl3()) send_handshake(11, std::string(3, '\0'));
  if (certificate_requested && ssl3()) {
    char warning[2] = {1, 41};
    send_record(21, warning, 2);
  }
  std::string pre_master = random_string(48);
  pre_master[0] = 3;
  pre_master[1] = 1;
  size_t k = peer_modulus.size();
  // PKCS #1 v1.5 type 2 block: 00 02, non-zero random padding, 00, the secret.
  str pad = random_nonzero_bytes(static_cast<int>(k - 3 - 48));
  std::string block("\x00\x02", 2);
  block.append(pad.data(), static_cast<size_t>(pad.length()));
  block += '\0';
  block += pre_master;
  rsa_key key;
  rsa_key_init(&key);
  str e = hex_encode(str(peer_exponent.data(), static_cast<int32_t>(peer_exponent.size())));
  str n = hex_encode(str(peer_modulus.data(), static_cast<int32_t>(peer_modulus.size())));
  std::vector<uint8_t> out(k + 1);
  int out_length = static_cast<int>(out.size());
  if (block.size() != k || !rsa_public_key_from_hex(e, n, &key) ||
      !rsa_transform(reinterpret_cast<uint8_t const*>(block.data()), static_cast<int>(k),
                     out.data(), &out_length, true, &key)) {
    log_tls("TLS: Cannot encrypt to the server's key");
    return fail(tls_alert_internal_error);
  }
  std::string encrypted(k - static_cast<size_t>(out_length), '\0');
  encrypted.append(reinterpret_cast<char*>(out.data()), static_cast<size_t>(out_length));
  std::string exchange;
  if (!ssl3()) put16(exchange, encrypted.size());
  exchange += encrypted;
  send_handshake(16, exchange);
  master_secret = tls_master_secret(ssl3(), pre_master, client_random, server_random);
  derive_keys();
  send_change_cipher_spec_and_finished();
  expect_ccs = true;
  expect = 20;
}

void tls::derive_keys() {
  suite_info const* s = find_suite(suite);
  size_t mac_length = s->sha1 ? 20 : 16;
  std::string block = tls_key_block(ssl3(), master_secret, client_random, server_random,
                                    2 * (mac_length + s->key_length + s->iv_length));
  size_t at = 0;
  auto take = [&](size_t n) {
    std::string v = block.substr(at, n);
    at += n;
    return v;
  };
  std::string client_mac = take(mac_length), server_mac = take(mac_length);
  std::string client_key = take(s->key_length), server_key = take(s->key_length);
  std::string client_iv = take(s->iv_length), server_iv = take(s->iv_length);
  for (tls_direction* d : {&read, &write}) {
    bool client_side = (d == &write) == client;
    d->cipher = s->cipher;
    d->sha1 = s->sha1;
    d->active = false;
    d->mac_secret = client_side ? client_mac : server_mac;
    std::string const& key = client_side ? client_key : server_key;
    std::string const& iv = client_side ? client_iv : server_iv;
    if (s->cipher == tls_cipher::rc4)
      rc4_setup(d->rc4, str(key.data(), static_cast<int32_t>(key.size())));
    if (!iv.empty()) memcpy(d->iv, iv.data(), iv.size());
    auto const* k = reinterpret_cast<uint8_t const*>(key.data());
    bool decrypt = d == &read;
    // The key block holds exactly the suite's key length, which aes_set_key accepts.
    if (s->cipher == tls_cipher::aes) (void)aes_set_key(k, key.size(), decrypt, d->aes);
    if (s->cipher == tls_cipher::des) des_key_schedule(k, decrypt, d->schedules);
    if (s->cipher == tls_cipher::triple_des) {
      // EDE: encrypt with K1, decrypt with K2, encrypt with K3; the reverse to decrypt.
      des_key_schedule(k + (decrypt ? 16 : 0), decrypt, d->schedules);
      des_key_schedule(k + 8, !decrypt, d->schedules + 32);
      des_key_schedule(k + (decrypt ? 0 : 16), decrypt, d->schedules + 64);
    }
  }
}

void tls::send_change_cipher_spec_and_finished() {
  char ccs = 1;
  send_record(20, &ccs, 1);
  write.active = true;
  write.sequence = 0;
  send_handshake(20, tls_finished_data(ssl3(), client, master_secret, handshake_messages));
}

void tls::change_cipher_spec() {
  expect_ccs = false;
  read.active = true;
  read.sequence = 0;
}

void tls::finished(std::string const& body) {
  std::string want = tls_finished_data(ssl3(), !client, master_secret, handshake_messages);
  if (body.size() != want.size() || !equal_constant_time(body.data(), want.data(), want.size())) {
    log_tls("TLS: The peer's Finished does not verify");
    return fail(ssl3() ? tls_alert_handshake_failure : tls_alert_decrypt_error);
  }
  std::string message("\x14", 1);
  put24(message, body.size());
  handshake_messages += message + body;
  bool we_finish = client ? !resumed_session : resumed_session;
  if (!we_finish) send_change_cipher_spec_and_finished();
  finish_handshake();
}

void tls::finish_handshake() {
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
  std::string waiting = std::exchange(pending, std::string());
  if (!waiting.empty()) send_bytes(waiting.data(), waiting.size());
}

void tls::send_record(uint8_t type, char const* data, size_t length) {
  std::string body(data, length);
  tls_direction& d = write;
  if (d.active) {
    body += tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type, version, data, length);
    if (d.cipher == tls_cipher::rc4) {
      rc4_crypt_raw(d.rc4, reinterpret_cast<uint8_t*>(body.data()), body.size());
    } else if (size_t const block = block_size(d.cipher)) {
      size_t pad = block - 1 - body.size() % block;
      body.append(pad + 1, static_cast<char>(pad));
      auto* p = reinterpret_cast<uint8_t*>(body.data());
      for (size_t i = 0; i < body.size(); i += block) {
        for (size_t j = 0; j < block; j++) p[i + j] ^= d.iv[j];
        encrypt_block(d, p + i);
        memcpy(d.iv, p + i, block);
      }
    }
  }
  output += static_cast<char>(type);
  put16(output, version);
  put16(output, body.size());
  output += body;
}

// Decrypts and checks one received record in place. The MAC is compared in constant time, and
// a padding fault is reported the same way as a MAC fault (bad_record_mac), after the same
// work: see the note in tls.h.
bool tls::open_record(uint8_t type, std::string& body) {
  tls_direction& d = read;
  if (!d.active) return true;
  size_t mac_length = d.sha1 ? 20 : 16;
  size_t const block = block_size(d.cipher);
  if (d.cipher == tls_cipher::rc4) {
    rc4_crypt_raw(d.rc4, reinterpret_cast<uint8_t*>(body.data()), body.size());
  } else if (block) {
    // The size alone (public) decides this: at least one block and room for the MAC and the
    // padding length byte.
    if (body.empty() || body.size() % block || body.size() < mac_length + 1) {
      fail(tls_alert_bad_record_mac);
      return false;
    }
    auto* p = reinterpret_cast<uint8_t*>(body.data());
    uint8_t next_iv[16];
    for (size_t i = 0; i < body.size(); i += block) {
      memcpy(next_iv, p + i, block);
      decrypt_block(d, p + i);
      for (size_t j = 0; j < block; j++) p[i + j] ^= d.iv[j];
      memcpy(d.iv, next_iv, block);
    }
    return open_cbc_payload(type, body);
  }
  if (body.size() < mac_length) {
    fail(tls_alert_bad_record_mac);
    return false;
  }
  size_t length = body.size() - mac_length;
  std::string want = tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type, version,
                                    body.data(), length);
  if (!equal_constant_time(want.data(), body.data() + length, mac_length)) {
    fail(tls_alert_bad_record_mac);
    return false;
  }
  body.resize(length);
  return true;
}

// The padding and MAC check of a decrypted CBC record. A bad padding counts as no padding (RFC
// 4346 6.2.3.2), so the MAC is still computed and compared; the padding bytes are read over a
// span that depends on the record size only, and dummy SHA-1 blocks make up the difference
// between the payload's MAC and that of the longest payload the record could hold.
bool tls::open_cbc_payload(uint8_t type, std::string& body) {
  tls_direction& d = read;
  size_t const mac_length = d.sha1 ? 20 : 16;
  size_t const size = body.size();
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
  std::string const want = tls_record_mac(ssl3(), d.sha1, d.mac_secret, d.sequence++, type,
                                          version, body.data(), length);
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
  body.resize(length);
  return true;
}
