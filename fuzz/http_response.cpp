// Feeds arbitrary bytes to the HTTP response reader the way the client thread does: in reads
// of varying size, interim responses passed over, then the end of the connection. A complete
// response never has a body above the cap, and the reader never grows the buffer.
#include <stdint.h>
#include <stdlib.h>

#include "net/http_client_message.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > 300000) return 0;
  int32_t step = 1 + data[0] % 64;
  str input(data + 1, static_cast<int32_t>(size - 1));
  http_response_reader reader;
  reader.max_body = 100000;
  str buffer, head, body;
  int32_t fed = 0;
  http_parse outcome = http_parse::incomplete;
  while (outcome == http_parse::incomplete) {
    bool closing = fed >= input.length();
    if (!closing) {
      int32_t n = step < input.length() - fed ? step : input.length() - fed;
      buffer += input.view(fed, fed + n);
      fed += n;
    }
    int32_t before = buffer.length();
    for (int interim = 0; interim < 100; interim++) {
      outcome = reader.parse(buffer, closing, head, body);
      if (buffer.length() > before) abort();
      if (outcome != http_parse::complete || http_status_of(head) / 100 != 1) break;
      reader.reset();
    }
    if (outcome == http_parse::complete && body.length() > reader.max_body) abort();
    if (closing && outcome == http_parse::incomplete) abort();
  }
  str scheme, host_port, path;
  parse_http_url(input, scheme, host_port, path);
  return 0;
}
