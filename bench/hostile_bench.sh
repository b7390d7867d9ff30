#!/usr/bin/env bash
# Hostile-attachment benchmark: time and memory of CV reading on attachments made to stall or
# exhaust the scan, and OCR under load.
#
#   bench/hostile_bench.sh
#
# Builds the Release preset (or uses $TESSIVO), makes the mailboxes of
# bench/hostile/make_mailboxes.py in $BENCH_DATA_DIR/hostile (default build/bench/hostile), then:
#   1. each hostile attachment alone, followed by an ordinary application, searched with
#      `--in cv` for the ordinary CV's keyword: wall time, peak RSS, and whether the ordinary
#      application was still found;
#   2. every hostile attachment in one mailbox, on every CPU: wall time and peak RSS;
#   3. eight searches at once for the photographed CV of the sample mailbox ("Buckeye"), while
#      the machine is loaded by them: each must find what one search alone finds.
# Prints one line per run; exits 1 when an ordinary application is missed or a concurrent search
# disagrees with the single one.
set -euo pipefail
cd "$(dirname "$0")/.."

data_dir=${BENCH_DATA_DIR:-build/bench}/hostile
tessivo=${TESSIVO:-build/release/tessivo}
if [[ -z "${TESSIVO:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j3
fi
python3 bench/hostile/make_mailboxes.py "$data_dir" >/dev/null
runs=$data_dir/runs
rm -rf "$runs"
mkdir -p "$runs"
status=0

# measure NAME MAILBOX ARGS...: prints "NAME wall-seconds peak-MB found|MISSED"
measure() {
  local name=$1 mailbox=$2
  shift 2
  /usr/bin/time -v -o "$runs/$name.time" "$tessivo" --quiet --json --mailbox "$mailbox" \
    search "$@" >"$runs/$name.out" 2>"$runs/$name.err" || true
  local wall rss found=found
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$runs/$name.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%d", $2 / 1024}' "$runs/$name.time")
  grep -q '"subject": "Application [0-9]*: Data analyst"' "$runs/$name.out" || found=MISSED
  printf '%-60s %10s %6s MB  %s\n' "$name" "$wall" "$rss" "$found"
  [[ $found == found ]] || status=1
}

echo "== each hostile attachment alone, then an ordinary application (--in cv)"
for mailbox in "$data_dir"/single/*; do
  measure "$(basename "$mailbox")" "$mailbox" -k zanzibar --in cv
done

echo "== every hostile attachment in one mailbox, $(nproc) CPUs"
measure all "$data_dir/all" -k zanzibar --in cv

echo "== eight searches at once for the photographed CV of the sample mailbox"
"$tessivo" --quiet --json --mailbox examples/sample/INBOX search -k Buckeye --in cv \
  >"$runs/ocr-alone.out"
pids=()
for i in 1 2 3 4 5 6 7 8; do
  /usr/bin/time -v -o "$runs/ocr-$i.time" "$tessivo" --quiet --json \
    --mailbox examples/sample/INBOX search -k Buckeye --in cv >"$runs/ocr-$i.out" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for i in 1 2 3 4 5 6 7 8; do
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$runs/ocr-$i.time")
  same=same
  cmp -s "$runs/ocr-alone.out" "$runs/ocr-$i.out" || { same=DIFFERENT; status=1; }
  printf 'ocr search %d of 8: %s, %s as alone (%s hits)\n' "$i" "$wall" "$same" \
    "$(grep -o '"count": [0-9]*' "$runs/ocr-$i.out")"
done
exit $status
