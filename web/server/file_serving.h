// Serving web files: templated pages sent uncached, static files with an entity tag derived
// from their content and "304 Not Modified" when the browser holds them; content types by
// name; the bar graph image of the "performance" URLs. Pure functions apart from
// http_request::serve_file (http_request.h).
#pragma once

#include "core/str.h"

// The content type by the last four bytes of the name ("application/octet-stream" otherwise).
str mime_type_of(str const& name);
// The "If-None-Match" value of a request head without its surrounding double quotes.
str get_if_none_match(str const& head);
// The entity tag of a built-in static file: 20 hex digits of the MD5 digest of its content. A
// file of the html directory is tagged by its status (size, inode, modification time).
str entity_tag_of(str const& content);
// True when an If-None-Match value (one tag, quoted or not, a comma-separated list, weak tags,
// or "*") names the tag (RFC 9110 13.1.2, weak comparison).
bool entity_tag_matches(str const& if_none_match, str const& tag);
// The build moment as an HTTP date, for "Last-Modified".
str build_date_text();
// The BMP of a bar graph: one column per byte, its height the byte minus "a".
str bar_graph_bmp(str const& letters);
// True when the name is sent through the template processor: its second "."-separated field
// is a leading part of "htm", "html", "xml" or "txt", or it ends in ".js" or ".csv".
bool is_templated_name(str const& name);
