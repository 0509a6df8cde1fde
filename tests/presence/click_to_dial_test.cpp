// Click-to-dial links: the base URL by c2d_root and pref_http_scheme, relative links, and the
// URL encoding of user and number.
#include "presence/click_to_dial.h"

#include <string>

#include "sip/syntax/sip_message.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// Builds links for alice from a table of settings and compares their whole text. Two hooks stand
// in for the web server: host_of supplies the address and a lambda over this flag says whether
// https is listening. Hooks and settings outlive a test, so TearDown empties them again.
bool https = false;
str host_of(str const&, bool secure) { return str(secure ? "192.0.2.5" : "192.0.2.5:8080"); }

class click_to_dial : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    sip_hooks.web_server_address = host_of;
    // The flag is read when the hook is called, so each table row can change it after SetUp.
    web_https_listening = [] { return https; };
    https = false;
  }
  void TearDown() override {
    sip_hooks.web_server_address = nullptr;
    web_https_listening = nullptr;
    store_setting(setting::c2d_root, str());
    store_setting(setting::pref_http_scheme, str());
    callctl_bus::TearDown();
  }
};

TEST_F(click_to_dial, links_as_a_table) {
  struct {
    char const *root, *scheme;
    bool https, personal;
    char const *number, *link;
  } const cases[] = {
      {"-", "", false, false, "+49 30 1234",
       "remote_call.htm?user=40%40a.example&dest=%2b49+30+1234"},
      {"https://pbx.example/web", "", true, false, "41",
       "https://pbx.example/web/remote_call.htm?user=40%40a.example&dest=41"},
      {"", "", false, false, "41", "http://192.0.2.5:8080/remote_call.htm?user=40%40a.example&dest=41"},
      {"", "https", false, false, "41",
       "http://192.0.2.5:8080/remote_call.htm?user=40%40a.example&dest=41"},
      {"", "", true, false, "41", "https://192.0.2.5/remote_call.htm?user=40%40a.example&dest=41"},
      {"", "ftp", true, false, "41", "ftp://192.0.2.5:8080/remote_call.htm?user=40%40a.example&dest=41"},
      {"-", "", false, true, "0 30/12&x", "pac_remote_call.htm?dest=0+30%2f12%26x"},
  };
  // The root "-" gives a relative link, a set root is used as it stands, and an empty one takes
  // scheme and address from the server. Asking for "https" while nothing listens there falls back
  // to http on 8080, while "ftp" is kept with the plain address. Personal links carry no user.
  for (auto const& c : cases) {
    store_setting(setting::c2d_root, s(c.root));
    store_setting(setting::pref_http_scheme, s(c.scheme));
    https = c.https;
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(text_of(click_to_dial_link(alice, s(c.number), c.personal)), c.link)
        << c.root << "|" << c.scheme << "|" << c.https;
  }
}

}  // namespace
