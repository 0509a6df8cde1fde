// Form posts of type multipart/form-data (forms that upload files): the body becomes the same
// map of fields as an ordinary form post, one field per part, named by the "name" parameter of
// the part's Content-Disposition; an uploaded file is the value of its field.
#pragma once

#include "core/str.h"
#include "web/server/web_services.h"

// No form of this server posts more parts than this; a body with more is refused whole.
int const max_multipart_parts = 1000;

// Splits the body at the boundary into `fields` (a later part of the same name replaces an
// earlier one; a part without a name is stored under the empty name). Plain values lose the
// blanks and tabs at both ends (logged at level 6 with the field name and sizes, never the value); a file part (one with a "filename"
// parameter) keeps every byte, since an archive or a picture must arrive as it was sent. False
// (logged "multipart/form-data: Could not find end %s in body", level 3) when the body has no
// closing delimiter, which a truncated upload or a wrong boundary gives, or more than
// max_multipart_parts parts (logged); `fields` is then unchanged. Any thread; no lock needed.
[[nodiscard]] bool parse_multipart_fields(str const& body, str const& boundary,
                                          parameter_map& fields);

// The web server's multipart_handler: the fields go to handle_form, which answers with the
// page. A body without its closing delimiter gets "400 Bad Request" and changes nothing.
// Web connection thread, pbx_mutex held.
void handle_multipart(http_request& request, str const& page, str const& body,
                      str const& boundary);
