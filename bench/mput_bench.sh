#!/usr/bin/env bash
# MputArchive against curl, side by side on one zephlore-emulator on loopback:
#
#   MputArchive --file F --threads 5   vs  curl -T F (one signed PUT)     target ratio <= 0.9
#   peak resident memory of MputArchive on F                             target <= 64 MiB
#   the same on a file BIG_MB large                                      target: no growth
#
# The ratio is our time over curl's (lower is faster); each is the best of REPEAT runs, ours and
# curl's alternating, the file in the page cache. MputArchive runs with its defaults otherwise
# (resume on, so it reads the file once for its ETag before sending). A second line shows the
# run without resume records (--resume=false) for comparison. A missed target is a finding to
# look into, not a failure: the script fails only when a step does not work.
#
#   bench/mput_bench.sh [SIZE_MB]      (default 1024, or SIZE_MB=... in the environment)
#
# Environment: ZEPHLOREMGR and ZEPHLORE_EMULATOR (default build/zephloremgr and
# build/zephlore-emulator under the project root), REPEAT (default 3), BIG_MB (the file of the
# memory growth check; default 4 x SIZE_MB; 0 skips it), BENCH_DIR (where the temporary files
# go; needs about 3 x (SIZE_MB + BIG_MB); default $TMPDIR or /tmp). Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mb=${1:-${SIZE_MB:-1024}}
big_mb=${BIG_MB:-$((size_mb * 4))}
repeat=${REPEAT:-3}
mgr=${ZEPHLOREMGR:-$root/build/zephloremgr}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $size_mb =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MiB: $size_mb" >&2; exit 2; }
[[ $big_mb =~ ^[0-9]+$ ]] || { echo "BIG_MB must be a whole number of MiB: $big_mb" >&2; exit 2; }
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a positive number: $repeat" >&2; exit 2; }
mgr=$(realpath "$mgr")
emulator=$(realpath "$emulator")
for bin in "$mgr" "$emulator"; do
  [ -x "$bin" ] || { echo "no binary at $bin (build it, or set ZEPHLOREMGR / ZEPHLORE_EMULATOR)" >&2; exit 2; }
done
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zmput.XXXXXX")
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "preparing a ${size_mb} MiB file..." >&2
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/file.bin"

# The emulator, with a generated key pair and one vault (no fsync: the client is measured).
start_emulator "$work"

urlenc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
proxy_sig() {  # base64 HMAC-SHA1 over "METHOD\n\nTYPE\n\n/VAULT/ARCHIVE"
  printf '%s\n\n%s\n\n%s' "$1" "$2" "$3" | openssl dgst -sha1 -hmac "$priv" -binary | openssl base64 -A
}

vault=bench
gw_sig=$(printf 'ActionCreateVaultPublicKey%sTypeVaultName%s%s' "$pub" "$vault" "$priv" |
  openssl dgst -sha1 -r | cut -d' ' -f1)
created=$(curl -sS "http://127.0.0.1:$api_port/?Action=CreateVault&PublicKey=$(urlenc "$pub")&Signature=$gw_sig&Type=&VaultName=$vault")
[[ $created == *'"RetCode":0'* || $created == *'"RetCode": 0'* ]] ||
  { echo "CreateVault failed: $created" >&2; exit 1; }

mkdir -p "$work/home"
cat >"$work/config.cfg" <<CFG
{"public_key": "$pub", "private_key": "$priv", "api_host": "127.0.0.1:$api_port",
 "proxy_host": "127.0.0.1:$proxy_port", "indicated_host": "$vault.local", "log_level": 2, "threads": 5}
CFG

# Runs a command and prints "<seconds> <peak RSS in KiB>" of it (it must be this process's only
# child, so the children's peak is its own).
run_measured() {
  python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
elapsed = time.monotonic() - t
if p.returncode != 0:
    sys.stderr.write(p.stdout.decode("utf-8", "replace"))
    sys.exit("command failed with %d: %s" % (p.returncode, " ".join(sys.argv[1:])))
sys.stdout.buffer.write(p.stdout)
print("\nMEASURED %.3f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
EOF
}

# One MputArchive of $1 as archive $2 with further options; prints "<seconds> <peak KiB>".
mput_once() {
  local file=$1 archive=$2 out
  shift 2
  out=$(cd "$work" && HOME="$work/home" USERPROFILE="$work/home" run_measured "$mgr" --config "$work/config.cfg" \
    MputArchive --vault "$vault" --file "$file" --archive "$archive" --threads 5 "$@")
  grep -q "Mput archive \[$vault:$archive\] success" <<<"$out" ||
    { echo "MputArchive did not succeed:" >&2; tail -20 <<<"$out" >&2; return 1; }
  sed -n 's/^MEASURED //p' <<<"$out"
}

curl_once() {
  local auth out
  auth="Quorix $pub:$(proxy_sig PUT application/octet-stream "/$vault/curl.bin")"
  out=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H 'Expect:' -H "Host: $vault.local" \
    -H "Authorization: $auth" -H 'Content-Type: application/octet-stream' -T "$work/file.bin" \
    "http://127.0.0.1:$proxy_port/curl.bin")
  [ "${out%% *}" = 200 ] || { echo "curl PUT answered ${out%% *}" >&2; return 1; }
  echo "${out#* }"
}

min() { python3 -c 'import sys; print(min(float(a) for a in sys.argv[1:]))' "$@"; }
max() { python3 -c 'import sys; print(max(int(a) for a in sys.argv[1:]))' "$@"; }

cat "$work/file.bin" >/dev/null  # into the page cache
echo "measuring (${size_mb} MiB, best of $repeat)..." >&2
mput_t=(); plain_t=(); curl_t=(); rss=()
for _ in $(seq 1 "$repeat"); do
  res=$(mput_once "$work/file.bin" mput.bin)
  read -r t m <<<"$res"
  mput_t+=("$t"); rss+=("$m")
  res=$(mput_once "$work/file.bin" plain.bin --resume=false)
  read -r t m <<<"$res"
  plain_t+=("$t"); rss+=("$m")
  res=$(curl_once)
  curl_t+=("$res")
done
best_mput=$(min "${mput_t[@]}")
best_plain=$(min "${plain_t[@]}")
best_curl=$(min "${curl_t[@]}")
peak=$(max "${rss[@]}")

peak_big=""
if [ "$big_mb" -gt 0 ]; then
  echo "preparing a ${big_mb} MiB file for the memory check..." >&2
  rm -f "$work/file.bin"
  head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$work/big.bin"
  res=$(mput_once "$work/big.bin" big.bin)
  read -r _ peak_big <<<"$res"
fi

python3 - "$size_mb" "$best_mput" "$best_plain" "$best_curl" "$peak" "$big_mb" "$peak_big" <<'EOF'
import sys
mb, tm, tp, tc = sys.argv[1], *map(float, sys.argv[2:5])
peak, big_mb, peak_big = int(sys.argv[5]), sys.argv[6], sys.argv[7]
print("MputArchive (5 part threads) vs curl -T, %s MiB file, emulator on loopback" % mb)
print("%-34s %10s %10s %8s" % ("", "seconds", "MiB/s", "ratio"))
print("%-34s %10.2f %10.1f %8s" % ("curl -T", tc, int(mb) / tc, ""))
print("%-34s %10.2f %10.1f %8.2f   target <= 0.9" % ("MputArchive", tm, int(mb) / tm, tm / tc))
print("%-34s %10.2f %10.1f %8.2f" % ("MputArchive --resume=false", tp, int(mb) / tp, tp / tc))
print("peak resident memory, %s MiB file: %.1f MiB   target <= 64 MiB" % (mb, peak / 1024.0))
if peak_big:
    pb = int(peak_big)
    print("peak resident memory, %s MiB file: %.1f MiB   (%+.1f MiB; target: no growth)"
          % (big_mb, pb / 1024.0, (pb - peak) / 1024.0))
EOF
