#!/usr/bin/env bash
# zephloremgr's transfers against the reference tools, side by side in one run, on one file held
# in the page cache and one zephlore-emulator on loopback:
#
#   ETag --file F                      vs  sha1sum F                      target ratio <= 0.55
#   PutArchive --file F (one request)  vs  curl -T F (signed PUT)         target ratio <= 1.1
#   DownloadArchive --saveas F         vs  curl -o F (signed link)        target ratio <= 1.1
#   PutArchive --dir D, 2,000 files of 4 KiB                              target >= 1,000 files/s
#
# Ratios are our time over the reference's (lower is faster); each is the best of REPEAT runs,
# ours and the reference's alternating. A missed target is a finding to look into, not a
# failure: the script fails only when a step does not work.
#
#   bench/transfer_bench.sh [SIZE_MB]       (default 1024, or SIZE_MB=... in the environment)
#
# Environment: ZEPHLOREMGR and ZEPHLORE_EMULATOR (default build/zephloremgr and
# build/zephlore-emulator under the project root), REPEAT (default 3), FILES (default 2000),
# BENCH_DIR (where the temporary files go; needs about 3 x SIZE_MB; default $TMPDIR or /tmp).
# Installs curl (and coreutils' sha1sum) with apt-get when missing. Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mb=${1:-${SIZE_MB:-1024}}
repeat=${REPEAT:-3}
nfiles=${FILES:-2000}
mgr=${ZEPHLOREMGR:-$root/build/zephloremgr}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $size_mb =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MB: $size_mb" >&2; exit 2; }
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a positive number: $repeat" >&2; exit 2; }
[[ $nfiles =~ ^[1-9][0-9]*$ ]] || { echo "FILES must be a positive number: $nfiles" >&2; exit 2; }
for bin in "$mgr" "$emulator"; do
  [ -x "$bin" ] || { echo "no binary at $bin (build it, or set ZEPHLOREMGR / ZEPHLORE_EMULATOR)" >&2; exit 2; }
done

need=()
command -v curl >/dev/null || need+=(curl)
command -v sha1sum >/dev/null || need+=(coreutils)
command -v openssl >/dev/null || need+=(openssl)
command -v python3 >/dev/null || need+=(python3)
install_packages "${need[@]}"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ztransfer.XXXXXX")
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "preparing a ${size_mb} MiB file and $nfiles small files..." >&2
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/file.bin"
cat "$work/file.bin" >/dev/null  # into the page cache
size=$(stat -c %s "$work/file.bin")
mkdir -p "$work/small"
python3 - "$work/small" "$nfiles" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(folder, "d%02d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(4096))
PY

# --- the emulator, with a generated key pair and one vault (no fsync: the client is measured).
start_emulator "$work"
api=127.0.0.1:$api_port
proxy=127.0.0.1:$proxy_port

vault=bench
archive=file.bin
cat >"$work/config.cfg" <<CFG
{"public_key": "$pub", "private_key": "$priv", "api_host": "$api", "proxy_host": "$proxy",
 "indicated_host": "$vault.local", "log_level": 2}
CFG
export HOME=$work/home USERPROFILE=$work/home
mkdir -p "$HOME"
z() { "$mgr" --config "$work/config.cfg" "$@"; }

# Runs a zephloremgr step and fails unless its output holds `want` and no error line.
z_ok() {
  local want=$1 out
  shift
  out=$(z "$@" 2>&1 | tr '\r' '\n')
  if grep -q '\[ERROR\]' <<<"$out" || ! grep -qF -- "$want" <<<"$out"; then
    echo "zephloremgr $* did not succeed:" >&2
    tail -n 5 <<<"$out" >&2
    return 1
  fi
}
z_ok "CreateVault Success" CreateVault --vault "$vault"

urlenc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
# Storage-proxy signature: base64 HMAC-SHA1 over "METHOD\n\nTYPE\n\n/VAULT/ARCHIVE".
proxy_sig() {
  printf '%s\n\n%s\n\n%s' "$1" "$2" "$3" | openssl dgst -sha1 -hmac "$priv" -binary | openssl base64 -A
}
put_auth="Quorix $pub:$(proxy_sig PUT application/octet-stream "/$vault/$archive")"
get_query="QuorixPublicKey=$(urlenc "$pub")&Signature=$(urlenc "$(proxy_sig GET "" "/$vault/$archive")")"

# --- the steps; each prints nothing and fails when the step did not work.
etag_ours() { z_ok "" ETag --file "$work/file.bin"; }
etag_ref() { sha1sum "$work/file.bin" >/dev/null; }
put_ours() { z_ok "Put [ $work/file.bin ] success" PutArchive --vault "$vault" --file "$work/file.bin" --archive "$archive"; }
put_ref() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' -H "Host: $vault.local" \
    -H "Authorization: $put_auth" -H 'Content-Type: application/octet-stream' \
    -T "$work/file.bin" "http://$proxy/$archive")
  [ "$code" = 200 ] || { echo "curl -T answered $code" >&2; return 1; }
}
get_ours() {
  rm -f "$work/got.bin"
  z_ok "success, save as" DownloadArchive --vault "$vault" --archive "$archive" --saveas "$work/got.bin"
}
get_ref() {
  local code
  rm -f "$work/got.bin"
  code=$(curl -sS -o "$work/got.bin" -w '%{http_code}' -H "Host: $vault.local" \
    "http://$proxy/$archive?$get_query")
  [ "$code" = 200 ] || { echo "curl -o answered $code" >&2; return 1; }
}
dir_ours() { z_ok "" PutArchive --vault "$vault" --dir "$work/small"; }

# Seconds taken by a step (fails with it).
seconds() {
  local t0=$EPOCHREALTIME
  "$@"
  python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$EPOCHREALTIME"
}
min() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }

# Best times of ours and the reference, run alternately; prints "ours ref".
pair() {
  local ours=() ref=() i
  for ((i = 0; i < repeat; i++)); do
    ours+=("$(seconds "$1")")
    ref+=("$(seconds "$2")")
  done
  echo "$(min "${ours[@]}") $(min "${ref[@]}")"
}

report() {  # name, ours, ref, target
  python3 - "$@" <<'PY'
import sys
name, ours, ref, target = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ratio = ours / ref
mark = "met" if ratio <= target else "MISSED"
print("%-34s %9.3f s %9.3f s %7.2f   <= %-5s %s" % (name, ours, ref, ratio, sys.argv[4], mark))
PY
}

echo
echo "transfer benchmark: ${size_mb} MiB file, best of $repeat, $(nproc) cores"
printf '%-34s %11s %11s %7s   %s\n' "pair (ours vs reference)" "ours" "reference" "ratio" "target"
times=$(pair etag_ours etag_ref)
report "ETag vs sha1sum" $times 0.55
times=$(pair put_ours put_ref)
report "PutArchive vs curl -T" $times 1.1
times=$(pair get_ours get_ref)
report "DownloadArchive vs curl -o" $times 1.1
get_ours
cmp -s "$work/file.bin" "$work/got.bin" || { echo "the downloaded copy differs from the file" >&2; exit 1; }

best=""
for ((i = 0; i < repeat; i++)); do
  t=$(seconds dir_ours)
  best=$(min "${best:-$t}" "$t")
done
python3 - "$nfiles" "$best" <<'PY'
import sys
n, t = int(sys.argv[1]), float(sys.argv[2])
rate = n / t
print("%-34s %9.3f s %11s %7.0f   >= 1000 files/s %s" % ("PutArchive --dir, %d x 4 KiB" % n, t, "", rate,
                                                      "met" if rate >= 1000 else "MISSED"))
PY
