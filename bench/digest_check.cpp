// The server side of SIP digest authentication: one full check of an Authorization header
// (parameter parsing, the nonce lookup in a record's set of issued nonces, three MD5s for
// HA1, HA2 and the response) by ours, and the same work with libcrypto's MD5 in place of ours.
// Also prints the memory of the call port table.
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "callport/call_port.h"
#include "core/text.h"
#include "crypto/http_digest.h"
#include "ratio_reporter.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/sip_text.h"

namespace {

str const realm("pbx.example.com");
str const user("4711");
str const password("correct horse battery");
str const method("INVITE");
str const uri("sip:200@pbx.example.com;user=phone");

// A record's nonce set with the usual number of issued nonces, and the one the phone answers.
struct fixture {
  nonce_set nonces;
  str nonce;
  str header;
  fixture() {
    for (int i = 0; i < max_challenge_nonces; i++) nonces.emplace(new_digest_nonce(), 0);
    nonce = nonces.begin()->first;
    str response =
        compute_digest_response(nonce, user, realm, password, method, uri, str(), str(), str());
    header = "Digest username=\"4711\",realm=\"pbx.example.com\",nonce=\"" + nonce +
             "\",uri=\"sip:200@pbx.example.com;user=phone\",response=\"" + response +
             "\",algorithm=MD5";
  }
};

void BM_digest_check_ours(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    bool known = false;
    bool ok = check_authorization(f.header, method, uri, realm, user, password, f.nonces, known);
    if (!ok) state.SkipWithError("check failed");
    f.nonces.emplace(f.nonce, 0);  // a success consumes the nonce; put it back
    benchmark::DoNotOptimize(ok);
  }
  state.counters["checks/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// libcrypto's MD5 as lower-case hex of the concatenated parts.
std::string evp_md5_hex(EVP_MD const* md, std::string const& text) {
  unsigned char d[16];
  EVP_Digest(text.data(), text.size(), d, nullptr, md, nullptr);
  static char const hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; i++) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}

std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }

void BM_digest_check_ref(benchmark::State& state) {
  fixture f;
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  for (auto _ : state) {
    str params = f.header.trim(str::lws).word_rest(1, str::lws);
    str response = get_param_value(params, "response", ',');
    str nonce = get_param_value(params, "nonce", ',');
    str name = get_param_value(params, "username", ',');
    str digest_uri = get_param_value(params, "uri", ',');
    auto it = f.nonces.find(nonce);
    bool ok = name == user && it != f.nonces.end();
    std::string ha1 = evp_md5_hex(md, s(user) + ":" + s(realm) + ":" + s(password));
    std::string ha2 = evp_md5_hex(md, s(method) + ":" + s(digest_uri));
    ok = ok && evp_md5_hex(md, ha1 + ":" + s(nonce) + ":" + ha2) == s(response);
    if (!ok) state.SkipWithError("check failed");
    f.nonces.erase(it);
    f.nonces.emplace(f.nonce, 0);
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_free(md);
  state.counters["checks/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Heap and static bytes of 512 freshly constructed (idle) call ports.
void print_call_port_memory() {
  // Counted with what malloc hands out from its arenas and by mmap (a table this size is
  // mapped), so that any allocation the constructors make shows up too.
  auto in_use = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  size_t before = in_use();
  call_port* table = new call_port[512];
  size_t heap = in_use() - before;
  std::printf("call port memory: one idle port %zu bytes, 512-port table %zu bytes (%zu KiB)\n",
              heap / 512, heap, heap / 1024);
  std::printf(
      "  (record %zu bytes; kept messages live on the heap only while held, %zu bytes "
      "each)\n",
      sizeof(call_port), sizeof(sip_message));
  delete[] table;
}

}  // namespace

BENCHMARK(BM_digest_check_ours);
BENCHMARK(BM_digest_check_ref);

int main(int argc, char** argv) {
  print_call_port_memory();
  return run_benchmarks_with_ratios(argc, argv);
}
