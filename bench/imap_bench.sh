#!/usr/bin/env bash
# The IMAP road against Dovecot over TLS, beside the mbox road on the same messages and an
# imaplib script, directly and through a proxy that delays each direction.
#
#     bench/imap_bench.sh [SIZE] [DELAY_MS]        # defaults: 256M 25
#
# Needs a release build with test endpoints (the account's server and the token endpoint are
# moved to loopback) in build/bench-imap:
#
#     cmake -S . -B build/bench-imap -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSIVO_TESTS=OFF \
#         -DTESSIVO_BENCH=ON -DTESSIVO_TEST_ENDPOINTS=ON
#     cmake --build build/bench-imap --target tessivo imap_account
#
# BASE=path/to/another/tessivo runs that build's IMAP road on the same folder too and checks that
# both print the same bytes. RUNS (default 3) runs of each; each prints wall time, peak RSS and,
# for the IMAP road, the bytes Dovecot sent (its logout line). A DELAY_MS of 25 makes a round
# trip 50 ms longer. COUNT_RECEIVES=1 also counts the receive calls of one search (strace).
# MAILBOX=file loads that mbox file instead of a generated one. Sourced with SETUP_ONLY=1 (see
# bench/imap_large.sh), it returns once the server, the account and `run` are ready.
set -euo pipefail

size=${1:-256M}
delay=${2:-25}
runs=${RUNS:-3}
keyword=${KEYWORD:-zanzibar analyst}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench-imap}
tessivo=$build/tessivo
base=${BASE:-}
work=$(mktemp -d /tmp/imap-bench.XXXXXX)
user=bench@example.org
token=bench-access-token
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

if [ -n "${MAILBOX:-}" ]; then
    echo "== mailbox $MAILBOX in $work"
    cp "$MAILBOX" "$work/INBOX"
else
    echo "== mailbox ($size) in $work"
    python3 "$root/bench/make_mbox.py" "$work/INBOX" --size "$size" >/dev/null
fi

# A CA and a certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

# Dovecot with one user whose password is the access token (XOAUTH2 checks it as a bearer).
plain_port=$(free_port)
tls_port=$(free_port)
mkdir -p "$work/dovecot/run" "$work/dovecot/state" "$work/dovecot/mail"
chmod 755 "$work" "$work/dovecot"
me=$(id -un)
mail_uid=$(id -u)
mail_gid=$(id -g)
login_user=$me
if [ "$(id -u)" = 0 ]; then
    login_user=dovenull
    mail_uid=65534
    mail_gid=65534
    chown 65534:65534 "$work/dovecot/mail"
fi
printf '%s:{PLAIN}%s::::::\n' "$user" "$token" >"$work/dovecot/passwd"
cat >"$work/dovecot/dovecot.conf" <<CONF
protocols = imap
listen = 127.0.0.1
base_dir = $work/dovecot/run
state_dir = $work/dovecot/state
log_path = $work/dovecot/dovecot.log
ssl = yes
ssl_cert = <$work/server.pem
ssl_key = <$work/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login xoauth2
auth_failure_delay = 0
mail_location = maildir:$work/dovecot/mail/%u
default_login_user = $login_user
default_internal_user = $( [ "$(id -u)" = 0 ] && echo dovecot || echo "$me")
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $work/dovecot/passwd
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$work/dovecot/mail/%u
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $plain_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $tls_port
    ssl = yes
  }
}
CONF
/usr/sbin/dovecot -F -c "$work/dovecot/dovecot.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $tls_port), 0.2)" 2>/dev/null && break
    sleep 0.1
done

echo "== loading the messages into Dovecot"
python3 - "$work/INBOX" "$plain_port" "$user" "$token" <<'PY'
import mailbox, socket, sys, threading
path, port, user, token = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(f'L LOGIN "{user}" "{token}"\r\n'.encode())
while not f.readline().startswith(b"L "):
    pass
messages = [m.as_bytes(unixfrom=False) for m in mailbox.mbox(path)]
done = []
def read():
    tagged = 0
    while tagged < len(messages):
        line = f.readline()
        if not line:
            break
        if line.startswith(b"A"):
            tagged += 1
            if b" OK " not in line:
                sys.exit("APPEND failed: " + line.decode())
    done.append(tagged)
reader = threading.Thread(target=read)
reader.start()
for i, raw in enumerate(messages):
    raw = raw.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    s.sendall(b"A%d APPEND INBOX {%d+}\r\n" % (i, len(raw)) + raw + b"\r\n")
reader.join()
s.sendall(b"Z LOGOUT\r\n")
print(f"{done[0]} messages")
PY

# The token endpoint, and the saved account.
mkdir -p "$work/provider" "$work/appdata"
printf '{"/common/oauth2/v2.0/token": {"status": 200, "body": "{\\"access_token\\": \\"%s\\", \\"token_type\\": \\"Bearer\\", \\"expires_in\\": 3600}"}}' \
    "$token" >"$work/provider/script.json"
python3 "$root/tests/support/oauth_provider.py" "$work/provider" "$work/server.pem" "$work/server.key" \
    >"$work/provider/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/provider/port" ] && break; sleep 0.1; done
provider_port=$(head -1 "$work/provider/port")
export APPDATA=$work/appdata SSL_CERT_FILE=$work/ca.pem TESSIVO_MICROSOFT_CLIENT_ID=bench
export TESSIVO_TEST_ENDPOINT_BASE=https://127.0.0.1:$provider_port
unset TESSIVO_MICROSOFT_SIGNIN ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
"$build/bench/imap_account" "$tls_port" "$user"

python3 "$root/bench/imap_proxy.py" "$tls_port" "$delay" >"$work/proxy.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
proxy_port=$(head -1 "$work/proxy.port")

# The bytes Dovecot sent in the last session: its logout line's out=.
sent_bytes() {
    grep -o 'Logged out in=[0-9]* out=[0-9]*' "$work/dovecot/dovecot.log" | tail -1 | sed 's/.*out=//'
}

# run NAME PORT COMMAND...: RUNS runs, each named, with wall time, peak RSS and bytes sent.
run() {
    local name=$1 port=$2
    shift 2
    for i in $(seq "$runs"); do
        TESSIVO_TEST_IMAP_ENDPOINT=127.0.0.1:$port /usr/bin/time -f '%e %M' -o "$work/time" \
            "$@" >"$work/out.$name.$i" 2>"$work/err.$name.$i" || {
            read -r wall rss < <(tail -1 "$work/time")
            echo "$name run $i failed after $wall s, $((rss / 1024)) MiB: $(tail -1 "$work/err.$name.$i")"
            return 1
        }
        read -r wall rss <"$work/time"
        local bytes=-
        [ "$port" != 0 ] && bytes=$(sent_bytes)
        printf '%-34s run %d: %6.2f s  %5d MiB  server sent %s bytes\n' "$name" "$i" "$wall" \
            $((rss / 1024)) "$bytes"
    done
}

search=(--json search -k "$keyword")
[ -n "${SETUP_ONLY:-}" ] && return 0

echo "== runs ($runs each; wall time, peak RSS)"
run mbox 0 "$tessivo" --mailbox "$work/INBOX" "${search[@]}"
run imap "$tls_port" "$tessivo" --account "$user" "${search[@]}"
[ -n "$base" ] && run base-imap "$tls_port" "$base" --account "$user" "${search[@]}"
run imap-since-future "$tls_port" "$tessivo" --account "$user" "${search[@]}" --since 2100-01-01
[ -n "$base" ] && run base-imap-since-future "$tls_port" "$base" --account "$user" "${search[@]}" --since 2100-01-01
run mbox-in-all 0 "$tessivo" --mailbox "$work/INBOX" "${search[@]}" --in all --no-ocr
run imap-in-all "$tls_port" "$tessivo" --account "$user" "${search[@]}" --in all --no-ocr
[ -n "$base" ] && run base-imap-in-all "$tls_port" "$base" --account "$user" "${search[@]}" --in all --no-ocr
run "imap-delay-${delay}ms" "$proxy_port" "$tessivo" --account "$user" "${search[@]}"
for i in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/time" python3 "$root/bench/imaplib_search.py" "$proxy_port" \
        "$user" "$token" "$work/ca.pem" "$keyword" >"$work/out.imaplib.$i"
    read -r wall rss <"$work/time"
    printf '%-34s run %d: %6.2f s  %5d MiB  (%s)\n' "imaplib-delay-${delay}ms" "$i" "$wall" \
        $((rss / 1024)) "$(cat "$work/out.imaplib.$i")"
done

if [ -n "${COUNT_RECEIVES:-}" ]; then
    # Receive calls of one plain search (strace's count of recvfrom over every thread).
    for build_name in tessivo ${base:+base}; do
        binary=$tessivo
        [ "$build_name" = base ] && binary=$base
        TESSIVO_TEST_IMAP_ENDPOINT=127.0.0.1:$tls_port strace -f -qq -c -e trace=recvfrom \
            -o "$work/strace.$build_name" "$binary" --account "$user" "${search[@]}" >/dev/null 2>&1
        printf '%-34s %s receive calls\n' "$build_name" \
            "$(awk '$NF == "recvfrom" {print $4}' "$work/strace.$build_name")"
    done
fi

echo "== checks"
same() {
    if cmp -s "$1" "$2"; then echo "same bytes: $3"; else echo "DIFFERENT: $3"; fi
}
same "$work/out.imap.1" "$work/out.imap-delay-${delay}ms.1" "IMAP road direct and delayed"
for i in $(seq 2 "$runs"); do same "$work/out.imap.1" "$work/out.imap.$i" "IMAP road run $i"; done
if [ -n "$base" ]; then
    same "$work/out.imap.1" "$work/out.base-imap.1" "IMAP road and the base build's"
    same "$work/err.imap.1" "$work/err.base-imap.1" "progress lines and the base build's"
    same "$work/out.imap-since-future.1" "$work/out.base-imap-since-future.1" "--since, base build"
    same "$work/out.imap-in-all.1" "$work/out.base-imap-in-all.1" "--in all, base build"
fi
python3 - "$work/out.mbox.1" "$work/out.imap.1" <<'PY'
import json, sys
mbox, imap = (json.load(open(p)) for p in sys.argv[1:3])
strip = lambda hits: sorted(json.dumps({k: v for k, v in h.items() if k not in ("id", "mailbox", "account")}, sort_keys=True) for h in hits)
print(f"hits: mbox road {mbox['count']}, IMAP road {imap['count']} (the IMAP road has no deleted flag)")
PY
