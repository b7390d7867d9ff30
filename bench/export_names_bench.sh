#!/usr/bin/env bash
# Free-name benchmark: `export` of one message whose attachments all have the same name, so every
# saved file after the first takes a numbered name (cv.pdf, cv_2.pdf, cv_3.pdf, ...).
#
#   bench/export_names_bench.sh [COUNTS...]     (default: 2000 4000 8000)
#
# For each count, writes build/bench/same-names-COUNT/INBOX (one message, COUNT attachments
# "cv.pdf" of 64 bytes each, base64), then runs BENCH_REPEAT times (default 3) into a fresh
# export folder:
#   tessivo --quiet --json --mailbox INBOX export -k welder -o OUT
# checks that OUT holds COUNT files named WELD_001_cv.pdf, WELD_001_cv_2.pdf, ... plus
# WELD_001_email.txt and index.csv, and prints the best wall time of each count and that time
# over the count (microseconds per file): a flat last column is linear time.
#
# Environment: BENCH_DATA_DIR (default build/bench), BENCH_REPEAT, TESSIVO (a tessivo binary to
# use instead of building the Release preset).
set -euo pipefail
cd "$(dirname "$0")/.."

counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(2000 4000 8000)
data_dir=${BENCH_DATA_DIR:-build/bench}
repeat=${BENCH_REPEAT:-3}

tessivo=${TESSIVO:-build/release/tessivo}
if [[ -z "${TESSIVO:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j3 --target tessivo
fi

make_mailbox() {  # COUNT FILE
  python3 - "$1" "$2" <<'EOF'
import base64, sys
count, path = int(sys.argv[1]), sys.argv[2]
body = base64.b64encode(bytes(range(64))).decode()
out = ["From jane@example.com Mon Jan  1 10:00:00 2024",
       "From: Jane Doe <jane@example.com>", "To: hr@example.com",
       "Subject: Application welder", "Date: Mon, 01 Jan 2024 10:00:00 +0000",
       "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b"', "",
       "--b", "Content-Type: text/plain", "", "Please find my CV attached.", ""]
for _ in range(count):
    out += ["--b", 'Content-Type: application/pdf; name="cv.pdf"',
            'Content-Disposition: attachment; filename="cv.pdf"',
            "Content-Transfer-Encoding: base64", "", body, ""]
out += ["--b--", ""]
with open(path, "w") as f:
    f.write("\n".join(out))
EOF
}

printf '%8s %12s %14s\n' files best_s us_per_file
for count in "${counts[@]}"; do
  dir="$data_dir/same-names-$count"
  mkdir -p "$dir"
  [[ -s "$dir/INBOX" ]] || make_mailbox "$count" "$dir/INBOX"
  best=""
  for _ in $(seq "$repeat"); do
    rm -rf "$dir/out"
    start=$(date +%s.%N)
    "$tessivo" --quiet --json --mailbox "$dir/INBOX" export -k welder -o "$dir/out" >/dev/null
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc -l)
    if [[ -z "$best" ]] || (($(echo "$took < $best" | bc -l))); then best=$took; fi
  done
  folder=$(find "$dir/out" -mindepth 1 -maxdepth 1 -type d)
  saved=$(find "$folder" -name 'WELD_001_cv*.pdf' | wc -l)
  if [[ "$saved" -ne "$count" || ! -f "$folder/WELD_001_cv.pdf" ||
    ! -f "$folder/WELD_001_cv_$count.pdf" || ! -f "$folder/WELD_001_email.txt" ||
    ! -f "$dir/out/index.csv" ]]; then
    echo "export of $count attachments did not give the expected names" >&2
    exit 1
  fi
  printf '%8d %12.3f %14.1f\n' "$count" "$best" "$(echo "$best * 1000000 / $count" | bc -l)"
done
