// MD5, SHA-1, SHA-256 and AES-128 counter mode throughput: ours against OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <string>

#include "crypto/aes.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "ratio_reporter.h"

namespace {

std::string test_data(size_t n) {
  std::string data(n, '\0');
  // A fixed pattern, so both sides of a pair work on identical bytes: 7, 38, 69 and so on,
  // wrapping at 256 (index 9 gives 286, stored as 30).
  for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 31 + 7);
  return data;
}

void BM_md5_ours(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  uint8_t out[16];
  for (auto _ : state) {
    md5_raw(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  // Turns the iteration count into bytes per second; range(0) is the message size given at
  // registration.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_md5_ref(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  unsigned char out[16];
  // Fetched before the loop so that looking up the algorithm is not timed. The fetch returns a
  // reference that this function owns and has to free.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  for (auto _ : state) {
    // The null after out declines the digest length, which is fixed at 16 bytes here.
    EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha1_ours(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  uint8_t out[20];
  for (auto _ : state) {
    sha1_raw(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha1_ref(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  unsigned char out[20];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha256_ours(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    sha256_raw(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha256_ref(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_aes_ctr_ours(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  aes_cm cm;
  // A 16-byte key and a 14-byte salt, set once, so the key setup stays outside the timing.
  cm.set_master_key(str("0123456789abcdef"), str("fedcba98765432"));
  for (auto _ : state) {
    // Restarts the block count for each message. The largest size, 16,384 bytes, takes 1,024
    // blocks, well within these two bytes.
    cm.counter_block[14] = cm.counter_block[15] = 0;
    // Drops what the previous message left of its last block: 1,500 bytes are 93 blocks and 12
    // bytes, which leaves 4 bytes of keystream over.
    cm.keystream_left = 0;
    bool ok = cm.crypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_aes_ctr_ref(benchmark::State& state) {
  std::string data = test_data(static_cast<size_t>(state.range(0)));
  // Each literal has 15 characters, and its terminating zero fills the 16th byte. The key
  // therefore differs from the one used for ours, which does not matter for speed, as AES does the
  // same work for any key.
  unsigned char key[16] = "0123456789abcde", iv[16] = "fedcba987654321";
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, key, iv);
  for (auto _ : state) {
    // Only the IV changes per message, as with SRTP packets under one session key.
    EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv);
    // Encrypts in place, so the data changes with every pass. Counter mode needs no padding, so
    // the output is as long as the input and no final call has to flush anything.
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(data.data()), &n,
                      reinterpret_cast<unsigned char const*>(data.data()),
                      static_cast<int>(data.size()));
    benchmark::DoNotOptimize(n);
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 160 bytes: one 20 ms G.711 frame; 1,500: one Ethernet frame; 16,384: bulk data.
BENCHMARK(BM_md5_ours)->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(BM_md5_ref)->Arg(64)->Arg(1500)->Arg(16384);
// A 64-byte message costs these hashes two 64-byte blocks, since the padding and length no longer
// fit in the first. Both sides of a pair need the same sizes to be comparable.
BENCHMARK(BM_sha1_ours)->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(BM_sha1_ref)->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(BM_sha256_ours)->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(BM_sha256_ref)->Arg(64)->Arg(1500)->Arg(16384);
// 160 bytes are exactly ten AES blocks, so this size leaves no partial block.
BENCHMARK(BM_aes_ctr_ours)->Arg(160)->Arg(1500)->Arg(16384);
BENCHMARK(BM_aes_ctr_ref)->Arg(160)->Arg(1500)->Arg(16384);

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
