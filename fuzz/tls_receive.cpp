// Drives the TLS receive state machine in both roles with arbitrary bytes. The first byte picks
// the role and how the input is split into receive calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/tls.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  bool client = data[0] & 1;
  size_t step = (data[0] >> 1) + 1;
  tls connection(client);
  if (client) connection.send_bytes("x", 1);
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    connection.receive_bytes(reinterpret_cast<char const*>(data + at), n);
    connection.take_output_bytes();
    connection.take_plaintext_bytes();
  }
  return 0;
}
