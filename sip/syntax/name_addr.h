// name_addr: the value of From, To, Contact, Route and like headers: an optional display name,
// the URI (in angle brackets or bare), the dialog tag kept apart, and the other header
// parameters. Parsed on first use; a value never changed through a marking setter is written
// back exactly as received.
//
// No lock; a value belongs to one message, call port or registration. Reads parse and so change
// the (mutable) lazy state.
#pragma once

#include <string>

#include "core/str.h"
#include "sip/syntax/sip_uri.h"

class name_addr {
public:
  name_addr();                          // empty, angle form, quoted display
  explicit name_addr(str const& text);  // parsed on first use
  explicit name_addr(sip_uri const& uri);

  void assign(str const& text);
  // assign of the bytes [p, end) of `whole` (base = whole.data()), without a temporary.
  void assign_view(str const& whole, char const* base, char const* p, char const* end);
  void clear();

  // The URI part. Changing it through this reference does not mark the value modified: call a
  // marking setter afterwards, or write with to_angle_text.
  sip_uri& uri() {
    parse_if_pending();
    return uri_;
  }
  sip_uri const& uri() const {
    parse_if_pending();
    return uri_;
  }
  void set_uri(sip_uri const& uri);

  str const& display_name() const {
    parse_if_pending();
    return display_;
  }
  void set_display_name(str const& name);

  str const& tag() const {
    parse_if_pending();
    return tag_;
  }
  void set_tag(str const& tag);       // empty removes it; marks modified
  void clear_tag() { tag_ = str(); }  // neither parses nor marks modified

  // Header parameters other than the tag; names compare ignoring ASCII case.
  str param(str const& name) const;
  void set_param(str const& name, str const& value);  // "tag" sets the tag
  void add_param(str const& name, str const& value);  // appended without lookup
  void clear_params() { params_.clear(); }            // neither parses nor marks modified
  str_pairs const& params() const {
    parse_if_pending();
    return params_;
  }

  bool is_empty() const { return uri().to_text().is_empty(); }
  bool angle_form() const {
    parse_if_pending();
    return angle_;
  }
  bool quoted_display() const {
    parse_if_pending();
    return quoted_;
  }

  // The header value: the stored text, rebuilt when a marking setter was used.
  str const& to_text() const;
  // The value always rebuilt in angle form (never cached); the writer uses it for From, To,
  // Contact, Route and Record-Route.
  str to_angle_text() const;
  // The same text appended to `out` (the writer builds a whole message in one buffer).
  void append_angle_text(std::string& out) const;
  // The angle text of a copy whose parameters were cleared and then set to the one `name` =
  // `value` (not "tag"), appended to `out` without making the copy.
  void append_angle_text_with_param(std::string& out, str const& name, str const& value) const;
  // The parameters as name=value words separated by single blanks (tag not included).
  str params_text() const;

private:
  void parse_if_pending() const {
    if (pending_) parse();
  }
  void parse() const;
  void read_params(str const& text, char const* base, char const* from, char const* end) const;
  void add_param_view(str const& whole, char const* base, char const* ns, char const* ne,
                      char const* vs, char const* ve) const;
  void add_param_internal(str const& name, str const& value) const;

  mutable str text_;
  mutable str display_;
  mutable sip_uri uri_;
  mutable str tag_;
  mutable str_pairs params_;
  mutable bool angle_ = true;
  mutable bool quoted_ = true;
  mutable bool pending_ = false;
  mutable bool modified_ = false;
};

// A display name as written in a header: in double quotes (with '"' and '\' escaped) when
// forced or when it holds either of them, else unchanged.
[[nodiscard]] str quote_display_name(str const& name, bool force);
