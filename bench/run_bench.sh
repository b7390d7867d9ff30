#!/usr/bin/env bash
# Search benchmark: tessivo against CPython's mailbox/email packages and ripgrep on one large
# generated Thunderbird mbox.
#
#   bench/run_bench.sh [SIZE] [KEYWORD]        (defaults: 1G, "zanzibar analyst")
#   BENCH_FIELDS=all bench/run_bench.sh 256M   (also read the CV attachments)
#
# Builds the Release preset, writes build/bench/INBOX-SIZE with bench/make_mbox.py when it is
# missing (or was made for another keyword), then runs, each under /usr/bin/time -v with the
# file already in the page cache:
#   tessivo    build/release/tessivo --quiet --json --mailbox FILE search -k KEYWORD
#   reference  python3 bench/reference_search.py FILE -k KEYWORD
#   rg         rg -c -i KEYWORD FILE   (a raw text scan: a floor for the time, not a result)
#   tessivo-1cpu, tessivo-2cpu   the tessivo run under taskset on one CPU (the scan then starts
#              no thread) and on two; their output must equal the tessivo run's byte for byte
# With BENCH_FIELDS=all both also search the text of CV attachments: tessivo with
# `--in all --no-ocr`, the reference with `--in all` (pdftotext and pandoc per attachment, so
# poppler-utils and pandoc must be installed); the expected list is then FILE.expected-all.
# The hits must agree: the reference must list exactly the messages that make_mbox.py wrote to
# FILE.expected, and tessivo's hits (date and subject, in file order) must equal the
# reference's. Prints wall time, CPU time and peak RSS of each, and the ratios
# tessivo/reference and tessivo/rg. Exits 1 when a run fails or the hits disagree.
#
# Environment: BENCH_DATA_DIR (default build/bench), BENCH_SEED (default 1), BENCH_FIELDS
# (both or all, default both), TESSIVO (a tessivo binary to use instead of building the
# Release preset).
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-1G}
keyword=${2:-zanzibar analyst}
data_dir=${BENCH_DATA_DIR:-build/bench}
seed=${BENCH_SEED:-1}
fields=${BENCH_FIELDS:-both}
file="$data_dir/INBOX-$size"
runs="$data_dir/runs-$size-$fields"
case "$fields" in
  both) expected="$file.expected" tessivo_fields=() ;;
  all) expected="$file.expected-all" tessivo_fields=(--in all --no-ocr) ;;
  *) echo "BENCH_FIELDS must be both or all" >&2; exit 2 ;;
esac

tessivo=${TESSIVO:-build/release/tessivo}
if [[ -z "${TESSIVO:-}" ]]; then
  cmake --preset release
  cmake --build --preset release -j3
fi

if [[ ! -s "$file" || ! -s "$expected" ]] ||
  [[ "$(head -n 1 "$file.expected")" != "# keyword: $keyword" ]] ||
  [[ bench/make_mbox.py -nt "$file" || examples/make_sample.py -nt "$file" ]]; then
  python3 bench/make_mbox.py "$file" --size "$size" --seed "$seed" --keyword "$keyword"
fi

mkdir -p "$runs"
cat "$file" >/dev/null # same warm page cache for every contender

# run NAME COMMAND...: stdout, stderr and the time report go to $runs/NAME.{out,err,time}
run() {
  local name=$1
  shift
  echo "running $name: $*" >&2
  local status=0
  /usr/bin/time -v -o "$runs/$name.time" "$@" >"$runs/$name.out" 2>"$runs/$name.err" || status=$?
  echo "$status" >"$runs/$name.status"
}

run tessivo "$tessivo" --quiet --json --mailbox "$file" search -k "$keyword" "${tessivo_fields[@]}"
run reference python3 bench/reference_search.py "$file" -k "$keyword" --in "$fields"
run rg rg -c -i "$keyword" "$file"
run tessivo-1cpu taskset -c 0 "$tessivo" --quiet --json --mailbox "$file" search -k "$keyword" "${tessivo_fields[@]}"
run tessivo-2cpu taskset -c 0,1 "$tessivo" --quiet --json --mailbox "$file" search -k "$keyword" "${tessivo_fields[@]}"

python3 - "$file" "$runs" "$expected" <<'EOF'
import json
import re
import sys
from pathlib import Path

mbox, runs, expected_path = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
failed = False


def status(name):
    return int((runs / f"{name}.status").read_text())


def timing(name):
    text = (runs / f"{name}.time").read_text()
    def field(label):
        m = re.search(rf"^\s*{re.escape(label)}: (.*)$", text, re.M)
        return m.group(1).strip() if m else "0"
    wall = 0.0
    for piece in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
        wall = wall * 60 + float(piece)
    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    return wall, cpu, int(field("Maximum resident set size (kbytes)")) / 1024


def report_failure(what, lines):
    global failed
    failed = True
    print(f"MISMATCH: {what}")
    for line in lines[:10]:
        print(f"  {line}")


# The generator's list: (Message-ID, subject).
expected = [tuple(line.split("\t", 1)) for line in Path(expected_path).read_text(encoding="utf-8").splitlines()
            if line and not line.startswith("#")]

reference = []
if status("reference") != 0:
    failed = True
    print("reference_search.py failed:\n" + (runs / "reference.err").read_text()[-2000:])
else:
    lines = (runs / "reference.out").read_text(encoding="utf-8").splitlines()
    reference = [tuple(line.split("\t", 2)) for line in lines[:-1]]
    if lines[-1] != f"{len(reference)} matching emails":
        report_failure("reference count line", [lines[-1]])
    got = [(mid, subject) for mid, _, subject in reference]
    if got != expected:
        report_failure(f"reference found {len(got)} messages, the generator wrote {len(expected)}",
                       [f"only expected: {x}" for x in expected if x not in got]
                       + [f"only reference: {x}" for x in got if x not in expected])

tessivo_ok = status("tessivo") == 0
if not tessivo_ok:
    failed = True
    print(f"tessivo failed (exit {status('tessivo')}):\n" + (runs / "tessivo.err").read_text()[-2000:])
else:
    result = json.loads((runs / "tessivo.out").read_text(encoding="utf-8"))
    hits = [(e.get("date", ""), e.get("subject", "")) for e in result.get("emails", [])]
    if result.get("count") != len(hits):
        report_failure("tessivo count", [f"count {result.get('count')} but {len(hits)} emails"])
    want = [(date, subject) for _, date, subject in reference]
    if reference and hits != want:
        report_failure(f"tessivo found {len(hits)} messages, the reference {len(want)}",
                       [f"only reference: {x}" for x in want if x not in hits]
                       + [f"only tessivo: {x}" for x in hits if x not in want]
                       + (["same messages, other order"] if sorted(hits) == sorted(want) else []))

for name in ("tessivo-1cpu", "tessivo-2cpu"):
    if status(name) != 0 or (runs / f"{name}.out").read_bytes() != (runs / "tessivo.out").read_bytes():
        report_failure(f"{name} differs from the tessivo run", [f"exit {status(name)}"])

rg_lines = (runs / "rg.out").read_text().strip() if status("rg") in (0, 1) else "failed"

size_mib = Path(mbox).stat().st_size / (1 << 20)
print(f"\n{mbox}: {size_mib:.0f} MiB, {len(expected)} expected matches (rg: {rg_lines or 0} matching lines)")
print(f"{'':12} {'wall s':>9} {'cpu s':>9} {'peak RSS MiB':>13} {'MiB/s':>8}")
times = {}
for name in ("tessivo", "reference", "rg", "tessivo-1cpu", "tessivo-2cpu"):
    wall, cpu, rss = timing(name)
    times[name] = wall
    note = "" if status(name) in (0, 1) or name != "rg" else "  (failed)"
    speed = f"{size_mib / wall:8.1f}" if wall >= 0.01 else f"{'-':>8}"
    print(f"{name:12} {wall:9.2f} {cpu:9.2f} {rss:13.1f} {speed}{note}")

def ratio(a, b):
    # /usr/bin/time counts in hundredths of a second.
    return f"{times[a] / times[b]:.3f}" if times[b] >= 0.01 else "n/a (too fast to time)"


if tessivo_ok:
    print(f"tessivo/reference = {ratio('tessivo', 'reference')}   tessivo/rg = {ratio('tessivo', 'rg')}")
    print(f"2 CPUs/1 CPU = {ratio('tessivo-2cpu', 'tessivo-1cpu')}")
print("hits agree" if not failed else "FAILED")
sys.exit(1 if failed else 0)
EOF
