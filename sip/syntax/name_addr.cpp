// Name-addr values; see name_addr.h.
#include "sip/syntax/name_addr.h"

#include <cstring>

// Splits a header value into display name, URI, tag and other parameters when a part is first
// needed, and puts the text together again after a change. assign and assign_view only store the
// text and raise pending_; the part readers and the setters parse first when that flag is up.
// set_uri, set_display_name and set_tag raise modified_, which makes to_text rebuild and cache
// text_, while the angle-form writers build their text on each call. A setter has to parse before
// it stores its part, or the pending parse would later overwrite the new value.
name_addr::name_addr() = default;

name_addr::name_addr(str const& text) : text_(text), angle_(false), pending_(true) {}

// modified_ starts true because there is no text yet: the first to_text builds it from the URI.
name_addr::name_addr(sip_uri const& uri) : uri_(uri), angle_(false), modified_(true) {}

void name_addr::assign(str const& text) {
  text_ = text;
  // The parts of the former value stay in place until parse replaces them. Lowering modified_
  // drops a change not yet written, so to_text returns the new text as given.
  pending_ = true;
  modified_ = false;
}

void name_addr::assign_view(str const& whole, char const* base, char const* p, char const* end) {
  ::assign_view(text_, whole, base, p, end);
  pending_ = true;
  modified_ = false;
}

void name_addr::clear() {
  text_ = display_ = tag_ = str();
  uri_.clear();
  params_.clear();
  // angle_ becomes false here but is true in a default-constructed value. After clear and set_uri,
  // to_text therefore writes a URI without parameters bare; on a new value it writes brackets.
  angle_ = pending_ = modified_ = false;
  quoted_ = true;
}

void name_addr::set_uri(sip_uri const& uri) {
  parse_if_pending();
  uri_ = uri;
  modified_ = true;
}

void name_addr::set_display_name(str const& name) {
  parse_if_pending();
  display_ = name;
  modified_ = true;
}

void name_addr::set_tag(str const& tag) {
  parse_if_pending();
  tag_ = tag;
  modified_ = true;
}

// The first match wins among equal names. An empty result means no such parameter or one without a
// value, and "tag" is not found here because it is kept in tag_.
str name_addr::param(str const& name) const {
  parse_if_pending();
  for (auto const& p : params_)
    if (p.first.equals_nocase(name)) return p.second;
  return str();
}

// Runs during parsing as well as from add_param, so it leaves the flags alone. A repeated tag
// replaces the earlier one; other names are appended even when already present.
void name_addr::add_param_internal(str const& name, str const& value) const {
  if (name.equals_nocase_cstr("tag"))
    tag_ = value;
  else
    params_.emplace_back(name, value);
}

// Leaves modified_ alone: to_text goes on returning the stored text until a marking setter is
// used, while the angle-form writers show the change at once. Of several equal names only the
// first gets the new value.
void name_addr::set_param(str const& name, str const& value) {
  parse_if_pending();
  if (name.equals_nocase_cstr("tag")) {
    tag_ = value;
    return;
  }
  for (auto& p : params_)
    if (p.first.equals_nocase(name)) {
      p.second = value;
      return;
    }
  params_.emplace_back(name, value);
}

void name_addr::add_param(str const& name, str const& value) {
  parse_if_pending();
  add_param_internal(name, value);
}

// CR and LF count as blanks, so the line break of a folded header is skipped like a space.
static bool is_lws_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the header parameters after the URI. A name without '=' (a feature tag such as "ob"
// or "lr") becomes a parameter with an empty value, and the parameters after it are read
// normally.
// add_param_internal of a name [ns, ne) and a value [vs, ve) that are bytes of `whole`.
void name_addr::add_param_view(str const& whole, char const* base, char const* ns, char const* ne,
                               char const* vs, char const* ve) const {
  // The length test comes first, so exactly three bytes are compared and names such as "tags" stay
  // ordinary parameters.
  if (ne - ns == 3 && strncasecmp(ns, "tag", 3) == 0) {
    ::assign_view(tag_, whole, base, vs, ve);
    return;
  }
  params_.emplace_back();
  ::assign_view(params_.back().first, whole, base, ns, ne);
  ::assign_view(params_.back().second, whole, base, vs, ve);
}

void name_addr::read_params(str const& text, char const* base, char const* from,
                            char const* end) const {
  // States: 0 before a name, 1 in a name, 2 after a name, 3 after '=', 4 in an unquoted value, 5
  // in a quoted value, 6 after a backslash in it, 7 skipping to the next ';'.
  int state = 0;
  char const* ns = nullptr;
  char const* ne = nullptr;
  char const* vs = nullptr;
  str collected;
  // For tag=abc;ob;x="a\"b" the states store tag "abc" at the first ';', then "ob" with an empty
  // value at the second, then x with the value a"b at the closing quote.
  for (char const* p = from; p < end; p++) {
    unsigned char c = (unsigned char)*p;
    switch (state) {
      case 0:
        if (is_token_char(c)) {
          ns = p;
          state = 1;
        }
        break;
      case 1:
        if (is_token_char(c)) break;
        ne = p;
        if (c == '=')
          state = 3;
        else if (c == ';') {
          add_param_view(text, base, ns, ne, ne, ne);
          state = 0;
        } else
          state = 2;
        break;
      case 2:
        if (c == '=')
          state = 3;
        else if (c == ';') {
          add_param_view(text, base, ns, ne, ne, ne);
          state = 0;
        } else if (!is_lws_char((char)c)) {
          // A second word without '=' or ';' between ends the parameter: "foo bar=1;x" gives foo
          // and x, and "bar=1" is skipped.
          add_param_view(text, base, ns, ne, ne, ne);
          state = 7;
        }
        break;
      case 3:
        if (is_lws_char((char)c)) break;
        if (c == ';') {  // "name=" with nothing after it: an empty value
          add_param_view(text, base, ns, ne, ne, ne);
          state = 0;
          break;
        }
        vs = p;
        if (c == '"') {
          // One buffer serves all quoted values, so it is emptied at each opening quote. These
          // values are copied, not viewed, because removing the backslashes leaves text that is
          // not a run of the source bytes.
          collected = str();
          state = 5;
        } else
          state = 4;
        break;
      case 4:
        if (is_token_char(c)) break;
        add_param_view(text, base, ns, ne, vs, p);
        state = c == ';' ? 0 : 7;
        break;
      case 5:
        if (c == '"') {
          add_param_internal(view_of(text, base, ns, ne), collected);
          state = 7;
        } else if (c == '\\')
          state = 6;
        else
          collected.append_char((char)c);
        break;
      case 6:
        collected.append_char((char)c);
        state = 5;
        break;
      default:
        if (c == ';') state = 0;
        break;
    }
  }
  // The text can end inside a parameter that no ';' has stored yet. In state 1 the name's end is
  // still unset; in states 2 and 3 it is known.
  if (state == 1) ne = end;
  if (state == 1 || state == 2 || state == 3)
    add_param_view(text, base, ns, ne, ne, ne);
  else if (state == 4 || state == 5 || state == 6)
    add_param_view(text, base, ns, ne, vs, end);
}

// Skips one leading ';' and the blanks after it.
static void skip_separator(char const*& p, char const* end) {
  if (p < end && *p == ';') {
    p++;
    while (p < end && is_lws_char(*p)) p++;
  }
}

void name_addr::parse() const {
  pending_ = false;
  if (text_.is_empty()) {
    // clear lowers modified_ too; restoring it keeps a parse from changing whether a rebuild is
    // due.
    bool m = modified_;
    const_cast<name_addr*>(this)->clear();  // every part is mutable lazy state
    modified_ = m;
    return;
  }
  display_ = tag_ = str();
  params_.clear();
  str const& t_all = text_;  // the parts become views of it; nothing below changes it
  char const* base = t_all.data();
  char const* p = base;
  char const* end = base + t_all.length();
  trim_lws(p, end);
  // Remembered so that a rebuilt text quotes the name again even where its characters would not
  // need it.
  quoted_ = p < end && *p == '"';
  angle_ = false;
  if (quoted_) {
    char const* q = p + 1;
    while (q < end && *q != '"' && *q != '\\') q++;
    // Without a backslash the name can stay a view of the text. With one it is copied: for "a\"b"
    // the copy starts as a, then takes the quote and b.
    if (q < end && *q == '\\') {
      str name(p + 1, int(q - p - 1));
      while (q < end && *q != '"') {
        // The byte after a backslash is taken as it is, so an escaped quote does not end the name.
        // A backslash that is the very last byte is kept itself.
        if (*q == '\\' && q + 1 < end) q++;
        name.append_char(*q++);
      }
      display_ = name;
    } else {
      ::assign_view(display_, t_all, base, p + 1, q);
    }
    angle_ = true;
    if (q < end) {  // closing quote found; without one the text stays as it was
      p = q + 1;
      trim_lws(p, end);
    }
  } else {
    char const* lt = (char const*)memchr(p, '<', end - p);
    if (lt) {
      char const* de = lt;
      char const* ds = p;
      trim_lws(ds, de);
      ::assign_view(display_, t_all, base, ds, de);
      p = lt;
      angle_ = true;
    }
  }
  trim_lws(p, end);
  // Until a '>' or ';' is found, the whole rest is the URI and there are no parameters.
  char const* us = p;
  char const* ue = end;
  char const* ps = end;
  if (p < end && *p == '<') {
    us = p + 1;
    // Inside brackets a ';' belongs to the URI: "<sip:a@h;lr>;x=1" gives the URI "sip:a@h;lr" and
    // the header parameter x.
    char const* gt = (char const*)memchr(us, '>', end - us);
    if (gt) {
      ue = gt;
      ps = gt + 1;
      trim_lws(ps, end);
      skip_separator(ps, end);
    }
  } else if (p < end) {
    // Without brackets the first ';' ends the URI, so in "sip:a@h;x=1" x is a header parameter and
    // not a URI parameter.
    char const* semi = (char const*)memchr(p + 1, ';', end - p - 1);
    if (semi) {
      ue = semi;
      ps = semi + 1;
      trim_lws(ps, end);
      skip_separator(ps, end);
    }
  }
  trim_lws(us, ue);
  uri_.assign_view(t_all, base, us, ue);
  if (ps < end) read_params(t_all, base, ps, end);
}

// A parameter as written: the name alone when the value is empty (RFC 3261 generic-param has
// no empty value), the value as a quoted string when it is not a token.
static void append_value(std::string& out, str const& value) {
  if (value.is_empty()) return;
  out += '=';
  if (is_token(value)) {
    out.append(value.data(), size_t(value.length()));
  } else {
    str quoted = quote_string(value);
    out.append(quoted.data(), size_t(quoted.length()));
  }
}

static void append_str(std::string& out, str const& s) { out.append(s.peek(), size_t(s.length())); }

static void append_param(std::string& out, str const& name, str const& value) {
  out += ';';
  append_str(out, name);
  append_value(out, value);
}

static void append_tag(std::string& out, str const& tag) {
  if (tag.is_empty()) return;
  out += ";tag";
  append_value(out, tag);
}

// RFC 3261 25.1: an unquoted display name is a run of tokens separated by blanks.
static bool is_token_words(str const& name) {
  char const* p = name.data();
  for (int i = 0, n = name.length(); i < n; i++)
    if (!is_token_char((unsigned char)p[i]) && p[i] != ' ' && p[i] != '\t') return false;
  return true;
}

// The inverse of the unescaping in parse: only '"' and '\' get a backslash, so a"b is written as
// "a\"b" and reads back the same.
static void append_display_name(std::string& out, str const& name, bool force) {
  if (!force && is_token_words(name)) {
    append_str(out, name);
    return;
  }
  out += '"';
  char const* p = name.data();
  for (int i = 0, n = name.length(); i < n; i++) {
    if (p[i] == '"' || p[i] == '\\') out += '\\';
    out += p[i];
  }
  out += '"';
}

// The display name, the URI in angle brackets and the tag: an address's text before its other
// parameters.
static void append_angle_address(std::string& out, str const& display, bool quoted,
                                 sip_uri const& uri, str const& tag) {
  if (!display.is_empty()) {
    append_display_name(out, display, quoted);
    out += ' ';
  }
  out += '<';
  append_str(out, uri.to_text());
  out += '>';
  // The tag goes first whatever its place was on arrival: "<sip:a@h>;x=1;tag=t" is rebuilt as
  // "<sip:a@h>;tag=t;x=1".
  append_tag(out, tag);
}

void name_addr::append_angle_text(std::string& out) const {
  parse_if_pending();
  append_angle_address(out, display_, quoted_, uri_, tag_);
  for (auto const& p : params_) append_param(out, p.first, p.second);
}

void name_addr::append_angle_text_with_param(std::string& out, str const& name,
                                             str const& value) const {
  parse_if_pending();
  // params_ is left out here, but the tag is still written.
  append_angle_address(out, display_, quoted_, uri_, tag_);
  append_param(out, name, value);
}

str name_addr::to_angle_text() const {
  std::string out;
  append_angle_text(out);
  return str(out.data(), int(out.size()));
}

str const& name_addr::to_text() const {
  if (!modified_) return text_;
  modified_ = false;
  parse_if_pending();
  // A URI with parameters of its own needs brackets even when it came bare, since parse would
  // otherwise read them back as header parameters.
  if (angle_ || !display_.is_empty() || uri_.has_params()) {
    text_ = to_angle_text();
    return text_;
  }
  std::string out;
  append_str(out, uri_.to_text());
  append_tag(out, tag_);
  for (auto const& p : params_) append_param(out, p.first, p.second);
  text_ = str(out.data(), int(out.size()));
  return text_;
}

str name_addr::params_text() const {
  parse_if_pending();
  str out;
  for (auto const& p : params_) {
    if (!out.is_empty()) out.append_char(' ');
    out += p.first;
    // The '=' is written even for an empty value and values are not quoted: ob without a value and
    // x=1 give "ob= x=1".
    out.append_char('=');
    out += p.second;
  }
  return out;
}

str quote_display_name(str const& name, bool force) {
  // Unforced, any character other than a token character or blank brings the quotes, a comma for
  // example. An empty name comes back unchanged unless forced, when it becomes a pair of quotes.
  if (!force && is_token_words(name)) return name;
  std::string out;
  append_display_name(out, name, force);
  return str(out.data(), int(out.size()));
}
