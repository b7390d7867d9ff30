#!/usr/bin/env bash
# Keyword-count benchmark: `search` with 1, 100, 1,000 and 10,000 keywords on one generated
# mailbox, beside ripgrep given the same words.
#
#   bench/keyword_bench.sh [SIZE] [COUNTS...]     (defaults: 256M, 1 100 1000 10000)
#
# The first keyword is the generator's ("zanzibar analyst"); the others are made-up words of 4
# to 10 letters (a tenth of them two-word phrases), the same for every run (seeded). Short ones
# occur inside real words of the mailbox, so the matcher also rejects candidates that do not
# start a word; the hits stay those of the first keyword. Each count runs BENCH_REPEAT times
# (default 3) with the file in the page cache and the best wall time is kept (the machine may
# be shared):
#   tessivo   build/release/tessivo --quiet --json --mailbox FILE search -k W1,W2,...
#   rg        rg -F -w -i -c -f WORDS FILE     (a raw text scan, a floor, not the same rule)
# Prints a table of the best wall times and each time over the one-keyword time.
#
# Environment: BENCH_DATA_DIR (default build/bench), BENCH_SEED (default 1), BENCH_REPEAT,
# TESSIVO (a tessivo binary to use instead of building the Release preset).
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-256M}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1 100 1000 10000)
keyword="zanzibar analyst"
data_dir=${BENCH_DATA_DIR:-build/bench}
seed=${BENCH_SEED:-1}
repeat=${BENCH_REPEAT:-3}
file="$data_dir/INBOX-$size"
runs="$data_dir/keyword-runs-$size"

tessivo=${TESSIVO:-build/release/tessivo}
if [[ -z "${TESSIVO:-}" ]]; then
  cmake --preset release
  cmake --build --preset release -j3 --target tessivo
fi

if [[ ! -s "$file" || ! -s "$file.expected" ]] ||
  [[ "$(head -n 1 "$file.expected")" != "# keyword: $keyword" ]]; then
  python3 bench/make_mbox.py "$file" --size "$size" --seed "$seed" --keyword "$keyword"
fi
mkdir -p "$runs"

# words COUNT > FILE: the keyword list, one per line.
words() {
  python3 - "$1" "$seed" "$keyword" <<'EOF'
import random
import sys

count, seed, first = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)
onsets = ["b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
          "z", "br", "ch", "cr", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr"]
vowels = ["a", "e", "i", "o", "u", "ai", "ea", "io", "ou"]
codas = ["", "", "", "n", "r", "s", "l", "m", "nd", "st", "x"]


def word():
    while True:
        w = "".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas)
                    for _ in range(rng.randint(1, 3)))
        if 4 <= len(w) <= 10:
            return w


out, seen = [first], {first}
while len(out) < count:
    w = word() if rng.random() < 0.9 else word() + " " + word()
    if w not in seen:
        seen.add(w)
        out.append(w)
print("\n".join(out))
EOF
}

cat "$file" >/dev/null  # warm page cache

# best NAME COMMAND...: the best wall time of $repeat runs, in seconds; output kept of the last.
best() {
  local name=$1
  shift
  local best_time="" t status
  for ((i = 0; i < repeat; i++)); do
    status=0
    /usr/bin/time -f %e -o "$runs/$name.time" "$@" >"$runs/$name.out" 2>"$runs/$name.err" ||
      status=$?
    if [[ $status -ne 0 && ! ( $status -eq 1 && $name == rg-* ) ]]; then
      echo "$name failed (exit $status):" >&2
      tail -n 5 "$runs/$name.err" >&2
      exit 1
    fi
    t=$(tail -n 1 "$runs/$name.time")
    if [[ -z "$best_time" ]] || awk "BEGIN { exit !($t < $best_time) }"; then best_time=$t; fi
  done
  echo "$best_time"
}

declare -A tessivo_time rg_time hits
for n in "${counts[@]}"; do
  words "$n" >"$runs/words-$n"
  list=$(paste -sd, "$runs/words-$n")
  echo "running $n keywords" >&2
  tessivo_time[$n]=$(best "tessivo-$n" "$tessivo" --quiet --json --mailbox "$file" search -k "$list")
  hits[$n]=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["count"])' \
    "$runs/tessivo-$n.out")
  rg_time[$n]=$(best "rg-$n" rg -F -w -i -c -f "$runs/words-$n" "$file")
done

one=${tessivo_time[${counts[0]}]}
printf '%s: %s, best of %s runs (wall seconds)\n' "$file" "$size" "$repeat"
printf '%9s %10s %8s %10s %6s\n' keywords tessivo "x first" "rg -F -w" hits
for n in "${counts[@]}"; do
  printf '%9s %10s %8s %10s %6s\n' "$n" "${tessivo_time[$n]}" \
    "$(awk "BEGIN { printf \"%.2f\", ${tessivo_time[$n]} / ($one > 0 ? $one : 0.01) }")" \
    "${rg_time[$n]}" "${hits[$n]}"
done
