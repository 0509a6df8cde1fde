/*
 * Checks digest authentication from both ends: the response hash itself, the server challenging a
 * REGISTER, and the client answering a challenge. The hash is tested first, against a published
 * example and, where OpenSSL is built in, against an independent MD5. The server tests then use
 * the same function to forge a client's answers. They run in rounds: an unanswered request yields
 * a 401, its nonce is read back, and a second request carries an Authorization built on it. The
 * client tests check the header text and the request counter kept between requests.
 */
#include "sip/registrar/digest_auth.h"

#include <string>

#include <gtest/gtest.h>

#include "callport/server_half_fixture.h"
#include "core/text.h"
#include "crypto/http_digest.h"
#include "crypto/md5.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"

#ifdef HAVE_REF_openssl
#include <openssl/evp.h>
#endif

namespace {

using namespace server_half_test;

// The argument order is nonce, user, realm, password, method, URI, qop, nonce count, cnonce. All
// are text, so two swapped arguments would still compile; this fixed example catches that.
TEST(digest_response, matches_the_rfc2617_example) {
  // RFC 2617 3.5.
  EXPECT_EQ(compute_digest_response("dcd98b7102dd2f0e8b11d0f600bfb0c093", "Mufasa",
                                    "testrealm@host.com", "Circle Of Life", "GET",
                                    "/dir/index.html", "auth", "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
}

#ifdef HAVE_REF_openssl
// Returns lowercase hex, high half of each byte first, so the byte 0xd4 becomes "d4". A failed
// digest gives an empty string, which makes the comparison below fail instead of passing
// unnoticed.
std::string openssl_md5_hex(std::string const& text) {
  // The EVP interface: OpenSSL 3 deprecates the one-shot MD5() (and may build without it).
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), d, &length, EVP_md5(), nullptr) != 1) return "";
  static char const hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

TEST(digest_response, matches_libcrypto_md5_with_and_without_qop) {
  // The lengths asked for vary with the round: the nonce runs 1 to 40 and starts over at round 40,
  // the realm 0 to 49, the URI part 0 to 147. The password length is round % 7, so rounds 0, 7, 14
  // and so on try an empty one.
  for (int round = 0; round < 50; round++) {
    std::string nonce = text_of(random_text(1 + round % 40)), user = text_of(random_text(5)),
                realm = text_of(random_text(round)), pass = text_of(random_text(round % 7)),
                uri = "sip:" + text_of(random_text(round * 3)), nc = "0000000a",
                cnonce = text_of(random_text(8));
    std::string ha1 = openssl_md5_hex(user + ":" + realm + ":" + pass);
    std::string ha2 = openssl_md5_hex("INVITE:" + uri);
    for (bool qop : {false, true}) {
      // With qop the hashed text is ha1:nonce:nc:cnonce:auth:ha2, without it just ha1:nonce:ha2.
      std::string expected = openssl_md5_hex(ha1 + ":" + nonce + ":" +
                                             (qop ? nc + ":" + cnonce + ":auth:" : "") + ha2);
      // The nonce count and cnonce are passed in both cases, so the round without qop also proves
      // that they are left out of the hash when qop is empty.
      EXPECT_EQ(text_of(compute_digest_response(nonce.c_str(), user.c_str(), realm.c_str(),
                                                pass.c_str(), "INVITE", uri.c_str(),
                                                qop ? "auth" : "", nc.c_str(), cnonce.c_str())),
                expected);
    }
  }
}
#endif

// A server-side record for the challenge tests.
class digest_server : public server_half_fixture {
protected:
  // Shared by successive challenge() calls within one test, which is how a nonce issued by one
  // call can be answered in the next. GoogleTest builds a new fixture for each test, so it starts
  // empty.
  nonce_set nonces;
  str realm = "pbx.example";
  str user = "alice";
  str password = "secret";

  // Sends a REGISTER with the given Authorization values through challenge_request; returns
  // whether it was answered and leaves the answer in `answer`.
  bool challenge(std::vector<std::string> const& authorizations, sip_message* answer = nullptr,
                 bool* passed = nullptr) {
    std::string extra;
    for (auto const& a : authorizations) extra += "Authorization: " + a + "\r\n";
    sip_message m = received(request("REGISTER", "c1", "f1", "", extra));
    // Clearing first makes sent.back() an answer to this request. When nothing is sent, `answer`
    // keeps what it held before.
    sent.clear();
    bool answered = challenge_request(m, nonces, realm, user, password, passed);
    if (answer && !sent.empty()) *answer = sent.back();
    return answered;
  }

  // Builds an answer without qop. The hash always uses the fixture's user, whatever user_part
  // says, so a test can change or drop the username while the response stays right for alice. The
  // URI goes into both the hash and the header, so the two agree even when it differs from the
  // request's own.
  std::string authorization(str const& nonce, str const& pass, str const& uri = "sip:100@127.0.0.1",
                            std::string const& user_part = "username=\"alice\",") {
    str response =
        compute_digest_response(nonce, user, realm, pass, "REGISTER", uri, str(), str(), str());
    return "Digest " + user_part + "realm=\"pbx.example\",nonce=\"" + text_of(nonce) + "\",uri=\"" +
           text_of(uri) + "\",response=\"" + text_of(response) + "\",algorithm=MD5";
  }

  str issued_nonce(sip_message const& answer) {
    // Skips the scheme word "Digest" so that the rest reads as a comma-separated parameter list.
    return get_param_value(answer.get_header(c_www_authenticate).word_rest(1, str::lws), "nonce",
                           ',');
  }
};

TEST_F(digest_server, challenges_then_accepts_once_per_nonce) {
  sip_message answer;
  ASSERT_TRUE(challenge({}, &answer));
  EXPECT_EQ(answer.status, 401);
  str header = answer.get_header(c_www_authenticate);
  EXPECT_TRUE(header.starts_with("Digest realm=\"pbx.example\",nonce=\"")) << text_of(header);
  EXPECT_NE(header.find(",domain=\"sip:100@127.0.0.1\",algorithm=MD5"), -1) << text_of(header);
  str nonce = issued_nonce(answer);
  EXPECT_EQ(nonce.length(), 32);
  bool passed = false;
  // False means that no challenge was needed; `passed` tells whether a password was really
  // checked.
  EXPECT_FALSE(challenge({authorization(nonce, password)}, nullptr, &passed));
  EXPECT_TRUE(passed);
  EXPECT_TRUE(nonces.empty());
  // The same Authorization again: the nonce is used up, so a new challenge.
  ASSERT_TRUE(challenge({authorization(nonce, password)}, &answer));
  EXPECT_NE(issued_nonce(answer), nonce);
  EXPECT_TRUE(answer.get_header(c_warning).is_empty());
}

TEST_F(digest_server, wrong_password_warns_and_a_nonce_survives_only_a_few_guesses) {
  sip_message answer;
  ASSERT_TRUE(challenge({}, &answer));
  str nonce = issued_nonce(answer);
  // Each wrong guess gets the warning without a new nonce, so the same nonce is tried until its
  // failures reach the limit.
  for (int guess = 1; guess <= max_nonce_failures; guess++) {
    ASSERT_TRUE(challenge({authorization(nonce, "guess")}, &answer));
    EXPECT_EQ(text_of(answer.get_header(c_warning)), "399 pbx.example Password does not match");
    EXPECT_TRUE(answer.get_header(c_www_authenticate).is_empty());
  }
  // The nonce is gone: even the right password needs a fresh challenge now.
  ASSERT_TRUE(challenge({authorization(nonce, password)}, &answer));
  EXPECT_FALSE(issued_nonce(answer).is_empty());
}

TEST_F(digest_server, retry_with_the_right_password_after_a_wrong_one_passes) {
  sip_message answer;
  ASSERT_TRUE(challenge({}, &answer));
  str nonce = issued_nonce(answer);
  ASSERT_TRUE(challenge({authorization(nonce, "guess")}));
  EXPECT_FALSE(challenge({authorization(nonce, password)}));
}

TEST_F(digest_server, own_uri_and_missing_username_are_honoured) {
  sip_message answer;
  ASSERT_TRUE(challenge({}, &answer));
  // The URI is not the one requested, yet it passes because the hash is checked over the URI the
  // header names. Success uses up the nonce, hence the fresh challenge before each further case.
  EXPECT_FALSE(challenge({authorization(issued_nonce(answer), password, "sip:other@x")}));
  ASSERT_TRUE(challenge({}, &answer));
  EXPECT_FALSE(challenge({authorization(issued_nonce(answer), password, "sip:100@127.0.0.1", "")}));
  ASSERT_TRUE(challenge({}, &answer));
  // Another user name fails without touching the nonce; a new challenge joins it.
  str nonce = issued_nonce(answer);
  EXPECT_TRUE(
      challenge({authorization(nonce, password, "sip:100@127.0.0.1", "username=\"bob\",")}));
  // The two accepted answers left the set empty, the third challenge added one nonce, and refusing
  // bob added another.
  EXPECT_EQ(nonces.size(), 2u);
  EXPECT_EQ(nonces.count(nonce), 1u);
}

TEST_F(digest_server, nonce_set_stays_bounded) {
  for (int i = 0; i < 300; i++) ASSERT_TRUE(challenge({}));
  // The set may hold one more than the limit. The equality needs the limit to stay below 300, the
  // number of challenges issued above.
  EXPECT_EQ(nonces.size(), size_t(max_challenge_nonces + 1));
}

TEST_F(digest_server, empty_password_accepts_without_a_check) {
  password = str();
  // Starts as true so that the check below shows it being cleared: the request is let through, but
  // not as one whose password was verified.
  bool passed = true;
  EXPECT_FALSE(challenge({"Digest nonsense"}, nullptr, &passed));
  EXPECT_FALSE(passed);
}

TEST_F(digest_server, malformed_authorizations_get_a_challenge) {
  ASSERT_TRUE(challenge({}));
  // An outstanding nonce is used so that the first two cases are refused for their broken quoting
  // or repeated parameters, not merely for an unknown nonce.
  std::string nonce = text_of(nonces.begin()->first);
  std::string long_value(2048, 'a');
  std::vector<std::string> const cases = {
      "Digest nonce=\"" + nonce + ",response=\"abc",
      "Digest nonce=\"" + nonce + "\",nonce=\"other\",response=\"x\",response=\"y\"",
      "Digest",
      "",
      "Digest nonce=" + long_value + ",response=\"" + long_value + "\",username=\"" + long_value,
      "Digest ,,,===,\"\"\",nonce",
      "Basic YWxpY2U6c2VjcmV0",
  };
  for (auto const& c : cases) {
    sip_message answer;
    EXPECT_TRUE(challenge({c}, &answer)) << c;
    EXPECT_EQ(answer.status, 401) << c;
  }
}

TEST_F(digest_server, untrusted_source_gets_403) {
  sip_message m = received(request("REGISTER", "c1"), 2);
  // A blank list restricts nothing; otherwise one matching entry is enough, here the second.
  EXPECT_FALSE(reject_untrusted_source(m, " \t"));
  EXPECT_FALSE(reject_untrusted_source(m, "10.0.0.0/8 127.0.0.0/8"));
  sent.clear();
  EXPECT_TRUE(reject_untrusted_source(m, "10.0.0.0/8 192.168.1.1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 403);
  EXPECT_TRUE(sent[0].get_header(c_user_agent).starts_with(""));
}

// The client side.
class digest_client : public server_half_fixture {};

TEST_F(digest_client, qop_auth_with_opaque_is_answered_and_counted_in_hex) {
  digest_client_state state;
  // The Basic challenge is passed over, and of the two qop values offered "auth" is taken. The
  // realm comes from the challenge, so "default" goes unused.
  str value = answer_challenge_header(
      c_authorization, "call-1",
      {"Basic realm=\"x\"",
       "Digest realm=\"sip.example\", nonce=\"abc\", qop=\"auth,auth-int\", opaque=\"op 1\""},
      "default", "INVITE", "sip:bob@sip.example", "alice", "pw", &state);
  str params = value.word_rest(1, str::lws);
  // The client picks the cnonce itself, so the test reads it back to compute the response it
  // expects.
  str cnonce = get_param_value(params, "cnonce", ',');
  EXPECT_EQ(cnonce.length(), 8);
  str response = compute_digest_response("abc", "alice", "sip.example", "pw", "INVITE",
                                         "sip:bob@sip.example", "auth", "00000001", cnonce);
  EXPECT_EQ(text_of(value), "Digest realm=\"sip.example\",nonce=\"abc\",response=\"" +
                                text_of(response) +
                                "\",username=\"alice\",uri=\"sip:bob@sip.example\",qop=auth,nc="
                                "00000001,cnonce=\"" +
                                text_of(cnonce) + "\",opaque=\"op 1\",algorithm=MD5");
  EXPECT_EQ(state.header, c_authorization);
  // Later requests count up, in hexadecimal (RFC 2617 3.2.2), each with a new cnonce.
  for (int count = 2; count <= 16; count++) {
    str next = state.next_authorization("BYE", "sip:bob@sip.example");
    str nc = get_param_value(next.word_rest(1, str::lws), "nc", ',');
    char expected[16];
    snprintf(expected, sizeof expected, "%08x", count);
    EXPECT_EQ(text_of(nc), expected);
    EXPECT_NE(get_param_value(next.word_rest(1, str::lws), "cnonce", ','), cnonce);
  }
  // The count belongs to a nonce, so a new nonce starts it at 1 again.
  state.take_next_nonce("def");
  str next = state.next_authorization("BYE", "sip:bob@sip.example");
  EXPECT_EQ(text_of(get_param_value(next.word_rest(1, str::lws), "nc", ',')), "00000001");
  EXPECT_EQ(text_of(get_param_value(next.word_rest(1, str::lws), "nonce", ',')), "def");
}

TEST_F(digest_client, auth_int_only_keeps_no_state) {
  digest_client_state state;
  // The lowercase scheme name is accepted, the missing realm falls back to the default, and with
  // only auth-int on offer the answer is made without qop. There is then no count to carry on, so
  // next_authorization gives nothing.
  str value =
      answer_challenge_header(c_authorization, "call-1", {"digest nonce=\"n\", qop=\"auth-int\""},
                              "default.example", "INVITE", "sip:bob@x", "alice", "pw", &state);
  EXPECT_EQ(text_of(value).find("qop"), std::string::npos);
  EXPECT_NE(text_of(value).find("realm=\"default.example\""), std::string::npos);
  EXPECT_TRUE(state.next_authorization("BYE", "sip:bob@x").is_empty());
  EXPECT_TRUE(answer_challenge_header(c_authorization, "c", {"Basic realm=\"x\""}, "d", "INVITE",
                                      "sip:x", "a", "b", &state)
                  .is_empty());
}

TEST_F(digest_client, register_challenge_state_goes_to_the_trunk) {
  soap_setup_trunk("<Name>7</Name><Account>4711</Account>");
  trunk& t = srvtrunks.at("7");
  (void)answer_challenge_header(c_proxy_authorization, t.call_id,
                                {"Digest realm=\"r\",nonce=\"n\",qop=auth"}, "d", "REGISTER",
                                "sip:r", "4711", "pw", nullptr);
  // No state object was passed in, so the state is kept in the trunk whose Call-ID was given. The
  // answer itself took count 1, which makes the trunk's next request 00000002.
  EXPECT_EQ(t.auth.qop, c_auth);
  EXPECT_EQ(t.auth.header, c_proxy_authorization);
  EXPECT_EQ(text_of(get_param_value(
                t.next_authorization("REGISTER", "sip:r").word_rest(1, str::lws), "nc", ',')),
            "00000002");
}

}  // namespace
