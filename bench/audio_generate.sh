#!/bin/bash
# The sound files from scratch on one CPU core: audio/make_audio.py makes the whole set of
# audio/prompts.tsv into an empty folder, pinned to one core with one job, and prints its time
# and the size of each folder; then a second run over the same folder, which makes nothing and
# shows what every later start of script/server costs.
#
#   bench/audio_generate.sh            (needs espeak-ng and sox: script/setup)
#   CORE=2 bench/audio_generate.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
core=${CORE:-1}
work=$(mktemp -d /tmp/velmora-audio-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "first start (every file made, one core):"
taskset -c "$core" python3 "$here/audio/make_audio.py" --out "$work" --jobs 1
echo "later start (nothing to make):"
taskset -c "$core" python3 "$here/audio/make_audio.py" --out "$work" --jobs 1 | tail -1
echo "data folder: $(du -sh "$work" | cut -f1)"
