#!/usr/bin/env bash
# Memory of many hits: peak RSS of every mailbox command over a mailbox of tiny messages that
# all match (bench/hits/make_tiny_mbox.py, 1,000,000 messages by default).
#
#   bench/hits_bench.sh
#   TESSIVO=build/release/tessivo HITS_COUNT=100000 bench/hits_bench.sh
#
# Builds the Release preset (or uses $TESSIVO), writes the mailbox to
# $BENCH_DATA_DIR/hits (default build/bench/hits) unless it is there already, and runs each of
# search, links, index and export, as text and with --json, under /usr/bin/time -v. The export
# runs with --no-body (and, unless HITS_EXPORT_ARGS says otherwise, --layout flat) so that a
# million messages cost no file each; their entries, rows and lines are what is measured.
# Prints one line per command: "NAME peak-MiB bytes-per-hit wall exit", and the SHA-256 of each
# standard output, so that two binaries can be compared run by run.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${HITS_COUNT:-1000000}
data_dir=${BENCH_DATA_DIR:-build/bench}/hits
tessivo=${TESSIVO:-build/release/tessivo}
export_args=${HITS_EXPORT_ARGS:---no-body --layout flat}
if [[ -z "${TESSIVO:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j3
fi
mkdir -p "$data_dir"
mailbox=$data_dir/tiny-$count.mbox
[[ -f $mailbox ]] || python3 bench/hits/make_tiny_mbox.py "$mailbox" --count "$count" >/dev/null
runs=$(mktemp -d "$data_dir/runs.XXXXXX")
trap 'rm -rf "$runs"' EXIT

# measure NAME ARGS...: one command under /usr/bin/time -v, its output kept only as a digest.
measure() {
  local name=$1
  shift
  local code=0
  /usr/bin/time -v -o "$runs/$name.time" "$tessivo" --quiet "$@" >"$runs/$name.out" \
    2>"$runs/$name.err" || code=$?
  local kib wall digest
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$runs/$name.time")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$runs/$name.time")
  digest=$(sha256sum <"$runs/$name.out" | cut -c1-16)
  printf '%-12s %7d MiB %6d B/hit  %8s  exit %d  stdout %s\n' "$name" $((kib / 1024)) \
    $((kib * 1024 / count)) "$wall" "$code" "$digest"
  rm -f "$runs/$name.out"
}

echo "$tessivo on $mailbox ($count messages, $(stat -c %s "$mailbox") bytes)"
for json in "" --json; do
  suffix=${json:+-json}
  measure "search$suffix" $json --mailbox "$mailbox" search
  measure "links$suffix" $json --mailbox "$mailbox" links
  measure "index$suffix" $json --mailbox "$mailbox" index -o "$runs/index$suffix.csv"
  rm -f "$runs/index$suffix.csv"
  # shellcheck disable=SC2086 # the export's own options are words on purpose
  measure "export$suffix" $json --mailbox "$mailbox" export -o "$runs/export$suffix" $export_args
  rm -rf "$runs/export$suffix"
done
