#!/usr/bin/env bash
# The IMAP road against a server that answers badly (tests/support/hostile_imap.py over TLS):
# for each mode, the exit code, wall time, peak RSS, the bytes the server sent, the last line on
# stderr and whether every hit carries its own UID's subject.
#
#     bench/imap_hostile.sh [MODE...]     # default: every mode below but out-of-order and search-*
#
# The search-* modes answer UID SEARCH with "* SEARCH" lines of 16 MiB (6 or 17 of them: up to
# 272 MiB, within one reply's cap) and read the first message only: the cost of the UID list.
#
# Needs a release build with test endpoints in build/bench-imap (see bench/imap_bench.sh);
# BUILD=path/to/another/build runs that build's tessivo and imap_account instead. Each run is
# stopped after LIMIT seconds (default 300).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench-imap}
tessivo=$build/tessivo
limit=${LIMIT:-300}
work=$(mktemp -d /tmp/imap-hostile.XXXXXX)
user=bench@example.org
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/hostile" "$work/provider" "$work/appdata"
python3 "$root/tests/support/hostile_imap.py" "$work/hostile" "$work/server.pem" "$work/server.key" \
    >"$work/hostile/port" &
pids+=($!)
printf '{"/common/oauth2/v2.0/token": {"status": 200, "body": "{\\"access_token\\": \\"t\\", \\"expires_in\\": 3600}"}}' \
    >"$work/provider/script.json"
python3 "$root/tests/support/oauth_provider.py" "$work/provider" "$work/server.pem" "$work/server.key" \
    >"$work/provider/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/provider/port" ] && [ -s "$work/hostile/port" ] && break; sleep 0.1; done
imap_port=$(head -1 "$work/hostile/port")
export APPDATA=$work/appdata SSL_CERT_FILE=$work/ca.pem TESSIVO_MICROSOFT_CLIENT_ID=bench
export TESSIVO_TEST_ENDPOINT_BASE=https://127.0.0.1:$(head -1 "$work/provider/port")
export TESSIVO_TEST_IMAP_ENDPOINT=127.0.0.1:$imap_port
unset TESSIVO_MICROSOFT_SIGNIN ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
"$build/bench/imap_account" "$imap_port" "$user" >/dev/null

# search_lines KIND LINES: the UID SEARCH reply of the next run, LINES "* SEARCH" lines of 16 MiB
# each, line end included (the longest line a reply may hold): KIND "ones" names UID 1 over and
# over, "distinct" names 1, 2, 3, ... and "scattered" names distinct UIDs below 2^25 in no order;
# "full" names 0, 1, 2, ..., as many UIDs as the bytes of 5 lines can name (of more lines, fewer
# than they can), and "full-repeat" the same and then UID 5 once more, long after it was named.
search_lines() {
    python3 - "$1" "$2" "$work/hostile/search" <<'PY'
import sys

kind, lines, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
limit = (16 << 20) - 2  # a line's bytes before its CR LF


def uid(i):
    if kind.startswith("full"):
        return i
    return (i * 2654435761) % (1 << 25) + 1 if kind == "scattered" else i + 1


with open(out, "wb") as f:
    i = 0
    for line in range(lines):
        if kind == "full-repeat" and line == lines - 1:
            limit -= 2  # room for " 5"
        if kind == "ones":
            f.write(b"* SEARCH" + b" 1" * ((limit - 8) // 2) + b"\r\n")
            continue
        parts, size = [b"* SEARCH"], 8
        while True:
            batch = b"".join(b" %d" % uid(j) for j in range(i, i + 4096))
            if size + len(batch) > limit:
                break
            parts.append(batch)
            size += len(batch)
            i += 4096
        while size + len(b" %d" % uid(i)) <= limit:
            parts.append(b" %d" % uid(i))
            size += len(parts[-1])
            i += 1
        if kind == "full-repeat" and line == lines - 1:
            parts.append(b" 5")
        f.write(b"".join(parts) + b"\r\n")
PY
}

# run NAME MODE_JSON ARGS...
run() {
    local name=$1 mode=$2
    shift 2
    printf '%s' "$mode" >"$work/hostile/mode.json"
    rm -f "$work/hostile/sent.log"
    local code=0
    /usr/bin/time -f '%e %M' -o "$work/time" timeout "$limit" "$tessivo" --json --account "$user" \
        search -k analyst "$@" >"$work/out" 2>"$work/err" || code=$?
    read -r wall rss < <(tail -1 "$work/time") || true
    for _ in $(seq 50); do [ -s "$work/hostile/sent.log" ] && break; sleep 0.1; done
    local sent
    sent=$(awk '{s += $1} END {print s + 0}' "$work/hostile/sent.log" 2>/dev/null || echo '?')
    local hits
    hits=$(python3 - "$work/out" <<'PY'
import json, sys
try:
    out = json.load(open(sys.argv[1]))
except Exception:
    print("no output"); sys.exit()
wrong = sum(1 for h in out["emails"] if h["subject"] != "analyst " + h["id"].rsplit(":", 1)[1])
print(f"{out['count']} hits, {wrong} with another UID's subject")
PY
)
    printf '%-22s exit %3s  %7s s  %5d MiB  server sent %11s bytes  %s  | %s\n' "$name" "$code" \
        "${wall:-?}" $((${rss:-0} / 1024)) "$sent" "$hits" "$(tail -1 "$work/err")"
    rm -f "$work/hostile/search"
}

# run_search KIND LINES: a UID SEARCH reply made by search_lines, then the first message only.
run_search() {
    search_lines "$1" "$2"
    run "search-$1-$2" '{"mode": "plain", "count": 1}' --limit 1
}

modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(plain stray stray-since twice uid-last digits20 trickle exists limit-large)
for mode in "${modes[@]}"; do
    case $mode in
    plain) run plain '{"mode": "plain", "count": 300}' ;;
    stray) run stray '{"mode": "stray", "count": 300}' ;;
    stray-since) run stray-since '{"mode": "stray", "count": 300}' --since 2026-05-01 ;;
    twice) run twice '{"mode": "twice", "count": 300}' ;;
    uid-last) run uid-last '{"mode": "uid-last", "count": 300}' ;;
    digits20) run digits20 '{"mode": "digits20", "count": 5}' ;;
    trickle) run trickle '{"mode": "trickle", "count": 5}' ;;
    exists) run exists '{"mode": "exists", "count": 5}' ;;
    limit-large) run limit-large "{\"mode\": \"plain\", \"count\": 200, \"pad\": ${PAD:-20971520}}" --limit 1 ;;
    out-of-order) run out-of-order '{"mode": "reversed", "count": 130, "pad": 2097152}' ;;
    search-ones-17) run_search ones 17 ;;
    search-ones-6) run_search ones 6 ;;
    search-distinct-17) run_search distinct 17 ;;
    search-scattered-17) run_search scattered 17 ;;
    search-full-5) run_search full 5 ;;
    search-full-repeat-5) run_search full-repeat 5 ;;
    *) echo "unknown mode $mode" >&2 ;;
    esac
done
