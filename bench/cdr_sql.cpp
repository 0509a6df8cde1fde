// Call records into MariaDB: our SQL client (the INSERT of the record template, one statement
// and one answer at a time over one connection) against the mariadb command-line client sending
// the same INSERTs, into a table that already holds 100,000 records. Starts its own mariadbd in
// a scratch folder on a free port, and stops it by its PID at the end.
//
//   build/bench/bench_cdr_sql --benchmark_repetitions=3
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "records/cdr_format.h"
#include "records/sql_client.h"

namespace {

// Statements per iteration, the same on both sides. The title printed in main repeats the number
// as text.
int const batch = 2000;

// Runs a shell command and collects its standard output up to the end before closing the pipe.
// Returns the wait status from pclose, or -1 when the pipe cannot be opened, in which case the
// output string is left as it was.
int run_command(std::string const& command, std::string* output = nullptr) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return -1;
  char buffer[4096];
  size_t n;
  std::string text;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  int status = pclose(f);
  if (output != nullptr) *output = text;
  return status;
}

// Binding to port 0, which the zeroed address holds, makes the kernel choose a free port;
// getsockname then tells which one it was.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
// Set by start_server and used by sql, both benchmarks and main. The process ID is that of
// mariadbd itself, because the forked child turns into it.
std::string dir, socket_path;
int port = 0;
pid_t server = 0;

// The statement travels inside double quotes through a shell, so it must hold no double quote,
// dollar sign or backtick. The options drop headings and table borders, so a single value comes
// back as the value and a newline. Errors are mixed into the same text.
std::string sql(std::string const& statement) {
  std::string out;
  (void)run_command("mariadb --no-defaults -S " + socket_path +
                                      " -u root -N -B -e \"" + statement + "\" 2>&1",
                                  &out);
  return out;
}

bool start_server() {
  // mkdtemp writes the folder's real name over the Xs, so this has to be a writable array and not
  // a pointer to a literal.
  char t[] = "/tmp/velmora-cdr-bench-XXXXXX";
  dir = mkdtemp(t);
  socket_path = dir + "/sock";
  port = free_port();
  (void)run_command("mariadb-install-db --no-defaults --user=root --datadir=" + dir +
                                  "/data --auth-root-authentication-method=socket --skip-test-db "
                                  "> " + dir + "/install.log 2>&1");
  server = fork();
  if (server == 0) {
    std::string d = "--datadir=" + dir + "/data", s = "--socket=" + socket_path,
                p = "--port=" + std::to_string(port);
    // The server inherits this stream across execl, so its messages go into the log in the scratch
    // folder.
    freopen((dir + "/server.log").c_str(), "a", stderr);
    execl("/usr/sbin/mariadbd", "mariadbd", "--no-defaults", "--user=root", d.c_str(), s.c_str(),
          p.c_str(), "--bind-address=127.0.0.1", "--skip-log-bin", nullptr);
    // Reached only when execl fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it copied from the parent.
    _exit(127);
  }
  // Until the server listens, sql returns an error text and not "1". The waits add up to at least
  // 20 seconds (1000 times 20 ms) before this gives up.
  for (int i = 0; i < 1000 && sql("select 1") != "1\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The recursive query makes one row per step, so the iteration limit is first raised above
  // 100,000. These statements print nothing when they succeed, so any text that comes back is an
  // error and is shown.
  std::string setup = sql("CREATE DATABASE cdrdb; CREATE TABLE cdrdb.cdr (start_date_time char(14), extension "
      "varchar(64), remote_call_id varchar(128), duration int) CHARACTER SET utf8mb4;"
      "SET max_recursive_iterations = 200000; INSERT INTO cdrdb.cdr WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
      "i < 100000) SELECT '20240315123456', i, i, 42 FROM n;"
      "CREATE USER 'cdr'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('pw');"
      "GRANT ALL ON cdrdb.* TO 'cdr'@'%';");
  if (!setup.empty()) std::printf("%s", setup.c_str());
  // The exact count proves in one step that the server runs, the table exists and every row was
  // stored.
  return sql("SELECT COUNT(*) FROM cdrdb.cdr") == "100000\n";
}

str statement(int i) {
  std::vector<str> r(23);
  r[4] = str("\"Caller\" <sip:201@localhost>");
  // Adding 1000000 keeps the number at seven digits, so all statements are equally long: 0 gives
  // 03011000000 and 1999 gives 03011001999.
  r[5] = str(("<sip:0301" + std::to_string(1000000 + i) + "@localhost>").c_str());
  r[13] = str("1710506096");
  r[16] = str("42");
  return format_cdr_insert(r);
}

void BM_cdr_insert_ours(benchmark::State& state) {
  str target(("127.0.0.1:" + std::to_string(port)).c_str());
  for (auto _ : state) {
    // The counter runs on over all iterations, so the goal is relative to it: starting from 2000
    // done, this iteration waits for 4000.
    int32_t goal = sql_done_count + batch;
    for (int i = 0; i < batch; i++) {
      // Stay under the queue's bound, which would drop the oldest statements.
      while (sql_queued_count() >= sql_queue_limit - 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      queue_sql_statement(str(), target, statement(i));
    }
    // Queueing returns before the server has answered, so the iteration waits for the count. The
    // limit of 60 seconds turns a stalled client into a reported error and not an endless wait.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sql_done_count < goal && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (sql_done_count < goal) {
      state.SkipWithError("the SQL client did not deliver the statements");
      break;
    }
  }
  state.counters["records_per_s"] =
      benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

void BM_cdr_insert_ref(benchmark::State& state) {
  std::string file = dir + "/inserts.sql";
  {
    // The file is written once, before the timing, and the inner block closes it so that all
    // statements are on disk when the client reads them.
    std::ofstream out(file);
    for (int i = 0; i < batch; i++) {
      str s = statement(i);
      out << std::string(s.data(), size_t(s.length())) << ";\n";
    }
  }
  // Every iteration starts a new client process, so its start and login are part of the time.
  for (auto _ : state)
    (void)run_command("mariadb --no-defaults -h 127.0.0.1 -P " +
                                    std::to_string(port) + " -u cdr -ppw cdrdb < " + file);
  state.counters["records_per_s"] =
      benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

// Wall-clock time is needed because the work happens in the SQL thread, the client process and the
// server, none of which shows in this thread's CPU time.
BENCHMARK(BM_cdr_insert_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_cdr_insert_ref)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (access("/usr/sbin/mariadbd", X_OK) != 0) {
    std::printf("mariadbd is not installed (apt-get install mariadb-server)\n");
    return 0;
  }
  if (!start_server()) {
    // The scratch folder is kept on this path, so the logs named in the message can still be read.
    std::printf("mariadbd did not start or take the table; see %s\n", dir.c_str());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }
  // The settings are stored before the client thread starts and before any statement is formatted.
  store_setting(setting::mysql_user_name, str("cdr"));
  store_setting(setting::mysql_password, str("pw"));
  store_setting(setting::mysql_db_name, str("cdrdb"));
  store_setting(setting::mysql_table_name, str("cdr"));
  store_setting(setting::cdr_format, str("$w$5e$10c$5d"));
  single_threaded = 0;  // the SQL thread runs beside the benchmark: every lock is real
  std::thread client(run_sql_client);
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("CDR INSERTs into MariaDB (2,000 per iteration, 100,000 stored)",
                       "BM_cdr_insert_ours", "BM_cdr_insert_ref");
  benchmark::Shutdown();
  // The order matters: the client is told to stop and joined while the server still runs, then the
  // server is stopped and waited for, and only then is its folder deleted.
  stop_sql_client();
  client.join();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  (void)run_command("rm -rf " + dir);
  return 0;
}
