#!/usr/bin/env bash
# The CPU a program spends ending on SIGTERM while its thread that makes a hidden file is stuck
# in a slow create (bench/fuse_passthrough.py with FUSE_CREATE_DELAY): the signal handler waits
# for that thread, and should sleep meanwhile rather than spin.
#
#   bench/slow_create_signal.sh [TESSIVO] [DELAY]
# Prints the share of one core used from the signal until shortly before the create returns,
# then the exit code and what was left in the export folder. Needs what fuse_check.sh needs.
# SECOND=HUP (or another ending signal's name) sends that signal too, a second after SIGTERM, as
# a user who presses Ctrl-C again: the program must still end by SIGTERM (exit code 143) and leave
# no hidden file. Not INT or QUIT: a script starts its background programs with those ignored.
# AIMED=1 sends both signals to one thread, one that takes SIGTERM (as `pthread_kill` would):
# a second signal with a lower number (HUP, PIPE) then waits on the very thread whose handler
# waits for the create.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/tessivo}
delay=${2:-20}
work=$(mktemp -d)
export FUSE_CREATE_DELAY=$delay
# shellcheck source=fuse_mount.sh
. "$here/fuse_mount.sh"

"$bin" -q --mailbox "$here/../examples/sample/INBOX" export -k cv --no-ocr -o "$work/mnt/out" &
pid=$!
# Ticks of user and system time of the program's busiest thread in the window (the other
# threads may still be scanning): each thread's ticks are kept at the start and compared after.
thread_ticks() {
    for stat in /proc/"$pid"/task/*/stat; do
        awk '{ print FILENAME, $14 + $15 }' "$stat" 2>/dev/null || true
    done
}
# A message's folder is made just before its first file: that create is under way a moment later.
for _ in $(seq 600); do
    [ -n "$(find "$work/root/out" -mindepth 1 -type d 2>/dev/null)" ] && break
    sleep 0.1
done
sleep 1
# send SIGNAL: to the process, or with AIMED=1 to the thread chosen once for both signals.
aimed=
if [ -n "${AIMED:-}" ]; then
    for status in /proc/"$pid"/task/*/status; do
        blocked=$(awk '/^SigBlk:/ { print $2 }' "$status")
        if (((16#$blocked >> 14 & 1) == 0)); then
            aimed=$(basename "$(dirname "$status")")
            break
        fi
    done
    [ -n "$aimed" ] || { echo "no thread of the program takes SIGTERM"; exit 1; }
fi
send() {
    if [ -n "$aimed" ]; then
        python3 -c 'import ctypes, signal, sys
pid, tid, sig = int(sys.argv[1]), int(sys.argv[2]), signal.Signals["SIG" + sys.argv[3]]
sys.exit(ctypes.CDLL(None, use_errno=True).tgkill(pid, tid, sig) != 0)' "$pid" "$aimed" "$1"
    else
        kill -"$1" "$pid"
    fi
}
send TERM
if [ -n "${SECOND:-}" ]; then
    sleep 1
    send "$SECOND"
fi
thread_ticks >"$work/before"
window=$((delay - 5))
sleep "$window"
thread_ticks >"$work/after"
status=0
wait "$pid" || status=$?
hz=$(getconf CLK_TCK)
awk -v hz="$hz" -v w="$window" '
    FNR == NR { start[$1] = $2; next }
    { used = $2 - start[$1]; if (used > most) most = used; all += used }
    END { printf "CPU while the signal waited: busiest thread %.2f s in %d s (%.0f%% of a core), all threads %.2f s\n", most / hz, w, 100 * most / hz / w, all / hz }
' "$work/before" "$work/after"
echo "exit code $status; left in the export folder:"; (cd "$work/root" && find out -type f)
