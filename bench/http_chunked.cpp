// Fetching a 50 MB chunked response from a server on loopback: the HTTP client (connect,
// request, reads, chunk decoding) beside curl fetching the same response into /dev/null.
// A third run decodes the same bytes from memory in 32 KB reads, with no network at all.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "net/http_client.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand curl the current
// environment.
extern char** environ;

namespace {

constexpr size_t body_size = 50u * 1024 * 1024;
// Filled before the server thread starts and only read afterwards, which is why the threads share
// it without a lock.
std::string response;  // head and chunked body
// Zero means that the server is not set up yet.
int server_port = 0;
std::atomic<bool> stop{false};

void build_response() {
  std::string body;
  body.reserve(body_size);
  for (int i = 0; body.size() < body_size; i++)
    body += "<record id=\"" + std::to_string(i) + "\"/>\n";
  // The last record may overshoot, so it is cut to make the length exactly body_size, which the
  // checks below compare against.
  body.resize(body_size);
  response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  // Chunk sizes vary the way a streaming server's writes do.
  for (size_t at = 0, n = 4096; at < body.size(); at += n, n = 1024 + (n * 7919) % 15360) {
    // The size line must match the bytes that follow, so a chunk may not exceed what is left. From
    // 4096 the formula gives 1024 + 11264 = 12288, and from 12288 it gives 1024 + 3072 = 4096, so
    // the two sizes alternate.
    n = std::min(n, body.size() - at);
    snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    response += size_line;
    response.append(body, at, n);
    response += "\r\n";
  }
  // The zero-size chunk marks the end of the body.
  response += "0\r\n\r\n";
}

void serve(int listener) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    // The 100 ms timeout lets the loop look at stop again even when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    // A request can arrive in pieces, so reading goes on to the blank line that ends its head, or
    // to the size cap. Its content is not looked at: the same response goes out for any path.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < response.size();) {
      // A socket may take only part of the data, so at advances by what was really written.
      ssize_t n = write(fd, response.data() + at, response.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  }
  close(listener);
}

void set_up() {
  if (server_port) return;
  single_threaded = 0;  // the client thread runs beside the others in the exchange
  // Without this, writing to a client that has closed its connection would kill the process; now
  // write fails and serve leaves its loop.
  signal(SIGPIPE, SIG_IGN);
  build_response();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in the address is still zero, so the kernel picks a free one and getsockname reads it
  // back.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return;
  server_port = ntohs(a.sin_port);
  std::thread(serve, listener).detach();
  // The limit has to stay above the 50 MB body.
  http_client_max_body = 64 * 1024 * 1024;
}

void BM_chunked_50mb_ours(benchmark::State& state) {
  set_up();
  http_client_request r;
  r.host_port = str(("127.0.0.1:" + std::to_string(server_port)).c_str());
  r.path = str("/");
  r.method = str("GET");
  for (auto _ : state) {
    http_client_result result = http_client_perform(r);
    // A failed or short transfer must not pass as a fast one.
    if (result.status != 200 || static_cast<size_t>(result.body.length()) != body_size) {
      state.SkipWithError("the response was not read whole");
      break;
    }
  }
  // Counts decoded body bytes without the chunk framing, the same in all three runs.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
}

void BM_chunked_50mb_ref(benchmark::State& state) {
  set_up();
  std::string url = "http://127.0.0.1:" + std::to_string(server_port) + "/";
  // With -f an HTTP error status gives a non-zero exit code, which the loop checks.
  char const* argv[] = {"curl", "-s", "-f", "-o", "/dev/null", url.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = -1;
    // Waiting inside the loop puts curl's process start and its whole transfer into the measured
    // time.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl is missing or failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
}

void BM_chunked_50mb_decode_from_memory(benchmark::State& state) {
  set_up();
  str whole(response.data(), static_cast<int32_t>(response.size()));
  for (auto _ : state) {
    // Reader and buffers are new in each iteration, so decoding starts from the response head
    // again.
    http_response_reader reader;
    reader.max_body = 64 * 1024 * 1024;
    str buffer, head, body;
    http_parse outcome = http_parse::incomplete;
    for (int32_t at = 0; at < whole.length() && outcome == http_parse::incomplete; at += 32768) {
      buffer += whole.view(at, std::min(at + 32768, whole.length()));
      outcome = reader.parse(buffer, false, head, body);
    }
    // Running out of input while still incomplete counts as a failure too.
    if (outcome != http_parse::complete || static_cast<size_t>(body.length()) != body_size) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
}

// Wall time is used because the work is shared with the server thread or done in the curl process,
// which this thread's CPU time would miss.
BENCHMARK(BM_chunked_50mb_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_chunked_50mb_ref)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_chunked_50mb_decode_from_memory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
