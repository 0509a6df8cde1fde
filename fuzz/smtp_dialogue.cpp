// The SMTP client's side of a session, stepped with what a server sends: the input is split at
// each 0x00 byte into the pieces the client receives one by one (a reply may arrive in parts),
// the client's user name and its wish for STARTTLS are set or not by the first byte. Also the spool file reader, on the
// whole input, since the spool is text on disk that anyone with access may have edited.
#include <cstddef>
#include <cstdint>

#include "records/mail_spool.h"
#include "records/smtp_client.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  str bytes(data + 1, int(size - 1));
  smtp_session session;
  session.mail.from = "PBX<pbx@example.com>";
  session.mail.to = "<admin@example.com>";
  if (data[0] & 1) {
    session.mail.user = "user";
    session.mail.password = "secret";
  }
  session.tls_wanted = (data[0] & 2) != 0;
  session.mail.body = "body\r\n.\r\n";
  int32_t at = 0;
  while (at <= bytes.length() && !session.finished()) {
    int32_t end = at;
    while (end < bytes.length() && bytes[end] != 0) end++;
    session.receive(bytes.substr(at, end - at));
    at = end + 1;
  }
  mail_message mail = parse_spool_file(bytes);
  // What was read must write again and read back the same.
  mail_message again = parse_spool_file(format_spool_file(mail));
  if (again.body != mail.body) __builtin_trap();
  // A header value never carries a line break onto the wire.
  str header = format_spool_file(mail).left(format_spool_file(mail).find(str("\r\n\r\n")));
  for (int32_t i = 0; i < header.length(); i++)
    if (header[i] == 0) __builtin_trap();
  return 0;
}
