#include "records/mail_spool.h"

#include <algorithm>
#include <vector>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"

mutex spool_mutex;
semaphore spool_semaphore;
str spool_directory("spool");

namespace {

struct spool_header {
  char const* name;
  str mail_message::*field;
  bool always;
};

spool_header const headers[] = {
    {"From", &mail_message::from, true},
    {"To", &mail_message::to, true},
    {"User", &mail_message::user, false},
    {"Password", &mail_message::password, false},
    {"Subject", &mail_message::subject, true},
    {"Content-Type", &mail_message::content_type, true},
    {"Content-Transfer-Encoding", &mail_message::transfer_encoding, false},
};

// Header values are single lines: a line break inside one would start a header of its own
// when the file is read back (and on the wire).
str one_line(str const& value) {
  str out;
  for (int32_t i = 0; i < value.length(); i++) {
    char c = char(value[i]);
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

void put(str& out, char const* name, str const& value) {
  out += name;
  out += ": ";
  out += one_line(value);
  out += "\r\n";
}

}  // namespace

str format_spool_file(mail_message const& mail) {
  str out;
  for (int i = 0; i < 4; i++)
    if (headers[i].always || !(mail.*headers[i].field).is_empty())
      put(out, headers[i].name, mail.*headers[i].field);
  if (mail.domain != 0) put(out, "Domain", str(int(mail.domain), 0));
  for (int i = 4; i < 7; i++)
    if (headers[i].always || !(mail.*headers[i].field).is_empty())
      put(out, headers[i].name, mail.*headers[i].field);
  out += "\r\n";
  out += mail.body;
  return out;
}

mail_message parse_spool_file(str const& text) {
  mail_message mail;
  int32_t at = 0;
  while (at < text.length()) {
    int32_t end = text.substr_from(at).find(str("\r\n"));
    if (end < 0) {
      at = text.length();
      break;
    }
    str line = text.substr(at, end);
    at += end + 2;
    if (line.is_empty()) break;
    int32_t colon = line.find(str(":"));
    if (colon <= 0) continue;
    str name = line.left(colon);
    str value = line.substr_from(colon + 1).trim(" ");
    if (name == "Domain") {
      mail.domain = value.to_int();
      continue;
    }
    for (spool_header const& h : headers)
      if (name == h.name) mail.*h.field = value;
  }
  mail.body = text.substr_from(at);
  return mail;
}

int64_t next_spool_number() {
  str index_path = spool_directory + "/index.txt";
  str text = read_file(index_path, true);
  int64_t number = int64_t(text.trim(" \r\n").to_unsigned()) + 1;
  if (!write_file(str_format("%d", int(number)), index_path))
    log_message(log_email, 3, str_format("SMTP: Cannot write %s", index_path));
  return number;
}

bool queue_mail(mail_message const& mail) {
  bool written;
  str path;
  {
    mutex_guard lock(spool_mutex);
    make_directory(spool_directory);
    path = str_format("%s/%07d-00.msg", spool_directory, int(next_spool_number()));
    written = write_file(format_spool_file(mail), path);
  }
  if (!written) {
    log_message(log_email, 3, str_format("SMTP: Cannot write %s", path));
    return false;
  }
  spool_semaphore.post();
  return true;
}

str next_spool_file() {
  str listing = list_directory(spool_directory, false);
  std::vector<str> names;
  for (str const& line : split_to_list(listing, '\n')) {
    str name = line.trim("\r ");
    if (name.length() > 4 && name.substr_from(name.length() - 4) == ".msg") names.push_back(name);
  }
  if (names.empty()) return str();
  // Sequence numbers grow past seven digits: the shorter name is the older one.
  auto older = [](str const& a, str const& b) {
    return a.length() != b.length() ? a.length() < b.length() : a < b;
  };
  return spool_directory + "/" + *std::min_element(names.begin(), names.end(), older);
}

bool parse_mail_address(str const& text, str& name, str& address) {
  str t = text.trim(" \t\r\n");
  name = str();
  address = str();
  int32_t open = t.find(str("<"));
  if (open >= 0) {
    int32_t close = t.substr_from(open).find(str(">"));
    if (close < 0) return false;
    address = t.substr(open + 1, close - 1).trim(" ");
    name = t.left(open).trim(" \"");
  } else {
    int32_t paren = t.find(str("("));
    address = (paren >= 0 ? t.left(paren) : t).trim(" ");
    if (paren >= 0) name = t.substr_from(paren + 1).trim(" )");
  }
  // An address is one word; blanks or brackets inside it would break the envelope command.
  for (int32_t i = 0; i < address.length(); i++) {
    char c = char(address[i]);
    if (c == ' ' || c == '<' || c == '>' || c == '\r' || c == '\n') return false;
  }
  return !address.is_empty();
}

str format_mail_address(str const& name, str const& address) {
  return str_format("%s<%s>", name, address);
}

str normalize_mail_address(str const& text) {
  str name, address;
  if (!parse_mail_address(text, name, address)) return str();
  return format_mail_address(name, address);
}

str envelope_address(str const& mailbox) {
  str name, address;
  if (!parse_mail_address(mailbox, name, address)) return str("<>");
  return "<" + address + ">";
}
