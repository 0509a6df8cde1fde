/*
 * Shows, sets and tests the variables and request parameters kept in r.page_session, which these
 * commands use without a null test because the processor has made it before calling them. The
 * showing commands differ in how they escape the value. The testing commands answer with a result
 * code by which the processor cuts back output already written.
 */
#include "web/templates/session_commands.h"

#include "core/html_text.h"
#include "core/xml_element.h"
#include "web/templates/template_processor.h"

namespace {

// Indexing enters a missing variable as empty, which is what lets command_set assign to a new name
// through the reference.
str& variable(template_request& r, str const& command) {
  return r.page_session->vars[command_word(command, 1)];
}

// True when the variable exists and equals the command's VALUE word.
bool variable_is(template_request& r, str const& command) {
  // A lookup by find leaves the variables unchanged, and a missing variable fails even against an
  // empty VALUE.
  auto it = r.page_session->vars.find(command_word(command, 1));
  return it != r.page_session->vars.end() && it->second == command_word(command, 2);
}

}  // namespace

int command_var(template_request& r, str const& command, str const&) {
  r.output += variable(r, command);
  return template_done;
}

int command_varh(template_request& r, str const& command, str const&) {
  r.output += text_to_html(variable(r, command));
  return template_done;
}

int command_varv(template_request& r, str const& command, str const&) {
  r.output += escape_html(variable(r, command));
  return template_done;
}

int command_varx(template_request& r, str const& command, str const&) {
  r.output += xml_escape(variable(r, command));
  return template_done;
}

// Request parameters come straight from the browser's URL: written raw they would let a link
// put script into the page, so they go through escape_html.
int command_arg(template_request& r, str const& command, str const&) {
  r.output += escape_html(r.page_session->args[command_word(command, 1)]);
  return template_done;
}

int command_check(template_request& r, str const& command, str const&) {
  // In an attribute such as checked="..." a match leaves the bare name and a mismatch removes the
  // name too.
  return variable_is(r, command) ? template_keep_name : template_drop_attribute;
}

int command_checkn(template_request& r, str const& command, str const&) {
  return variable_is(r, command) ? template_drop_attribute : template_keep_name;
}

int command_allow(template_request& r, str const& command, str const&) {
  r.page_session->vars[str("allow")] = command_rest(command, 1);
  return template_done;
}

int command_set(template_request& r, str const& command, str const&) {
  variable(r, command) = command_word(command, 2);
  return template_done;
}

int command_edit(template_request& r, str const& command, str const&) {
  auto it = r.page_session->vars.find(command_word(command, 1));
  if (it != r.page_session->vars.end()) r.output += it->second;
  return template_done;
}
