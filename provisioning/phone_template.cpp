// Expanding phone templates, binding phones to accounts and keeping generated copies.
#include "provisioning/phone_template.h"

#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "presence/registration_lookup.h"
#include "provisioning/pnp_config.h"
#include "provisioning/template_variables.h"
#include "provisioning/tftp_server.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "web/server/web_files.h"

namespace {

str const blanks = " \t\r\n";

void log_tftp_line(int level, str const& text, str const& extra = str()) {
  if (log_enabled(log_tftp, level)) log_message(log_tftp, level, text, extra);
}

str value_of(std::map<str, str> const& values, char const* key) {
  auto it = values.find(key);
  return it == values.end() ? str() : it->second;
}

// Returns 0 for an unknown name. The callers then hide the section (if_gt) or insert nothing
// (parameter).
int parameter_row(str const& name) {
  int row = pnp_parms.find("name", name);
  if (row == 0) log_tftp_line(7, str_format("PnP parameter %s not found", name));
  return row;
}

// The state of one pass over one template text. The accounts and values are references, so an
// expansion must not outlive the call that made it. Loop bodies and included parameters get an
// expansion of their own, which starts with output switched on.
struct expansion {
  str file_name, encoding;
  std::vector<int> const& accounts;
  std::map<str, str> const& values;
  int counter;
  int depth;
  bool output = true;
  str out;

  int account() const { return accounts.empty() ? 0 : accounts.front(); }
  void loop(str& rest, bool address_book, std::vector<str> const& args);
  void include(str const& name);
};

// Expands the parameter's value as a separate template with the same accounts and values but with
// counter 0, then appends the result. A section left switched off inside the parameter does not
// silence the including text.
void expansion::include(str const& name) {
  int row = parameter_row(name);
  if (row == 0) return;
  // A parameter may include parameters; one that includes itself would recurse for ever.
  if (depth + 1 > pnp_include_depth) {
    // A whole file starts at depth 0, so a parameter that includes itself is expanded at depths 1
    // to 8 and refused at 9.
    log_tftp_line(4, str_format("PnP parameter %s nested deeper than %d", name,
                                pnp_include_depth));
    return;
  }
  out += expand_pnp_template(pnp_parms.get(row, "value"), file_name, encoding, accounts, values,
                             0, depth + 1);
}

// Collects each account's own entries and those of its domain with an empty user. The set keeps an
// entry shared by two accounts of one domain from appearing twice and puts the rows in ascending
// order.
std::vector<int> address_book_rows(std::vector<int> const& accounts) {
  std::set<int> rows;
  for (int a : accounts) {
    str domain(user_domain(a), 0);
    for (int r : adrbook.select_pair("domain", domain, "user", str(a, 0), 100000, 0, false))
      rows.insert(r);
    for (int r : adrbook.select_pair("domain", domain, "user", str(), 100000, 0, false))
      rows.insert(r);
  }
  return std::vector<int>(rows.begin(), rows.end());
}

// Cuts the body up to the end marker out of rest, then expands it once per entry with that entry
// as the only account. The caller goes on behind the marker. The marker is compared exactly, so it
// has to be in lower case.
void expansion::loop(str& rest, bool address_book, std::vector<str> const& args) {
  char const* end_marker = address_book ? "adrbook-end" : "loop-end";
  str body, before, name, after;
  bool ended = false;
  while (next_pnp_placeholder(rest, before, name, after)) {
    body += before;
    rest = after;
    if (name == end_marker) {
      ended = true;
      break;
    }
    // Other placeholders go back into the body in braces, because they are expanded afresh in each
    // pass. An address-book section inside an account loop thus stays whole and runs for one
    // account at a time.
    body += "{" + name + "}";
  }
  (void)ended;  // without an end marker the body runs to the last placeholder
  int first = args.empty() || args[0].is_empty() ? 1 : args[0].to_int();
  int last = args.size() < 2 || args[1].is_empty() ? 9999 : args[1].to_int();
  counter = 0;
  // The body has already been taken out of rest here, so a loop that is switched off or has an
  // empty range leaves nothing behind for the caller to copy.
  if (!output || last <= first) return;
  std::vector<int> entries = address_book ? address_book_rows(accounts) : accounts;
  // The pass numbers stay below the second number: "loop-start 1 3" describes two line keys,
  // however many accounts the phone has.
  for (int entry : entries) {
    // With "loop-start 1 3" and three accounts the passes get the numbers 1 and 2; before the
    // third, 1 + 2 >= 3 ends the loop.
    if (first + counter >= last) break;
    std::vector<int> one{entry};
    out += expand_pnp_template(body, file_name, encoding, one, values, first + counter, depth);
    counter++;
  }
}

std::vector<str> words_of(str const& name) {
  std::vector<str> words;
  str rest = name;
  for (int i = 0; i < 64; i++) {
    str word = rest.word(i, blanks);
    if (word.is_empty()) break;
    words.push_back(word);
  }
  return words;
}

}  // namespace

str encode_pnp_value(str const& value, str const& encoding) {
  // Each character is looked at once, so the ampersand of an inserted entity is not escaped again,
  // but a value that arrives already escaped is. The encoding is compared in lower case only.
  if (encoding != "xml") return value;
  str out;
  for (int i = 0; i < value.length(); i++) {
    char c = char(value[i]);
    switch (c) {
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Walks the text from placeholder to placeholder, copying what lies between while output is on.
// Inserted values go straight to the result and are not scanned again, so braces inside a value
// stay text. Included parameters are the exception, being templates themselves.
str expand_pnp_template(str const& text, str const& file_name, str const& encoding,
                        std::vector<int> const& accounts, std::map<str, str> const& values,
                        int counter, int depth) {
  if (pnp_snapshot()->entries.count(file_name) == 0) return str();
  // The members are set by position, so a change to their order in the struct must be repeated
  // here.
  expansion e{file_name, encoding, accounts, values, counter, depth, true, str()};
  str rest = text, before, name, after;
  while (next_pnp_placeholder(rest, before, name, after)) {
    if (e.output) e.out += before;
    rest = after;
    std::vector<str> words = words_of(name);
    if (words.empty()) continue;
    str keyword = words[0].to_lower();
    std::vector<str> args(words.begin() + 1, words.end());
    str arg1 = args.empty() ? str() : args[0], arg2 = args.size() < 2 ? str() : args[1];
    if (keyword == "if_gt") {
      int row = parameter_row(arg1);
      if (row == 0 || arg2.to_int() >= pnp_parms.get(row, "value").to_int()) e.output = false;
    } else if (keyword == "if_parm") {
      auto it = values.find(arg1);
      if ((it == values.end() ? str() : it->second) != arg2) e.output = false;
    } else if (keyword == "if_button" || keyword == "ifn_button") {
      str type;
      if (e.account() == 0) continue;
      bool exists = pnp_button_type(e.account(), arg1, type);
      if (keyword == "if_button" ? (!exists || type == arg2) : (exists && type != arg2))
        e.output = false;
    } else if (keyword == "fi_gt" || keyword == "fi_parm" || keyword == "fi_button" ||
               keyword == "fin_button") {
      // There is one flag and no stack, so sections do not nest: the first closing keyword
      // switches output on again, whichever condition switched it off.
      e.output = true;
    } else if (keyword == "loop-start" || keyword == "adrbook-start") {
      // Called even while output is off, since the loop must still take its body out of rest.
      e.loop(rest, keyword == "adrbook-start", args);
    } else if (keyword == "parameter") {
      if (e.output) e.include(arg1);
    } else if (e.output) {
      pnp_variable_context context{e.encoding, e.accounts, e.values, e.counter};
      (void)append_pnp_variable(e.out, context, keyword, args, name.word_rest(1, blanks));
    }
  }
  if (e.output) e.out += rest;
  return e.out;
}

std::vector<int> bind_mac(str const& mac) {
  if (mac.is_empty()) return {};
  std::set<int> owners = macs.select("adr", mac, 100000, 0, false);
  // A known MAC never goes on to the offers below, even when its rows name no account and the
  // result is empty.
  if (!owners.empty()) {
    // The map sorts the accounts by user name, so their order on the phone does not depend on row
    // order.
    std::map<str, int> by_name;
    for (int row : owners) {
      int account = macs.get(row, "user").to_int();
      if (account != 0) by_name[user_name(account)] = account;
    }
    std::vector<int> out;
    for (auto const& [name, account] : by_name) out.push_back(account);
    return out;
  }
  int permanent = extensions.find("mac", "*");
  if (permanent != 0) {
    int account = users.find_pair("id", str(permanent, 0), "type", "extensions");
    if (account != 0) {
      log_tftp_line(3, str_format("TFTP: Bound (permanent) %s to %s", mac, user_uri(account, 0)));
      // Stores the MAC in place of the "*", so the extension is no longer on offer to the next
      // unknown phone.
      set_extension_value(account, "mac", mac);
      return {account};
    }
  }
  for (int row : extensions.select("mac", "?", 100000, 0, false)) {
    int account = users.find_pair("id", str(row, 0), "type", "extensions");
    // Nothing is stored for a lent extension; a live contact is what takes it off the list. The
    // lookup also deletes expired registrations it meets.
    if (account != 0 && find_registrations(account, str()).empty()) {
      log_tftp_line(3, str_format("TFTP: Bound (temporarily) %s to %d", mac, account));
      return {account};
    }
  }
  return {};
}

str write_generated_file(std::vector<int> const& accounts, str const& file_name,
                         std::map<str, str> const& values) {
  auto description = pnp_snapshot();
  auto it = description->entries.find(file_name);
  if (it == description->entries.end()) return str();
  str text = expand_pnp_template(read_web_file(file_name), file_name, it->second.encoding,
                                 accounts, values, 1);
  if (get_setting(setting::tftp_log) == "true") {
    // At most 262143 characters are kept as a copy. Here, as with a refused name or a failed
    // write, the phone still gets its text.
    if (text.length() > 0x3ffff) {
      log_tftp_line(5, str_format("Did not write file %s because size %d is too big:", file_name,
                                  text.length()));
      return text;
    }
    // The copy is named by the file part of the request; its parameters stay out of the path.
    str requested = value_of(values, "filename");
    str name = requested.is_empty() ? file_name : requested;
    if (name.find_char('?') >= 0) name = name.left(name.find_char('?'));
    if (!tftp_name_is_safe(name)) {
      log_tftp_line(4, str_format("Not keeping a copy under the unsafe name %s", name));
      return text;
    }
    for (int a : accounts) {
      str domain = domain_name(user_domain(a)), user = user_name(a);
      // Domain and user become directories of the path, so they are checked like the file name; an
      // account that fails is skipped and the others still get a copy.
      if (!tftp_name_is_safe(domain) || !tftp_name_is_safe(user)) continue;
      (void)write_file(text, str_format("generated/%s/%s/%s", domain, user, name));
    }
  } else if (text.length() <= 2047) {
    log_tftp_line(8, "Generated PnP file:", text);
  } else {
    log_tftp_line(8, "Generated PnP file (first 2K):", text.left(2048));
  }
  return text;
}
