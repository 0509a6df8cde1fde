// Full and resumed TLS 1.0 handshakes (the old phones' engine) per second against our server (a thread of this program)
// and against gnutls-serv, on the same key, certificate and suite, over loopback TCP. Both are
// driven by the same client loop: our own client engine on a blocking socket, which also checks
// the server's certificate (pinned as a trusted root) in every full handshake.
//
// Run: build/bench/bench_tls_handshake [--benchmark_min_time=2]. Needs gnutls-serv on the PATH
// for the reference side; without it only ours runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/lock.h"
#include "crypto/certificate.h"
#include "crypto/certificate_chain.h"
#include "crypto/tls_legacy.h"
#include "ratio_reporter.h"

namespace {

constexpr uint16_t suite = 0x002F;  // TLS_RSA_WITH_AES_128_CBC_SHA
char const* const gnutls_priority = "NONE:+VERS-TLS1.0:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL";

std::string source_root() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/"));
}

str read_all(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string const all = text.str();
  return str(all.data(), static_cast<int32_t>(all.size()));
}

int listen_any(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves one engine's records over fd until `done` or the peer goes away; at most 5 s idle.
template <class done_fn>
bool run_engine(int fd, tls_legacy& engine, done_fn done) {
  while (!done()) {
    str out = engine.take_output();
    if (!out.is_empty() && write(fd, out.data(), size_t(out.length())) != ssize_t(out.length()))
      return false;
    if (engine.status() == tls_failed || engine.status() == tls_closed) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buffer[8192];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    engine.receive(str(buffer, static_cast<int32_t>(n)));
  }
  str out = engine.take_output();
  if (!out.is_empty()) (void)!write(fd, out.data(), size_t(out.length()));
  return true;
}

// Our server: one connection at a time, as long as the program runs.
struct our_server {
  int port = 0;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    listener = listen_any(&port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tls_legacy engine(false);
        // Until the client closes the connection.
        run_engine(fd, engine, [] { return false; });
        close(fd);
      }
    });
  }
  ~our_server() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

// gnutls-serv on a free port, killed when the program ends.
struct gnutls_server {
  int port = 0;
  int pid = 0;

  bool start(std::string const& certificate, std::string const& key) {
    int probe = listen_any(&port);
    if (probe < 0) return false;
    close(probe);
    std::string command = "gnutls-serv --priority='" + std::string(gnutls_priority) +
                          "' --x509certfile " + certificate + " --x509keyfile " + key + " -p " +
                          std::to_string(port) + " >/dev/null 2>&1 & echo $!";
    FILE* f = popen(command.c_str(), "r");
    if (!f || fscanf(f, "%d", &pid) != 1) pid = 0;
    if (f) pclose(f);
    for (int attempt = 0; pid > 0 && attempt < 100; attempt++) {
      int fd = connect_to(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  ~gnutls_server() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

our_server ours;
gnutls_server reference;
bool reference_running = false;

// The client loop both servers are measured with: connect, handshake (resuming when a session
// is given), close. Returns the session to resume next time; an empty id on failure.
tls_session one_handshake(int port, tls_session const& resume) {
  tls_session none;
  int fd = connect_to(port);
  if (fd < 0) return none;
  tls_legacy client(true);
  client.set_server_name("velmora.test");
  client.set_offered_suites({suite});
  if (!resume.session_id.is_empty()) client.set_resume_session(resume);
  client.send("x");
  bool ok = run_engine(fd, client, [&] { return client.status() == tls_established; });
  tls_session made = ok ? client.session() : none;
  client.close();
  str out = client.take_output();
  (void)!write(fd, out.data(), size_t(out.length()));
  close(fd);
  return made;
}

void handshakes(benchmark::State& state, int port, bool resumed) {
  tls_session saved = one_handshake(port, tls_session());
  if (saved.session_id.is_empty()) {
    state.SkipWithError("handshake failed");
    return;
  }
  for (auto _ : state) {
    tls_session made = one_handshake(port, resumed ? saved : tls_session());
    if (made.session_id.is_empty()) {
      state.SkipWithError("handshake failed");
      return;
    }
    if (resumed && made.session_id != saved.session_id) {
      state.SkipWithError("the server did not resume");
      return;
    }
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_full_handshake_ours(benchmark::State& state) { handshakes(state, ours.port, false); }
void BM_full_handshake_ref(benchmark::State& state) {
  if (!reference_running) return state.SkipWithError("gnutls-serv missing");
  handshakes(state, reference.port, false);
}
void BM_resumed_handshake_ours(benchmark::State& state) { handshakes(state, ours.port, true); }
void BM_resumed_handshake_ref(benchmark::State& state) {
  if (!reference_running) return state.SkipWithError("gnutls-serv missing");
  handshakes(state, reference.port, true);
}

BENCHMARK(BM_full_handshake_ours)->UseRealTime();
BENCHMARK(BM_full_handshake_ref)->UseRealTime();
BENCHMARK(BM_resumed_handshake_ours)->UseRealTime();
BENCHMARK(BM_resumed_handshake_ref)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string data = source_root() + "/tests/crypto/data/";
  str certificate = read_all(data + "tls_server_cert.pem");
  if (!tls_set_server_identity(certificate, read_all(data + "tls_server_key.pem"))) {
    fprintf(stderr, "cannot load %stls_server_cert.pem\n", data.c_str());
    return 1;
  }
  add_trusted_root(pem_blocks(certificate, "CERTIFICATE", nullptr));
  // Our server's thread runs beside the client loop: every lock is real from here on.
  single_threaded = 0;
  ours.start();
  reference_running = reference.start(data + "tls_server_cert.pem", data + "tls_server_key.pem");
  return run_benchmarks_with_ratios(argc, argv);
}
