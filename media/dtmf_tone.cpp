/*
 * Synthesises keypad tones by adding two looped sine tables, and maps between key characters and
 * numeric codes. The tables are filled during static initialisation; each generated frame then
 * continues from the phase the caller keeps, so consecutive frames of one key join without a jump.
 */
#include "media/dtmf_tone.h"

#include <cmath>
#include <cstring>

namespace {

// Each table holds n samples of k whole cycles, so its frequency is 8000 k / n Hz.
struct tone_table {
  int n;
  int k;
  int16_t samples[65];
};

tone_table tables[7] = {
    {23, 2, {}},   // 697 Hz (695.7)
    {52, 5, {}},   // 770 Hz (769.2)
    {47, 5, {}},   // 852 Hz (851.1)
    {17, 2, {}},   // 941 Hz (941.2)
    {53, 8, {}},   // 1209 Hz (1207.5)
    {6, 1, {}},    // 1336 Hz (1333.3)
    {65, 12, {}},  // 1477 Hz (1476.9)
};

// Low and high table of keys 0..11.
constexpr int key_tables[12][2] = {{3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5},
                                   {1, 6}, {2, 4}, {2, 5}, {2, 6}, {3, 4}, {3, 6}};

bool fill_tables() {
  for (tone_table& table : tables)
    for (int i = 0; i < table.n; i++) {
      // Because k cycles fit exactly into n samples, the table can wrap from its last entry to its
      // first without a break in the wave.
      double value = 8000.0 * std::sin(2.0 * M_PI * table.k * i / table.n);
      int sample = static_cast<int>(value);  // toward zero
      // Two samples of at most 7999 add up to 15998, so the sum fits 16 bits without clamping.
      if (sample > 7999) sample = 7999;
      if (sample < -7999) sample = -7999;
      table.samples[i] = static_cast<int16_t>(sample);
    }
  return true;
}
bool tables_ready = fill_tables();

}  // namespace

str dtmf_generate(dtmf_phase& phase, int code) {
  str out(char(0), 160);
  // Codes without a tone give 10 ms of silence and leave the phase as it was.
  if (code < 0 || code > 11 || !tables_ready) return out;
  tone_table const& low = tables[key_tables[code][0]];
  tone_table const& high = tables[key_tables[code][1]];
  // A phase left by another key may lie beyond this key's table: 60 is valid for 65 entries but
  // not for 6.
  if (phase.low < 0 || phase.low >= low.n) phase.low = 0;
  if (phase.high < 0 || phase.high >= high.n) phase.high = 0;
  char* bytes = out.writable_data();
  for (int i = 0; i < 80; i++) {
    int16_t sample = static_cast<int16_t>(low.samples[phase.low] + high.samples[phase.high]);
    std::memcpy(bytes + 2 * i, &sample, 2);
    if (++phase.low == low.n) phase.low = 0;
    if (++phase.high == high.n) phase.high = 0;
  }
  return out;
}

// Letters A to D become 12 to 15, which dtmf_generate renders as silence. Other characters return
// their own byte value.
int dtmf_code_of(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
  return static_cast<unsigned char>(digit);
}

// Accepts both small key codes and character values, so 10 and '*' both give '*'. Codes with no
// report character, among them 12 to 15, give 0.
char dtmf_report_char(int code) {
  if (code >= 0 && code <= 9) return static_cast<char>('0' + code);
  if (code == 10 || code == '*') return '*';
  if (code == 11 || code == '#') return '#';
  if (code == 16) return 'R';
  if (code == 31) return 'S';
  if ((code >= '0' && code <= '9') || code == 'F') return static_cast<char>(code);
  return 0;
}
