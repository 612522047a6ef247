#!/usr/bin/env bash
# Throughput of zephlore-emulator against nginx, both driven by curl on loopback with the same
# file: a PUT (curl -T) and a GET (curl -o) each. Prints MB/s of each server and the ratios
# emulator/nginx (1.0 = as fast as nginx; higher is faster).
#
#   bench/emulator_throughput.sh [SIZE_MB]     (default 1024; or SIZE_MB=... in the environment)
#
# Environment: ZEPHLORE_EMULATOR (default build/zephlore-emulator under the project root),
# REPEAT (runs per measurement, the best counts; default 2), BENCH_DIR (where the temporary
# files go; needs about 4 x SIZE_MB of space; default $TMPDIR or /tmp).
# Installs nginx with apt-get when it is missing. Not part of the test suite.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mb=${1:-${SIZE_MB:-1024}}
repeat=${REPEAT:-2}
emulator=${ZEPHLORE_EMULATOR:-$root/build/zephlore-emulator}

[[ $size_mb =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MB: $size_mb" >&2; exit 2; }
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a positive number: $repeat" >&2; exit 2; }
[ -x "$emulator" ] || { echo "no emulator binary at $emulator (build it, or set ZEPHLORE_EMULATOR)" >&2; exit 2; }
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing nginx..." >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends nginx >/dev/null \
    || { DEBIAN_FRONTEND=noninteractive $sudo apt-get update >/dev/null &&
         DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends nginx >/dev/null; }
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zbench.XXXXXX")
nginx_pid=""
emu_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

echo "preparing a ${size_mb} MB file..." >&2
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/file.bin"
size=$(stat -c %s "$work/file.bin")

# --- nginx: a folder served with PUT enabled.
mkdir -p "$work/www" "$work/nginx-tmp"
chmod 755 "$work"
chmod 777 "$work/www" "$work/nginx-tmp"
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$work/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    client_max_body_size 0;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
EOF
"$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!

# --- the emulator, with a generated key pair and one vault; like nginx, it does not fsync.
start_emulator "$work"

for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

urlenc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
# Storage-proxy signature: base64 HMAC-SHA1 over "METHOD\n\nTYPE\n\n/VAULT/ARCHIVE".
proxy_sig() {
  printf '%s\n\n%s\n\n%s' "$1" "$2" "$3" | openssl dgst -sha1 -hmac "$priv" -binary | openssl base64 -A
}

vault=bench
archive=file.bin
gw_sig=$(printf 'ActionCreateVaultPublicKey%sTypeVaultName%s%s' "$pub" "$vault" "$priv" |
  openssl dgst -sha1 -r | cut -d' ' -f1)
created=$(curl -sS "http://127.0.0.1:$api_port/?Action=CreateVault&PublicKey=$(urlenc "$pub")&Signature=$gw_sig&Type=&VaultName=$vault")
[[ $created == *'"RetCode":0'* || $created == *'"RetCode": 0'* ]] ||
  { echo "CreateVault failed: $created" >&2; exit 1; }

put_auth="Quorix $pub:$(proxy_sig PUT application/octet-stream "/$vault/$archive")"
get_query="QuorixPublicKey=$(urlenc "$pub")&Signature=$(urlenc "$(proxy_sig GET "" "/$vault/$archive")")"

# Best of $repeat runs; prints MB/s (10^6 bytes per second) from curl's total time.
measure() {
  local best=0 t rate
  for _ in $(seq 1 "$repeat"); do
    t=$("$@")
    rate=$(python3 -c "import sys; print('%.1f' % ($size / float(sys.argv[1]) / 1e6))" "$t")
    best=$(python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$best" "$rate")
  done
  echo "$best"
}
# Runs curl and prints its total time; fails unless the status is one of the allowed (a|b).
timed_curl() {
  local allowed=$1 out
  shift
  out=$(curl -sS -w '%{http_code} %{time_total}' "$@")
  if [[ ! "|$allowed|" == *"|${out%% *}|"* ]]; then
    echo "request answered ${out%% *} (wanted $allowed): curl $*" >&2
    return 1
  fi
  echo "${out#* }"
}
nginx_put() {  # 201 when created, 204 when replaced
  timed_curl '201|204' -o /dev/null -H 'Expect:' -T "$work/file.bin" \
    "http://127.0.0.1:$nginx_port/$archive"
}
emu_put() {
  timed_curl 200 -o /dev/null -H 'Expect:' -H "Host: $vault.local" -H "Authorization: $put_auth" \
    -H 'Content-Type: application/octet-stream' -T "$work/file.bin" \
    "http://127.0.0.1:$proxy_port/$archive"
}
nginx_get() {
  timed_curl 200 -o "$work/got.bin" "http://127.0.0.1:$nginx_port/$archive"
}
emu_get() {
  timed_curl 200 -o "$work/got.bin" -H "Host: $vault.local" \
    "http://127.0.0.1:$proxy_port/$archive?$get_query"
}

echo "measuring (${size_mb} MB, best of $repeat)..." >&2
nginx_put_rate=$(measure nginx_put)
emu_put_rate=$(measure emu_put)
nginx_get_rate=$(measure nginx_get)
emu_get_rate=$(measure emu_get)
cmp -s "$work/file.bin" "$work/got.bin" || { echo "emulator GET returned other bytes" >&2; exit 1; }

python3 - "$size_mb" "$nginx_put_rate" "$emu_put_rate" "$nginx_get_rate" "$emu_get_rate" <<'EOF'
import sys
mb, np, ep, ng, eg = sys.argv[1], *map(float, sys.argv[2:])
print("emulator throughput, %s MB file, curl on loopback" % mb)
print("%-4s %14s %14s %22s" % ("", "nginx MB/s", "emulator MB/s", "ratio emulator/nginx"))
print("%-4s %14.1f %14.1f %22.2f" % ("PUT", np, ep, ep / np))
print("%-4s %14.1f %14.1f %22.2f" % ("GET", ng, eg, eg / ng))
EOF
