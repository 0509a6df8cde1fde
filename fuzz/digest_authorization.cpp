// libFuzzer target: digest header values as the server reads an Authorization and the client
// reads a WWW-Authenticate or Proxy-Authenticate challenge, and the user name the access list
// takes from an Authorization.
#include <cstddef>
#include <cstdint>

#include "net/access_list.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/sip_keywords.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str text(data, int(size));
  // The access list reads the user of every Authorization a source sends.
  str user = digest_credentials_user(text);
  if (user.length() > text.length()) __builtin_trap();
  nonce_set nonces;
  nonces.emplace(str("0123456789abcdef0123456789abcdef"), 0);
  nonces.emplace(str("abc"), 0);
  bool known = false;
  (void)check_authorization(text, str("INVITE"), str("sip:100@example.com"), str("example.com"),
                            str("100"), str("secret"), nonces, known);
  digest_client_state state;
  str answer = answer_challenge_header(c_authorization, str("call"), {text}, str("example.com"),
                                       str("INVITE"), str("sip:100@example.com"), str("100"),
                                       str("secret"), &state);
  (void)state.next_authorization(str("BYE"), str("sip:100@example.com"));
  // Our own answer must read back as an Authorization with a known nonce.
  (void)check_authorization(answer, str("INVITE"), str("sip:100@example.com"), str("example.com"),
                            str("100"), str("secret"), nonces, known);
  return 0;
}
