/*
 * Builds the NOTIFY bodies by which one subscription watches many extensions, and sends an
 * account's published document. Both list builders drop the subscription's old index rows, collect
 * the members, add an index row and XML for each, and pass the body to send_notify_to_subscribers.
 * The subscription's row number ties the steps together: the regidx rows carry it and the NOTIFY
 * is addressed with it.
 */
#include "presence/presence_lists.h"

#include "core/str_format.h"
#include "core/text.h"
#include "core/wildcard.h"
#include "core/xml_element.h"
#include "presence/dialog_watch.h"
#include "presence/event_delivery.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

// The quotation marks are part of the result, so the format strings write uri=%s without any of
// their own.
str quoted(str const& value) { return str("\"") + xml_escape(value) + "\""; }

bool boundary_free(std::vector<str> const& parts, str const& marker) {
  for (str const& p : parts)
    if (p.find(marker) >= 0) return false;
  return true;
}

// Removes the rows of every event of this subscription. The list builders call it before indexing,
// so that building a list again leaves neither duplicates nor members that no longer match.
void clear_index(int subscription) {
  regidx.remove_where(str("reg"), id_text(subscription));
}

}  // namespace

str multipart_boundary(std::vector<str> const& parts) {
  str boundary("break");
  while (!boundary_free(parts, str("--") + boundary)) boundary = str("break") + random_text(12);
  return boundary;
}

void collect_list_members(int domain, int owner, std::map<str, int>& members, str const& column) {
  str patterns = extension_value(owner, column);
  // A blank setting means no members; leaving here spares the walk over all users of the domain.
  if (patterns.trim(str::lws).is_empty()) return;
  for (int row : users.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    if (row == owner || !users.get_equals(row, "type", "extensions")) continue;
    str name = user_name(row);
    bool matched = false;
    // Tries the patterns in turn until one matches or the words run out: with "4* 50", the name 41
    // matches at the first word and 50 at the second.
    for (int i = 0; !matched; i++) {
      str pattern = patterns.word(i, str::lws);
      if (pattern.is_empty()) break;
      matched = wildcard_match(name, pattern);
    }
    if (matched && may_watch_dialogs(row, owner)) members[name] = row;
  }
}

void index_list_member(int member, int subscription, str const& event) {
  int row = regidx.new_row(false);
  // Without a free row the member still appears in the list being built, but has no index entry
  // for this subscription.
  if (row == 0) return;
  regidx.set(row, "user", id_text(member));
  regidx.set(row, "reg", id_text(subscription));
  regidx.set(row, "event", event);
}

void presence_list_body(int owner, int subscription) {
  clear_index(subscription);
  std::map<str, int> members;
  collect_list_members(user_domain(owner), owner, members, str("presence"));
  str list_uri = user_uri(owner, 0);
  str rlmi = str_format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
      "uri=%s version=\"1\" fullState=\"true\">",
      quoted(list_uri));
  std::vector<str> parts;
  std::vector<str> uris;
  for (auto const& [name, member] : members) {
    index_list_member(member, subscription, str("presence"));
    str uri = user_uri(member, 0);
    rlmi += str_format("<resource uri=%s><name>%s</name></resource>", quoted(uri),
                       xml_escape(account_display_name(member)));
    // A member that has published nothing stays listed as a resource in the RLMI part but gets no
    // part of its own.
    str body = extension_value(member, str("pbody"));
    if (body.is_empty()) continue;
    parts.push_back(body);
    uris.push_back(uri);
  }
  rlmi += "</list>";
  // The RLMI text joins the parts only so that the boundary is checked against it too. It goes in
  // last, which keeps parts[i] the document of uris[i]; the loop below therefore runs over uris
  // and does not write it twice.
  parts.push_back(rlmi);
  str boundary = multipart_boundary(parts);
  str body = str_format(
      "--%s\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <%s>\r\nContent-Type: "
      "application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n",
      boundary, list_uri);
  body += rlmi;
  for (size_t i = 0; i < uris.size(); i++) {
    body += str_format(
        "\r\n--%s\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <%s>\r\nContent-Type: "
        "application/pidf+xml;charset=\"UTF-8\"\r\n\r\n",
        boundary, uris[i]);
    body += parts[i];
  }
  body += str_format("\r\n--%s--\r\n", boundary);
  send_notify_to_subscribers(
      owner, subscription, str("presence"),
      str_format("multipart/related;type=\"application/rlmi+xml\"; start=\"<%s>\"; boundary=\"%s\"",
                 list_uri, boundary),
      body);
}

// Each member's document names it and its display text (RFC 4235's "display-name"); the
// dialog that carries them needs an id and a state to be a dialog-info document at all, and
// "terminated" says no call (the member's calls follow as its own documents).
void dialog_list_body(int owner, int subscription) {
  clear_index(subscription);
  std::map<str, int> members;
  collect_list_members(user_domain(owner), owner, members, str("buddies"));
  str body;
  for (auto const& [name, member] : members) {
    index_list_member(member, subscription, str("dialog"));
    body += "--break\r\nContent-Type: application/dialog-info+xml\r\n\r\n";
    // The counter lives in the subscription's row and rises once per member: from 4, three members
    // get versions 5, 6 and 7, and 7 stays stored for the next document.
    int version = registrations.get_int(subscription, "dv") + 1;
    registrations.set(subscription, "dv", id_text(version));
    // The name 41 with the display name Ann gives "41 (Ann)"; without a display name it stays
    // "41".
    str display = name;
    str full = account_display_name(member);
    if (!full.is_empty()) display += str(" (") + full + ")";
    str uri = quoted(user_uri(member, 0));
    str plain = xml_escape(user_uri(member, 0));
    body += str_format(
        "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
        "version=\"%d\" state=\"full\" entity=%s><dialog id=%s><state>terminated</state><local>"
        "<identity display-name=%s>%s</identity><target uri=%s/></local></dialog>"
        "</dialog-info>\r\n",
        version, uri, quoted(name), quoted(display), plain, uri);
  }
  // With no members there is no closing boundary either, and the NOTIFY still goes out, with an
  // empty body.
  if (!body.is_empty()) body += "--break--\r\n";
  send_notify_to_subscribers(owner, subscription, str("dialog"),
                             str("multipart/related;boundary=break;type=\"application/dialog-info+xml\""),
                             body);
}

// For an account that is not an extension, type and body stay empty and the NOTIFY is sent all the
// same.
void notify_presence(int account, int subscription) {
  str type, body;
  if (is_extension(account)) {
    type = extension_value(account, str("ptype"));
    body = extension_value(account, str("pbody"));
  }
  send_notify_to_subscribers(account, subscription, str("presence"), type, body);
}
