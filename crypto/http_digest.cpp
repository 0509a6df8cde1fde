/*
 * Computes a digest response by hashing three colon-joined texts: the credentials, the method with
 * the URI, and finally both hex results around the nonce. The middle hash is looked up in a
 * one-entry cache per thread, so no lock is needed.
 */
#include "crypto/http_digest.h"

#include <cstring>
#include <string>

#include "crypto/md5.h"

namespace {

constexpr char colon = ':';

void feed(md5_context& context, str const& value) { context.update(value); }

void feed_colon(md5_context& context) { context.update(&colon, 1); }

// The HA2 this thread hashed last and the method and URI it covers: a registrar hears the same
// "REGISTER:sip:its own address" from every phone. Only public values go into it.
struct kept_ha2 {
  std::string method;
  std::string uri;
  char hex[32] = {};
  bool valid = false;
};
thread_local kept_ha2 last_ha2;

bool holds(std::string const& kept, str const& value) {
  // Lengths are compared first, so memcmp never reads past the shorter value, and an empty value
  // matches without its pointer being used.
  return kept.size() == size_t(value.length()) &&
         (kept.empty() || std::memcmp(kept.data(), value.peek(), kept.size()) == 0);
}

// The 32 hex digits of MD5(method ":" uri).
char const* ha2_hex(str const& method, str const& uri) {
  // The returned pointer refers to this thread's cache entry: it has no terminator, and the next
  // miss on the thread overwrites its digits.
  kept_ha2& k = last_ha2;
  // Without the valid flag, an empty method and URI would match the untouched entry and return its
  // zero bytes.
  if (k.valid && holds(k.method, method) && holds(k.uri, uri)) return k.hex;
  md5_context ha2_context;
  feed(ha2_context, method);
  feed_colon(ha2_context);
  feed(ha2_context, uri);
  str const ha2 = ha2_context.final_hex();
  std::memcpy(k.hex, ha2.peek(), sizeof k.hex);
  k.method.assign(method.peek(), size_t(method.length()));
  k.uri.assign(uri.peek(), size_t(uri.length()));
  k.valid = true;
  return k.hex;
}

}  // namespace

str compute_digest_response(str const& nonce, str const& user, str const& realm,
                            str const& password, str const& method, str const& uri, str const& qop,
                            str const& nc, str const& cnonce) {
  md5_context ha1_context;
  feed(ha1_context, user);
  feed_colon(ha1_context);
  feed(ha1_context, realm);
  feed_colon(ha1_context);
  feed(ha1_context, password);
  str ha1 = ha1_context.final_hex();

  char const* const ha2 = ha2_hex(method, uri);

  md5_context response;
  feed(response, ha1);
  feed_colon(response);
  feed(response, nonce);
  feed_colon(response);
  if (!qop.is_empty()) {
    feed(response, nc);
    feed_colon(response);
    feed(response, cnonce);
    feed_colon(response);
    feed(response, qop);
    feed_colon(response);
  }
  // The length is explicit because the cached digits are not a terminated string.
  response.update(ha2, 32);
  return response.final_hex();
}
