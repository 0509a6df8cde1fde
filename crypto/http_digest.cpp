#include "crypto/http_digest.h"

#include "crypto/md5.h"

namespace {

constexpr char colon = ':';

void feed(md5_context& context, str const& value) { context.update(value); }

void feed_colon(md5_context& context) { context.update(&colon, 1); }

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

  md5_context ha2_context;
  feed(ha2_context, method);
  feed_colon(ha2_context);
  feed(ha2_context, uri);
  str ha2 = ha2_context.final_hex();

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
  feed(response, ha2);
  return response.final_hex();
}
