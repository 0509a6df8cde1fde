/*
 * Passes the split fields of a multipart post to the ordinary form handling, or sends an error
 * page without reaching that handling.
 */
#include "web/forms/multipart_form.h"

#include "web/forms/form_actions.h"
#include "web/server/http_request.h"

void handle_multipart(http_request& request, str const& page, str const& body,
                      str const& boundary) {
  parameter_map fields;
  if (!parse_multipart_fields(body, boundary, fields)) {
    request.send_error_page("400 Bad Request", "The upload is incomplete; please send it again");
    return;
  }
  handle_form(request, page, fields);
}
