#!/usr/bin/env python3
"""Makes every sound file the exchange plays from the table audio/prompts.tsv.

    make_audio.py --out DIR [--only NAME,...] [--jobs N] [--table FILE]
    make_audio.py --check [--table FILE]

Spoken prompts are synthesised with espeak-ng, resampled by sox to 8000 samples per second,
16-bit mono PCM (the format the media engine reads), trimmed and levelled to about -16 dBFS RMS.
Tones, beeps, chimes, comfort noise and the music-on-hold piece are computed here from their
frequencies and cadences. Files go where the play-list prefix of their row points: "$a/" and
"$t/" files into DIR/audio_<language>/, "$m/" files into DIR/audio_moh/.

A file already in DIR is never overwritten unless this program made it and it is unchanged since:
DIR/generated_audio.txt lists each file made here with the hash of its row and of its bytes.
A file whose bytes differ from that record (an operator's own recording under the same name), or
that the record does not list, stays as it is. A row whose text changed remakes its file.

--check only reads the table and reports its faults. Any fault of the table (unknown prefix or
language, empty text, a bad sound recipe, a file without a row for each of its languages) stops
the program with exit code 2 before anything is written; each message names the line.
"""

import argparse
import array
import hashlib
import math
import os
import random
import re
import subprocess
import sys
import time

# Bump when the synthesis changes so that files made by an older generator are made again.
GENERATOR_VERSION = "2"

RATE = 8000
FULL_SCALE = 32767.0
SPEECH_RMS_DBFS = -16.0
TONE_RMS_DBFS = -16.0
NOISE_RMS_DBFS = -45.0
MUSIC_RMS_DBFS = -18.0

# Languages of spoken prompts ($a/ rows), with their espeak-ng voice and speed (words a minute).
SPEECH_LANGUAGES = {"en": ("en-us", 155), "de": ("de", 150)}
# Tone languages ($t/ rows): each gets its own cadences.
TONE_LANGUAGES = ("en", "de", "us")
# Language field of $m/ rows: music and system sounds are common to all languages.
COMMON = "-"
PREFIX_LANGUAGES = {"a": tuple(SPEECH_LANGUAGES), "t": TONE_LANGUAGES, "m": (COMMON,)}

MANIFEST = "generated_audio.txt"
FILE_RE = re.compile(r"^\$(.)/([A-Za-z0-9_-]+)\.wav$")


class TableError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The table

class Row:
    def __init__(self, line, file, prefix, name, language, text):
        self.line = line
        self.file = file
        self.prefix = prefix
        self.name = name
        self.language = language
        self.text = text

    def directory(self):
        return "audio_moh" if self.prefix == "m" else "audio_" + self.language

    def path(self):
        return self.directory() + "/" + self.name + ".wav"

    def source_hash(self):
        voice = SPEECH_LANGUAGES.get(self.language, ("", 0)) if not self.text.startswith("@") else ""
        key = "\t".join([GENERATOR_VERSION, self.path(), str(voice), self.text])
        return hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]


def parse_recipe(text):
    """A sound recipe: "@kind arguments". Returns (kind, args) or raises TableError."""
    words = text[1:].split()
    if not words:
        raise TableError("empty sound recipe after '@'")
    kind, args = words[0], words[1:]
    try:
        if kind == "tone":
            return kind, parse_tone(args)
        if kind == "chime":
            if not args:
                raise TableError("@chime needs at least one frequency")
            return kind, [positive(a, "frequency") for a in args]
        if kind in ("noise", "music"):
            if len(args) != 1:
                raise TableError("@%s takes one length in seconds" % kind)
            seconds = positive(args[0], "length")
            if seconds > 120:
                raise TableError("@%s longer than 120 s" % kind)
            return kind, seconds
    except ValueError as e:
        raise TableError(str(e))
    raise TableError('unknown sound "@%s" (known: @tone, @chime, @noise, @music)' % kind)


def positive(word, what):
    try:
        value = float(word)
    except ValueError:
        raise TableError('%s "%s" is not a number' % (what, word))
    if not (value > 0 and math.isfinite(value)):
        raise TableError('%s "%s" must be above 0' % (what, word))
    return value


def parse_tone(args):
    """@tone F[+F...] ON [OFF ON ...] [xN]: frequencies in Hz, then the cadence in seconds."""
    if len(args) < 2:
        raise TableError("@tone needs frequencies and at least one on time")
    repeat = 1
    if re.fullmatch(r"x\d+", args[-1]):
        repeat = int(args[-1][1:])
        args = args[:-1]
        if not 1 <= repeat <= 100:
            raise TableError("@tone repeat count must be 1 to 100")
    freqs = [positive(f, "frequency") for f in args[0].split("+")]
    if any(f >= RATE / 2 for f in freqs):
        raise TableError("@tone frequency at or above 4000 Hz cannot be played at 8000 Hz")
    cadence = [positive(a, "duration") for a in args[1:]]
    if sum(cadence) * repeat > 60:
        raise TableError("@tone longer than 60 s")
    if len(cadence) < 1:
        raise TableError("@tone needs at least one on time")
    return freqs, cadence, repeat


def read_table(path):
    """Rows of the table, or raises TableError with every fault found (one per line)."""
    faults = []
    rows = []
    seen = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        raise TableError("%s: cannot read: %s" % (path, e))
    for number, raw in enumerate(lines, 1):
        line = raw.rstrip("\r")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        where = "%s:%d: " % (path, number)
        fields = line.split("\t")
        if len(fields) != 3:
            faults.append(where + "expected 3 fields separated by tabs (file, language, text), "
                          "found %d" % len(fields))
            continue
        file, language, text = (x.strip() for x in fields)
        m = FILE_RE.match(file)
        if not m:
            if re.match(r"^\$./", file):
                faults.append(where + 'unknown prefix "%s" in "%s" (use $a/, $t/ or $m/)'
                              % (file[:3], file))
            else:
                faults.append(where + 'file "%s" must look like $a/NAME.wav, $t/NAME.wav or '
                              '$m/NAME.wav (NAME of letters, digits, _ and -)' % file)
            continue
        prefix, name = m.group(1), m.group(2)
        if prefix not in PREFIX_LANGUAGES:
            faults.append(where + 'unknown prefix "$%s/" in "%s" (use $a/, $t/ or $m/)'
                          % (prefix, file))
            continue
        if language not in PREFIX_LANGUAGES[prefix]:
            faults.append(where + 'unknown language "%s" for %s (allowed: %s)'
                          % (language, file, " ".join(PREFIX_LANGUAGES[prefix])))
            continue
        if not text:
            faults.append(where + "empty text for %s in %s" % (file, language))
            continue
        if text.startswith("@"):
            try:
                parse_recipe(text)
            except TableError as e:
                faults.append(where + "%s: %s" % (file, e))
                continue
        elif prefix != "a":
            faults.append(where + "%s: only $a/ files are spoken; give a sound recipe "
                          "(@tone, @chime, @noise, @music)" % file)
            continue
        key = (file, language)
        if key in seen:
            faults.append(where + "%s in %s repeats line %d" % (file, language, seen[key]))
            continue
        seen[key] = number
        rows.append(Row(number, file, prefix, name, language, text))
    # Every file needs a row for each language of its prefix.
    first_line = {}
    languages = {}
    for r in rows:
        first_line.setdefault(r.file, r.line)
        languages.setdefault(r.file, set()).add(r.language)
    for file, have in languages.items():
        prefix = file[1]
        missing = [l for l in PREFIX_LANGUAGES[prefix] if l not in have]
        if missing:
            faults.append("%s:%d: %s has no row for %s" % (path, first_line[file], file,
                                                          " ".join(missing)))
    if faults:
        raise TableError("\n".join(faults))
    return rows


# ---------------------------------------------------------------------------------------------
# Sounds

def db_to_amplitude(dbfs):
    return FULL_SCALE * 10 ** (dbfs / 20.0)


def silence(seconds):
    return [0.0] * int(round(seconds * RATE))


def fade(samples, seconds):
    """Raised-cosine ramps at both ends, so tone bursts start and stop without clicks."""
    n = min(int(seconds * RATE), len(samples) // 2)
    for i in range(n):
        g = 0.5 - 0.5 * math.cos(math.pi * i / n)
        samples[i] *= g
        samples[-1 - i] *= g
    return samples


def tone_burst(freqs, seconds, rms_dbfs):
    # Each component at the same level; together they have the RMS asked for.
    a = db_to_amplitude(rms_dbfs) * math.sqrt(2.0 / len(freqs))
    n = int(round(seconds * RATE))
    w = [2 * math.pi * f / RATE for f in freqs]
    out = [a * sum(math.sin(x * i) for x in w) for i in range(n)]
    return fade(out, 0.004)


def make_tone(freqs, cadence, repeat):
    one = []
    for k, d in enumerate(cadence):
        one += tone_burst(freqs, d, TONE_RMS_DBFS) if k % 2 == 0 else silence(d)
    return one * repeat


def bell(freq, seconds):
    # A struck bell: a few inharmonic partials that die away, the higher ones faster.
    partials = ((1.0, 1.0, 1.0), (2.0, 0.5, 1.6), (2.76, 0.25, 2.4), (5.4, 0.1, 4.0))
    n = int(seconds * RATE)
    out = [0.0] * n
    for ratio, gain, speed in partials:
        f = freq * ratio
        if f >= RATE / 2 - 200:
            continue
        w = 2 * math.pi * f / RATE
        decay = speed * 4.0 / seconds
        for i in range(n):
            out[i] += gain * math.exp(-decay * i / RATE) * math.sin(w * i)
    attack = int(0.005 * RATE)
    for i in range(min(attack, n)):
        out[i] *= i / attack
    return out


def make_chime(freqs):
    step, ring = 0.45, 1.2
    out = [0.0] * int((step * (len(freqs) - 1) + ring) * RATE)
    for k, f in enumerate(freqs):
        start = int(k * step * RATE)
        for i, v in enumerate(bell(f, ring)):
            out[start + i] += v
    return level(out, TONE_RMS_DBFS)


def make_noise(seconds):
    # Soft, slightly dark noise: what a caller hears while a line is being sought.
    rnd = random.Random(1)
    out, y = [], 0.0
    for _ in range(int(seconds * RATE)):
        y = 0.8 * y + 0.2 * rnd.uniform(-1, 1)
        out.append(y)
    return level(out, NOISE_RMS_DBFS)


def note_hz(semitones_from_a4):
    return 440.0 * 2 ** (semitones_from_a4 / 12.0)


def make_music(seconds):
    """A calm piece in C major: a pad of swelling chords, an arpeggio and a bass line, eight
    bars of I vi IV V made to loop (the last bar leads back to the first)."""
    # Chords as semitones from A4: C major, A minor, F major, G major (I vi IV V).
    chords = [(-9, -5, -2), (-12, -9, -5), (-16, -12, -9), (-14, -10, -7)]
    bass = [-33, -36, -40, -38]
    n = int(seconds * RATE)
    bar = seconds / 8.0
    out = [0.0] * n
    two_pi = 2 * math.pi
    for b in range(8):
        chord = chords[b % 4]
        start = int(b * bar * RATE)
        length = int(bar * RATE)
        # Pad: soft sines with a slow swell and release inside the bar.
        for s in chord:
            for ratio, gain in ((1.0, 0.5), (2.0, 0.12)):
                w = two_pi * note_hz(s) * ratio / RATE
                for i in range(length):
                    x = i / length
                    env = math.sin(math.pi * x) ** 0.7
                    out[start + i] += gain * env * math.sin(w * i)
        # Bass: one plucked note per half bar.
        for half in range(2):
            w = two_pi * note_hz(bass[b % 4]) / RATE
            s0 = start + half * length // 2
            for i in range(length // 2):
                out[(s0 + i) % n] += 0.6 * math.exp(-3.0 * i / RATE) * math.sin(w * i)
        # Arpeggio: eight plucked notes a bar, up and down the chord an octave higher.
        pattern = [0, 1, 2, 1, 0, 1, 2, 1] if b % 2 == 0 else [0, 1, 2, 3, 2, 1, 2, 1]
        for k, p in enumerate(pattern):
            s = chord[p % 3] + 12 * (1 + p // 3)
            w = two_pi * note_hz(s) / RATE
            s0 = start + k * length // 8
            for i in range(int(0.9 * RATE)):
                env = math.exp(-4.0 * i / RATE) * min(1.0, i / 40.0)
                # Notes that ring past the end go on at the start: the loop has no seam.
                out[(s0 + i) % n] += 0.35 * env * (math.sin(w * i) + 0.2 * math.sin(2 * w * i))
    return level(out, MUSIC_RMS_DBFS)


def level(samples, rms_dbfs):
    """Scales to the RMS asked for; peaks past 0.9 of full scale are bent softly, never
    clipped hard."""
    if not samples:
        return samples
    rms = math.sqrt(sum(v * v for v in samples) / len(samples))
    if rms == 0:
        return samples
    g = db_to_amplitude(rms_dbfs) / rms
    knee = 0.9 * FULL_SCALE
    room = FULL_SCALE - knee
    out = []
    for v in samples:
        v *= g
        m = abs(v)
        if m > knee:
            m = knee + room * math.tanh((m - knee) / room)
            v = math.copysign(m, v)
        out.append(v)
    return out


def speak(text, language):
    voice, speed = SPEECH_LANGUAGES[language]
    tts = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "--stdout", text],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if tts.returncode != 0 or len(tts.stdout) < 44:
        raise RuntimeError("espeak-ng failed for %r: %s" % (text, tts.stderr.decode(errors="replace")))
    # sox: telephone band, 8 kHz, and the silence at both ends cut off.
    conv = subprocess.run(
        ["sox", "-t", "wav", "-", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
         "-r", str(RATE), "-", "highpass", "120", "silence", "1", "0.02", "0.3%", "reverse",
         "silence", "1", "0.02", "0.3%", "reverse"],
        input=tts.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if conv.returncode != 0:
        raise RuntimeError("sox failed for %r: %s" % (text, conv.stderr.decode(errors="replace")))
    pcm = array.array("h")
    pcm.frombytes(conv.stdout[: len(conv.stdout) // 2 * 2])
    if sys.byteorder == "big":
        pcm.byteswap()
    # A short lead-in and a pause after, so that prompts played one after another (spelled
    # digits above all) stay apart.
    return silence(0.03) + level([float(v) for v in pcm], SPEECH_RMS_DBFS) + silence(0.12)


def render(row):
    if not row.text.startswith("@"):
        return speak(row.text, row.language)
    kind, args = parse_recipe(row.text)
    if kind == "tone":
        return make_tone(*args)
    if kind == "chime":
        return make_chime(args)
    if kind == "noise":
        return make_noise(args)
    return make_music(args)


def wav_bytes(samples):
    import tempfile
    import wave
    # Whole 10 ms pieces: the media engine reads 80 samples at a time and drops a shorter tail.
    samples = list(samples) + [0.0] * (-len(samples) % 80)
    pcm = array.array("h", (max(-32768, min(32767, int(round(v)))) for v in samples))
    if sys.byteorder == "big":
        pcm.byteswap()
    fd, tmp = tempfile.mkstemp(suffix=".wav")
    os.close(fd)
    try:
        with wave.open(tmp, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        os.unlink(tmp)


def make_one(row):
    """Runs in a worker: the file's bytes, or an error text."""
    try:
        return row.path(), wav_bytes(render(row)), None
    except Exception as e:  # a failed tool run must name its row, not end the whole set
        return row.path(), None, "%d: %s: %s" % (row.line, row.file, e)


# ---------------------------------------------------------------------------------------------
# The data folder

def sha(data):
    return hashlib.sha256(data).hexdigest()[:16]


def read_manifest(out):
    made = {}
    try:
        with open(os.path.join(out, MANIFEST), encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 3:
                    made[parts[0]] = (parts[1], parts[2])
    except OSError:
        pass
    return made


def write_manifest(out, made):
    tmp = os.path.join(out, MANIFEST + ".new")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("# Sound files made by audio/make_audio.py: path, row hash, file hash.\n"
                "# A file whose bytes no longer match is an operator's and is left alone.\n")
        for path in sorted(made):
            f.write("%s\t%s\t%s\n" % (path, made[path][0], made[path][1]))
    os.replace(tmp, os.path.join(out, MANIFEST))


def plan(rows, out, made):
    """The rows whose files are to be made, and the paths kept as an operator's."""
    todo, kept = [], []
    for row in rows:
        path = os.path.join(out, row.path())
        try:
            with open(path, "rb") as f:
                current = sha(f.read())
        except FileNotFoundError:
            todo.append(row)
            continue
        except OSError:
            kept.append(row.path())  # unreadable or not a file: not ours to replace
            continue
        record = made.get(row.path())
        if record is None or record[1] != current:
            kept.append(row.path())
        elif record[0] != row.source_hash():
            todo.append(row)
    return todo, kept


def write_file(out, path, data):
    full = os.path.join(out, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    tmp = full + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, full)


def directory_sizes(out, rows):
    sizes = {}
    for d in sorted({r.directory() for r in rows}):
        total, count = 0, 0
        for entry in os.scandir(os.path.join(out, d)) if os.path.isdir(os.path.join(out, d)) else []:
            if entry.name.endswith(".wav") and entry.is_file():
                total += entry.stat().st_size
                count += 1
        sizes[d] = (count, total)
    return sizes


def generate(rows, out, jobs):
    for tool in ("espeak-ng", "sox"):
        if subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode:
            print("make_audio: %s is not installed (script/setup installs it)" % tool,
                  file=sys.stderr)
            return 1
    started = time.monotonic()
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        print("make_audio: cannot make the folder %s: %s" % (out, e), file=sys.stderr)
        return 1
    made = read_manifest(out)
    todo, kept = plan(rows, out, made)
    for path in kept:
        print("make_audio: keeping %s (not made here, or changed since)" % path)
    by_path = {r.path(): r for r in todo}
    failures = []
    if jobs > 1 and len(todo) > 1:
        from concurrent.futures import ProcessPoolExecutor
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            results = list(pool.map(make_one, todo, chunksize=8))
    else:
        results = [make_one(r) for r in todo]
    for path, data, error in results:
        if error:
            failures.append(error)
            continue
        try:
            write_file(out, path, data)
        except OSError as e:
            failures.append("%s: cannot write: %s" % (path, e))
            continue
        made[path] = (by_path[path].source_hash(), sha(data))
    write_manifest(out, made)
    elapsed = time.monotonic() - started
    for d, (count, total) in directory_sizes(out, rows).items():
        print("make_audio: %-12s %4d files %8.1f KiB" % (d, count, total / 1024.0))
    print("make_audio: made %d of %d files in %.1f s (%d kept as they were)"
          % (len(todo) - len(failures), len(rows), elapsed, len(rows) - len(todo)))
    for f in failures:
        print("make_audio: failed: %s" % f, file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description="Makes the exchange's sound files.")
    p.add_argument("--table", default=os.path.join(here, "prompts.tsv"))
    p.add_argument("--out", help="data folder that receives audio_<language>/ and audio_moh/")
    p.add_argument("--only", default="", help="comma-separated names (without prefix and .wav)")
    p.add_argument("--jobs", type=int, default=1)
    p.add_argument("--check", action="store_true", help="only check the table")
    a = p.parse_args(argv)
    try:
        rows = read_table(a.table)
    except TableError as e:
        print(str(e), file=sys.stderr)
        print("make_audio: the table has faults; nothing was made", file=sys.stderr)
        return 2
    if a.check:
        print("make_audio: %s: %d rows, %d files" % (a.table, len(rows), len({r.file for r in rows})))
        return 0
    if not a.out:
        p.error("--out DIR is needed (or --check)")
    if a.only:
        wanted = set(a.only.split(","))
        unknown = wanted - {r.name for r in rows}
        if unknown:
            print("make_audio: --only names not in the table: %s" % " ".join(sorted(unknown)),
                  file=sys.stderr)
            return 2
        rows = [r for r in rows if r.name in wanted]
    return generate(rows, a.out, max(1, a.jobs))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
