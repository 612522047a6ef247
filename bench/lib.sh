# Shared by the bench scripts (sourced, not run).

# install_packages PKG...: installs the Debian packages named (none: nothing to do), refreshing the
# package lists only when the first try fails.
install_packages() {
  [ $# -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing $*..." >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@" >/dev/null \
    || { DEBIAN_FRONTEND=noninteractive $sudo apt-get update >/dev/null &&
         DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@" >/dev/null; }
}

# start_emulator DIR: starts "$emulator" on free loopback ports with a fresh data folder in DIR and
# a generated key pair, without fsync (the client is what is measured), and waits until it
# listens. Sets pub, priv, emu_pid, api_port and proxy_port.
start_emulator() {
  local dir=$1 line
  pub="bench-$(openssl rand -hex 6)"
  priv=$(openssl rand -hex 24)
  "$emulator" --api-addr 127.0.0.1:0 --proxy-addr 127.0.0.1:0 --data "$dir/emu-data" \
    --public-key "$pub" --private-key "$priv" --no-fsync >"$dir/emu.out" 2>"$dir/emu.err" &
  emu_pid=$!
  for _ in $(seq 1 300); do
    grep -q listening "$dir/emu.out" 2>/dev/null && break
    kill -0 "$emu_pid" 2>/dev/null || { cat "$dir/emu.err" >&2; exit 1; }
    sleep 0.05
  done
  line=$(head -n1 "$dir/emu.out")
  [[ $line =~ api=127\.0\.0\.1:([0-9]+)\ proxy=127\.0\.0\.1:([0-9]+) ]] ||
    { echo "emulator did not report its ports: $line" >&2; exit 1; }
  api_port=${BASH_REMATCH[1]}
  proxy_port=${BASH_REMATCH[2]}
}
