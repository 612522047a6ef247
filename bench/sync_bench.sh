#!/usr/bin/env bash
# Sync against rsync, side by side in one run, on one tree of small files held in the page cache
# and one zephlore-emulator on loopback (no fsync):
#
#   Sync of an unchanged tree  vs  rsync -a --checksum into a copy that    target ratio <= 1.2
#                                  already holds the same tree
#   first Sync of the tree (every file a multipart upload), files/s        target >= 1,000 files/s
#
# Both sides of the first pair read every file in full to compare content (Sync computes each
# file's ETag and checks it against its index; rsync --checksum hashes both copies). The ratio is
# our time over rsync's (lower is faster), each the best of REPEAT runs, ours and rsync's
# alternating. A missed target is a finding to look into, not a failure: the script fails only
# when a step does not work.
#
#   bench/sync_bench.sh                     (FILES=10000 files of 4 KiB by default)
#
# Environment: ZEPHLOREMGR and ZEPHLORE_EMULATOR (default build/zephloremgr and
# build/zephlore-emulator under the project root), REPEAT (default 3), FILES (default 10000),
# BENCH_DIR (where the temporary files go; default $TMPDIR or /tmp). Installs rsync (and
# openssl, python3) with apt-get when missing. Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
repeat=${REPEAT:-3}
nfiles=${FILES:-10000}
mgr=${ZEPHLOREMGR:-$root/build/zephloremgr}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a positive number: $repeat" >&2; exit 2; }
[[ $nfiles =~ ^[1-9][0-9]*$ ]] || { echo "FILES must be a positive number: $nfiles" >&2; exit 2; }
for bin in "$mgr" "$emulator"; do
  [ -x "$bin" ] || { echo "no binary at $bin (build it, or set ZEPHLOREMGR / ZEPHLORE_EMULATOR)" >&2; exit 2; }
done

need=()
command -v rsync >/dev/null || need+=(rsync)
command -v openssl >/dev/null || need+=(openssl)
command -v python3 >/dev/null || need+=(python3)
install_packages "${need[@]}"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zsync.XXXXXX")
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "preparing $nfiles files of 4 KiB..." >&2
python3 - "$work/tree" "$nfiles" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(folder, "d%03d" % (i // 100))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
cp -a "$work/tree" "$work/copy"
rsync -a --checksum "$work/tree/" "$work/copy/"

start_emulator "$work"
api=127.0.0.1:$api_port
proxy=127.0.0.1:$proxy_port

# One configuration per vault (the proxy is addressed by IP: the vault comes from the Host name).
config() {
  cat >"$work/config-$1.cfg" <<CFG
{"public_key": "$pub", "private_key": "$priv", "api_host": "$api", "proxy_host": "$proxy",
 "indicated_host": "$1.local", "log_level": 2}
CFG
}

# Runs zephloremgr with the configuration of vault $1 and the local state folder $2 and fails
# unless it exits 0 and prints `want` (a fixed string, $3).
z_ok() {
  local vault=$1 home=$2 want=$3 out rc=0
  shift 3
  mkdir -p "$home"
  out=$(HOME=$home USERPROFILE=$home "$mgr" --config "$work/config-$vault.cfg" "$@" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || grep -q '\[ERROR\]' <<<"$out" || ! grep -qF -- "$want" <<<"$out"; then
    echo "zephloremgr $* did not succeed (exit status $rc):" >&2
    tail -n 8 <<<"$out" >&2
    return 1
  fi
}

report_line() { printf '|%10d|%10d|' "$1" "$2"; }

# The first Sync of the tree: a new vault and an empty local state each time ($1 numbers them).
first_ours() {
  local vault=first$1
  config "$vault"
  z_ok "$vault" "$work/home-$vault" "CreateVault Success" CreateVault --vault "$vault"
  local t0=$EPOCHREALTIME
  z_ok "$vault" "$work/home-$vault" "$(report_line "$nfiles" 0)" Sync --vault "$vault" --dir "$work/tree"
  python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$EPOCHREALTIME"
}

# The unchanged tree: the state of the last first run, so every file has its record.
unchanged_ours() {
  local vault=first$((repeat - 1))
  z_ok "$vault" "$work/home-$vault" "$(report_line 0 0)" Sync --vault "$vault" --dir "$work/tree"
}
unchanged_ref() { rsync -a --checksum "$work/tree/" "$work/copy/"; }

seconds() {
  local t0=$EPOCHREALTIME
  "$@"
  python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$EPOCHREALTIME"
}
min() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }

first=()
for ((i = 0; i < repeat; i++)); do first+=("$(first_ours "$i")"); done
ours=() ref=()
for ((i = 0; i < repeat; i++)); do
  ours+=("$(seconds unchanged_ours)")
  ref+=("$(seconds unchanged_ref)")
done

echo
echo "sync benchmark: $nfiles files of 4 KiB, best of $repeat, $(nproc) cores"
python3 - "$nfiles" "$(min "${ours[@]}")" "$(min "${ref[@]}")" "$(min "${first[@]}")" <<'PY'
import sys
n, ours, ref, first = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print("%-44s %9s %11s %7s   %s" % ("", "ours", "reference", "ratio", "target"))
ratio = ours / ref
print("%-44s %7.3f s %9.3f s %7.2f   <= 1.2  %s" % ("Sync unchanged vs rsync -a --checksum", ours, ref, ratio,
                                                   "met" if ratio <= 1.2 else "MISSED"))
rate = n / first
print("%-44s %7.3f s %11s %7.0f   >= 1000 files/s %s" % ("first Sync, %d x 4 KiB" % n, first, "", rate,
                                                      "met" if rate >= 1000 else "MISSED"))
PY
