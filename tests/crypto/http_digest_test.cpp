// The HTTP digest response against RFC 2617 and an independent MD5 (OpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/http_digest.h"
#include "crypto_test_util.h"

namespace {

std::string reference_md5_hex(std::string const& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  return crypto_test::hex(out, n);
}

}  // namespace

TEST(http_digest, matches_rfc2617_worked_example) {
  str response = compute_digest_response(str("dcd98b7102dd2f0e8b11d0f600bfb0c093"), str("Mufasa"),
                                         str("testrealm@host.com"), str("Circle Of Life"),
                                         str("GET"), str("/dir/index.html"), str("auth"),
                                         str("00000001"), str("0a4f113b"));
  EXPECT_EQ(std::string(response.c_str()), "6629fae49393a05397450978507c4ef1");
}

TEST(http_digest, agrees_with_independent_computation) {
  struct {
    char const* nonce;
    char const* user;
    char const* realm;
    char const* password;
    char const* method;
    char const* uri;
    char const* qop;
    char const* nc;
    char const* cnonce;
  } const cases[] = {
      {"4b1c3a", "201", "pbx.example.com", "secret", "REGISTER", "sip:pbx.example.com", "", "", ""},
      // Without qop, nc and cnonce play no part whatever they hold.
      {"4b1c3a", "201", "pbx.example.com", "secret", "REGISTER", "sip:pbx.example.com", "",
       "00000009", "zz"},
      {"abc", "alice", "realm", "", "INVITE", "sip:bob@example.com", "auth", "00000001", "c1"},
      // A qop with empty nc and cnonce still hashes every colon.
      {"abc", "alice", "realm", "pw", "INVITE", "sip:bob@example.com", "auth", "", ""},
      // auth-int is hashed like auth: HA2 never covers a body.
      {"n", "u", "r", "p", "BYE", "sip:x", "auth-int", "00000002", "cn"},
      // Values are taken byte for byte: quotes and case stay.
      {"\"n\"", "User", "Realm", "P W", "invite", "sip:X", "AUTH", "0000000a", "\"c\""},
  };
  for (auto const& c : cases) {
    std::string ha1 = reference_md5_hex(std::string(c.user) + ":" + c.realm + ":" + c.password);
    std::string ha2 = reference_md5_hex(std::string(c.method) + ":" + c.uri);
    std::string expected = *c.qop ? reference_md5_hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" +
                                                      c.cnonce + ":" + c.qop + ":" + ha2)
                                  : reference_md5_hex(ha1 + ":" + c.nonce + ":" + ha2);
    str response =
        compute_digest_response(str(c.nonce), str(c.user), str(c.realm), str(c.password),
                                str(c.method), str(c.uri), str(c.qop), str(c.nc), str(c.cnonce));
    EXPECT_EQ(std::string(response.c_str()), expected) << c.user << " " << c.qop;
  }
}

// The HA2 a thread keeps answers only for the very method and URI it covers: repeated,
// alternating and shifted pairs (the same bytes split otherwise) each get their own.
TEST(http_digest, kept_ha2_answers_only_for_its_own_method_and_uri) {
  struct pair_case {
    char const* method;
    char const* uri;
  } const pairs[] = {{"REGISTER", "sip:h"}, {"REGISTER", "sip:h"}, {"INVITE", "sip:h"},
                     {"REGISTER", "sip:h"}, {"REGISTER", "sip:H"}, {"REGISTE", "Rsip:h"},
                     {"REGISTER", "sip:h2"}, {"", ""},            {"REGISTER", "sip:h"}};
  for (int round = 0; round < 2; round++) {
    for (auto const& c : pairs) {
      std::string ha1 = reference_md5_hex("u:r:p");
      std::string ha2 = reference_md5_hex(std::string(c.method) + ":" + c.uri);
      str response = compute_digest_response(str("n"), str("u"), str("r"), str("p"),
                                             str(c.method), str(c.uri), str(), str(), str());
      EXPECT_EQ(std::string(response.c_str()), reference_md5_hex(ha1 + ":n:" + ha2))
          << c.method << " " << c.uri;
    }
  }
}
