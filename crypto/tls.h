// The TLS state of one connection, client or server role: TLS 1.3 and TLS 1.2 through
// OpenSSL's libssl, and for old phones the exchange's own TLS 1.0 engine (crypto/tls_legacy.h).
//
// A `tls` never touches a socket: its owner (a SIP, web, SMTP or HTTP client connection) hands
// every block of received bytes to receive(), application data to send(), and after each call
// takes the records to transmit with take_output() and the decrypted data with
// take_plaintext(). status() tells the owner when the handshake has finished and when the
// session has failed or been closed; after that nothing more is accepted. libssl reads and
// writes through two memory BIOs only.
//
// Versions and suites (the same in every role): TLS 1.3 with the suites OpenSSL offers
// (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305); TLS 1.2 only with ECDHE and AES-GCM or
// ChaCha20-Poly1305, so every session has forward secrecy. Groups X25519 and P-256. A server
// picks by its own preference, resumes sessions from its session cache (TLS 1.2 session ids,
// TLS 1.3 tickets that name a cached session) and never renegotiates (RFC 5746 secure
// renegotiation is announced, a request is refused). SSL 3.0 (RFC 7568), TLS 1.0 and 1.1
// (RFC 8996), RC4 (RFC 7465), DES, 3DES, export, NULL and anonymous suites are never spoken.
//
// The one exception is tls_legacy_phones: when it is on, a server connection whose ClientHello
// asks for TLS 1.0 at most goes to the TLS 1.0 engine, with AES-CBC suites only.
//
// A client sends the target's host name as server_name (RFC 6066 3; not for address
// literals) and checks the server's chain and name against the trusted roots of the "certs"
// directory (crypto/certificate_chain.h) and the system's certificate store; a refusal is
// logged with the reason and the server's name, and nothing of the owner's data is sent.
//
// Limits (server role): a ClientHello longer than tls_client_hello_limit is refused; a
// handshake still unfinished tls_handshake_limit_ns after the state was made (the connection
// accepted) is overdue (handshake_overdue), and the owner drops the connection; an owner may
// count handshakes per source address (take_handshake_slot) and refuse one past its share.
//
// Threads: a `tls` belongs to the one thread serving its connection and has no lock. The
// server identity is set at start-up or when the certificate setting changes, under
// tls_identity_mutex; connections keep the identity they started with.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "core/lock.h"
#include "core/str.h"
#include "crypto/rsa.h"

struct ssl_ctx_st;
struct tls_engine;

// The certificate chain (DER certificates, own first) and the private key a server presents,
// with the libssl context made of them.
struct tls_identity {
  str chain[4];
  int chain_length = 0;
  // The key as the TLS 1.0 engine uses it; an ECDSA pair has none (has_rsa_key false) and is
  // served in TLS 1.3 and 1.2 only.
  rsa_key key;
  bool has_rsa_key = false;
  std::shared_ptr<ssl_ctx_st> context;
};

// Sets the identity every later server connection uses; false (old identity kept) when the
// PEM texts hold no certificate, a bad key (RSA or ECDSA), or a key that does not match the
// certificate.
[[nodiscard]] bool tls_set_server_identity(str const& certificate_pem, str const& key_pem);
std::shared_ptr<tls_identity const> tls_server_identity();

// A finished session a later connection may resume.
struct tls_session {
  // The TLS 1.0 engine's session.
  str session_id;     // 1 to 32 bytes
  str master_secret;  // 48 bytes
  uint16_t cipher_suite = 0;
  uint16_t version = 0x0301;
  int64_t expires_ns = 0;  // monotonic clock
  // Client role: the name the server's certificate was checked for; empty when unchecked. A
  // checking client offers the session again only to the same name.
  str server_name;
  // Client role, TLS 1.3 and 1.2: libssl's session (DER), empty when there is none.
  str saved;
};

// Guards tls_sessions; a leaf.
extern mutex tls_sessions_mutex;
// The TLS 1.0 engine's server sessions: session id -> session; bounded, entries live 60 s.
// (TLS 1.3 and 1.2 sessions live in the identity's libssl cache.)
extern std::map<str, tls_session> tls_sessions GUARDED_BY(tls_sessions_mutex);
inline constexpr size_t tls_session_limit = 1024;
inline constexpr int64_t tls_session_lifetime_ns = 60'000'000'000;
// Server sessions of both engines that a client may resume now.
int tls_session_count();
// Forgets every server session of both engines (a restart of the services).
void tls_forget_sessions();

// Whether a server hands TLS 1.0 hellos to the TLS 1.0 engine (setting `tls_legacy_phones`,
// default off). Read at each connection's first bytes; set by the settings.
extern std::atomic<bool> tls_legacy_phones;

// Largest ClientHello a server takes (handshake message body); longer ones get an alert.
inline constexpr int32_t tls_client_hello_limit = 16384;
// Time a server handshake may take from the connection's start.
inline constexpr int64_t tls_handshake_limit_ns = 10'000'000'000;
// Server handshakes in progress from one source address (its bytes), counted by
// take_handshake_slot; takes tls_slots_mutex (a leaf).
int tls_handshakes_in_progress(str const& source);

enum tls_status { tls_handshaking = 0, tls_established = 1, tls_closed = 2, tls_failed = 3 };

// Alert descriptions (RFC 8446 6, RFC 2246 7.2).
inline constexpr int tls_alert_close_notify = 0;
inline constexpr int tls_alert_unexpected_message = 10;
inline constexpr int tls_alert_bad_record_mac = 20;
inline constexpr int tls_alert_record_overflow = 22;
inline constexpr int tls_alert_handshake_failure = 40;
inline constexpr int tls_alert_bad_certificate = 42;
inline constexpr int tls_alert_unsupported_certificate = 43;
inline constexpr int tls_alert_certificate_expired = 45;
inline constexpr int tls_alert_illegal_parameter = 47;
inline constexpr int tls_alert_unknown_ca = 48;
inline constexpr int tls_alert_decode_error = 50;
inline constexpr int tls_alert_decrypt_error = 51;
inline constexpr int tls_alert_protocol_version = 70;
inline constexpr int tls_alert_internal_error = 80;

class tls {
public:
  explicit tls(bool client);
  ~tls();
  // Never copied: the state holds the session's keys. Moved only while it is being set up.
  tls(tls const&) = delete;
  tls& operator=(tls const&) = delete;
  tls(tls&&) noexcept;
  tls& operator=(tls&&) noexcept;

  // Received bytes; processes every complete record.
  void receive(str const& bytes);
  // Application data; before the handshake finished it waits (a client starts its handshake).
  void send(str const& data);
  // Sends close_notify and ends the session.
  void close();
  // The records to transmit and the decrypted data gathered since the last call; the caller
  // owns them, the state starts over empty.
  str take_output();
  str take_plaintext();

  tls_status status() const;
  // The handshake has finished, even if the session has been closed or has failed since.
  bool handshake_finished() const;
  int last_alert() const;  // the alert sent or received last, -1 none
  // The suite (its IANA number) and the version (0x0304, 0x0303, 0x0301) agreed; 0 before.
  uint16_t chosen_suite() const;
  uint16_t version() const;
  bool resumed() const;
  // Server role: the connection went to the TLS 1.0 engine.
  bool legacy() const;
  // Server role: the handshake started at least tls_handshake_limit_ns before now_ns (the
  // monotonic clock) and has not finished.
  bool handshake_overdue(int64_t now_ns) const;
  // Server role: when the state was made (the monotonic clock, as tls_now_ns); 0 for a client.
  int64_t handshake_started_ns() const;
  // Server role: counts this connection's handshake against `source` (the peer's address
  // bytes) until the handshake ends or the state goes. False, and nothing counted, when the
  // source has `share` handshakes in progress already.
  [[nodiscard]] bool take_handshake_slot(str const& source, int share);
  // Client role: the session to offer again in the next connection's hello (empty: none).
  tls_session session() const;
  void set_resume_session(tls_session const& session);
  // Client role: the name the server must prove it owns (a DNS name or an address literal),
  // checked against its certificate and sent as server_name when it is a DNS name. Without a
  // name a checking client refuses every server. The bytes are copied.
  void set_server_name(str const& name);
  // Client role: whether the server's chain and name are checked (default on). Off only where
  // an administrator has said a peer is not to be checked.
  void set_verify_peer(bool on);
  // Client role: the peer's own certificate as received (DER).
  str peer_certificate() const;

private:
  std::unique_ptr<tls_engine> engine;
};

// The monotonic clock in nanoseconds, as handshake_overdue takes it.
int64_t tls_now_ns();
