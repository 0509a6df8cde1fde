// Drives the connection TLS state (libssl, and the old phones' TLS 1.0 engine behind the
// setting) in both roles with arbitrary bytes. The first byte picks the role, how the input is
// split into receive calls and whether a client checks the server's certificate chain; the
// second whether a server hands TLS 1.0 hellos to the old engine.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/tls.h"

namespace {

str read_source_file(char const* relative) {
  std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind("/fuzz/")) + "/tests/crypto/data/" + relative);
  std::stringstream all;
  all << in.rdbuf();
  std::string const text = all.str();
  return str(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const ready = tls_set_server_identity(read_source_file("tls_server_cert.pem"),
                                                    read_source_file("tls_server_key.pem"));
  if (!ready || size < 2) return 0;
  bool client = data[0] & 1;
  size_t step = ((data[0] >> 1) & 0x3f) + 1;
  tls_legacy_phones = data[1] & 1;
  tls connection(client);
  // Half of the client runs skip the certificate check, so that any certificate lets the
  // fuzzer reach the key exchange and the records after it.
  connection.set_server_name("velmora.test");
  connection.set_verify_peer(data[0] & 0x80);
  if (client) connection.send("x");
  for (size_t at = 2; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    connection.receive(str(data + at, static_cast<int32_t>(n)));
    connection.take_output();
    connection.take_plaintext();
  }
  return 0;
}
