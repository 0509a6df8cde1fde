// Parses arbitrary bytes as a DER certificate and, when they parse, checks them as a server
// chain against themselves, so that the name, date and signature paths run too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/certificate_chain.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str der(data, static_cast<int32_t>(size));
  x509_certificate certificate;
  if (!x509_parse(der, &certificate)) return 0;
  std::vector<str> chain{der, der};
  (void)check_server_chain(chain, "sip.example.test", 1800000000, chain);
  (void)certificate_matches_host(certificate, "127.0.0.1");
  return 0;
}
