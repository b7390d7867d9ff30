#!/usr/bin/env bash
# Saved files on a FUSE file system without hard links, unnamed files or the no-replace rename
# (bench/fuse_passthrough.py), against the same commands on the folder's own file system:
#   1. export of the sample mailbox, every file and byte the same (index.csv but for its path),
#      no hidden file left;
#   2. a second export into the same folder: every name taken gets its "_2";
#   3. index -o replacing a file there;
#   4. ROUNDS pairs of exports into one folder at the same instant: files lost to the other
#      program's plain rename are counted (the last road's known race).
#
#   bench/fuse_check.sh [TESSIVO] [ROUNDS]
# Needs root or /dev/fuse access, Debian's python3-fusepy and fuse3 (fusermount3 or fusermount).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/tessivo}
rounds=${2:-20}
sample=$here/../examples/sample/INBOX
work=$(mktemp -d)
mkdir -p "$work/ext"
# shellcheck source=fuse_mount.sh
. "$here/fuse_mount.sh"

export_to() { "$bin" -q --mailbox "$sample" export -k cv --in all -o "$1"; }
same_tree() {  # the files of two export folders, index.csv read without the folder's path
    diff -r -x index.csv -x 'index_*.csv' "$1" "$2" >/dev/null &&
        for csv in "$1"/index*.csv; do
            cmp -s <(sed "s#$1#OUT#g" "$csv") <(sed "s#$2#OUT#g" "$2/$(basename "$csv")") || return 1
        done
}
hidden() { find "$1" -name '.*' | wc -l; }

for run in 1 2; do
    export_to "$work/mnt/out" >"$work/fuse.out"
    export_to "$work/ext/out" >"$work/ext.out"
    files=$(find "$work/mnt/out" -type f | wc -l)
    if same_tree "$work/mnt/out" "$work/ext/out"; then same=yes; else same=NO; fi
    echo "export $run: $files files on FUSE, same as on the local file system: $same," \
        "hidden files left: $(hidden "$work/mnt/out")"
done
printf 'old\n' >"$work/mnt/x.csv"
"$bin" -q --mailbox "$sample" index -k cv -o "$work/mnt/x.csv" >/dev/null
"$bin" -q --mailbox "$sample" index -k cv -o "$work/ext/x.csv" >/dev/null
cmp -s "$work/mnt/x.csv" "$work/ext/x.csv" && echo "index -o replaced a file on FUSE: same bytes"

lost=0
saved=0
for round in $(seq "$rounds"); do
    export_to "$work/mnt/race$round" >/dev/null &
    first=$!
    export_to "$work/mnt/race$round" >/dev/null &
    wait "$first" $!
    got=$(find "$work/mnt/race$round" -type f ! -name 'index*' | wc -l)
    saved=$((saved + got))
    # Each export files 28 files besides its index.
    lost=$((lost + 56 - got))
done
echo "$rounds pairs of exports at once: $saved files saved, $lost lost to the other program's rename"
