// Every routing step of an outgoing SIP message asks the resolver's cache: follow cached
// aliases, then look the name up for its record type. Compare that with the least such a step
// can cost: the same two lookups of lower-cased keys in a std::unordered_map under a
// std::mutex.
#include <benchmark/benchmark.h>

#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/str_format.h"
#include "net/dns_resolver.h"

namespace {

constexpr int name_count = 1000;
std::vector<str> names;  // as a caller spells them (mixed case)
std::vector<std::string> plain_names;
std::unordered_map<std::string, std::string> reference;
std::mutex reference_mutex;

void set_up() {
  if (!names.empty()) return;
  single_threaded = 0;  // lock for real, as in the running exchange
  for (int i = 0; i < name_count; i++) {
    str host = str_format("Host%d.Example.COM", i);
    str lower = str_format("host%d.example.com", i);
    names.push_back(host);
    plain_names.emplace_back(host.data(), static_cast<size_t>(host.length()));
    str address = str_format("192.0.%d.%d", i / 250, i % 250);
    str srv = str_format("10 60 %s 5060\r\n", str_arg(lower));
    dns_services.add_entry(lower, address, 3600, dns_type_a);
    dns_services.add_entry(lower, srv, 3600, dns_type_srv);
    std::string key(lower.data(), static_cast<size_t>(lower.length()));
    reference["dns_a " + key] = std::string(address.data(), static_cast<size_t>(address.length()));
    reference["dns_srv " + key] = std::string(srv.data(), static_cast<size_t>(srv.length()));
  }
}

void BM_routing_step_ours(benchmark::State& state) {
  set_up();
  int type = static_cast<int>(state.range(0));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    str name = dns_services.resolve_cname(names[i++ % name_count]);
    str value;
    found += dns_services.lookup(name, type, value);
    benchmark::DoNotOptimize(value);
  }
  if (found != i) state.SkipWithError("cache missed");
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void BM_routing_step_ref(benchmark::State& state) {
  set_up();
  char const* prefix = state.range(0) == dns_type_a ? "dns_a " : "dns_srv ";
  size_t i = 0, found = 0;
  for (auto _ : state) {
    std::string name = lowered(plain_names[i++ % name_count]);
    std::string value;
    {
      std::lock_guard<std::mutex> hold(reference_mutex);
      auto alias = reference.find("dns_cname " + name);
      if (alias != reference.end()) name = alias->second;
      auto it = reference.find(prefix + name);
      if (it != reference.end()) value = it->second, found++;
    }
    benchmark::DoNotOptimize(value);
  }
  if (found != i) state.SkipWithError("reference missed");
}

BENCHMARK(BM_routing_step_ours)->Arg(dns_type_a)->Arg(dns_type_srv);
BENCHMARK(BM_routing_step_ref)->Arg(dns_type_a)->Arg(dns_type_srv);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
