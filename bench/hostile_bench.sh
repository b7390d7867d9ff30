#!/usr/bin/env bash
# Hostile-attachment benchmark: time and memory of CV reading on attachments made to stall or
# exhaust the scan, and OCR under load.
#
#   bench/hostile_bench.sh
#   HOSTILE_SECTIONS=spaced TESSIVO=build/release/tessivo bench/hostile_bench.sh
#
# Builds the Release preset (or uses $TESSIVO), makes the mailboxes of
# bench/hostile/make_mailboxes.py in $BENCH_DATA_DIR/hostile (default build/bench/hostile), then:
#   1. each hostile attachment alone, followed by an ordinary application, searched with
#      `--in cv` for the ordinary CV's keyword: wall time, peak RSS, and whether the ordinary
#      application was still found;
#   2. every hostile attachment in one mailbox, on every CPU: wall time and peak RSS;
#   3. eight searches at once for the photographed CV of the sample mailbox ("Buckeye"), while
#      the machine is loaded by them: each must find what one search alone finds;
#   4. each hostile attachment 16 times, every copy behind a 2 MiB attachment of its own so that
#      the eight workers read copies at the same time, then the ordinary application; and a mix
#      of every kind: wall time, peak RSS (what this section is for), and whether the ordinary
#      application was still found. The messages of many attachments whose texts join into one
#      (bench/hostile/joined.py) are single and spaced mailboxes of their own (8 messages each).
#   5. each mailbox of bench/hostile/messages.py (a message of 3,000,000 parts, alone and eight in
#      a row; a 500 MB one-line body; a 200 MB base64 body), searched with `--in all`.
# HOSTILE_SECTIONS picks the sections to run, by name (default "single all ocr spaced messages").
# The mailboxes take about 5 GB of disk.
# Prints one line per run; exits 1 when an ordinary application is missed or a concurrent search
# disagrees with the single one.
set -euo pipefail
cd "$(dirname "$0")/.."

sections=" ${HOSTILE_SECTIONS:-single all ocr spaced messages} "
runs_section() { [[ $sections == *" $1 "* ]]; }
for section in $sections; do
  case $section in
    single | all | ocr | spaced | messages) ;;
    *) echo "unknown section in HOSTILE_SECTIONS: $section" >&2 && exit 2 ;;
  esac
done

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

# measure NAME MAILBOX ARGS...: prints "NAME wall-seconds peak-MB peak-GiB found|MISSED"
measure() {
  local name=$1 mailbox=$2
  shift 2
  /usr/bin/time -v -o "$runs/$name.time" "$tessivo" --quiet --json --mailbox "$mailbox" \
    search "$@" >"$runs/$name.out" 2>"$runs/$name.err" || true
  local wall rss gib found=found
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$runs/$name.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%d", $2 / 1024}' "$runs/$name.time")
  gib=$(awk -F': ' '/Maximum resident set size/ {printf "%.2f", $2 / 1048576}' "$runs/$name.time")
  grep -q '"subject": "Application [0-9]*: Data analyst"' "$runs/$name.out" || found=MISSED
  printf '%-60s %10s %6s MB %5s GiB  %s\n' "$name" "$wall" "$rss" "$gib" "$found"
  [[ $found == found ]] || status=1
}

if runs_section single; then
  echo "== each hostile attachment alone, then an ordinary application (--in cv)"
  for mailbox in "$data_dir"/single/*; do
    measure "$(basename "$mailbox")" "$mailbox" -k zanzibar --in cv
  done
fi

if runs_section all; then
  echo "== every hostile attachment in one mailbox, $(nproc) CPUs"
  measure all "$data_dir/all" -k zanzibar --in cv
fi

if runs_section ocr; then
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
fi

if runs_section spaced; then
  echo "== spaced: 16 copies each behind a 2 MiB attachment, $(nproc) CPUs"
  for mailbox in "$data_dir"/spaced/*; do
    measure "spaced-$(basename "$mailbox")" "$mailbox" -k zanzibar --in cv
  done
fi
if runs_section messages; then
  echo "== hostile messages, then an ordinary application (--in all)"
  for mailbox in "$data_dir"/messages/*; do
    measure "message-$(basename "$mailbox")" "$mailbox" -k zanzibar --in all
  done
fi
exit $status
