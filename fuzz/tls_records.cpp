// Drives the record layer of an established TLS 1.0 session (the old phones' engine) with
// arbitrary bytes: a client and a
// server of ours finish a handshake in memory (resumed from a cached session, so no RSA work
// per input), then the input goes to one side as received records, through decryption, the
// CBC padding check and the MAC check. The first byte picks the suite (AES-128 or AES-256),
// the side that receives and how the input is split into receive calls.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/tls_legacy.h"

namespace {

str read_source_file(char const* relative) {
  std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind("/fuzz/")) + "/tests/crypto/data/" + relative);
  std::stringstream all;
  all << in.rdbuf();
  std::string const text = all.str();
  return str(text.data(), static_cast<int32_t>(text.size()));
}

void pump(tls_legacy& client, tls_legacy& server) {
  for (int round = 0; round < 20; round++) {
    str a = client.take_output();
    str b = server.take_output();
    if (a.is_empty() && b.is_empty()) return;
    server.receive(a);
    client.receive(b);
  }
}

uint16_t const suites[2] = {0x002F, 0x0035};
tls_session saved[2];

// An established pair for the suite: resumed when the cached session still serves, else a
// full handshake whose session is kept for the next inputs.
bool establish(int which, tls_legacy& client, tls_legacy& server) {
  client.set_verify_peer(false);
  client.set_offered_suites({suites[which]});
  client.set_resume_session(saved[which]);
  client.send("x");
  pump(client, server);
  if (client.status() != tls_established || server.status() != tls_established) return false;
  if (!client.resumed()) saved[which] = client.session();
  server.take_plaintext();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const ready = tls_set_server_identity(read_source_file("tls_server_cert.pem"),
                                                    read_source_file("tls_server_key.pem"));
  if (!ready || size < 1) return 0;
  int const which = data[0] & 1;
  bool const to_client = data[0] & 4;
  size_t const step = (data[0] >> 3) * 16 + 1;
  tls_legacy client(true), server(false);
  if (!establish(which, client, server)) return 0;
  tls_legacy& receiver = to_client ? client : server;
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    receiver.receive(str(data + at, static_cast<int32_t>(n)));
    receiver.take_output();
    receiver.take_plaintext();
  }
  return 0;
}
