#!/usr/bin/env bash
# Compares two builds command by command: stdout, exit code, the index file and the export
# folder of search, links, index and export, as text and with --json, over each mailbox given.
#
#   bench/hits/same_output.sh OLD-BINARY NEW-BINARY MAILBOX... [-- EXTRA FILTER OPTIONS]
#
# Prints one line per command and mailbox, "same" or "DIFFERENT"; exits 1 on any difference.
set -euo pipefail
old=$1 new=$2
shift 2
mailboxes=()
while [[ $# -gt 0 && $1 != -- ]]; do mailboxes+=("$1") && shift; done
[[ $# -gt 0 ]] && shift
extra=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# run BINARY SIDE MAILBOX JSON COMMAND: stdout, exit code and files into $work/SIDE.
run() {
  local binary=$1 side=$2 mailbox=$3 json=$4 command=$5
  rm -rf "$work/out" && mkdir -p "$work/$side"
  local args=(--quiet $json --mailbox "$mailbox" "$command" "${extra[@]}")
  case $command in
    index) args+=(-o "$work/out/index.csv") ;;
    export) args+=(-o "$work/out/export") ;;
  esac
  local code=0
  "$binary" "${args[@]}" >"$work/$side/stdout" 2>"$work/$side/stderr" || code=$?
  echo "$code" >"$work/$side/code"
  rm -rf "$work/$side/files"
  if [[ -d $work/out ]]; then mv "$work/out" "$work/$side/files"; fi
}

for mailbox in "${mailboxes[@]}"; do
  for json in "" --json; do
    for command in search links index export; do
      run "$old" old "$mailbox" "$json" "$command"
      run "$new" new "$mailbox" "$json" "$command"
      if diff -r "$work/old" "$work/new" >/dev/null; then
        verdict=same
      else
        verdict=DIFFERENT && status=1
      fi
      printf '%-9s %-8s %-6s %s (%s bytes of stdout)\n' "$verdict" "$command" "${json:-text}" \
        "$mailbox" "$(stat -c %s "$work/new/stdout")"
    done
  done
done
exit $status
