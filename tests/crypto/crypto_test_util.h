// Helpers shared by the crypto tests: hex conversion and reproducible test data.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <openssl/provider.h>

#include "core/str.h"

namespace crypto_test {

inline std::string hex(void const* data, size_t n) {
  static char const digits[] = "0123456789abcdef";
  auto p = static_cast<uint8_t const*>(data);
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

inline std::string hex(std::string const& s) { return hex(s.data(), s.size()); }
inline std::string hex(str const& s) { return hex(s.data(), static_cast<size_t>(s.length())); }

inline std::string unhex(std::string const& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

inline str to_str(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
inline std::string to_std_string(str const& s) {
  return std::string(s.data(), static_cast<size_t>(s.length()));
}
inline str unhex_str(std::string const& text) { return to_str(unhex(text)); }

inline std::string random_bytes(std::mt19937& generator, size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

// Single DES and RC4 live in OpenSSL 3's legacy provider; loading it explicitly also means the
// default one must be loaded by hand. Both are unloaded again when the object goes.
class legacy_providers {
public:
  legacy_providers()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
        default_(OSSL_PROVIDER_load(nullptr, "default")) {}
  ~legacy_providers() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }
  bool loaded() const { return legacy_ && default_; }

private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

}  // namespace crypto_test
