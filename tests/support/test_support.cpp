#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

std::string source_path(std::string const& relative) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/" + relative;
}

std::string scratch_dir(std::string const& name) {
  std::filesystem::path p = std::filesystem::current_path() / ("scratch-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

int run_command(std::string const& command, std::string* output) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char buffer[4096];
  size_t n;
  std::string text;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  int status = pclose(f);
  if (output) *output = text;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_program(std::string const& name) {
  return run_command("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

int free_port() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(t);
    if (port <= 0) continue;
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(port);
    bool udp_free = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    if (udp_free) return port;
  }
  return -1;
}

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(std::string const& path, std::string const& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace test_support
