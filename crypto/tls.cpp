// TLS 1.3 and 1.2 of both roles through libssl and memory BIOs; TLS 1.0 hellos of old phones to
// the exchange's own engine when the administrator allows them.
#include "crypto/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/str_format.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls_legacy.h"

mutex tls_sessions_mutex;
std::map<str, tls_session> tls_sessions;
std::atomic<bool> tls_legacy_phones{false};

namespace {

// TLS serves SIP, the web server, mail and the HTTP client alike: its lines go to "general".

mutex tls_identity_mutex;
std::shared_ptr<tls_identity const> server_identity GUARDED_BY(tls_identity_mutex);

// TLS 1.2: ECDHE only (forward secrecy), AEAD only; ECDSA first for a pasted ECDSA pair.
constexpr char tls12_suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char tls13_suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char groups[] = "X25519:P-256";
// TLS 1.3 and 1.2 server sessions: how many, and for how long a client may resume one.
constexpr long server_session_limit = 10240;
constexpr long server_session_seconds = 300;

void log_tls(str const& text) {
  if (log_enabled(log_general, 4)) log_message(log_general, 4, text);
}

// The reason of libssl's last error on this thread, for a log line.
str ssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  char const* reason = code ? ERR_reason_error_string(code) : nullptr;
  return str(reason ? reason : "connection ended");
}

bool apply_policy(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, tls12_suites) == 1 &&
         SSL_CTX_set_ciphersuites(context, tls13_suites) == 1 &&
         SSL_CTX_set1_groups_list(context, groups) == 1;
}

// A key file is never encrypted here; without this libssl would ask on the terminal.
int no_password(char*, int, int, void*) { return 0; }

struct bio_closer {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_closer>;

bio_ptr memory_reader(str const& text) {
  return bio_ptr(BIO_new_mem_buf(text.data(), text.length()));
}

// The server context of one certificate chain and key; null (with the reason in *why) when
// they do not load or do not belong together.
std::shared_ptr<ssl_ctx_st> server_context(str const& certificate_pem, str const& key_pem,
                                           char const** why) {
  *why = "TLS: Cannot read the server certificate or key";
  std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || !apply_policy(context.get())) return nullptr;
  SSL_CTX* c = context.get();
  bio_ptr certificates = memory_reader(certificate_pem);
  X509* first = PEM_read_bio_X509(certificates.get(), nullptr, no_password, nullptr);
  if (!first) return nullptr;
  bool const used = SSL_CTX_use_certificate(c, first) == 1;
  X509_free(first);
  if (!used) return nullptr;
  while (X509* more = PEM_read_bio_X509(certificates.get(), nullptr, no_password, nullptr))
    if (SSL_CTX_add0_chain_cert(c, more) != 1) X509_free(more);
  ERR_clear_error();  // the end of the PEM text
  bio_ptr key_text = memory_reader(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text.get(), nullptr, no_password, nullptr);
  if (!key) return nullptr;
  bool const key_used = SSL_CTX_use_PrivateKey(c, key) == 1 && SSL_CTX_check_private_key(c) == 1;
  EVP_PKEY_free(key);
  if (!key_used) {
    *why = "TLS: The server key does not belong to the certificate";
    return nullptr;
  }
  // Resumption from the session cache in both versions: TLS 1.2 by session id, TLS 1.3 by a
  // ticket that names the cached session (SSL_OP_NO_TICKET makes libssl's 1.3 tickets
  // stateful), so there are no ticket keys to rotate and a new identity forgets them all.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, server_session_limit);
  SSL_CTX_set_timeout(c, server_session_seconds);
  static unsigned char const id_context[] = "velmora";
  SSL_CTX_set_session_id_context(c, id_context, sizeof id_context - 1);
  return context;
}

// The client context: the trusted roots of the "certs" directory and the system's store.
// Made again when the roots change; guarded by client_context_mutex (a leaf).
// Handshakes in progress per source address; guarded by tls_slots_mutex (a leaf).
mutex tls_slots_mutex;
std::map<str, int> handshake_slots GUARDED_BY(tls_slots_mutex);

void give_slot(str const& source) {
  if (source.is_empty()) return;
  mutex_guard guard(tls_slots_mutex);
  auto found = handshake_slots.find(source);
  if (found != handshake_slots.end() && --found->second <= 0) handshake_slots.erase(found);
}

mutex client_context_mutex;
std::shared_ptr<std::vector<str> const> client_roots GUARDED_BY(client_context_mutex);
std::shared_ptr<ssl_ctx_st> client_context_made GUARDED_BY(client_context_mutex);

std::shared_ptr<ssl_ctx_st> client_context() {
  auto roots = trusted_roots();
  mutex_guard guard(client_context_mutex);
  if (client_context_made && client_roots == roots) return client_context_made;
  std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || !apply_policy(context.get())) return nullptr;
  // Debian's ca-certificates: the public mail and application servers.
  (void)SSL_CTX_set_default_verify_paths(context.get());
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  for (str const& der : *roots) {
    auto const* p = reinterpret_cast<unsigned char const*>(der.data());
    X509* root = d2i_X509(nullptr, &p, der.length());
    if (!root) continue;
    (void)X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  // A trusted certificate is trusted as it stands, even when it is not self-signed (a
  // server's own certificate placed in "certs").
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  client_roots = roots;
  client_context_made = context;
  return context;
}

// The certificate check's result in the words the log uses for every client role.
str verify_reason(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return str(chain_result_text(chain_unknown_issuer));
    case X509_V_ERR_CERT_HAS_EXPIRED: return str(chain_result_text(chain_expired));
    case X509_V_ERR_CERT_NOT_YET_VALID: return str(chain_result_text(chain_not_yet_valid));
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return str(chain_result_text(chain_name_mismatch));
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return str(chain_result_text(chain_bad_signature));
    case X509_V_ERR_INVALID_CA: return str(chain_result_text(chain_not_a_ca));
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return str(chain_result_text(chain_critical_extension));
  }
  return str(X509_verify_cert_error_string(code));
}

bool is_address_literal(str const& name) {
  unsigned char address[16];
  str copy = name;
  return inet_pton(AF_INET, copy.c_str(), address) == 1 ||
         inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

// What the first bytes of a server connection ask for.
enum class hello_kind { more, current, legacy, too_long };

hello_kind classify_hello(str const& bytes) {
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  int32_t const n = bytes.length();
  if (n < 1) return hello_kind::more;
  bool const legacy_on = tls_legacy_phones.load(std::memory_order_relaxed);
  if (p[0] & 0x80) {
    // RFC 2246 E.1: an SSL 2.0-format CLIENT-HELLO: length, msg_type 1, then the version.
    // One asking for TLS 1.0 may go to the TLS 1.0 engine; the rest (SSL 2.0 or 3.0 only)
    // get libssl's refusal.
    if (n < 5) return hello_kind::more;
    bool const tls10 = p[2] == 1 && p[3] == 3 && p[4] == 1;
    return legacy_on && tls10 ? hello_kind::legacy : hello_kind::current;
  }
  // A handshake record whose first message is a ClientHello: its length and client_version.
  if (p[0] != 22) return hello_kind::current;
  if (n < 11) return hello_kind::more;
  if (p[5] != 1) return hello_kind::current;
  int32_t const length = (p[6] << 16) | (p[7] << 8) | p[8];
  if (length > tls_client_hello_limit) return hello_kind::too_long;
  // A client of TLS 1.3 says 0x0303 here (RFC 8446 4.1.2) and names its versions in an
  // extension; 0x0301 is a client whose newest version is TLS 1.0.
  bool const tls10 = p[9] == 3 && p[10] == 1;
  return legacy_on && tls10 ? hello_kind::legacy : hello_kind::current;
}

}  // namespace

int64_t tls_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct tls_engine {
  bool client;
  tls_status state = tls_handshaking;
  int alert = -1;
  bool handshake_done = false;
  bool verify_peer = true;
  int64_t started_ns = 0;
  str server_name;
  str output, plaintext, pending, hello;
  tls_session offer;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  std::shared_ptr<tls_identity const> identity;
  std::shared_ptr<ssl_ctx_st> context;
  std::unique_ptr<tls_legacy> legacy_engine;
  str slot;  // the source whose handshake count this connection holds; empty: none

  explicit tls_engine(bool client_role) : client(client_role) {
    if (!client) started_ns = tls_now_ns();
  }
  ~tls_engine() {
    release_slot();
    if (!ssl) return;
    // Most phones and browsers just close the TCP connection; libssl would take that for a
    // broken session and drop it from the cache. A session that failed is dropped.
    if (state == tls_established || state == tls_closed)
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
  }
  tls_engine(tls_engine const&) = delete;
  tls_engine& operator=(tls_engine const&) = delete;

  bool done() const { return state == tls_closed || state == tls_failed; }
  void release_slot() { give_slot(std::exchange(slot, str())); }
  bool make_ssl(SSL_CTX* c);
  void start_server();
  void start_client();
  void start_legacy();
  void feed(char const* data, int32_t length);
  void pump();
  void read_all();
  void write_all(str const& data);
  void established();
  void failed_by_library();
  void refuse(int description);
  void drain();
  void sync_legacy();
};

namespace {

void note_alert(SSL const* ssl, int where, int value) {
  if (!(where & SSL_CB_ALERT)) return;
  auto* engine = static_cast<tls_engine*>(SSL_get_app_data(ssl));
  if (engine) engine->alert = value & 0xff;
}

int refuse_every_certificate(int, X509_STORE_CTX* store) {
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

bool tls_engine::make_ssl(SSL_CTX* c) {
  ssl = SSL_new(c);
  in = BIO_new(BIO_s_mem());
  out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    in = out = nullptr;
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    log_tls(str("TLS: Out of memory for a connection"));
    refuse(tls_alert_internal_error);
    return false;
  }
  // A memory BIO that is empty asks for more instead of reporting the end of input.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_app_data(ssl, this);
  SSL_set_info_callback(ssl, note_alert);
  return true;
}

void tls_engine::start_server() {
  identity = tls_server_identity();
  if (!identity || !identity->context) {
    log_tls(str("TLS: No server certificate"));
    return refuse(tls_alert_handshake_failure);
  }
  if (!make_ssl(identity->context.get())) return;
  SSL_set_accept_state(ssl);
}

void tls_engine::start_client() {
  context = client_context();
  if (!context) {
    log_tls(str("TLS: Cannot set up the client"));
    state = tls_failed;
    alert = tls_alert_internal_error;
    return;
  }
  if (!make_ssl(context.get())) return;
  SSL_set_connect_state(ssl);
  str name = server_name;
  if (name.length() > 2 && name[0] == '[' && name[name.length() - 1] == ']')
    name = name.substr(1, name.length() - 2);
  bool const literal = is_address_literal(name);
  // RFC 6066 3: a host name, never an address literal.
  if (!literal && name.length() <= 255 && !name.is_empty())
    (void)SSL_set_tlsext_host_name(ssl, name.c_str());
  if (verify_peer && name.is_empty()) {
    // Without a name no certificate can be right: the server hears why (bad_certificate).
    SSL_set_verify(ssl, SSL_VERIFY_PEER, refuse_every_certificate);
  } else if (verify_peer) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard stands for a whole leftmost label (RFC 6125 6.4.3).
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (literal)
      (void)X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      (void)X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  // A session checked for another name (or not checked) would let a resumption skip the
  // certificate check for this one.
  bool const may_resume = !verify_peer || offer.server_name == server_name;
  if (may_resume && !offer.saved.is_empty()) {
    auto const* p = reinterpret_cast<unsigned char const*>(offer.saved.data());
    SSL_SESSION* saved = d2i_SSL_SESSION(nullptr, &p, offer.saved.length());
    if (saved) {
      (void)SSL_set_session(ssl, saved);
      SSL_SESSION_free(saved);
    }
  }
  pump();
}

void tls_engine::start_legacy() {
  legacy_engine = std::make_unique<tls_legacy>(false);
  legacy_engine->receive(std::exchange(hello, str()));
  sync_legacy();
}

void tls_engine::sync_legacy() {
  output += legacy_engine->take_output();
  plaintext += legacy_engine->take_plaintext();
  state = legacy_engine->status();
  alert = legacy_engine->last_alert();
  handshake_done = legacy_engine->handshake_finished();
}

// An alert of our own before libssl has the connection (RFC 8446 6: a plain alert record).
void tls_engine::refuse(int description) {
  char const record[7] = {21, 3, 1, 0, 2, 2, static_cast<char>(description)};
  output.append_bytes(record, 7);
  alert = description;
  state = tls_failed;
}

void tls_engine::feed(char const* data, int32_t length) {
  if (length > 0 && BIO_write(in, data, length) != length) {
    log_tls(str("TLS: Out of memory for a connection"));
    state = tls_failed;
    return;
  }
  pump();
}

void tls_engine::pump() {
  if (!handshake_done) {
    ERR_clear_error();
    int const r = SSL_do_handshake(ssl);
    if (r == 1) {
      established();
    } else {
      int const e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed_by_library();
    }
  }
  if (handshake_done && !done()) read_all();
  drain();
}

void tls_engine::established() {
  handshake_done = true;
  state = tls_established;
  str waiting = std::exchange(pending, str());
  if (!waiting.is_empty()) write_all(waiting);
}

void tls_engine::read_all() {
  char buffer[16384];
  // Until libssl holds nothing more to give and the input BIO is empty: one more read would
  // only report that it wants more.
  while (SSL_pending(ssl) > 0 || BIO_ctrl_pending(in) > 0) {
    ERR_clear_error();
    int const n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      plaintext.append_bytes(buffer, n);
      continue;
    }
    int const e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: answer it and end.
      (void)SSL_shutdown(ssl);
      state = tls_closed;
      return;
    }
    return failed_by_library();
  }
}

void tls_engine::write_all(str const& data) {
  ERR_clear_error();
  size_t written = 0;
  if (data.length() > 0 &&
      SSL_write_ex(ssl, data.data(), static_cast<size_t>(data.length()), &written) != 1)
    failed_by_library();
}

void tls_engine::failed_by_library() {
  state = tls_failed;
  if (client && SSL_get_verify_result(ssl) != X509_V_OK) {
    str const reason = server_name.is_empty() ? str("no server name to check")
                                              : verify_reason(SSL_get_verify_result(ssl));
    log_tls(str_format("TLS: Refusing the certificate of server \"%.255s\": %s", server_name,
                       reason));
  } else if (log_enabled(log_general, 4)) {
    log_message(log_general, 4,
                str_format("TLS: Session ended with alert %d (%s)", alert, ssl_error_text()));
  }
  ERR_clear_error();
}

void tls_engine::drain() {
  if (!out) return;
  size_t const waiting = BIO_ctrl_pending(out);
  if (waiting == 0) return;
  int32_t const at = output.length();
  output.extend(static_cast<int32_t>(waiting));
  int const got = BIO_read(out, output.writable_data() + at, static_cast<int>(waiting));
  output = output.left(at + (got > 0 ? got : 0));
}

int tls_handshakes_in_progress(str const& source) {
  mutex_guard guard(tls_slots_mutex);
  auto found = handshake_slots.find(source);
  return found == handshake_slots.end() ? 0 : found->second;
}

bool tls::take_handshake_slot(str const& source, int share) {
  tls_engine& e = *engine;
  if (e.client || e.handshake_done || e.done() || !e.slot.is_empty()) return true;
  mutex_guard guard(tls_slots_mutex);
  int& held = handshake_slots[source];
  if (held >= share) {
    if (held == 0) handshake_slots.erase(source);
    return false;
  }
  held++;
  e.slot = str(source.data(), source.length());
  return true;
}

int tls_session_count() {
  int count = 0;
  {
    mutex_guard guard(tls_sessions_mutex);
    count = static_cast<int>(tls_sessions.size());
  }
  auto identity = tls_server_identity();
  if (identity && identity->context)
    count += static_cast<int>(SSL_CTX_sess_number(identity->context.get()));
  return count;
}

void tls_forget_sessions() {
  {
    mutex_guard guard(tls_sessions_mutex);
    tls_sessions.clear();
  }
  auto identity = tls_server_identity();
  // Every session expires before a time this far ahead.
  if (identity && identity->context)
    SSL_CTX_flush_sessions(identity->context.get(),
                           static_cast<long>(time(nullptr)) + 10 * server_session_seconds);
}

bool tls_set_server_identity(str const& certificate_pem, str const& key_pem) {
  auto made = std::make_shared<tls_identity>();
  char const* why = nullptr;
  made->context = server_context(certificate_pem, key_pem, &why);
  if (!made->context) {
    log_tls(str_format("%S (%s); keeping the old ones", why, ssl_error_text()));
    ERR_clear_error();
    return false;
  }
  // The chain in the order of the file, own certificate first.
  for (str const& der : pem_block_list(certificate_pem, "CERTIFICATE")) {
    if (made->chain_length == 4) break;
    made->chain[made->chain_length++] = der;
  }
  // The TLS 1.0 engine needs the RSA key in its own form.
  str const key_der = pem_blocks(key_pem, "PRIVATE KEY", nullptr);
  rsa_key_init(&made->key);
  str modulus, exponent;
  made->has_rsa_key = made->chain_length > 0 &&
                      certificate_public_key(made->chain[0], &modulus, &exponent) &&
                      rsa_private_key_from_der(key_der, &made->key) &&
                      big_to_byte_str(&made->key.n) == modulus;
  mutex_guard guard(tls_identity_mutex);
  server_identity = made;
  return true;
}

std::shared_ptr<tls_identity const> tls_server_identity() {
  mutex_guard guard(tls_identity_mutex);
  return server_identity;
}

tls::tls(bool client) : engine(std::make_unique<tls_engine>(client)) {}
tls::~tls() = default;
tls::tls(tls&&) noexcept = default;
tls& tls::operator=(tls&&) noexcept = default;

namespace {

// Gives the source's handshake count back once the handshake has ended, however the call
// that ended it returns.
struct slot_release {
  tls_engine& e;
  ~slot_release() {
    if (e.handshake_done || e.done()) e.release_slot();
  }
};

}  // namespace

void tls::receive(str const& bytes) {
  tls_engine& e = *engine;
  if (e.done()) return;
  slot_release const release{e};
  if (e.legacy_engine) {
    e.legacy_engine->receive(bytes);
    return e.sync_legacy();
  }
  if (e.ssl) return e.feed(bytes.data(), bytes.length());
  if (e.client) {
    // Bytes before our ClientHello: nothing a server may send first.
    return e.refuse(tls_alert_unexpected_message);
  }
  // The first bytes decide which engine serves the connection.
  e.hello += bytes;
  switch (classify_hello(e.hello)) {
    case hello_kind::more: return;
    case hello_kind::too_long:
      log_tls(str("TLS: Refusing a ClientHello longer than 16384 bytes"));
      return e.refuse(tls_alert_handshake_failure);
    case hello_kind::legacy: return e.start_legacy();
    case hello_kind::current: break;
  }
  e.start_server();
  if (!e.ssl) return;
  str const first = std::exchange(e.hello, str());
  e.feed(first.data(), first.length());
}

void tls::send(str const& data) {
  tls_engine& e = *engine;
  if (e.done()) return;
  slot_release const release{e};
  if (e.legacy_engine) {
    e.legacy_engine->send(data);
    return e.sync_legacy();
  }
  if (!e.handshake_done) {
    e.pending += data;
    if (e.client && !e.ssl) e.start_client();
    return;
  }
  e.write_all(data);
  e.drain();
}

void tls::close() {
  tls_engine& e = *engine;
  if (e.done()) return;
  slot_release const release{e};
  if (e.legacy_engine) {
    e.legacy_engine->close();
    return e.sync_legacy();
  }
  if (e.ssl) {
    ERR_clear_error();
    (void)SSL_shutdown(e.ssl);
    ERR_clear_error();
    e.drain();
  }
  e.state = tls_closed;
}

str tls::take_output() { return std::exchange(engine->output, str()); }
str tls::take_plaintext() { return std::exchange(engine->plaintext, str()); }
tls_status tls::status() const { return engine->state; }
bool tls::handshake_finished() const { return engine->handshake_done; }
int tls::last_alert() const { return engine->alert; }
bool tls::legacy() const { return engine->legacy_engine != nullptr; }

uint16_t tls::chosen_suite() const {
  if (engine->legacy_engine) return engine->legacy_engine->chosen_suite();
  SSL_CIPHER const* cipher = engine->ssl ? SSL_get_current_cipher(engine->ssl) : nullptr;
  return cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
}

uint16_t tls::version() const {
  if (engine->legacy_engine) return engine->handshake_done ? 0x0301 : 0;
  if (!engine->ssl || !engine->handshake_done) return 0;
  return static_cast<uint16_t>(SSL_version(engine->ssl));
}

bool tls::resumed() const {
  if (engine->legacy_engine) return engine->legacy_engine->resumed();
  return engine->ssl && SSL_session_reused(engine->ssl) == 1;
}

int64_t tls::handshake_started_ns() const { return engine->started_ns; }

bool tls::handshake_overdue(int64_t now_ns) const {
  tls_engine const& e = *engine;
  return !e.client && !e.handshake_done && !e.done() &&
         now_ns - e.started_ns >= tls_handshake_limit_ns;
}

tls_session tls::session() const {
  tls_session s;
  tls_engine const& e = *engine;
  if (e.state != tls_established || !e.ssl) return s;
  SSL_SESSION* current = SSL_get1_session(e.ssl);
  if (!current) return s;
  if (SSL_SESSION_is_resumable(current) == 1) {
    int const size = i2d_SSL_SESSION(current, nullptr);
    if (size > 0) {
      s.saved = str(nullptr, size);
      auto* p = reinterpret_cast<unsigned char*>(s.saved.writable_data());
      (void)i2d_SSL_SESSION(current, &p);
    }
  }
  SSL_SESSION_free(current);
  s.version = static_cast<uint16_t>(SSL_version(e.ssl));
  if (e.verify_peer) s.server_name = e.server_name;
  return s;
}

void tls::set_resume_session(tls_session const& session) { engine->offer = session; }
void tls::set_server_name(str const& name) {
  engine->server_name = str(name.data(), name.length());
}
void tls::set_verify_peer(bool on) { engine->verify_peer = on; }

str tls::peer_certificate() const {
  if (engine->legacy_engine) return engine->legacy_engine->peer_certificate();
  X509* peer = engine->ssl ? SSL_get0_peer_certificate(engine->ssl) : nullptr;
  if (!peer) return str();
  int const size = i2d_X509(peer, nullptr);
  if (size <= 0) return str();
  str der(nullptr, size);
  auto* p = reinterpret_cast<unsigned char*>(der.writable_data());
  (void)i2d_X509(peer, &p);
  return der;
}
