#!/usr/bin/env bash
# The multi-range download against aria2c, side by side in one run, on one archive served by
# zephlore-emulator on loopback (no fsync), 5 connections each:
#
#   MDownloadArchive --threads 5   vs  aria2c -x5 -s5 -k4M of the DownloadArchive --showurl link
#                                                                  target ratio <= 0.5
#   the cost of the ETag check: the same MDownloadArchive against a second emulator started
#   with --no-etag (no Etag header, nothing to check), as a ratio of the two times
#   peak resident memory of MDownloadArchive (/usr/bin/time -v) at SIZE_MB and, with
#   BIG_MB, at that size too                                       target <= 64 MiB, flat
#
# Ratios are our time over the reference's (lower is faster); each time is the best of REPEAT
# runs, ours and the reference's alternating; every copy is compared with the original. A
# missed target is a finding to look into, not a failure: the script fails only when a step does
# not work.
#
#   bench/mdownload_bench.sh [SIZE_MB]      (default 1024, or SIZE_MB=... in the environment)
#
# Environment: ZEPHLOREMGR and ZEPHLORE_EMULATOR (default build/zephloremgr and
# build/zephlore-emulator under the project root), REPEAT (default 3), BIG_MB (default 4096; 0
# skips the second memory run), BENCH_DIR (where the temporary files go; needs about
# 4 x SIZE_MB, and 3 x BIG_MB more for the second memory run; default $TMPDIR or /tmp).
# Installs aria2, curl and GNU time with apt-get when missing. Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mb=${1:-${SIZE_MB:-1024}}
big_mb=${BIG_MB:-4096}
repeat=${REPEAT:-3}
mgr=${ZEPHLOREMGR:-$root/build/zephloremgr}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $size_mb =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MB: $size_mb" >&2; exit 2; }
[[ $big_mb =~ ^[0-9]+$ ]] || { echo "BIG_MB must be a whole number of MB: $big_mb" >&2; exit 2; }
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a positive number: $repeat" >&2; exit 2; }
for bin in "$mgr" "$emulator"; do
  [ -x "$bin" ] || { echo "no binary at $bin (build it, or set ZEPHLOREMGR / ZEPHLORE_EMULATOR)" >&2; exit 2; }
done

need=()
command -v aria2c >/dev/null || need+=(aria2)
command -v curl >/dev/null || need+=(curl)
[ -x /usr/bin/time ] || need+=(time)
command -v openssl >/dev/null || need+=(openssl)
command -v python3 >/dev/null || need+=(python3)
install_packages "${need[@]}"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zmdownload.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

vault=bench
archive=file.bin
export HOME=$work/home USERPROFILE=$work/home
mkdir -p "$HOME"

# setup_emulator NAME BINARY: the emulator BINARY in $work/NAME with the vault, and a
# configuration $work/NAME/config.cfg for it. Sets port_NAME.
setup_emulator() {
  local name=$1
  mkdir -p "$work/$name"
  emulator=$2 start_emulator "$work/$name"
  pids+=("$emu_pid")
  printf -v "port_$name" %s "$proxy_port"
  cat >"$work/$name/config.cfg" <<CFG
{"public_key": "$pub", "private_key": "$priv", "api_host": "127.0.0.1:$api_port",
 "proxy_host": "127.0.0.1:$proxy_port", "indicated_host": "$vault.local", "log_level": 2}
CFG
  z_ok "$name" "CreateVault Success" CreateVault --vault "$vault"
}

z() { local name=$1; shift; "$mgr" --config "$work/$name/config.cfg" "$@"; }

# Runs a zephloremgr step against emulator NAME and fails unless its output holds `want` and no
# error line.
z_ok() {
  local name=$1 want=$2 out
  shift 2
  out=$(z "$name" "$@" 2>&1 | tr '\r' '\n')
  if grep -q '\[ERROR\]' <<<"$out" || ! grep -qF -- "$want" <<<"$out"; then
    echo "zephloremgr $* did not succeed:" >&2
    tail -n 5 <<<"$out" >&2
    return 1
  fi
}

# put_archive NAME FILE: stores FILE as the archive on emulator NAME (multipart, 5 threads).
put_archive() {
  z_ok "$1" "success" MputArchive --vault "$vault" --file "$2" --archive "$archive" --threads 5 --resume=false
}

# mdownload NAME: MDownloadArchive of the archive from emulator NAME into $work/got.bin.
mdownload() {
  rm -f "$work/got.bin"
  z_ok "$1" "download finished" MDownloadArchive --vault "$vault" --archive "$archive" \
    --saveas "$work/got.bin" --threads 5 --resume=false
}

# aria NAME: aria2c -x5 -s5 -k4M of the --showurl link of emulator NAME into $work/got.bin. The
# link names the vault's host; aria2c reaches the emulator's address with that Host header.
aria() {
  local link port_var=port_$1
  rm -f "$work/got.bin"
  link=$(z "$1" DownloadArchive --vault "$vault" --archive "$archive" --saveas unused --showurl |
    sed -n 's/.*\[INFO\]\(http:.*\)$/\1/p')
  [[ $link =~ ^http://[^/]+(/.*)$ ]] || { echo "no link from --showurl: $link" >&2; return 1; }
  aria2c -q -x5 -s5 -k4M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
    --header="Host: $vault.local" -d "$work" -o got.bin "http://127.0.0.1:${!port_var}${BASH_REMATCH[1]}"
}

same() { cmp -s "$1" "$work/got.bin" || { echo "the downloaded copy differs from the original" >&2; exit 1; }; }

seconds() {
  local t0=$EPOCHREALTIME
  "$@"
  python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$EPOCHREALTIME"
}
min() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }

# Best times of two steps, run alternately; prints "first second".
pair() {
  local a=() b=() i
  for ((i = 0; i < repeat; i++)); do
    a+=("$(seconds "$1" "$2")")
    same "$work/file.bin"
    b+=("$(seconds "$3" "$4")")
    same "$work/file.bin"
  done
  echo "$(min "${a[@]}") $(min "${b[@]}")"
}

report() {  # name, ours, ref, target ("" for none)
  python3 - "$@" <<'PY'
import sys
name, ours, ref, target = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ratio = ours / ref
mark = "" if not target else ("<= %-5s %s" % (target, "met" if ratio <= float(target) else "MISSED"))
print("%-44s %9.3f s %9.3f s %7.2f   %s" % (name, ours, ref, ratio, mark))
PY
}

# peak_rss NAME: the peak resident memory of one MDownloadArchive from emulator NAME, in KiB.
peak_rss() {
  rm -f "$work/got.bin"
  /usr/bin/time -v -o "$work/time.txt" "$mgr" --config "$work/$1/config.cfg" MDownloadArchive \
    --vault "$vault" --archive "$archive" --saveas "$work/got.bin" --threads 5 --resume=false \
    >"$work/md.out" 2>&1 || { tail -n 5 "$work/md.out" >&2; return 1; }
  grep -q "download finished" "$work/md.out" || { tail -n 5 "$work/md.out" >&2; return 1; }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}

echo "preparing a ${size_mb} MiB archive on two emulators (one without Etag headers)..." >&2
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/file.bin"
setup_emulator etag "$emulator"
# start_emulator takes no options of its own: a wrapper adds --no-etag for the second one.
printf '#!/bin/sh\nexec "%s" "$@" --no-etag\n' "$emulator" >"$work/emu-no-etag"
chmod +x "$work/emu-no-etag"
setup_emulator noetag "$work/emu-no-etag"
put_archive etag "$work/file.bin"
put_archive noetag "$work/file.bin"

echo
echo "multi-range download benchmark: ${size_mb} MiB archive, 5 connections, best of $repeat, $(nproc) cores"
printf '%-44s %11s %11s %7s   %s\n' "pair" "first" "second" "ratio" "target"
times=$(pair mdownload etag aria etag)
report "MDownloadArchive (ETag checked) vs aria2c" $times 0.5
times=$(pair mdownload etag mdownload noetag)
report "ETag checked vs no ETag to check" $times ""

rss=$(peak_rss etag)
same "$work/file.bin"
printf '%-44s %9d KiB (%.1f MiB)   <= 64 MiB %s\n' "peak RSS, ${size_mb} MiB archive" "$rss" \
  "$(python3 -c "print($rss / 1024)")" "$(python3 -c "print('met' if $rss <= 65536 else 'MISSED')")"

if [ "$big_mb" -gt 0 ]; then
  echo "preparing a ${big_mb} MiB archive..." >&2
  rm -f "$work/got.bin"
  head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$work/big.bin"
  put_archive etag "$work/big.bin"
  rss_big=$(peak_rss etag)
  same "$work/big.bin"
  printf '%-44s %9d KiB (%.1f MiB)   <= 64 MiB %s\n' "peak RSS, ${big_mb} MiB archive" "$rss_big" \
    "$(python3 -c "print($rss_big / 1024)")" "$(python3 -c "print('met' if $rss_big <= 65536 else 'MISSED')")"
fi
