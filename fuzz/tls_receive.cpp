// Drives the TLS receive state machine in both roles with arbitrary bytes. The first byte picks
// the role, how the input is split into receive calls and whether a client checks the
// server's certificate chain.
#include <cstddef>
#include <cstdint>

#include "crypto/tls.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  bool client = data[0] & 1;
  size_t step = ((data[0] >> 1) & 0x3f) + 1;
  tls connection(client);
  // Half of the client runs skip the certificate check, so that any certificate with an RSA
  // key lets the fuzzer reach the key exchange and the records after it.
  connection.set_server_name("velmora.test");
  connection.set_verify_peer(data[0] & 0x80);
  if (client) connection.send("x");
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    connection.receive(str(data + at, static_cast<int32_t>(n)));
    connection.take_output();
    connection.take_plaintext();
  }
  return 0;
}
