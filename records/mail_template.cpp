#include "records/mail_template.h"

#include "core/encoding.h"
#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "records/builtin_mail_templates.h"
#include "records/mail_mime.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/table.h"
#include "web/templates/dictionary.h"

str (*click_to_dial_link_source)(int account, str const& number) = nullptr;
int (*trunk_usage_peak_source)(str const& trunk) = nullptr;
int (*registration_usage_peak_source)() = nullptr;

namespace {

str const word_set(" ");

str web_file(str const& name) { return web_file_reader ? web_file_reader(name) : str(); }

// The variable's value; `found` tells an absent variable from an empty one.
str variable(mail_variables const& variables, str const& name, bool& found) {
  auto at = variables.find(name);
  found = at != variables.end();
  return found ? at->second : str();
}

void add_image(mail_variables& variables, str const& id) {
  str& images = variables[str("images")];
  if (!images.is_empty()) images += ' ';
  images += id;
}

str enum_choice(str const& tag, str const& value) {
  for (int w = 2;; w++) {
    str choice = tag.word(w, word_set);
    if (choice.is_empty()) return str();
    int32_t equals = choice.find_char('=');
    str key = equals < 0 ? choice : choice.left(equals);
    if (key.equals_nocase(value)) return equals < 0 ? str() : decode_form_value(choice.substr_from(equals + 1));
  }
}

// A second link that adds the account to the address book of whoever follows it.
str address_book_link(int account, str const& link, str const& image) {
  str first = extension_value(account, str("first_name"));
  str last = extension_value(account, str("display_name"));
  str number = user_alias.get(users.get_int(account, "alias"), str("name"));
  return str_format(
      "<a href=\"%s/usr_adrbook.htm?first=%s&last=%s&number=%s&speed=&cmc=&addadrbook=Create\">"
      "<img src=\"cid:%s\"></a>",
      url_origin(link), url_encode(first), url_encode(last), url_encode(number), image);
}

str click_to_dial(str const& tag, mail_variables& variables) {
  bool found = false, has_user = false;
  str value = variable(variables, tag.word(1, word_set), found);
  str user = variable(variables, str("user"), has_user);
  if (!found || !has_user) return str();
  int account = user.to_int();
  if (account == 0 || click_to_dial_link_source == nullptr) return text_to_html(value);
  str link = click_to_dial_link_source(account, value);
  str image = tag.word(2, word_set), book = tag.word(3, word_set);
  str out;
  if (!image.is_empty()) {
    add_image(variables, image);
    out = str_format("<a href=\"%s\"><img src=\"cid:%s\"></a>", escape_html(link), image);
  } else {
    out = str_format("<a href=\"%s\">%s</a>", escape_html(link), text_to_html(value));
  }
  if (!book.is_empty()) {
    add_image(variables, book);
    out += address_book_link(account, link, book);
  }
  return out;
}

str oem_text(str const& word) {
  if (word.is_empty()) return str();
  if (word.equals_cstr("copyright")) return get_setting(setting::app_footer);
  if (word.equals_cstr("login")) return get_setting(setting::app_login_text);
  if (word.equals_cstr("web")) return get_setting(setting::app_link);
  if (word.equals_cstr("help")) return get_setting(setting::app_help);
  return str();
}

}  // namespace

str mail_text(str const& text) { return text_to_html(single_line_text(text)); }

str load_mail_template(int domain, str const& name) {
  int row = email_templates.find_pair(str("name"), name, str("domain"), str(domain, 0));
  if (row != 0 && !email_templates.get_is_empty(row, "content"))
    return email_templates.get(row, "content");
  row = email_templates.find_pair(str("name"), name, str("domain"), str());
  if (row != 0 && !email_templates.get_is_empty(row, "content"))
    return email_templates.get(row, "content");
  str file = web_file(name);
  return file.is_empty() ? builtin_mail_template(name) : file;
}

str expand_template_tag(str const& tag, mail_variables& variables, str const& section,
                        str const& language, int& skip_depth) {
  str kind = tag.word(0, word_set);
  if (kind.is_empty()) return str();
  bool start = kind.equals_cstr("start"), stop = !start && kind.equals_cstr("stop");
  if (start || stop) {
    bool found = false;
    str value = variable(variables, tag.word(1, word_set), found);
    if (!found || value != tag.word(2, word_set)) skip_depth += start ? 1 : -1;
    // A stop without its start cannot open the text of later sections.
    if (skip_depth < 0) skip_depth = 0;
    return str();
  }
  if (skip_depth != 0) return str();
  bool found = false;
  str value = variable(variables, tag.word(1, word_set), found);
  if (kind.equals_cstr("li")) return dictionary_translate(section, tag.word(1, word_set), language);
  if (kind == "file") return web_file(tag.word(1, word_set));
  if (kind == "variable") return value;
  if (kind == "htmvar") return found ? text_to_html(value) : str();
  if (kind == "enum") return found ? enum_choice(tag, value) : str();
  if (kind == "c2d") return click_to_dial(tag, variables);
  if (kind == "c2dcode") {
    bool has_user = false;
    (void)variable(variables, str("user"), has_user);
    return found && has_user ? text_to_html(value) : str();
  }
  if (kind.equals_cstr("oem")) return oem_text(tag.word(1, word_set));
  if (kind.equals_cstr("max_calls"))
    return str(trunk_usage_peak_source ? trunk_usage_peak_source(tag.word(1, word_set)) : 0, 0);
  if (kind.equals_cstr("max_registrations"))
    return str(registration_usage_peak_source ? registration_usage_peak_source() : 0, 0);
  return str();
}

str expand_mail_template(str const& text, mail_variables& variables, str const& section) {
  bool has_language = false;
  str language = variable(variables, str("lang"), has_language);
  if (!has_language) language = str("en");
  // Per expansion: a template whose sections do not balance leaves no trace in the next one.
  int skip_depth = 0;
  str out;
  str rest = text;
  for (;;) {
    int32_t open = rest.find_char('{');
    int32_t close = open < 0 ? -1 : rest.find_char('}', open);
    if (close < 0) break;
    if (open > 0 && skip_depth == 0) out += rest.left(open);
    str tag = rest.substr(open + 1, close - open - 1);
    str first = tag.word(0, word_set);
    if (first.equals_nocase_cstr("ssi")) {
      out += expand_template_tag(tag.word_rest(1, word_set), variables, section, language,
                                 skip_depth);
    } else if (first.equals_nocase_cstr("lng")) {
      if (skip_depth == 0)
        out += dictionary_translate(section, tag.word(1, word_set).trim(" \t"), language);
    } else if (skip_depth == 0) {
      out += rest.substr(open, close - open + 1);
    }
    rest = rest.substr_from(close + 1);
  }
  if (skip_depth == 0) out += rest;
  return out;
}
