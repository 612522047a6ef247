#!/usr/bin/env bash
# Rate of many small single PUTs that zephlore-emulator answers, driven by curl on loopback:
# FILES signed PUTs of SIZE_KB each, over one kept-alive connection and over CONNS connections
# at once, with the emulator's default durability and with --no-fsync. Prints files per second.
#
#   bench/emulator_small_puts.sh [FILES]      (default 2000; or FILES=... in the environment)
#
# Environment: ZEPHLORE_EMULATOR (default build/zephlore-emulator under the project root),
# SIZE_KB (default 4), CONNS (default 8), MODES (default "durable no-fsync"; "durable" alone
# for an emulator without --no-fsync), BENCH_DIR (temporary files; default $TMPDIR or /tmp).
# Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
nfiles=${1:-${FILES:-2000}}
size_kb=${SIZE_KB:-4}
conns=${CONNS:-8}
modes=${MODES:-durable no-fsync}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $nfiles =~ ^[1-9][0-9]*$ ]] || { echo "FILES must be a positive number: $nfiles" >&2; exit 2; }
[[ $size_kb =~ ^[1-9][0-9]*$ ]] || { echo "SIZE_KB must be a positive number: $size_kb" >&2; exit 2; }
[[ $conns =~ ^[1-9][0-9]*$ ]] || { echo "CONNS must be a positive number: $conns" >&2; exit 2; }
for m in $modes; do
  [[ $m == durable || $m == no-fsync ]] || { echo "unknown mode in MODES: $m" >&2; exit 2; }
done
[ -x "$emulator" ] || { echo "no emulator binary at $emulator (build it, or set ZEPHLORE_EMULATOR)" >&2; exit 2; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zsmall.XXXXXX")
emu_pid=""
stop_emulator() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
    emu_pid=""
  fi
  return 0
}
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

head -c "$((size_kb * 1024))" /dev/urandom >"$work/small.bin"
pub="bench-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
priv=$(head -c 24 /dev/urandom | base64)
vault=bench

# Starts the emulator with a fresh data folder and extra options; sets api_port, proxy_port.
start_emulator() {
  rm -rf "$work/emu-data"
  "$emulator" --api-addr 127.0.0.1:0 --proxy-addr 127.0.0.1:0 --data "$work/emu-data" \
    --public-key "$pub" --private-key "$priv" "$@" >"$work/emu.out" 2>"$work/emu.err" &
  emu_pid=$!
  for _ in $(seq 1 300); do
    grep -q listening "$work/emu.out" 2>/dev/null && break
    kill -0 "$emu_pid" 2>/dev/null || { cat "$work/emu.err" >&2; exit 1; }
    sleep 0.05
  done
  local line
  line=$(head -n1 "$work/emu.out")
  [[ $line =~ api=127\.0\.0\.1:([0-9]+)\ proxy=127\.0\.0\.1:([0-9]+) ]] ||
    { echo "emulator did not report its ports: $line" >&2; exit 1; }
  api_port=${BASH_REMATCH[1]}
  proxy_port=${BASH_REMATCH[2]}
}

# A curl config with one signed PUT per archive name ("$1" prefix), joined by "next" so that
# one curl process sends them all (over one connection, or several with --parallel).
write_config() {
  python3 - "$work/put.cfg" "$1" "$nfiles" "$pub" "$priv" "$vault" "$proxy_port" "$work/small.bin" <<'PY'
import base64, hashlib, hmac, sys
path, prefix, n, pub, priv, vault, port, body = sys.argv[1], sys.argv[2], int(sys.argv[3]), *sys.argv[4:]
with open(path, "w") as f:
    for i in range(n):
        name = "%s-%05d" % (prefix, i)
        # Storage-proxy signature: base64 HMAC-SHA1 over "METHOD\n\nTYPE\n\n/VAULT/ARCHIVE".
        text = "PUT\n\napplication/octet-stream\n\n/%s/%s" % (vault, name)
        sig = base64.b64encode(hmac.new(priv.encode(), text.encode(), hashlib.sha1).digest()).decode()
        if i:
            f.write("next\n")
        f.write('url = "http://127.0.0.1:%s/%s"\n' % (port, name))
        f.write('upload-file = "%s"\n' % body)
        f.write('header = "Host: %s.local"\nheader = "Expect:"\n' % vault)
        f.write('header = "Content-Type: application/octet-stream"\n')
        f.write('header = "Authorization: Quorix %s:%s"\n' % (pub, sig))
        f.write('silent\nshow-error\noutput = "/dev/null"\nwrite-out = "%{http_code}\\n"\n')
PY
}

# Sends the PUTs of the config; prints the seconds taken. Fails unless every answer is 200.
run_puts() {
  local t0 t1 codes
  t0=$EPOCHREALTIME
  codes=$(curl -sS --no-progress-meter "$@" -K "$work/put.cfg")
  t1=$EPOCHREALTIME
  local good
  good=$(grep -c '^200$' <<<"$codes" || true)
  [ "$good" = "$nfiles" ] || { echo "only $good of $nfiles PUTs answered 200" >&2; exit 1; }
  python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$t1"
}

gateway_create_vault() {
  local sig created
  sig=$(python3 -c 'import hashlib, sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())' \
    "ActionCreateVaultPublicKey${pub}TypeVaultName${vault}${priv}")
  created=$(curl -sS "http://127.0.0.1:$api_port/?Action=CreateVault&PublicKey=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$pub")&Signature=$sig&Type=&VaultName=$vault")
  [[ $created == *'"RetCode":0'* || $created == *'"RetCode": 0'* ]] ||
    { echo "CreateVault failed: $created" >&2; exit 1; }
}

echo
echo "emulator small PUTs: $nfiles x ${size_kb} KiB, curl on loopback, $(nproc) cores"
printf '%-10s %22s %22s\n' "mode" "1 connection files/s" "$conns connections files/s"
for mode in $modes; do
  if [ "$mode" = durable ]; then start_emulator; else start_emulator --no-fsync; fi
  gateway_create_vault
  write_config one
  t_one=$(run_puts)
  write_config many
  t_many=$(run_puts --parallel --parallel-max "$conns")
  stop_emulator
  python3 - "$mode" "$nfiles" "$t_one" "$t_many" <<'PY'
import sys
mode, n, a, b = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print("%-10s %22.0f %22.0f" % (mode, n / a, n / b))
PY
done
