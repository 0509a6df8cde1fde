/*
 * Turns a mail message into a spool file and back, and reads the mail addresses that go into it.
 * The mail_to_* functions work out sender and recipients and end in queue_mail, which formats the
 * message, stores it under a numbered name and then posts spool_semaphore. The store step runs
 * under spool_mutex, because the number file and the temporary name are shared by the whole
 * process. The functions that list files and read the attempt from a name rely on the name pattern
 * that store_spool_file writes.
 */
#include "records/mail_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/table.h"

// Held by queue_mail around store_spool_file and by the start-up clean-up. store_spool_file and
// next_spool_number do not lock it themselves, so their callers must hold it.
mutex spool_mutex;
semaphore spool_semaphore;
str spool_directory("spool");

namespace {

// One header that maps straight to a text field. The member pointer lets a single table serve both
// writing and parsing. With `always` the header is written even when its value is empty.
struct spool_header {
  char const* name;
  str mail_message::*field;
  bool always;
};

// The order counts: format_spool_file writes entries 0 to 3, then Domain, then entries 4 to 6. A
// new row needs those loop bounds changed with it.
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
// when the file is read back (and on the wire). A NUL would cut the value short in a peer.
str one_line(str const& value) {
  // CR and LF each become one blank, so "Hi", CR LF, "Bcc: x" comes out as "Hi  Bcc: x" on one
  // line.
  str out;
  for (int32_t i = 0; i < value.length(); i++) {
    char c = char(value[i]);
    if (c == '\0') continue;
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

void log_at(int level, str const& text) {
  if (log_enabled(log_email, level)) log_message(log_email, level, text);
}

// Writes the whole text to a new file; false when the name exists or a write fails.
bool write_new_file(str const& path, str const& text) {
  str p = path;
  // O_EXCL makes an existing name an error instead of overwriting it. Mode 0600 keeps the file to
  // its owner, since the head can hold an SMTP password.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char const* data = text.data();
  int64_t left = text.length();
  while (left > 0) {
    ssize_t n = ::write(fd, data, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(p.c_str());
      return false;
    }
    data += n;
    left -= n;
  }
  // The data is flushed before the caller links the file to its final name, so a full disk or
  // write error shows up while only the temporary name exists.
  bool ok = ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when fsync failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(p.c_str());
  return ok;
}

// The sender (normalised) and SMTP credentials of a domain's mails; false, logged, when the
// sender does not parse.
bool domain_sender(int domain, str& from, str& user, str& password) {
  // Sender, user and password come from one source together; global and domain values are never
  // mixed.
  if (get_setting(setting::email_global) == "true") {
    from = get_setting(setting::email_from);
    user = get_setting(setting::email_user);
    password = get_setting(setting::email_pass);
  } else {
    from = domains.get(domain, "email_from");
    user = domains.get(domain, "email_user");
    password = domains.get(domain, "email_pass");
  }
  from = normalize_mail_address(from);
  if (from.is_empty()) log_at(6, "No valid source address for sending email to user");
  return !from.is_empty();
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
  if (mail.not_before > 0) put(out, "Not-Before", str_format("%d", int(mail.not_before)));
  out += "\r\n";
  out += mail.body;
  return out;
}

// Reads what format_spool_file wrote. Unknown header names are ignored, a repeated one keeps its
// last value, and a header that is absent leaves its field untouched.
mail_message parse_spool_file(str const& text) {
  mail_message mail;
  int32_t at = 0;
  while (at < text.length()) {
    // The search starts at `at`, so `end` is the length of the line. With at 10 and "To: a@b", end
    // is 7 and the next line starts at 19.
    int32_t end = text.substr_from(at).find(str("\r\n"));
    // Text that stops inside the head has no body; moving `at` to the end makes the body empty.
    if (end < 0) {
      at = text.length();
      break;
    }
    str line = text.substr(at, end);
    at += end + 2;
    // The first empty line ends the head: a body may begin with a blank.
    if (line.is_empty()) break;
    int32_t colon = line.find(str(":"));
    if (colon <= 0) continue;
    str name = line.left(colon).trim(" \t");
    str value = line.substr_from(colon + 1).trim(" \t");
    if (name == "Domain") {
      mail.domain = value.to_int();
      continue;
    }
    if (name == "Not-Before") {
      mail.not_before = int64_t(value.to_unsigned());
      continue;
    }
    for (spool_header const& h : headers)
      if (name == h.name) mail.*h.field = value;
  }
  mail.body = text.substr_from(at);
  return mail;
}

// Reads the last number used, adds one and stores the result: 41 in the file returns 42 and leaves
// 42 there. If the write fails, the number is still returned, and link() in store_spool_file
// decides whether the name is free.
int64_t next_spool_number() {
  str index_path = spool_directory + "/index.txt";
  str text = read_file(index_path, true);
  int64_t number = int64_t(text.trim(" \t\r\n").to_unsigned()) + 1;
  if (!write_file(str_format("%d", int(number)), index_path))
    log_at(3, str_format("SMTP: Cannot write %s", index_path));
  return number;
}

// Returns the path of the stored file, or an empty text on failure. The file is written completely
// under a ".tmp" name, which spool_files skips, and only then linked to its ".msg" name, so a
// reader never sees half a mail.
str store_spool_file(str const& text, int attempt) {
  (void)make_directory(spool_directory);
  str temporary = str_format("%s/new-%d.tmp", spool_directory, int(::getpid()));
  (void)::unlink(temporary.c_str());
  if (!write_new_file(temporary, text)) {
    log_at(3, str_format("SMTP: Cannot write %s", temporary));
    return str();
  }
  // link() never replaces: a name still in use (the index file was lost) takes the next.
  str path;
  for (int tries = 0; tries < 10000; tries++) {
    // Number 42 with attempt 3 gives "0000042-03.msg"; spool_attempt reads the 3 back.
    path = str_format("%s/%07d-%02d.msg", spool_directory, int(next_spool_number()), attempt);
    if (::link(temporary.c_str(), path.c_str()) == 0) break;
    // Another number cures only a name already taken. Any other error would repeat, so the loop
    // ends.
    if (errno != EEXIST) {
      log_at(3, str_format("SMTP: Cannot write %s", path));
      path = str();
      break;
    }
    // Cleared so that running out of tries returns empty, not the last name tried.
    path = str();
  }
  (void)::unlink(temporary.c_str());
  return path;
}

// Temporary files remain when a process ends between writing and unlinking. The lock keeps this
// from deleting one that queue_mail is just writing.
void remove_stale_spool_files() {
  mutex_guard lock(spool_mutex);
  for (str const& line : split_to_list(list_directory(spool_directory, false), '\n')) {
    str name = line.trim("\r ");
    if (name.starts_with("new-") && name.right(4) == ".tmp")
      (void)remove_file(spool_directory + "/" + name, true);
  }
}

bool queue_mail(mail_message const& mail) {
  if (mail.from.is_empty() || mail.to.is_empty()) {
    log_at(8, "Dont send email because To/From header is empty");
    return false;
  }
  str path;
  {
    mutex_guard lock(spool_mutex);
    path = store_spool_file(format_spool_file(mail), 0);
  }
  if (path.is_empty()) return false;
  // Posted after the file has its final name and the lock is released, so a woken thread finds the
  // mail and need not wait for the mutex.
  spool_semaphore.post();
  return true;
}

bool queue_mail(int domain, str const& from, str const& to, str const& user, str const& password,
                str const& subject, str const& content_type, str const& transfer_encoding,
                str const& body) {
  mail_message mail;
  mail.domain = domain;
  mail.from = from;
  mail.to = to;
  mail.user = user;
  mail.password = password;
  mail.subject = subject;
  mail.content_type = content_type;
  mail.transfer_encoding = transfer_encoding;
  mail.body = body;
  return queue_mail(mail);
}

bool mail_to_address(int domain, str const& to, str const& subject, str const& content_type,
                     str const& transfer_encoding, str const& body) {
  str from, user, password;
  if (!domain_sender(domain, from, user, password)) return false;
  str recipient = normalize_mail_address(to);
  if (recipient.is_empty()) {
    log_at(8, "No valid destination address for sending email to user");
    return false;
  }
  return queue_mail(domain, from, recipient, user, password, subject, content_type,
                    transfer_encoding, body);
}

namespace {

// Queues one copy per address of the account; `all` tells whether every usable address took it.
int queue_to_account(int account, str const& subject, str const& content_type,
                     str const& transfer_encoding, str const& body, bool& all) {
  // Stays false through the early returns below, so a missing domain, sender or address list
  // counts as failure.
  all = false;
  int domain = account == 0 ? 0 : user_domain(account);
  if (domain == 0) {
    log_at(5, str_format("Cannot send Email to user %d", account));
    return 0;
  }
  str from, user, password;
  if (!domain_sender(domain, from, user, password)) return 0;
  std::vector<str> words = split_to_list(extension_value(account, str("email_address")), ';');
  if (words.empty()) {
    log_at(8, "No valid destination address for sending email to user");
    return 0;
  }
  all = true;
  int queued = 0;
  for (str const& word : words) {
    str recipient = normalize_mail_address(word);
    if (recipient.is_empty()) continue;
    bool ok = queue_mail(domain, from, recipient, user, password, subject, content_type,
                         transfer_encoding, body);
    if (ok) queued++;
    // One failure sticks. With three addresses of which the second fails, the result is 2 and
    // `all` is false.
    all = ok && all;
  }
  return queued;
}

}  // namespace

bool mail_to_account(int account, str const& subject, str const& content_type,
                     str const& transfer_encoding, str const& body) {
  bool all = false;
  (void)queue_to_account(account, subject, content_type, transfer_encoding, body, all);
  return all;
}

int mail_copies_to_account(int account, str const& subject, str const& content_type,
                           str const& transfer_encoding, str const& body) {
  bool all = false;
  return queue_to_account(account, subject, content_type, transfer_encoding, body, all);
}

std::vector<str> spool_files() {
  str listing = list_directory(spool_directory, false);
  std::vector<str> names;
  for (str const& line : split_to_list(listing, '\n')) {
    str name = line.trim("\r ");
    if (name.length() > 4 && name.substr_from(name.length() - 4) == ".msg") names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](str const& a, str const& b) {
    // Shorter names first keeps number order once numbers outgrow seven digits: "9999999-00.msg"
    // sorts before "10000000-00.msg", which plain text order would reverse.
    return a.length() != b.length() ? a.length() < b.length() : a < b;
  });
  for (str& name : names) name = spool_directory + "/" + name;
  return names;
}

str next_spool_file() {
  std::vector<str> files = spool_files();
  return files.empty() ? str() : files.front();
}

int spool_attempt(str const& path) {
  int32_t slash = path.length() - 1;
  while (slash >= 0 && path[slash] != '/') slash--;
  // The directory is cut off first, so a dash in its name is not taken for the one before the
  // attempt.
  str name = path.substr_from(slash + 1);
  int32_t dot = name.find(str("."));
  if (dot >= 0) name = name.left(dot);
  int32_t dash = name.find(str("-"));
  return dash < 0 ? 0 : name.substr_from(dash + 1).to_int();
}

// Accepts a bare address, a name followed by the address in "<>" or "[]", and a quoted name before
// either. It calls itself on the inner part, so the byte check at the end applies at each level.
// On false, both outputs are empty.
bool parse_mail_address(str const& text, str& name, str& address) {
  name = str();
  address = str();
  str t = text.trim(" \t\r\n");
  if (t.is_empty()) return false;
  if (t[0] == '"') {
    str quoted;
    int32_t i = 1;
    for (; i < t.length() && t[i] != '"'; i++) {
      // A backslash takes the next character literally, so an escaped quote does not end the name.
      if (t[i] == '\\' && i + 1 < t.length()) i++;
      quoted += char(t[i]);
    }
    if (i >= t.length()) return false;
    str rest_name;
    // The quoted text becomes the name; a name found in the rest is dropped.
    if (!parse_mail_address(t.substr_from(i + 1), rest_name, address)) return false;
    name = quoted;
  } else {
    char last = char(t[t.length() - 1]);
    char open = last == '>' ? '<' : last == ']' ? '[' : 0;
    int32_t at = open ? t.find_char(open) : -1;
    if (at >= 0) {
      str inner_name;
      // For "Ann <a@b>" the length is 9 and at is 4, so 3 characters from position 5 are parsed:
      // "a@b".
      if (!parse_mail_address(t.substr(at + 1, t.length() - at - 2), inner_name, address))
        return false;
      name = t.left(at).trim(" \t");
    } else {
      address = t;
    }
  }
  // An address is one word; blanks, brackets or control bytes inside it would break the
  // envelope command or add a header line.
  for (int32_t i = 0; i < address.length(); i++) {
    unsigned char c = address[i];
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"') {
      address = str();
      name = str();
      return false;
    }
  }
  if (address.is_empty()) name = str();
  return !address.is_empty();
}

// An empty name gives "<a@b>". The result ends in ">", which parse_mail_address uses to find the
// address again.
str format_mail_address(str const& name, str const& address) {
  return str_format("%s<%s>", one_line(name), address);
}

str normalize_mail_address(str const& text) {
  str name, address;
  if (!parse_mail_address(text, name, address)) return str();
  return format_mail_address(name, address);
}

// Drops the display name: "Ann<a@b>" gives "<a@b>". A mailbox that does not parse gives the empty
// path "<>".
str envelope_address(str const& mailbox) {
  str name, address;
  if (!parse_mail_address(mailbox, name, address)) return str("<>");
  return "<" + address + ">";
}

str bracket_address(str const& text) {
  if (text.is_empty() || text[0] == '<') return text;
  return "<" + text + ">";
}

// An empty line and a missing line both return empty text; `complete` tells them apart. An
// unfinished line stays in the buffer until more data is appended: "250 OK", CR LF, "22" returns
// "250 OK" and leaves "22".
str take_crlf_line(str& buffer, bool* complete) {
  int32_t end = buffer.find(str("\r\n"));
  if (complete) *complete = end >= 0;
  if (end < 0) return str();
  str line = buffer.left(end);
  buffer = buffer.substr_from(end + 2);
  return line;
}
