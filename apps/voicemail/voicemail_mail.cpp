/*
 * Builds the voicemail notice from a mail template, queues it for the mailbox owner and settles
 * what happens to the message afterwards. send_voicemail_email gathers the variables, takes the
 * subject from the expanded page and sends the notice alone or with an attachment part. When an
 * attached message is to be deleted, it enters the file in pending_deletes, and
 * voicemail_mail_outcome later counts the copies down and removes the message. Both change that
 * map, so both need pbx_mutex. post_mailbox_file stands apart from this path: it queues a SOAP
 * request whose answer is ignored.
 */
#include "apps/voicemail/voicemail_mail.h"

#include <map>

#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_store.h"
#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "core/xml_element.h"
#include "net/http_client.h"
#include "net/http_client_message.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

char const* const template_name = "email_voicemail.htm";
char const* const html_type = "text/html;charset=\"utf-8\"";

// Messages to delete once their attached copies are done, by file name.
struct pending_delete {
  int copies = 0;         // copies whose outcome has not come yet
  bool accepted = false;  // one copy was sent
};
// Keyed by path, not by row id, because the path is what an attachment line carries back with the
// outcome.
std::map<str, pending_delete> pending_deletes;  // guarded by pbx_mutex

void mail_log(int level, str const& text) {
  if (log_enabled(log_email, level)) log_message(log_email, level, text);
}

// Texts a caller chooses (display names) go into a mail page and its subject on one line.
str one_line(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 32 and become a space.
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += c < 32 || c == 127 ? ' ' : char(c);
  }
  return out.trim(str::lws);
}

// Joins the first three words of the domain's time text with hyphens and puts the fourth after a
// space, so "a b c d" gives "a-b-c d". Without the hook, or with fewer than four words, the result
// is empty.
str local_time(int64_t seconds, int domain) {
  str t = call_apps.domain_local_time != nullptr ? call_apps.domain_local_time(seconds, domain)
                                                 : str();
  if (t.word(3, str::lws).is_empty()) return str();
  return str_format("%s-%s-%s %s", t.word(0, str::lws), t.word(1, str::lws), t.word(2, str::lws),
                    t.word(3, str::lws));
}

std::map<str, str> mail_variables_of(int row, int owner, int domain) {
  std::map<str, str> v;
  str from = messages.get(row, str("from"));
  v[str("from")] = one_line(party_display_text(from, domain));
  v[str("to")] = one_line(account_display_name(owner));
  v[str("duration")] = messages.get(row, str("duration"));
  v[str("vmail_style")] = extension_value(owner, str("email_vmail"));
  v[str("vmail_option")] = extension_value(owner, str("vmail_option"));
  name_addr caller(from);
  v[str("dest")] = one_line(caller.uri().user());
  for (char const* code : {"code_return", "code_dndd", "code_dnde", "code_vmd", "code_vme",
                           "code_clrvm"})
    v[str(code)] = domains.get(domain, str(code));
  v[str("user")] = id_text(owner);
  v[str("lang")] = user_web_language(owner);
  int64_t start = ms_timestamp::from_text(messages.get(row, str("start"))).to_seconds();
  v[str("time")] = local_time(start, domain);
  return v;
}

// The text between the first "<title>" and "</title>", as plain text: the page writes the
// caller's texts as HTML, the subject shows them as they are.
str subject_of(str const& page) {
  // Lower case serves the search alone, so a title tag in capitals matches too; the offsets are
  // then applied to the page itself.
  str lower = page.to_lower();
  int open = lower.find("<title>");
  int close = open < 0 ? -1 : lower.find("</title>");
  // 7 is the length of the opening tag: with it at 10 and the closing tag at 22, the text starts
  // at 17 and is 5 long. The second test catches a closing tag that is missing (-1) or stands
  // before the opening one.
  if (open < 0 || close < open + 7) {
    mail_log(5, str("Could not find title tag in html document"));
    return str();
  }
  // Entities are decoded before one_line runs, so a line break written as an entity also becomes a
  // space and cannot split the subject.
  return one_line(xml_decode_entities(page.substr(open + 7, close - open - 7)));
}

// "recordings/msg12.wav" gives "msg12.wav"; a name without a slash is used as it stands.
str attachment_name(str const& file) {
  str second = file.field(1, '/');
  return second.is_empty() ? file : second;
}

str attach_body(str const& notice, str const& file, bool delete_after, str const& boundary) {
  str name = attachment_name(file);
  str body("This is a multi-part message in MIME format.\r\n\r\n");
  body += "--" + boundary + "\r\n";
  body += "Content-Transfer-Encoding: base64\r\n";
  body += str("Content-Type: ") + html_type + "\r\n\r\n";
  // The notice is base64: no line of it can be a lone ".".
  body += notice + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Transfer-Encoding: base64\r\n";
  body += str("Content-Disposition: attachment;filename=\"") + name + "\"\r\n";
  body += str("Content-Type: audio/wav;name=\"") + name + "\"\r\n\r\n";
  // The part holds a line such as "recordings/msg12.wav true" in place of the audio.
  // voicemail_mail_outcome splits such lines at white space, so the path must not contain any.
  body += file + (delete_after ? " true" : " false") + "\r\n";
  // The two hyphens after the boundary mark the end of the last MIME part.
  body += "--" + boundary + "--\r\n";
  return body;
}

// Owner and file names are read before the row goes, and the waiting indication is updated after
// it, when the message is no longer in the table. A file that cannot be removed is logged, but the
// row is removed all the same.
void remove_mailed_message(int row) {
  if (!messages.has_row(row)) return;
  int owner = messages.get(row, str("user")).to_int();
  str file = messages.get(row, str("filename"));
  if (!file.is_empty() && !remove_existing_file(file))
    mail_log(3, str_format("Mailbox: Cannot remove mailed message %s", file));
  str comment = messages.get(row, str("comment"));
  if (!comment.is_empty()) (void)remove_file(comment, true);
  messages.remove_row(row);
  update_message_waiting(owner);
}

void ignore_answer(str const&, str const&, str const&, int, str const&, str const&) {}

}  // namespace

void send_voicemail_email(int row) {
  if (!messages.has_row(row)) return;
  int owner = messages.get(row, str("user")).to_int();
  str style = extension_value(owner, str("email_vmail"));
  str option = extension_value(owner, str("vmail_option"));
  bool attach = style == "attach";
  if (!attach && style != "plain") return;
  // The hooks are function pointers that may be unset; without all three, the message stays as it
  // is.
  if (call_apps.load_mail_template == nullptr || call_apps.expand_mail_template == nullptr ||
      call_apps.mail_to_account == nullptr)
    return;
  int domain = user_domain(owner);
  std::map<str, str> variables = mail_variables_of(row, owner, domain);
  str page = call_apps.expand_mail_template(call_apps.load_mail_template(domain, str(template_name)),
                                            variables, str(template_name));
  // The subject comes from the expanded page, so it can contain template variables such as the
  // caller's name.
  str subject = subject_of(page);
  str notice = base64_encode(utf8_to_char_refs(page), 18);
  str file = messages.get(row, str("filename"));
  bool delete_after = option == "delete";
  int queued = 0;
  if (attach) {
    // The same boundary must appear in the content type and in the body, or the parts cannot be
    // told apart.
    str boundary = str("b-") + random_text(26);
    queued = call_apps.mail_to_account(
        owner, subject, str("multipart/mixed;boundary=\"") + boundary + "\"", str(),
        attach_body(notice, file, delete_after, boundary));
  } else {
    queued = call_apps.mail_to_account(owner, subject, str(html_type), str("base64"), notice);
  }
  // This return has to stay ahead of the option handling below, which deletes the message or marks
  // it as read.
  if (queued <= 0) {
    mail_log(5, str_format("Mailbox: No mail queued for message %s, keeping it", file));
    return;
  }
  if (delete_after) {
    if (attach) {
      pending_delete& p = pending_deletes[file];
      // Adds to the count because the same file may be mailed again while earlier copies are still
      // out. pbx_mutex is held from queueing to here, so no outcome can be handled before the
      // entry exists.
      p.copies += queued;
    } else {
      remove_mailed_message(row);
    }
  } else if (option == "read") {
    // Applied as soon as the mail is queued, whatever its outcome will be.
    messages.set(row, str("new"), str("false"), true);
  }
}

void voicemail_mail_outcome(str const& outcome, str const& to, str const& attachments) {
  for (int n = 0;; n++) {
    str line = attachments.field(n, '\n').trim(str::lws);
    if (line.is_empty()) break;
    str file = line.word(0, str::lws);
    if (line.word(1, str::lws) != "true") continue;
    auto at = pending_deletes.find(file);
    if (at == pending_deletes.end()) {
      mail_log(4, str_format("Mailbox: Mail of %s to %s %s; keeping the message", file, to,
                             outcome));
      continue;
    }
    // One success is enough and is remembered across calls. With two copies, a "rejected" lowers
    // the count to 1 and waits; a "sent" then sets the flag, brings it to 0 and the message is
    // removed.
    if (outcome == "sent") at->second.accepted = true;
    if (--at->second.copies > 0) continue;
    // Copied out first, because erase invalidates the iterator.
    bool accepted = at->second.accepted;
    pending_deletes.erase(at);
    // The row may have been deleted while the mail was under way; remove_mailed_message returns
    // early for a row that does not exist.
    int row = messages.find(str("filename"), file);
    if (accepted) {
      remove_mailed_message(row);
    } else {
      mail_log(3, str_format("Mailbox: Mail of %s to %s %s; keeping the message", file, to,
                             outcome));
    }
  }
}

str mailbox_file_request(str const& call_id, str const& file, str const& purpose) {
  str body("<sns:MailboxFile>");
  // Escaping keeps a Call-ID or path with XML special characters from breaking the element
  // structure.
  body += "<CallID>" + xml_escape(call_id) + "</CallID>";
  body += "<File>" + xml_escape(file) + "</File>";
  body += "<Purpose>" + xml_escape(purpose) + "</Purpose>";
  body += "</sns:MailboxFile>";
  return soap_envelope(body);
}

void post_mailbox_file(str const& call_id, str const& file, str const& purpose) {
  str url = get_setting(setting::soap_mailbox_file).trim(str::lws);
  if (url.is_empty()) return;
  str envelope = mailbox_file_request(call_id, file, purpose);
  str scheme, host_port, path;
  parse_http_url(url, scheme, host_port, path);
  if (log_enabled(log_soap, 9))
    log_message(log_soap, 9, str_format("SOAP: File written %s", url), envelope);
  queue_http_request(str(), scheme, host_port, path, str("POST"), envelope,
                     str("SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n"), ignore_answer);
}
