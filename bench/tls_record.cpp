// One SIP-sized application record (1,000 bytes) sealed by a client and opened by a server of an
// established session, in memory. TLS 1.3 (aes128_gcm_tls13): the connection state `tls`,
// which drives libssl through two memory BIOs and copies records and data into and out of
// them, against libssl alone over a BIO pair: the cost of the wrapper. TLS 1.0 (aes128): the
// old phones' engine against libssl with memory BIOs, for TLS_RSA_WITH_AES_128_CBC_SHA (our
// AES is plain table code; OpenSSL uses the processor's AES instructions where it has them).
//
// Run in build/bench (the test certificate is found from the source path): ./bench_tls_record
// [--benchmark_repetitions=5]. On the shared build machine: ours about 17 us of CPU per
// record, 1.2 times slower than libssl.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/tls.h"
#include "crypto/tls_legacy.h"
#include "ratio_reporter.h"

namespace {

std::string const cert_path = [] {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/")) + "/tests/crypto/data/tls_server_cert.pem";
}();
std::string const key_path = cert_path.substr(0, cert_path.rfind('/')) + "/tls_server_key.pem";

str read_all(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string const text = all.str();
  return str(text.data(), static_cast<int32_t>(text.size()));
}

std::string const message(1000, 'S');

void pump(tls_legacy& client, tls_legacy& server) {
  for (int round = 0; round < 20; round++) {
    str a = client.take_output();
    str b = server.take_output();
    if (a.is_empty() && b.is_empty()) return;
    server.receive(a);
    client.receive(b);
  }
}

void BM_record(benchmark::State& state, uint16_t suite) {
  if (!tls_set_server_identity(read_all(cert_path), read_all(key_path))) {
    state.SkipWithError("no test certificate");
    return;
  }
  tls_legacy client(true), server(false);
  client.set_verify_peer(false);
  client.set_offered_suites({suite});
  client.send("x");
  pump(client, server);
  if (server.status() != tls_established) {
    state.SkipWithError("no session");
    return;
  }
  server.take_plaintext();
  for (auto _ : state) {
    client.send(str(message.data(), int32_t(message.size())));
    str record = client.take_output();
    server.receive(record);
    str plain = server.take_plaintext();
    benchmark::DoNotOptimize(plain.length());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void BM_record_aes128_ours(benchmark::State& state) { BM_record(state, 0x002F); }

void BM_record_aes128_gcm_tls13_ours(benchmark::State& state) {
  if (!tls_set_server_identity(read_all(cert_path), read_all(key_path))) {
    state.SkipWithError("no test certificate");
    return;
  }
  tls client(true), server(false);
  client.set_verify_peer(false);
  client.send("x");
  for (int round = 0; round < 20; round++) {
    str a = client.take_output();
    str b = server.take_output();
    if (a.is_empty() && b.is_empty()) break;
    server.receive(a);
    client.receive(b);
  }
  if (server.status() != tls_established || server.chosen_suite() != 0x1301) {
    state.SkipWithError("no TLS 1.3 session");
    return;
  }
  server.take_plaintext();
  for (auto _ : state) {
    client.send(str(message.data(), int32_t(message.size())));
    str record = client.take_output();
    server.receive(record);
    str plain = server.take_plaintext();
    benchmark::DoNotOptimize(plain.length());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

// An OpenSSL client and server joined by two memory BIOs, TLS 1.0 with one suite.
struct openssl_pair {
  SSL_CTX* client_ctx = nullptr;
  SSL_CTX* server_ctx = nullptr;
  SSL* client = nullptr;
  SSL* server = nullptr;
  bool ready = false;

  explicit openssl_pair(char const* cipher, int version = TLS1_VERSION) {
    client_ctx = SSL_CTX_new(TLS_client_method());
    server_ctx = SSL_CTX_new(TLS_server_method());
    for (SSL_CTX* ctx : {client_ctx, server_ctx}) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
      if (version == TLS1_3_VERSION)
        SSL_CTX_set_ciphersuites(ctx, cipher);
      else
        SSL_CTX_set_cipher_list(ctx, cipher);
    }
    if (SSL_CTX_use_certificate_file(server_ctx, cert_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    client = SSL_new(client_ctx);
    server = SSL_new(server_ctx);
    BIO *to_server = nullptr, *to_client = nullptr;
    BIO_new_bio_pair(&to_server, 0, &to_client, 0);
    SSL_set_bio(client, to_server, to_server);
    SSL_set_bio(server, to_client, to_client);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int round = 0; round < 20 && !ready; round++) {
      SSL_do_handshake(client);
      SSL_do_handshake(server);
      ready = SSL_is_init_finished(client) && SSL_is_init_finished(server);
    }
  }
  ~openssl_pair() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
  }
};

void BM_record_ref(benchmark::State& state, char const* cipher, int version = TLS1_VERSION) {
  openssl_pair pair(cipher, version);
  if (!pair.ready) {
    state.SkipWithError("OpenSSL handshake failed");
    return;
  }
  char buffer[2048];
  for (auto _ : state) {
    SSL_write(pair.client, message.data(), int(message.size()));
    int n = SSL_read(pair.server, buffer, sizeof buffer);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void BM_record_aes128_ref(benchmark::State& state) { BM_record_ref(state, "AES128-SHA"); }
void BM_record_aes128_gcm_tls13_ref(benchmark::State& state) {
  BM_record_ref(state, "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION);
}

}  // namespace

BENCHMARK(BM_record_aes128_ours);
BENCHMARK(BM_record_aes128_ref);
BENCHMARK(BM_record_aes128_gcm_tls13_ours);
BENCHMARK(BM_record_aes128_gcm_tls13_ref);

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
