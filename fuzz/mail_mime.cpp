// The mail side's MIME readers and writers on arbitrary text: split_multipart with the first
// line as boundary, and encode_mime_header over the rest as a subject and as a mailbox, which
// must never let a line break start a header line of its own.
#include <cstddef>
#include <cstdint>

#include "records/mail_mime.h"

namespace {

// Every CR LF of a header line is a fold: a blank follows it. Nothing else breaks a line.
void check_header(str const& line) {
  for (int32_t i = 0; i < line.length(); i++) {
    unsigned char c = line[i];
    if (c == '\n' && (i == 0 || line[i - 1] != '\r')) __builtin_trap();
    if (c == '\r' && (i + 2 >= line.length() || line[i + 1] != '\n' || line[i + 2] != ' '))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str text(data, int(size));
  int32_t eol = text.find_char('\n');
  str boundary = eol < 0 ? text : text.left(eol);
  str body = eol < 0 ? str() : text.substr_from(eol + 1);
  if (!boundary.is_empty()) {
    int32_t total = 0;
    for (str const& part : split_multipart(body, boundary)) total += part.length();
    if (total > body.length()) __builtin_trap();
  }
  check_header(encode_mime_header(str("Subject:"), body, false));
  check_header(encode_mime_header(str("To:"), body, true));
  (void)html_title(body);
  return 0;
}
