// A web request driven without a connection thread: a fresh store in a scratch folder with a
// domain and a few accounts, a loopback TCP connection whose server side feeds an
// http_request, and the raw answer bytes read back on the client side.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/str.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "system/web_connection.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"

namespace web_test {

inline str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }
inline std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

class web_request : public ::testing::Test {
public:
  int domain = 0, alice = 0, bob = 0, carol = 0;
  tcp_tls_socket listener;
  int client = -1;
  web_connection connection;
  http_request* request = nullptr;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    web_sessions.clear();
    register_web_server();
    register_web_files();
    load_dictionary();
    web_pause_unit_ms = 0;
    web_session admin;
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "localhost", "");
    ASSERT_NE(domain, 0);
    alice = add_account("alice", "extensions");  // a user
    bob = add_account("bob", "extensions");      // a domain administrator
    carol = add_account("carol", "hunts");       // not an extension
    ASSERT_NE(alice, 0);
    ASSERT_NE(bob, 0);
    set_extension_value(alice, "web_pass", "alice-pw");
    set_extension_value(bob, "web_pass", "bob-pw");
    set_extension_value(bob, "admin", "true");
    domains.set(domain, "prov_pass", "prov-pw");
    ASSERT_EQ(text(extension_value(alice, "web_pass")), "alice-pw") << text(users.get(alice, "id"));
    connect();
  }

  void TearDown() override { disconnect(); }

  int add_account(char const* name, char const* type) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(domain, 0));
    int account = create_user(creator, {str(name)}, type);
    // The account's type row, which the forms make alongside an account.
    int row = find_table(type).new_row(true);
    users.set(account, "id", str(row, 0), true);
    return account;
  }

  void connect() {
    ASSERT_TRUE(listener.open(0, str()));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    connection.socket = tcp_socket::accept(listener);
    ASSERT_GE(connection.socket.fd(), 0);
    connection.input_limit = web_input_limit;
    connection.input = str();
    connection.close_after_reply = false;
    connection.protocol = 0;
    request = new http_request(connection);
    connection.request = request;
  }

  void disconnect() {
    connection.close_file();
    delete request;
    request = nullptr;
    connection.request = nullptr;
    connection.socket.release();
    if (client >= 0) ::close(client);
    client = -1;
  }

  // Feeds bytes as received and gives every answer byte that reached the client.
  std::string exchange(std::string const& bytes) {
    connection.input += s(bytes);
    if (!dispatch_web_input(connection)) return "<closed>";
    return drain();
  }

  std::string drain() {
    std::string out;
    for (;;) {
      while (connection.socket.has_output()) (void)connection.socket.send(str());
      while (connection.file_fd >= 0 && !connection.socket.has_output()) {
        str chunk = connection.read_file_chunk();
        if (chunk.is_empty()) break;
        (void)connection.send(chunk);
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      char buffer[65536];
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }

  static std::string get(std::string const& target, std::string const& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  }
  static std::string post(std::string const& target, std::string const& body,
                          std::string const& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }

  // The value of the "session" cookie that an answer sets (up to its first ";").
  static std::string cookie_of(std::string const& answer) {
    size_t at = answer.find("Set-Cookie: session=");
    if (at == std::string::npos) return "";
    at += 20;
    size_t end = answer.find_first_of(";\r", at);
    return answer.substr(at, end - at);
  }
  static std::string status_line(std::string const& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }
  static std::string header(std::string const& answer, std::string const& name) {
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
  }

  // Another domain named `name` with one extension `account_name` (its id in `account`, when
  // given); the domain's id, or 0.
  static int second_domain(char const* name, char const* account_name, int* account = nullptr) {
    web_session admin;
    admin.access = web_session::access_admin;
    int made = create_domain(admin, name, "");
    if (made == 0) return 0;
    admin.set_var("domain", str(made, 0));
    int user = create_user(admin, {str(account_name)}, "extensions");
    if (account != nullptr) *account = user;
    return made;
  }

  // A session stored directly with an access level; gives its id.
  std::string make_session(int access, int account = 0) {
    web_session record;
    record.access = access;
    if (account != 0) {
      record.set_var("id", str(account, 0));
      record.set_var("name", str(account, 0));
      record.set_var("domain", str(domain, 0));
    }
    record.set_var("form_token", "tok0123456789abcdefg");
    std::string id = "s" + std::to_string(web_sessions.size()) + std::string(18, 'x');
    id = id.substr(0, 20);
    web_sessions[s(id)] = record;
    return id;
  }

  // Logs in through the form and gives the session cookie.
  std::string login(std::string const& account, std::string const& password,
                    std::string const& type = "auto") {
    std::string anonymous = cookie_of(exchange(get("/")));
    std::string answer = exchange(post("/login.htm",
                                       "login_account=" + account + "&login_password=" + password +
                                           "&login_type=" + type + "&login=Login",
                                       "Cookie: session=" + anonymous + "\r\n"));
    return cookie_of(answer);
  }
};

}  // namespace web_test
