// The TLS 1.0 engine of phones that offer nothing newer: one connection's state in either role.
// The exchange's `tls` (crypto/tls.h) hands a server connection to it only when the setting
// `tls_legacy_phones` is on and the client's hello asks for TLS 1.0 at most; no other role uses it.
//
// A `tls_legacy` never touches a socket, like `tls`: receive(), send(), take_output(),
// take_plaintext(), status().
//
// A client checks the server's certificate chain and name against the trusted roots
// (crypto/certificate_chain.h) before it sends its key exchange.
//
// Suites: TLS_RSA_WITH_AES_128_CBC_SHA and TLS_RSA_WITH_AES_256_CBC_SHA (RFC 3268) only, in TLS
// 1.0 only. SSL 3.0 is prohibited (RFC 7568), RC4 too (RFC 7465); DES and 3DES are broken or
// too weak: a hello asking for them, or for NULL, export or anonymous suites, gets
// handshake_failure. CBC records use the IV chaining of TLS 1.0 (the last ciphertext block of
// one record starts the next).
//
// A record that fails its padding or its MAC check gets bad_record_mac either way, after the
// same work: the padding is checked over a fixed span, and the MAC hash runs as many blocks as
// it would for the longest payload the record could hold (the remedy for the "Lucky Thirteen"
// timing attack on CBC records).
//
// Threads: a `tls_legacy` belongs to the one thread serving its connection and has no lock.
// Its server sessions live in tls_sessions (crypto/tls.h), guarded by tls_sessions_mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "crypto/aes.h"
#include "crypto/rc4.h"
#include "crypto/rsa.h"
#include "crypto/tls.h"

// The bulk cipher of a record direction.
enum class tls_cipher { none = 0, rc4 = 1, des = 3, triple_des = 4, aes = 5 };

// One direction's bulk cipher and MAC.
struct tls_direction {
  tls_cipher cipher = tls_cipher::none;
  bool sha1 = false;
  bool active = false;
  uint64_t sequence = 0;
  str mac_secret;
  rc4_state rc4{};
  uint32_t schedules[96]{};  // DES: one schedule; 3DES: three, in the order they are applied
  aes_key aes{};             // AES: the key for this direction (encryption or decryption)
  uint8_t iv[16]{};          // CBC: the next record's IV (8 bytes for DES, 16 for AES)
};

class tls_legacy {
public:
  explicit tls_legacy(bool client);
  // Never copied: the state holds the session's keys. Moved only while it is being set up.
  tls_legacy(tls_legacy const&) = delete;
  tls_legacy& operator=(tls_legacy const&) = delete;
  tls_legacy(tls_legacy&&) = default;
  tls_legacy& operator=(tls_legacy&&) = default;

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

  tls_status status() const { return state; }
  // The handshake has finished, even if the session has been closed or has failed since.
  bool handshake_finished() const { return handshake_done; }
  int last_alert() const { return alert; }  // the alert sent or received last, -1 none
  uint16_t chosen_suite() const { return suite; }
  bool resumed() const { return resumed_session; }
  // Client role: the session to offer again in the next connection's hello (empty id: none).
  tls_session session() const;
  void set_resume_session(tls_session const& session) { offer = session; }
  // Client role: the suites offered, in preference order (default: both, as listed above).
  void set_offered_suites(std::initializer_list<uint16_t> suites);
  // Client role: the name the server must prove it owns (a DNS name or an address literal),
  // checked against its certificate and sent as server_name (RFC 6066 3) when it is a DNS
  // name. Without a name a checking client refuses every server.
  // The bytes are copied: the name is usually a view into a message or URL that the
  // connection must not keep alive.
  void set_server_name(str const& name) { server_name = str(name.data(), name.length()); }
  // Client role: whether the server's chain and name are checked against the trusted roots
  // (default on). Off only where an administrator has said a peer is not to be checked.
  void set_verify_peer(bool on) { verify_peer = on; }
  // Server role: the CertificateRequest record (RFC 2246 7.4.4) naming the authorities of
  // root_ca (rsa_sign certificates only), as one plain handshake record; the message joins the
  // handshake hashes, so the caller must send the record in this handshake. Empty when no
  // authority is trusted. The server sends none itself: it never asks for client certificates.
  str certificate_request();
  // Client role: the peer's own certificate as received (DER).
  str const& peer_certificate() const { return peer_certificate_der; }

private:
  void start_client();
  void handle_record(uint8_t type, str& body);
  void handle_handshake_bytes(str const& body);
  void handle_message(uint8_t type, str const& message);
  void server_client_hello(str const& body);
  bool awaits_first_client_hello() const;
  void server_sslv2_client_hello(str const& message);
  void server_key_exchange(str const& body);
  void client_server_hello(str const& body);
  void client_certificate(str const& body);
  [[nodiscard]] bool check_peer_chain(std::vector<str> const& chain);
  str client_hello_extensions() const;
  void client_hello_done();
  void finished(str const& body);
  void change_cipher_spec();
  void handle_alert(str const& body);
  void send_handshake(uint8_t type, str const& body);
  void send_change_cipher_spec_and_finished();
  void send_record(uint8_t type, char const* data, int32_t length);
  size_t seal_record(uint8_t type, char const* data, int32_t length, uint8_t* record);
  [[nodiscard]] bool open_record(uint8_t type, str& body);
  [[nodiscard]] bool open_cbc_payload(uint8_t type, str& body);
  void derive_keys();
  void start_direction(tls_direction& d, bool client_side);
  void fail(int description);
  void finish_handshake();
  bool ssl3() const { return version == 0x0300; }

  bool client;
  tls_status state = tls_handshaking;
  int alert = -1;
  int expect = 0;  // the next handshake message awaited (RFC 2246 types), 20 for Finished
  bool expect_ccs = false;
  bool started = false;
  bool resumed_session = false;
  bool handshake_done = false;
  bool secure_renegotiation = false;
  bool certificate_requested = false;
  uint16_t version = 0x0301;
  uint16_t client_version = 0x0301;
  uint16_t suite = 0;
  str offered = str("\x00\x2f\x00\x35", 4);
  str input, handshake_input, output, plaintext, pending;
  str handshake_messages;
  str client_random, server_random, session_id, master_secret;
  str peer_modulus, peer_exponent, peer_certificate_der;
  str server_name;
  bool verify_peer = true;
  bool peer_checked =
      false;  // the server's chain and name were checked (or the resumed session's were)
  std::shared_ptr<tls_identity const> identity;
  tls_session offer;
  tls_direction read, write;
};
