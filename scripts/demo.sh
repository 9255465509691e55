#!/usr/bin/env bash
# Build the key editor and the token simulator, then run qkeditor against two
# simulated tokens of one product identifier, one of each model. Discovery
# finds both and the editor works on the last one found. The library, the
# simulator and the editor get their keys and PINs, freshly generated, from
# 0600 files in a temporary folder that is removed at the end; none of them
# is shown. The build folder is build, or QK_DEMO_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo builds: the test tools belong to scripts/test.sh.
scripts/deps.sh build

build=${QK_DEMO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qkeditor qksimd qksim_preload qksim-run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

# n random bytes as 2n lower-case hexadecimal digits.
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
# A text as hexadecimal digits.
text_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

pid=$(random_hex 4)
transport_key=$(random_hex 16)
default_user_pin=$(random_hex 8)
so_pin=$(random_hex 8)

cat >"$work/qktoken.conf" <<CONF
transport_key = $transport_key
default_user_pin = $default_user_pin
CONF

# One [token] section; both share the PID and the SO PIN the editor uses.
# The editor reads and rewrites bytes 200 to 999 of the data area: give them
# something to show.
token_section() {
  cat <<CONF
[token]
model = $1
pid = $pid
serial = $(random_hex 8)
so_pin = $so_pin
user_pin = $(random_hex 8)
data_offset = 200
data = $(text_hex "Data area of the simulated $1 token, set by its tokens file. qkeditor reads bytes 200 to 999 and writes them back with HELLO in front.")
CONF
}
{
  token_section QK10
  echo
  token_section QK210
  echo "transport_key = $transport_key"
} >"$work/tokens.conf"

# default_user_pin must be the library's: the editor proves it after the reset.
cat >"$work/qkeditor.conf" <<CONF
product_id = $pid
so_pin = $so_pin
user_pin = $(random_hex 8)
default_user_pin = $default_user_pin
hmac_key = $(random_hex 16)
key = $(random_hex 8)
CONF

echo "== qkeditor against a simulated QK10 and QK210 with product identifier $pid =="
# The editor waits for Enter at the start and at each quit prompt.
status=0
printf '\n\n\n\n' |
  QKTOKEN_CONF="$work/qktoken.conf" QKEDITOR_CONF="$work/qkeditor.conf" \
  "$build/sim/qksim-run" -f "$work/tokens.conf" -- "$build/qkeditor/qkeditor" |
  tee "$work/transcript" || status=$?

if [ "$status" -ne 0 ] || ! grep -q 'Test END\.\.\.\.\.\.!!!' "$work/transcript"; then
  echo "== qkeditor did not complete its run (exit status $status) ==" >&2
  exit 1
fi
echo "== qkeditor completed its run =="
