#!/usr/bin/env bash
# One message of SIZE (default 100 MiB) among small ones in Dovecot over TLS: the IMAP road's
# outcome, wall time and peak RSS on 1, 2 and 8 CPUs (taskset), and BASE's besides.
#
#     bench/imap_large.sh [SIZE_MIB] [SMALL]      # defaults: 100 40
#
# Needs the release build with test endpoints of bench/imap_bench.sh; BASE=path/to/another/tessivo
# runs that build too. The large message sits second newest, so that the newest one's record may
# wait for its tagged reply while the large one streams.
set -euo pipefail

large_mib=${1:-100}
small=${2:-40}
root=$(cd "$(dirname "$0")/.." && pwd)
mailbox=$(mktemp /tmp/imap-large.XXXXXX.mbox)
python3 - "$mailbox" "$large_mib" "$small" <<'PY'
import sys
path, large_mib, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
line = b"zanzibar analyst " + b"x" * 60 + b"\n"
with open(path, "wb") as out:
    for i in range(small + 1):
        body = line * (large_mib * 1024 * 1024 // len(line)) if i == small - 1 else line * 20
        out.write(b"From a@example.net Mon Jun  1 10:00:00 2026\n")
        out.write(b"From: A <a@example.net>\nSubject: analyst %d\n" % i)
        out.write(b"Date: Mon, 01 Jun 2026 10:00:00 +0000\nMessage-ID: <m%d@example.net>\n\n" % i)
        out.write(body + b"\n")
PY
RUNS=${RUNS:-3} MAILBOX=$mailbox SETUP_ONLY=1 source "$root/bench/imap_bench.sh"
rm -f "$mailbox"

for cpus in 0 0-1 0-7; do
    run "imap-cpus-$cpus" "$tls_port" taskset -c "$cpus" "$tessivo" --account "$user" "${search[@]}"
    grep -h '"count"' "$work/out.imap-cpus-$cpus.1" || true
    if [ -n "$base" ]; then
        run "base-imap-cpus-$cpus" "$tls_port" taskset -c "$cpus" "$base" --account "$user" \
            "${search[@]}" || true
    fi
done
