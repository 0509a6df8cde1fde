// The ciphers and hashes under every SRTP packet and TLS record: AES-128 in counter mode over a
// 20 ms G.711 packet (172 bytes) and a full TLS record (1,400 bytes), and HMAC-SHA1 over the same,
// ours against OpenSSL's libcrypto. Ours uses the processor's AES and SHA instructions where it
// has them; the second argument 0 runs its portable code instead (the figure on processors
// without them). The reference takes the same arguments so that each pair is compared.
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

#include "crypto/aes.h"
#include "crypto/cpu_crypto.h"
#include "crypto/hmac.h"
#include "ratio_reporter.h"

namespace {

std::string const key_bytes("0123456789abcdef0123456789abcdef0123", 36);

// Ours on the path the second argument names, for the benchmark's lifetime.
class path_for {
public:
  explicit path_for(benchmark::State const& state)
      : aes_(crypto_aes_instructions), sha_(crypto_sha_instructions) {
    crypto_aes_instructions = state.range(1) && cpu_has_aes_instructions();
    crypto_sha_instructions = state.range(1) && cpu_has_sha_instructions();
  }
  ~path_for() {
    crypto_aes_instructions = aes_;
    crypto_sha_instructions = sha_;
  }

private:
  bool aes_, sha_;
};


void BM_aes_ctr_ours(benchmark::State& state) {
  path_for path(state);
  aes_cm cm;
  cm.set_master_key(str(key_bytes.data(), 16), str(key_bytes.data() + 16, 14));
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    cm.restart_counter(0);
    bool ok = cm.crypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_aes_ctr_ref(benchmark::State& state) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  memcpy(iv, key_bytes.data() + 16, 14);
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<unsigned char const*>(key_bytes.data()), iv);
  for (auto _ : state) {
    // A new IV per packet on the expanded key, as SRTP does.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(data.data()), &n,
                      reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(n);
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_hmac_sha1_ours(benchmark::State& state) {
  path_for path(state);
  hmac_sha1_key key(str(key_bytes.data(), 20));
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  uint8_t out[20];
  for (auto _ : state) {
    key.mac(data.data(), data.size(), nullptr, 0, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_hmac_sha1_ref(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_END};
  EVP_MAC_init(c, reinterpret_cast<unsigned char const*>(key_bytes.data()), 20, params);
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  unsigned char out[20];
  size_t n = 0;
  for (auto _ : state) {
    // Reuses the keyed pads, as ours does.
    EVP_MAC_init(c, nullptr, 0, nullptr);
    EVP_MAC_update(c, reinterpret_cast<unsigned char const*>(data.data()), data.size());
    EVP_MAC_final(c, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Arguments: bytes, ours with the processor's instructions (1) or portable (0).
void sizes_and_paths(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {172, 1400})
    for (int64_t instructions : {1, 0}) b->Args({bytes, instructions});
}

BENCHMARK(BM_aes_ctr_ours)->Apply(sizes_and_paths);
BENCHMARK(BM_aes_ctr_ref)->Apply(sizes_and_paths);
BENCHMARK(BM_hmac_sha1_ours)->Apply(sizes_and_paths);
BENCHMARK(BM_hmac_sha1_ref)->Apply(sizes_and_paths);

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
