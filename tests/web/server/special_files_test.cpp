// Provisioning downloads (with stand-ins for the provisioning subsystem), phone uploads,
// recordings, static files with entity tags, and the administrator's downloads.
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/file.h"
#include "tests/web/server/web_fixture.h"

using web_test::s;
using web_test::text;

namespace {

// Stand-ins of the provisioning subsystem: one entry "phone.cfg" for http and https, the MAC
// 0004f2aabbcc bound to Alice and Bob; the generated file names its accounts.
str fake_find_pnp_file(str const& name, str const& scheme) {
  (void)scheme;
  return name == "phone.cfg" ? str("entry-1") : str();
}
std::vector<int> bound_accounts;
std::vector<int> fake_bind_mac(str const& mac) {
  return mac == "0004f2aabbcc" ? bound_accounts : std::vector<int>{};
}
str fake_write_generated_file(std::vector<int> const& accounts, str const& key,
                              parameter_map const& parameters) {
  std::string out = "key=" + text(key) + " file=" + text(parameters.at("filename")) + " accounts=";
  for (int a : accounts) out += std::to_string(a) + ",";
  return s(out);
}

std::string url_encoded(std::string const& t) {
  std::string out;
  for (char c : t)
    out += c == '=' ? "%3D" : c == '+' ? "%2B" : c == '/' ? "%2F" : std::string(1, c);
  return out;
}

class special_files : public web_test::web_request {
protected:
  void SetUp() override {
    web_request::SetUp();
    pnp_file_finder = fake_find_pnp_file;
    mac_binder = fake_bind_mac;
    generated_file_writer = fake_write_generated_file;
    bound_accounts = {alice, bob};
  }
  void TearDown() override {
    pnp_file_finder = nullptr;
    mac_binder = nullptr;
    generated_file_writer = nullptr;
    web_request::TearDown();
  }
  static std::string basic(std::string const& credentials) {
    return "Authorization: Basic " + text(base64_encode(s(credentials), 2147483647)) + "\r\n";
  }
};

TEST_F(special_files, provisioning_answers_by_credentials) {
  struct row {
    std::string target, headers, status, contains;
    int pauses;
  } const rows[] = {
      {"/provisioning/phone.cfg", "", "HTTP/1.1 401 Unauthorized", "REALM=", 1},
      {"/provisioning/phone.cfg", basic("alice@localhost:alice-pw"), "HTTP/1.1 200 Ok",
       "accounts=" + std::to_string(alice) + ",", 0},
      {"/provisioning/phone.cfg", basic("alice:prov-pw"), "HTTP/1.1 200 Ok", "file=phone.cfg", 0},
      {"/provisioning/phone.cfg", basic("alice@localhost:wrong"),
       "HTTP/1.1 400 Check Authorization", "Check the password settings", 1},
      {"/provisioning/phone.cfg?authorization=Basic+" +
           url_encoded(text(base64_encode("bob@localhost:bob-pw", 2147483647))),
       "", "HTTP/1.1 200 Ok", "accounts=" + std::to_string(bob) + ",", 0},
      {"/provisioning/other.cfg", "", "HTTP/1.1 404 Not Found", "File other.cfg not found", 0},
      // A MAC given with one account's own password provisions only that account.
      {"/provisioning/phone.cfg?mac=0004f2aabbcc", basic("alice@localhost:alice-pw"),
       "HTTP/1.1 200 Ok", "accounts=" + std::to_string(alice) + ",\r", 0},
      // With the domain's password, every account of that domain bound to the MAC.
      {"/provisioning/phone.cfg?mac=0004f2aabbcc", basic("alice@localhost:prov-pw"),
       "HTTP/1.1 200 Ok", "accounts=" + std::to_string(alice) + "," + std::to_string(bob) + ",", 0},
  };
  for (auto const& r : rows) {
    int before = web_pauses_taken.load();
    std::string a = exchange(get(r.target, r.headers));
    EXPECT_EQ(status_line(a), r.status) << r.target << r.headers;
    EXPECT_NE((a + "\r").find(r.contains), std::string::npos) << r.target << "\n" << a;
    EXPECT_EQ(web_pauses_taken.load() - before, r.pauses) << r.target;
  }
}

TEST_F(special_files, phone_uploads_say_whether_they_were_kept) {
  auto put = [](std::string const& target) {
    return "PUT " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  };
  store_setting(setting::tftp_write, "false");
  EXPECT_EQ(status_line(exchange(put("/tftp/p01.cfg"))), "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(file_exists("tftp/p01.cfg"));
  store_setting(setting::tftp_write, "true");
  EXPECT_EQ(status_line(exchange(put("/tftp/p01.cfg"))), "HTTP/1.1 200 Ok");
  EXPECT_EQ(text(read_file("tftp/p01.cfg")), "hello");
  EXPECT_EQ(status_line(exchange(put("/tftp/../p02.cfg"))), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(make_directory("tftp/dir.cfg"));
  EXPECT_EQ(status_line(exchange(put("/tftp/dir.cfg"))), "HTTP/1.1 500 Internal Server Error");
}

TEST_F(special_files, recordings_need_an_administrators_session) {
  ASSERT_TRUE(write_file("RIFFdata", "recordings/call1.wav"));
  ASSERT_TRUE(write_file("GIF89a", "recordings/face.gif"));
  EXPECT_EQ(exchange(get("/images/call1.wav")).find("RIFFdata"), std::string::npos);
  std::string user = "Cookie: session=" + make_session(2, alice) + "\r\n";
  EXPECT_EQ(exchange(get("/images/call1.wav", user)).find("RIFFdata"), std::string::npos);
  std::string admin = "Cookie: session=" + make_session(1) + "\r\n";
  std::string a = exchange(get("/images/call1.wav", admin));
  EXPECT_NE(a.find("Content-Type: audio/wav\r\n\r\nRIFFdata"), std::string::npos) << a;
  // Pictures stay public: phones fetch them as Call-Info icons.
  EXPECT_NE(exchange(get("/images/face.gif")).find("GIF89a"), std::string::npos);
}

TEST_F(special_files, static_files_revalidate_with_their_tag) {
  ASSERT_TRUE(write_file("GIF89a-one", "html/logo.gif"));
  std::string cookie = "Cookie: session=" + make_session(0) + "\r\n";
  std::string a = exchange(get("/logo.gif", cookie));
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 Ok");
  std::string tag = header(a, "ETag");
  ASSERT_EQ(tag.size(), 22u);
  EXPECT_EQ(header(a, "Cache-Control"), "public");
  for (std::string sent : {tag, tag.substr(1, 20)}) {
    std::string b = exchange(get("/logo.gif", cookie + "If-None-Match: " + sent + "\r\n"));
    EXPECT_EQ(status_line(b), "HTTP/1.1 304 Not Modified") << sent;
    EXPECT_EQ(b.substr(b.size() - 4), "\r\n\r\n");  // no body
    EXPECT_EQ(header(b, "ETag"), tag);
  }
  // A changed file gets a new tag, so the old one no longer matches.
  ASSERT_TRUE(write_file("GIF89a-two", "html/logo.gif"));
  std::string c = exchange(get("/logo.gif", cookie + "If-None-Match: " + tag + "\r\n"));
  EXPECT_EQ(status_line(c), "HTTP/1.1 200 Ok");
  EXPECT_NE(header(c, "ETag"), tag);
  // Pages are never cached.
  std::string page = exchange(get("/reg_index.htm", cookie));
  EXPECT_NE(page.find("Cache-Control: no-cache\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(header(page, "ETag"), "");
}

TEST_F(special_files, administrator_downloads) {
  std::string admin = "Cookie: session=" + make_session(0) + "\r\n";
  std::string a = exchange(get("/domain.tar?domain=localhost", admin));
  EXPECT_EQ(header(a, "Content-Type"), "application/x-tar");
  std::string dom = "Cookie: session=" + make_session(1) + "\r\n";
  a = exchange(get("/pbx.tar", dom));
  EXPECT_NE(header(a, "Content-Type"), "application/x-tar");  // an ordinary page for others
  a = exchange(get("/performance/abcz.bmp"));
  EXPECT_EQ(header(a, "Content-Type"), "image/bmp");
  a = exchange(get("/x.cgi?a=1"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 500 Loop Detected");
}

}  // namespace
