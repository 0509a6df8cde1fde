/*
 * Builds the table rows of an account's recent calls and voicemail messages, in an administration
 * and a personal look. The template commands take account and form token from the session and call
 * a public builder, which adds its layout or icon set and hands over to recent_calls or
 * mailbox_messages. Both of these read rows by id, show times in the account's zone and pass
 * finished cells to append_row. The call lists get each party's cell from party_dial_links, which
 * decides whether the party is given links.
 */
#include "web/forms/call_logs.h"

#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "records/cdr_format.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/templates/template_processor.h"

namespace {

str const c_click_to_dial = "remote_call.htm";
str const c_pac_click_to_dial = "pac_remote_call.htm";

str account_zone(int account) {
  // Without the hook the zone name stays empty.
  return account_timezone_source != nullptr ? account_timezone_source(account) : str();
}

// "&form_token=..." for a link, or nothing for a page without a token.
str token_parameter(str const& form_token) {
  // Starts with "&", so it can only follow a URL that already has a first parameter.
  return form_token.is_empty() ? str() : "&form_token=" + url_encode(form_token);
}

// An href value: the URL (its values URL-encoded already) escaped for the attribute, so that
// "&" and quotes can neither end the attribute nor start an entity.
str href(str const& url) { return escape_html(url); }

// What sets the two call tables apart. The strings work as a pair: cell_open starts a row,
// cell_separator closes one cell and opens the next, and recent_calls writes the last closing tag.
// `personal` goes on to party_dial_links, where it picks the target pages.
struct row_layout {
  char const* cell_open;
  char const* cell_separator;
  bool personal;
};
row_layout const admin_calls{"<TD class=\"dual_row_left\">", "</TD><TD class=\"dual_row_left\">",
                             false};
row_layout const personal_calls{"<TD>", "</TD><TD>", true};

// The rows of the row map-less lists: alternating classes as html_table_rows gives them, in the
// order the cells come.
void append_row(str& out, int index, str const& cells) {
  // `index` counts rows written, not records read, so the classes keep alternating when a record
  // was skipped.
  out += index % 2 == 0 ? "<tr class=\"dual_row1\">" : "<tr class=\"dual_row2\">";
  out += cells;
  out += "</tr>\r\n";
}

str recent_calls(int account, bool all, str const& form_token, row_layout const& layout) {
  int domain = user_domain(account);
  str zone = account_zone(account);
  str id(account, 0);
  // Rows are held by id in a set, which gives the order of the list and keeps a call from the
  // account to itself from showing twice.
  std::set<int> rows = cdr.select(str("tu"), id, recent_call_count, 0, true);
  if (all) {
    // Taking the newest 25 of each direction is enough, as the newest 25 of both together must be
    // among them. With 25 calls in and 25 other calls out the set holds 50 ids, and the loop
    // removes the 25 smallest, which are the oldest.
    std::set<int> made = cdr.select(str("fu"), id, recent_call_count, 0, true);
    rows.insert(made.begin(), made.end());
    while (int(rows.size()) > recent_call_count) rows.erase(rows.begin());
  }
  str out;
  int listed = 0;
  for (int row : rows) {
    str start, talk;
    cdr_start_and_talk_time(row, start, talk);
    // Missed calls are filtered out of the 25 already selected and not topped up: if 20 of them
    // have a talk time, the list has 5 rows.
    if (!all && !talk.is_empty()) continue;
    str cells = layout.cell_open;
    cells += local_date_time_text(start, zone);
    cells += layout.cell_separator;
    cells += party_dial_links(account, domain, cdr.get(row, str("f")), layout.personal, form_token);
    cells += layout.cell_separator;
    cells += party_dial_links(account, domain, cdr.get(row, str("t")), layout.personal, form_token);
    cells += "</TD>";
    if (all) cells += "<TD align=right>" + duration_text(talk) + "</TD>";
    append_row(out, listed++, cells);
  }
  return out;
}

// The image parts of one message list; a null setting stands for a fixed text.
struct message_icons {
  // The two tails begin with the quote that ends the href value opened in mailbox_messages, then
  // close the tag. admin_icons and personal_icons fill the members by position, and since all are
  // str, a changed order would still compile but put the wrong icon on a flag.
  str delete_tail, play_tail, new_icon, urgent_icon, private_icon, record_icon;
};

// `open` has to stop inside an image's src value; the setting completes the value and the quote
// and bracket added here end the tag.
str icon(char const* open, setting which) {
  return str(open) + escape_html(get_setting(which)) + "\">";
}

// Called once for a list, so the settings are read once and not again for each message.
message_icons admin_icons() {
  return {"\" onclick=\"return confirm_delete();\"><IMG src=\"" +
              escape_html(get_setting(setting::html_delete_transparent)) + "\"></A>",
          "\"><IMG src=\"" + escape_html(get_setting(setting::html_speaker_transparent)) +
              "\"></A>",
          icon(" <IMG src=\"", setting::html_new_transparent),
          icon(" <IMG src=\"", setting::html_urgent_transparent),
          icon(" <IMG src=\"", setting::html_private_transparent),
          icon(" <IMG src=\"", setting::html_record_transparent)};
}

message_icons personal_icons() {
  // Delete, play and new use fixed images here, while urgent, private and record take the same
  // settings as the administration list.
  return {"\" onclick=\"return confirm_delete();\"><IMG class=\"multi\" alt=\"delete\" "
          "src=\"img/pac_del_adr.png\"></A>",
          "\"><IMG class=\"multi\" alt=\"Play\" src=\"img/pac_speaker.png\"></A>",
          " <IMG class=\"multi\" alt=\"New\" src=\"img/pac_new_vm.png\">",
          icon(" <IMG class=\"multi\" alt=\"Urgent\" src=\"", setting::html_urgent_transparent),
          icon(" <IMG class=\"multi\" alt=\"Private\" src=\"", setting::html_private_transparent),
          icon(" <IMG class=\"multi\" alt=\"Record\" src=\"", setting::html_record_transparent)};
}

str mailbox_messages(int account, str const& page, str const& form_token,
                     message_icons const& icons) {
  int domain = user_domain(account);
  str zone = account_zone(account);
  str token = token_parameter(form_token);
  str out;
  int listed = 0;
  // Selected without a limit, so the list grows with the mailbox.
  for (int row : messages.select(str("user"), str(account, 0), no_limit, 0, false)) {
    str id(row, 0);
    str cells = "<TD>" + local_date_time_text(messages.get(row, str("start")), zone) +
                "</TD><TD>" +
                text_to_html(single_line_text(party_display_text(messages.get(row, str("from")),
                                                                 domain))) +
                "</TD><TD align=right>" + duration_text(messages.get(row, str("duration"))) +
                "</TD><TD>";
    // The token goes on the delete link, which runs a form action; the play link carries just the
    // message id.
    cells += " <A href=\"" + href(page + "?msgdel=" + id + token) + icons.delete_tail;
    cells += " <A href=\"" + href("message.wav?msg=" + id) + icons.play_tail;
    if (messages.get(row, str("new")) == "true") cells += icons.new_icon;
    // One column holds either flag, so a message shows the urgent or the private icon, never both.
    str flag = messages.get(row, str("urgent"));
    if (flag == "urgent")
      cells += icons.urgent_icon;
    else if (flag == "private")
      cells += icons.private_icon;
    if (messages.get(row, str("type")) == "rec") cells += icons.record_icon;
    cells += "</TD>";
    append_row(out, listed++, cells);
  }
  return out;
}

}  // namespace

// Parses the party's address, looks up which local account it belongs to, and returns early for
// the account itself, since calling or saving oneself needs no link. For others the cell gets the
// display text, a dial link and a link that fills in and submits an address book entry.
str party_dial_links(int account, int domain, str const& party, bool personal,
                     str const& form_token) {
  name_addr address(party);
  str user = address.uri().user();
  // Stays 0 when no account is found. The test for 0 below keeps a caller's account of 0 from
  // matching such an unknown party.
  int found = 0, found_domain = 0;
  (void)find_user_by_uri(address.uri(), found, found_domain);
  if (found != 0 && found == account) return url_encode(user);
  str shown = single_line_text(party_display_text(party, domain));
  str number = url_encode(user);
  str token = token_parameter(form_token);
  str dial = str(personal ? c_pac_click_to_dial : c_click_to_dial) + "?dest=" + number + token;
  // First and last name are the first two words of the shown text, split at spaces, and further
  // words are left out: "Ann Lee 40" gives Ann and Lee. The number comes from the address, not
  // from the shown text.
  str book = str(personal ? "pac_adrbook.htm" : "usr_adrbook.htm") +
             "?first=" + url_encode(shown.field(0, ' ')) + "&last=" +
             url_encode(shown.field(1, ' ')) + "&number=" + number +
             "&speed=&cmc=&addadrbook=Create" + token;
  // The shown text is escaped only here, for the cell. Escaped any earlier, its entities would get
  // into the names that the address book link carries.
  str out = text_to_html(shown);
  out += " <A href=\"" + href(dial) + "\"";
  if (!personal) out += " target=\"_blank\"";
  out += "><img class=\"multi\" src=\"img/call.png\" alt=\"call\" /></A>";
  out += str(' ', 36);
  out += "<A href=\"" + href(book) +
         "\"><img class=\"multi\" src=\"img/save.png\" alt=\"add to address book\" /></A>";
  return out;
}

str html_recent_calls(int account, str const&, bool all, str const& form_token) {
  return recent_calls(account, all, form_token, admin_calls);
}

str html_recent_calls_plain(int account, str const&, bool all, str const& form_token) {
  return recent_calls(account, all, form_token, personal_calls);
}

str html_mailbox_messages(int account, str const& page, str const& form_token) {
  return mailbox_messages(account, page, form_token, admin_icons());
}

str html_mailbox_messages_pac(int account, str const& page, str const& form_token) {
  return mailbox_messages(account, page, form_token, personal_icons());
}

namespace {

int session_account(template_request& r) { return r.page_session->vars[str("id")].to_int(); }
str session_token(template_request& r) { return r.page_session->var("form_token"); }

using recent_builder = str (*)(int, str const&, bool, str const&);
// The builder chooses the look and `all` the choice of calls; the four recent-call commands differ
// in nothing else.
int recent_command(template_request& r, str const& page, recent_builder build, bool all) {
  r.output += build(session_account(r), page, all, session_token(r));
  return template_done;
}

using mailbox_builder = str (*)(int, str const&, str const&);
// Both mailbox commands end here, with `page` passed on because the delete link leads back to it.
int mailbox_command(template_request& r, str const& page, mailbox_builder build) {
  int account = session_account(r);
  if (account != 0) r.output += build(account, page, session_token(r));
  return template_done;
}

}  // namespace

int command_mailbox(template_request& r, str const&, str const& page) {
  return mailbox_command(r, page, html_mailbox_messages);
}
int command_pac_mailbox(template_request& r, str const&, str const& page) {
  return mailbox_command(r, page, html_mailbox_messages_pac);
}
int command_missed(template_request& r, str const&, str const& page) {
  return recent_command(r, page, html_recent_calls, false);
}
int command_pac_missed(template_request& r, str const&, str const& page) {
  return recent_command(r, page, html_recent_calls_plain, false);
}
int command_allcalls(template_request& r, str const&, str const& page) {
  return recent_command(r, page, html_recent_calls, true);
}
int command_pac_allcalls(template_request& r, str const&, str const& page) {
  return recent_command(r, page, html_recent_calls_plain, true);
}
