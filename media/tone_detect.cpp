#include "media/tone_detect.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/setting_names.h"
#include "core/setting_values.h"
#include "core/str_format.h"

namespace {

constexpr int32_t tone_coefficients[7] = {63075, 62328, 61919, 61662, 61485, 60934, 57918};
constexpr int32_t dtmf_coefficients[9] = {55959, 53913, 51403, 48438, 42562,
                                          38145, 32649, 26169, 18630};

std::atomic<int32_t> tone_gain{0};
std::atomic<int32_t> dtmf_gain{0};

// The gain held for the process; while the setting is still unset (0), its default is used and
// the setting is read again at the next use.
int32_t gain_of(std::atomic<int32_t>& held, setting n, int32_t fallback) {
  int32_t g = held.load(std::memory_order_relaxed);
  if (g != 0) return g;
  g = get_setting_int(n);
  if (g == 0) return fallback;
  held.store(g, std::memory_order_relaxed);
  return g;
}

int32_t max_power(int32_t const* powers, int n) {
  int32_t m = 0;
  for (int k = 0; k < n; k++)
    if (powers[k] > m) m = powers[k];
  return m;
}

int32_t scaled(int32_t v, int32_t gain) {
  int64_t x = static_cast<int64_t>(v) * gain / 256;  // truncates toward zero
  return static_cast<int32_t>(x);
}

// The filter state of a loud tone outgrows 32 bits: a 425 Hz tone at -6 dBFS drives the 80 ms
// filter's product c x (s1 >> 8) past 2^31, and a wrapped product gives a negative or wrong
// power (such a tone was taken for 440 Hz, a loud dial tone for a single 350 Hz tone). The
// state and the products therefore run in 64 bits; for every input that stayed inside 32 bits
// the result is the same, bit for bit.
int32_t clamp_power(int64_t p) {
  if (p > INT32_MAX) return INT32_MAX;
  if (p < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(p);
}

int32_t final_power(int64_t s1, int64_t s2, int64_t c) {
  int64_t const a = s1 >> 8, b = s2 >> 8;
  return clamp_power(((a * a) >> 15) + ((b * b) >> 15) - ((((a * b) >> 15) * c) >> 15));
}

// The powers of `count` frequencies over one block in a single pass: the filters run side by
// side, which keeps the block in registers and the multipliers busy.
template <int count>
void goertzel_powers(int32_t const* block, int32_t n, int32_t const* c, int32_t* powers) {
  int64_t s1[count] = {}, s2[count] = {};
  for (int32_t i = 0; i < n; i++) {
    int64_t const x = block[i];
    for (int k = 0; k < count; k++) {
      int64_t const s0 = ((c[k] * (s1[k] >> 8)) >> 7) + x - s2[k];
      s2[k] = s1[k];
      s1[k] = s0;
    }
  }
  for (int k = 0; k < count; k++) powers[k] = final_power(s1[k], s2[k], c[k]);
}

}  // namespace

int32_t goertzel_power(int32_t const* block, int32_t n, int32_t c) {
  int64_t s1 = 0, s2 = 0;
  for (int32_t i = 0; i < n; i++) {
    int64_t const s0 = ((c * (s1 >> 8)) >> 7) + block[i] - s2;
    s2 = s1;
    s1 = s0;
  }
  return final_power(s1, s2, c);
}

// ---- hangup tone ----------------------------------------------------------------------------

void tone_detector::reset() {
  fill = 0;
  last_class = 'n';
  run = 0;
  cadence = 0;
  hangup_tone = false;
  silence_threshold = 50;
  repeat_limit = 5;
  std::memset(powers, 0, sizeof powers);
}

char tone_detector::classify() {
  goertzel_powers<7>(block, block_size, tone_coefficients, powers);
  int32_t const max = max_power(powers, 7);
  if (get_log_level() > 8 && log_enabled(log_media, 9)) {
    char digits[8];
    for (int k = 0; k < 7; k++)
      digits[k] = static_cast<char>(
          '0' + (max < 1 || powers[k] < 1 ? 0 : static_cast<int64_t>(powers[k]) * 9 / max));
    digits[7] = 0;
    log_message(log_media, 9, str_format("Tone %S %d %d %d", digits, max, run, cadence));
  }
  if (max < silence_threshold) return 's';
  int present = 0, first = -1, second = -1;
  for (int k = 0; k < 7; k++)
    if (powers[k] > max / 4) {
      present++;
      if (first < 0)
        first = k;
      else if (second < 0)
        second = k;
    }
  if (present == 1) return first >= 5 ? 'n' : static_cast<char>('0' + first);
  if (present == 2 && first == 5 && second == 6) return 'd';
  return 'n';
}

void tone_detector::decide(char c) {
  if (c != 'n' && c == last_class) {
    run++;
    if (last_class != 's' && run > 37 && !hangup_tone) {
      if (log_enabled(log_media, 8)) log_message(log_media, 8, "Tone: Constant tone detected");
      hangup_tone = true;
    }
  } else if (c != 'n') {
    if (run >= 2 && run <= 8) {
      if (c != 's') {
        cadence++;
        if (cadence > repeat_limit) hangup_tone = true;
      }
    } else {
      cadence = 0;
    }
    run = 1;
  } else if (last_class == 'n') {
    run = 0;
    cadence = 0;
  }
  last_class = c;
}

void tone_detector::detect(int16_t const* samples, int32_t count) {
  if (hangup_tone) return;
  int32_t const gain = gain_of(::tone_gain, setting::tone_gain, 256);
  for (int32_t i = 0; i < count && !hangup_tone; i++) {
    block[fill++] = scaled(samples[i], gain);
    if (fill == block_size) {
      char const c = classify();
      fill = 0;
      decide(c);
    }
  }
}

void tone_detector::detect(str const& audio) {
  int32_t const n = audio.length() / 2;
  if (n <= 0) return;
  int16_t buffer[512];
  char const* p = audio.data();
  for (int32_t done = 0; done < n;) {
    int32_t const take = n - done < 512 ? n - done : 512;
    std::memcpy(buffer, p + 2 * done, 2 * static_cast<size_t>(take));
    detect(buffer, take);
    done += take;
  }
}

// ---- DTMF -----------------------------------------------------------------------------------

void dtmf_detector::reset() {
  classes[0] = classes[1] = classes[2] = '?';
  fill = 0;
  detected.clear();
  std::memset(powers, 0, sizeof powers);
}

char dtmf_detector::classify() {
  goertzel_powers<9>(block, block_size, dtmf_coefficients, powers);
  int32_t const max = max_power(powers, 9);
  if (max < 50) return ' ';
  int present = 0, row = -1, column = -1;
  bool fax = false;
  for (int k = 0; k < 9; k++) {
    if (powers[k] <= max / 10) continue;
    present++;
    if (k < 4) {
      if (row < 0) row = k;
    } else if (k == 4) {
      fax = true;
    } else if (column < 0) {
      column = k - 5;
    }
  }
  if (present == 1) return fax ? 'F' : '?';
  if (present != 2 || row < 0 || column < 0) return '?';
  static constexpr char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
  return keys[row][column];
}

void dtmf_detector::detect(int16_t const* samples, int32_t count) {
  int32_t const gain = gain_of(::dtmf_gain, setting::dtmf_gain, 512);
  for (int32_t i = 0; i < count; i++) {
    block[fill++] = scaled(samples[i], gain);
    if (fill < block_size) continue;
    char const c = classify();
    fill = 0;
    classes[0] = classes[1];
    classes[1] = classes[2];
    classes[2] = c;
    if (c == classes[1] && c != classes[0]) detected.push_back(c);
    if (c != '?' && get_log_level() > 8 && log_enabled(log_media, 9)) {
      str text = "DTMF: Power:";
      for (int32_t p : powers) text += str_format(" %d", p);
      log_message(log_media, 9, text);
    }
  }
}

void dtmf_detector::detect(str const& audio) {
  int32_t const n = audio.length() / 2;
  if (n <= 0) return;
  int16_t buffer[512];
  char const* p = audio.data();
  for (int32_t done = 0; done < n;) {
    int32_t const take = n - done < 512 ? n - done : 512;
    std::memcpy(buffer, p + 2 * done, 2 * static_cast<size_t>(take));
    detect(buffer, take);
    done += take;
  }
}

str dtmf_detector::take_digits() {
  str out(detected.data(), static_cast<int32_t>(detected.size()));
  detected.clear();
  return out;
}
