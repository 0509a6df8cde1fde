/*
 * Adapts the tls class to a table of plain functions that pass the session around as an untyped
 * pointer. begin() allocates the session and hands it to the caller, the other functions cast it
 * back, and end() frees it, after which the pointer must not be used. The table has to be filled
 * before anything calls through it.
 */
#include "crypto/http_client_tls.h"

#include "crypto/tls.h"
#include "net/http_client.h"

namespace {

tls* state_of(void* state) { return static_cast<tls*>(state); }

void* begin(str const& host) {
  tls* state = new tls(true);
  state->set_server_name(host);
  return state;
}

void send(void* state, str const& data) { state_of(state)->send(data); }
void receive(void* state, str const& bytes) { state_of(state)->receive(bytes); }
str take_output(void* state) { return state_of(state)->take_output(); }
str take_plaintext(void* state) { return state_of(state)->take_plaintext(); }

// A session the server closed before its handshake finished counts as failed: nothing that
// came over it was authenticated.
int status(void* state, int* alert) {
  tls const& t = *state_of(state);
  *alert = t.last_alert();
  // A close after a finished handshake is reported unchanged.
  if (t.status() == tls_closed && !t.handshake_finished()) return 3;
  return static_cast<int>(t.status());
}

void end(void* state) { delete state_of(state); }

}  // namespace

void http_client_tls_register() {
  http_client_tls.begin = &begin;
  http_client_tls.send = &send;
  http_client_tls.receive = &receive;
  http_client_tls.take_output = &take_output;
  http_client_tls.take_plaintext = &take_plaintext;
  http_client_tls.status = &status;
  http_client_tls.end = &end;
}
