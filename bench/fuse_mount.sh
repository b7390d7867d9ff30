# Sourced by the FUSE benches, with `here` (the bench folder) and `work` (a fresh folder) set:
# mounts bench/fuse_passthrough.py over "$work/root" at "$work/mnt", and when the script exits
# unmounts it and removes "$work". The file system's own variables (FUSE_CREATE_DELAY) are taken
# from the environment.
mkdir -p "$work/root" "$work/mnt"
/usr/bin/python3 "$here/fuse_passthrough.py" "$work/root" "$work/mnt" &
fuse_pid=$!
unmount() {
    fusermount3 -u "$work/mnt" 2>/dev/null || fusermount -u "$work/mnt" 2>/dev/null || true
    wait "$fuse_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap unmount EXIT
for _ in $(seq 50); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
mountpoint -q "$work/mnt" || { echo "the FUSE file system did not mount"; exit 1; }
