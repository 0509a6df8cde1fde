// sip_uri: a SIP, SIPS or tel URI (or any other scheme) held as its text and split into parts
// only when a part is first asked for. A URI that is never changed is written back byte for byte
// as it was given; after a change its text is rebuilt from the parts, with %-escapes.
//
// No lock of its own: a value belongs to one message, call port or record and is used under the
// lock of the half that owns it. Reads parse and so change the value (the lazy state is
// mutable), so even reads of one value must not run on two threads at once.
//
// Parsing never fails: malformed text gives whatever parts the rules extract.
#pragma once

#include <utility>
#include <vector>

#include "core/str.h"
#include "sip/syntax/sip_text.h"

using str_pair = std::pair<str, str>;
using str_pairs = std::vector<str_pair>;

class sip_uri {
public:
  sip_uri();  // all parts empty, modified (its text is built from the parts)
  explicit sip_uri(str const& text);  // text stored, parsed on first use
  sip_uri(str const& scheme, str const& user, str const& host, str const& port);

  void assign(str const& text);  // back to unparsed; parts are re-read on next use
  // assign of the bytes [p, end) of `whole` (base = whole.data()), without a temporary.
  void assign_view(str const& whole, char const* base, char const* p, char const* end);
  void clear();  // everything empty, both flags clear

  str const& scheme() const {
    parse_if_pending();
    return scheme_;
  }
  str const& user() const {
    parse_if_pending();
    return user_;
  }
  str const& password() const {
    parse_if_pending();
    return password_;
  }
  str const& port() const {
    parse_if_pending();
    return port_;
  }
  // Lower-cased; the stored host keeps its case. A host already in lower case is returned as it
  // is stored, without a copy; the reference is valid until the URI is changed or destroyed.
  str const& host() const;
  str const& raw_host() const {
    parse_if_pending();
    return host_;
  }

  void set_scheme(str const& s);
  void set_user(str const& s);
  void set_password(str const& s);
  void set_host(str const& s);
  void set_port(str const& s);

  // Parameters: names compare ignoring ASCII case; a parameter without '=' has an empty value.
  str param(str const& name) const;
  bool has_param(str const& name) const;
  int has_params() const {
    parse_if_pending();
    return int(params_.size());
  }
  void set_param(str const& name, str const& value);
  str_pairs const& params() const {
    parse_if_pending();
    return params_;
  }

  str header(str const& name) const;
  void set_header(str const& name, str const& value);
  void clear_headers();
  str_pairs const& headers() const {
    parse_if_pending();
    return headers_;
  }

  // The URI text: the stored text, rebuilt first when a part was changed.
  str const& to_text() const;
  bool is_empty() const { return to_text().is_empty(); }

  // RFC 3261 19.1.4 comparison.
  [[nodiscard]] static bool equals(sip_uri const& a, sip_uri const& b);

  bool is_pending() const { return pending_; }
  bool is_modified() const { return modified_; }

private:
  void parse_if_pending() const {
    if (pending_) parse();
  }
  void parse() const;
  void touch() {
    parse_if_pending();
    modified_ = true;
  }

  mutable str text_;
  mutable bool pending_ = false;
  mutable bool modified_ = true;
  mutable str scheme_, user_, password_, host_, port_;
  mutable str lower_host_;  // host_ lower-cased, made by host() when host_ has a capital
  mutable str_pairs params_, headers_;
};

// %-escaping for writing: bytes outside the class become '%' and two upper-case hex digits; an
// address placeholder "{x-pre-...}" is copied unchanged.
[[nodiscard]] str uri_escape(str const& text, char_class const& cls);
// %-decoding after reading, in place. Only a '%' followed by two hexadecimal digits is decoded;
// any other '%' stays as it is.
void uri_unescape(str& text);

// Lookup of a domain's name by its id, registered at start-up by the object store so that this
// lower layer never includes it; without one, make_sip_uri leaves the host empty.
using domain_name_fn = str (*)(int domain_id);
extern domain_name_fn domain_name_lookup;  // set once before the threads start
// The URI for an account name: a text holding '@' and more is taken as a URI (scheme "sip"
// added when missing); any other text becomes sip:text@<the domain's name>.
[[nodiscard]] sip_uri make_sip_uri(str const& text, int domain_id);
