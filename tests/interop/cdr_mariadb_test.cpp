// Call records in MariaDB: a server of our own (mariadbd in a scratch folder, on a free port)
// takes the INSERT statements of the SQL client; the mariadb client reads hostile From and To
// back byte for byte. A wrong password, database or statement is refused and logged, an empty
// password logs in, and with the server down the statements wait in the queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/lock.h"
#include "core/setting_values.h"
#include "records/cdr_format.h"
#include "tests/interop/mariadb_server.h"
#include "tests/support/test_support.h"
#include "records/sql_client.h"

namespace {

using mariadb_test::wait_for;

std::string hex(std::string const& v) {
  std::string out;
  char b[3];
  for (unsigned char c : v) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

class cdr_mariadb : public ::testing::Test {
protected:
  static inline mariadb_test::server* db = nullptr;
  static inline std::thread client;

  static std::string sql(std::string const& statement) { return db->sql(statement); }
  static bool start_server() { return db->start(); }
  static void stop_server() { db->stop(); }
  static void SetUpTestSuite() {
    if (!mariadb_test::server::installed()) return;
    db = new mariadb_test::server;
    if (!db->install_and_start()) return;
    sql("CREATE DATABASE cdrdb; CREATE TABLE cdrdb.cdr (sip_from blob, sip_to blob, duration "
        "varchar(10)) CHARACTER SET utf8mb4;"
        "CREATE USER 'cdr'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('s3cr3t-pw');"
        "CREATE USER 'open'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('');"
        "GRANT ALL ON cdrdb.* TO 'cdr'@'%'; GRANT ALL ON cdrdb.* TO 'open'@'%';");
    single_threaded = 0;  // the SQL thread runs beside the tests: every lock is real
    client = std::thread(run_sql_client);
  }
  static void TearDownTestSuite() {
    if (client.joinable()) {
      stop_sql_client();
      client.join();
    }
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    if (db == nullptr || db->pid <= 0) GTEST_SKIP() << "mariadbd or mariadb-install-db is not installed";
    store_setting(setting::mysql_user_name, str("cdr"));
    store_setting(setting::mysql_password, str("s3cr3t-pw"));
    store_setting(setting::mysql_db_name, str("cdrdb"));
    store_setting(setting::mysql_table_name, str("cdr"));
    store_setting(setting::cdr_format, str("$f$t$d"));
  }
  str target() const { return str(("127.0.0.1:" + std::to_string(db->port)).c_str()); }
  // Queues the record and waits until the client has run or refused something.
  bool deliver(std::string const& from, std::string const& to) {
    std::vector<str> r(23);
    r[4] = str(from.data(), int32_t(from.size()));
    r[5] = str(to.data(), int32_t(to.size()));
    r[16] = str("42");
    int32_t before = sql_done_count + sql_refused_count;
    queue_sql_statement(str(), target(), format_cdr_insert(r));
    return wait_for([before] { return sql_done_count + sql_refused_count > before; });
  }
};

TEST_F(cdr_mariadb, hostile_values_come_back_byte_for_byte) {
  std::string const froms[] = {"'", "\\", "'); DROP TABLE x; --", std::string("a\0b\x1a", 4),
                               "\"J\xc3\xbcrgen \xf0\x9f\x93\x9e\" <sip:201@x>\r\n"};
  for (std::string const& f : froms) {
    sql("DELETE FROM cdrdb.cdr");
    int32_t done = sql_done_count;
    ASSERT_TRUE(deliver(f, "\\'" + f)) << hex(f);
    EXPECT_EQ(sql_done_count, done + 1) << hex(f);
    EXPECT_EQ(sql("SELECT HEX(sip_from), HEX(sip_to), duration FROM cdrdb.cdr"),
              hex(f) + "\t" + hex("\\'" + f) + "\t42\n");
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_name='cdr'"), "1\n");
}

TEST_F(cdr_mariadb, refusals_are_logged_and_an_empty_password_logs_in) {
  // A wrong statement is refused and dropped.
  store_setting(setting::mysql_table_name, str("missing_table"));
  int32_t refused = sql_refused_count;
  ASSERT_TRUE(deliver("a", "b"));
  EXPECT_EQ(sql_refused_count, refused + 1);
  store_setting(setting::mysql_table_name, str("cdr"));
  // A wrong password or database keeps the statement queued (a new target text forces a new
  // login); the right ones deliver it with the next statement.
  sql("DELETE FROM cdrdb.cdr");
  std::vector<str> r(23);
  r[4] = str("queued");
  str other(("localhost:" + std::to_string(db->port)).c_str());
  for (char const* setting_value : {"wrong password", "wrong database"}) {
    bool password = std::string(setting_value) == "wrong password";
    store_setting(password ? setting::mysql_password : setting::mysql_db_name, str("nope"));
    int32_t done = sql_done_count;
    queue_sql_statement(str(), other, format_cdr_insert(r));
    EXPECT_TRUE(wait_for([] { return sql_queued_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sql_done_count, done) << setting_value;
    EXPECT_EQ(sql_queued_count(), 1) << setting_value;
    store_setting(password ? setting::mysql_password : setting::mysql_db_name,
                  str(password ? "s3cr3t-pw" : "cdrdb"));
    queue_sql_statement(str(), other, format_cdr_insert(r));
    EXPECT_TRUE(wait_for([] { return sql_queued_count() == 0; })) << setting_value;
    other = target();
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cdrdb.cdr"), "4\n");
  // The empty password logs in with an empty token.
  store_setting(setting::mysql_user_name, str("open"));
  store_setting(setting::mysql_password, str());
  queue_sql_statement(str(), str(("localhost:" + std::to_string(db->port)).c_str()),
                      format_cdr_insert(r));
  EXPECT_TRUE(wait_for([] { return sql("SELECT COUNT(*) FROM cdrdb.cdr") == "5\n"; }));
}

TEST_F(cdr_mariadb, statements_wait_while_the_server_is_down) {
  sql("DELETE FROM cdrdb.cdr");
  stop_server();
  std::vector<str> r(23);
  r[4] = str("while down");
  r[16] = str("1");
  for (int i = 0; i < 3; i++) queue_sql_statement(str(), target(), format_cdr_insert(r));
  EXPECT_TRUE(wait_for([] { return sql_queued_count() >= 3; }));
  ASSERT_TRUE(start_server());
  // A new statement ends the back-off; all four arrive.
  queue_sql_statement(str(), target(), format_cdr_insert(r));
  EXPECT_TRUE(wait_for([] { return sql("SELECT COUNT(*) FROM cdrdb.cdr") == "4\n"; }, 30));
}

}  // namespace
