// The built-in web files that stand in until the page templates exist: a login page and one
// index page per access level, "robots.txt", and their few substitutions.
//
// `read_web_file` is the loader every web file goes through: the file of that name in the
// html directory (web_file_directory) when the name is a plain relative path and the file is
// not empty, else the built-in copy. Any thread; reads only constant data and the disk.
#pragma once

#include "core/str.h"

class http_request;

// The html directory (ends in a separator); set by main before any thread exists.
extern str web_file_directory;

// The content of a web file; empty (logged "Web Server: File %s not found") when neither the
// html directory nor the built-in files have it.
str read_web_file(str const& name);
// The built-in copy alone; empty when there is none.
str builtin_web_file(str const& name);

// The built-in substitutions: "{{form_token}}", "{{account}}" (the logged-in account's
// address, HTML-escaped), "{{login_account}}" (the last login form's account, HTML-escaped)
// and "{{error}}" (a message after a failed login). Writes request.output.
void builtin_template(http_request& request, str const& text, str const& page);

// The text with & < > " ' replaced by their HTML entities.
str html_escape(str const& text);
