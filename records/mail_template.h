// Mail templates: the pages of notification mails, looked up by name for a domain and expanded
// over a map of variables. The mail side has its own small tag language (not the web page
// processor's):
//
//   {lng WORD}                      WORD translated (dictionary section = the template's name,
//                                   language = variable "lang", "en" when absent)
//   {ssi start NAME VALUE} ... {ssi stop NAME VALUE}
//                                   the text between is left out unless variable NAME is VALUE
//   {ssi variable NAME}             the value as it is;  {ssi htmvar NAME} the value as HTML
//   {ssi enum NAME KEY=TEXT ...}    the TEXT (form-encoded: "+" a blank, %XX a byte) of the key
//                                   equal to the value, letter case ignored; "=TEXT" the empty key
//   {ssi li WORD}                   WORD translated
//   {ssi file NAME}                 a web file's text
//   {ssi c2d NAME [IMAGE [BOOK]]}   a click-to-dial link for the number in NAME, made for the
//                                   account in variable "user" (IMAGE: an inline image, BOOK: a
//                                   second link that adds the account to the address book); the
//                                   image ids are added to variable "images", blank-separated
//   {ssi c2dcode NAME}              the value as HTML when "user" is set
//   {ssi oem copyright|login|web|help}  the branding settings
//   {ssi max_calls [TRUNK]}, {ssi max_registrations}  the usage peaks
//
// Any other text in braces stays as it is. Start and stop tags nest; an unbalanced template only
// affects its own expansion.
//
// Control half, pbx_mutex held (the table reads need it).
#pragma once

#include <map>

#include "core/str.h"

using mail_variables = std::map<str, str>;

// The template text: the email_templates row of that name for the domain, else the one for all
// domains (empty "domain"), else the web file of that name; empty when none has it.
[[nodiscard]] str load_mail_template(int domain, str const& name);

// The expanded text. `section` is the dictionary section (the template's name); "images" in
// `variables` gets the content ids of the inline images used.
[[nodiscard]] str expand_mail_template(str const& text, mail_variables& variables,
                                       str const& section);

// One {ssi ...} tag (its text after "ssi"), with the expansion's count of open sections whose
// condition failed (`skip_depth`, changed by start and stop tags; nothing is written while it is
// above 0).
[[nodiscard]] str expand_template_tag(str const& tag, mail_variables& variables,
                                      str const& section, str const& language, int& skip_depth);

// A text from outside (a caller's display name, a name or number a user typed) as the value of
// a mail variable: on one line (control bytes as blanks), valid UTF-8, HTML-escaped, so that
// the template may insert it as it stands, in the page and in the title that becomes the
// subject.
[[nodiscard]] str mail_text(str const& text);

// Sources of the c2d link and the usage peaks in the layers above, filled at start-up. Null: the
// c2d tag shows the number as text, the peaks show 0.
extern str (*click_to_dial_link_source)(int account, str const& number);
extern int (*trunk_usage_peak_source)(str const& trunk);
extern int (*registration_usage_peak_source)();
