// File serving and the bar graph image.
#include "web/server/file_serving.h"

#include <sys/stat.h>

#include <map>

#include "core/file.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "crypto/md5.h"
#include "core/setting_values.h"
#include "web/server/bitmap.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"
#include "web/server/special_files.h"
#include "web/templates/template_processor.h"

namespace {

// The one name that serve_file swaps for the file in the setting app_logo.
char const* const logo_name = "img/l11.gif";

// The field that decides whether a name is a template: the text after the first "." up to the
// next one (a leading "." skipped, runs of "." counting as one).
str template_field(str const& name) { return name.field(1, '.'); }

// The empty test comes first, so a name without an extension, such as "readme", selects nothing.
bool field_selects(str const& field, char const* word) {
  return !field.is_empty() && field.equals_cstr(word);
}

bool ends_with(str const& name, char const* tail) {
  str t(tail);
  return name.length() >= t.length() && name.right(t.length()) == t;
}

// Blanks go first, then the weak mark, then the quotes, since each step looks only at the ends:
// W/"ab" becomes ab. The length is tested before the last byte is read because a lone quote has
// already become empty by then.
str strip_tag_quotes(str tag) {
  tag = tag.trim(" \t");
  if (tag.starts_with("W/")) tag = tag.substr_from(2);
  if (tag.starts_with("\"")) tag = tag.substr_from(1);
  if (tag.length() > 0 && tag[tag.length() - 1] == '"') tag = tag.left(tag.length() - 1);
  return tag;
}

}  // namespace

str mime_type_of(str const& name) {
  static char const* const types[][2] = {{".gif", "image/gif"},    {".jpg", "image/jpg"},
                                         {".tif", "image/tiff"},   {".bmp", "image/bmp"},
                                         {".ico", "image/x-icon"}, {".css", "text/css"},
                                         {".wav", "audio/wav"}};
  str tail = name.right(4);
  for (auto const& t : types)
    if (tail == t[0]) return t[1];
  return "application/octet-stream";
}

// Only the outermost quotes go, so the list "a", "b" comes out as a", "b and entity_tag_matches
// has to clean each item again.
str get_if_none_match(str const& head) {
  str value = header_value(head, "If-None-Match", ':', " \t\r\n");
  if (value.starts_with("\"")) value = value.substr_from(1);
  if (value.length() > 0 && value[value.length() - 1] == '"')
    value = value.left(value.length() - 1);
  return value;
}

str entity_tag_of(str const& content) { return md5_hex(content).left(20); }

bool entity_tag_matches(str const& if_none_match, str const& tag) {
  // Empty means that the browser sent no tag, or that the caller passed none in order to get the
  // whole file.
  if (if_none_match.is_empty()) return false;
  if (if_none_match.trim(" \t") == "*") return true;
  for (int i = 0;; i++) {
    str item = if_none_match.field(i, ',');
    if (item.is_empty()) return false;
    if (strip_tag_quotes(item) == tag) return true;
  }
}

str build_date_text() {
  // Worked out on the first call and kept for the life of the program.
  static str const text = [] {
    // __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss" (the compiler's local time, taken as GMT).
    static char const* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    str date(__DATE__), time(__TIME__);
    calendar_time t;
    // Each month takes three letters, so m = 2 compares with the text at offset 6, "Mar", and sets
    // month 3.
    for (int m = 0; m < 12; m++)
      if (date.left(3).equals_bytes(months + 3 * m, 3)) t.month = m + 1;
    // A day below ten is padded with a blank instead of a zero, hence the trim before the
    // conversion.
    t.day = date.substr(4, 2).trim(" ").to_int();
    t.year = date.substr(7, 4).to_int();
    t.hour = time.substr(0, 2).to_int();
    t.minute = time.substr(3, 2).to_int();
    t.second = time.substr(6, 2).to_int();
    return http_date_text_at(utc_seconds(t), false);
  }();
  return text;
}

// serve_file makes the same test again once the content is loaded. Keep the two in step: a name
// accepted here gets no entity tag there and must end in the template branch.
bool is_templated_name(str const& name) {
  str field = template_field(name);
  return field_selects(field, "htm") || field_selects(field, "html") ||
         field_selects(field, "xml") || field_selects(field, "txt") || ends_with(name, ".js") ||
         ends_with(name, ".csv");
}

// The height is that of the tallest bar but at least 1, so bytes that are all "a" or lower still
// give a one-row image. For "adb" the bars are 0, 3 and 1, in an image 3 wide and 3 high.
str bar_graph_bmp(str const& letters) {
  int width = letters.length(), height = 1;
  for (int i = 0; i < width; i++) {
    int v = letters[i] < 'a' ? 0 : letters[i] - 'a';
    if (v > height) height = v;
  }
  bitmap image;
  image.init(width, height, 4);
  image.set_palette_entry(0, 255, 255, 255);
  image.set_palette_entry(1, 0, 0, 0);
  image.set_palette_entry(2, 0, 0, 255);
  image.set_palette_entry(3, 0, 255, 0);
  for (int x = 0; x < width; x++) {
    int v = letters[x] < 'a' ? 0 : letters[x] - 'a';
    // BMP rows run bottom-up: row 0 is the bottom row, where every bar starts.
    if (v > 0) image.vertical_line(x, 0, x == 0 ? 2 : 3, v);
  }
  return image.to_bmp();
}

// The leading :: in the body is needed: inside the class the plain name finds this two-argument
// method, which hides the free function.
void http_request::process_template(str const& text, str const& page) {
  ::process_template(*this, text, page);
}

namespace {

// The entity tag of a file in the html directory, from its status alone (device, inode, size
// and modification time to the nanosecond), so that a revalidation needs no read; empty when
// the directory has no non-empty regular file of that name.
str disk_file_tag(str const& name, str& path) {
  // A refused name returns before path is set, so the caller may use path only when the tag is not
  // empty.
  if (!is_safe_path(name)) return str();
  path = web_file_directory + name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return str();
  // The name is part of the digest, so two links to one file get different tags. The inode gives a
  // file that was replaced by renaming another over it a new tag even when size and time agree.
  return md5_hex(str_format("%s:%d:%d:%d:%d:%d", name, int64_t(st.st_dev), int64_t(st.st_ino),
                            int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
                            int64_t(st.st_mtim.tv_nsec)))
      .left(20);
}

// Tags of the built-in files, which never change while the program runs. Guarded by pbx_mutex.
std::map<str, str> builtin_tags;

}  // namespace

// The argument tag is the browser's If-None-Match value, empty to force a full answer. Templated
// names are run through the template and sent uncached; the others end in a 304 or in the file
// with its entity tag.
void http_request::serve_file(str const& requested, str const& tag) {
  report_success();
  str name = requested, content, etag;
  if (name == logo_name) {
    str logo = get_setting(setting::app_logo);
    if (!logo.is_empty()) content = read_file(logo, true);
    // Reached both when no logo is configured and when the configured file gave nothing; only the
    // second case is logged.
    if (content.is_empty()) {
      if (!logo.is_empty() && log_enabled(log_web, 6))
        log_message(log_web, 6, str_format("Webserver: Could not read file %s", logo));
      content = builtin_logo();
    } else {
      // From here on the logo goes by its own path, so that its content type follows its own
      // ending and not that of the requested name.
      name = logo;
    }
  } else if (!is_templated_name(name)) {
    // A static file: a browser that holds it is answered from its status, without reading it.
    str path;
    // The tag is taken before the file is read. If the file changes in between, the new bytes go
    // out under the old tag, and the next revalidation fails to match and sends them again.
    etag = disk_file_tag(name, path);
    // The empty test matters because an If-None-Match of "*" matches whatever tag it is given, so
    // a file that is not on disk would be answered with a 304.
    if (!etag.is_empty() && entity_tag_matches(tag, etag)) {
      send_not_modified(etag);
      return;
    }
    if (!etag.is_empty()) content = read_file(path, true);
    if (content.is_empty()) {
      // The status tag belongs to the bytes on disk. Content from read_web_file must not carry it
      // and gets one from its own bytes further down.
      etag = str();
      content = read_web_file(name);
    }
  } else {
    content = read_web_file(name);
  }
  if (content.is_empty()) {
    send_error_page("404 Not Found", str_format("File %s not found", escape_html(name)));
    return;
  }
  // Worked out from name again, since the logo branch may have replaced it.
  str field = template_field(name);
  bool page = field_selects(field, "htm") || field_selects(field, "html") ||
              field_selects(field, "xml") || field_selects(field, "txt");
  if (page || ends_with(name, ".js") || ends_with(name, ".csv")) {
    output_suppressed = 0;
    process_template(content, name);
    if (!page) {
      send_page(ends_with(name, ".js") ? "application/x-javascript"
                                       : "application/csv;charset=utf-8");
    } else if (status == 200) {
      send_page(field_selects(field, "txt")   ? "text/plain"
                : field_selects(field, "xml") ? "text/xml"
                                              : "text/html");
    } else if (status == 403) {
      // The part of the page written before the status changed is dropped; the error page brings
      // its own body.
      output = str();
      send_error_page("403 Permission Denied", "Please log in with the appropriate permissions");
    } else {
      output = str();
      send_error_page("404 Not Found", str_format("File %s not found", escape_html(name)));
    }
    return;
  }
  if (etag.is_empty()) {
    // The digest of a built-in file is computed once and then looked up. The comparison of the
    // bytes is needed because a different file may have been read under the same name; that one is
    // digested each time and never stored.
    auto known = builtin_tags.find(name);
    etag = known != builtin_tags.end() && content == builtin_web_file(name)
               ? known->second
               : entity_tag_of(content);
    if (known == builtin_tags.end() && content == builtin_web_file(name)) builtin_tags[name] = etag;
  }
  // For files tagged by content this saves the transfer, though not the read.
  if (entity_tag_matches(tag, etag)) {
    send_not_modified(etag);
    return;
  }
  str common = str_format(
      "Date: %s\r\n%SConnection: Keep-Alive\r\nKeep-Alive: timeout=15\r\n"
      "ETag: \"%s\"\r\n",
      http_date_text(0), web_server_header, etag);
  // "public": shared caches may keep the file too (RFC 9111 5.2.2.9); the tag revalidates it.
  send(str_format("%s 200 Ok\r\n%sLast-Modified: %s\r\nCache-Control: public\r\n"
                  "Content-Type: %s\r\nContent-Length: %d\r\n\r\n",
                  version, common, build_date_text(), mime_type_of(name), content.length()) +
       content);
}

// A 304 has no body, so the empty line after the tag ends the answer. The tag is passed without
// quotes, which are added here.
void http_request::send_not_modified(str const& etag) {
  send(
      str_format("%s 304 Not Modified\r\nDate: %s\r\n%SConnection: Keep-Alive\r\n"
                 "Keep-Alive: timeout=15\r\nETag: \"%s\"\r\n\r\n",
                 version, http_date_text(0), web_server_header, etag));
}
