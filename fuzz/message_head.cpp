// Feeds arbitrary bytes to the message-head reader, header lookup and the line, field and word
// cutters. A complete message is never shorter than its head nor longer than the buffer, and
// every cut piece lies inside the buffer.
#include <stdint.h>
#include <stdlib.h>

#include "core/message_head.h"
#include "core/str.h"
#include "core/text.h"

namespace {

void check_inside(str const& piece, str const& whole) {
  if (piece.is_empty()) return;
  if (piece.block != whole.block || piece.begin < whole.begin || piece.end > whole.end) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 200000) return 0;
  str buffer(data, static_cast<int32_t>(size));

  // Cut messages off the buffer the way a stream reader does.
  str rest(buffer);
  for (int round = 0; round < 64; round++) {
    str message;
    int32_t consumed = 0;
    message_cut r = cut_first_message(rest, message, consumed);
    if (r != message_cut::complete) {
      if (consumed != 0 || !message.is_empty()) abort();
      break;
    }
    if (consumed <= 0 || consumed > rest.length()) abort();
    if (message.length() < head_end(message) || head_end(message) == 0) abort();
    check_inside(message, rest);
    rest = rest.substr_from(consumed);
  }
  str first = first_complete_message(buffer);
  check_inside(first, buffer);

  str head = message_head(buffer);
  str body = message_body(buffer);
  check_inside(head, buffer);
  check_inside(body, buffer);
  str const names[] = {str("Content-Length"), str("Via"), str("call-id"), str("X")};
  for (str const& name : names) {
    check_inside(find_header_line(buffer, name, str("l"), ':', str::lws), buffer);
    check_inside(header_value_compact(buffer, name, str("i"), ':', str::lws), buffer);
    check_inside(header_value(head, name, '=', str::space), head);
  }

  // Lines, fields and words of the first few lines.
  str lines(buffer);
  for (int i = 0; i < 32 && !lines.is_empty(); i++) {
    str line = lines.pop_line();
    check_inside(line, buffer);
    for (int n = 0; n < 4; n++) {
      check_inside(line.field(n, ':'), line);
      check_inside(line.field_rest(n, ' '), line);
      check_inside(line.word(n, str::lws), line);
      check_inside(line.word_rest(n, str(";,")), line);
    }
    check_inside(line.trim(str::lws), line);
  }
  for (int n = 0; n < 8; n++) {
    int32_t s = buffer.line_start(n, n & 1);
    int32_t e = buffer.line_end(n, n & 1);
    if (s < 0 || s > buffer.length() || e < 0 || e > buffer.length()) abort();
    check_inside(buffer.line(n), buffer);
  }
  return 0;
}
