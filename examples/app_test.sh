#!/bin/sh
# app_test.sh - an application's own test against simulated tokens.
#
# Rehearses with the application qktoken_login (qktoken_login.c) what its
# users meet: a right PIN, a wrong one, a locked PIN, a token pulled out
# before and during the login, and a token they have no write access to
# (no udev rule). qksim-run simulates the token and qksim-ctl steers it; both
# must be on PATH. No PIN or key of this test is shown.
#
#   sh app_test.sh ./qktoken_login
#
# Exit status: 0 when the application behaved as expected every time.
set -eu
app=$1
pid=0A0B0C0D
user_pin=3132333435363738

if [ -z "${QKSIM_SOCKET:-}" ]; then
  # Not yet under the simulator: describe the token (a QK210, which shares
  # its transport key with the library's settings) and run this script
  # again under qksim-run.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  umask 077
  key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf 'transport_key = %s\n' "$key" >"$work/qktoken.conf"
  cat >"$work/tokens.conf" <<TOKENS
[token]
model = QK210
pid = $pid
user_pin = $user_pin
transport_key = $key
TOKENS
  status=0
  QKTOKEN_CONF=$work/qktoken.conf qksim-run -f "$work/tokens.conf" -- sh "$0" "$app" || status=$?
  exit "$status"
fi

failures=0
# expect STATUS TEXT PIN: the application, run with PIN, exits with STATUS
# and says TEXT.
expect() {
  want=$1 text=$2
  set +e
  out=$("$app" "$pid" "$3" 2>&1)
  got=$?
  set -e
  if [ "$got" -eq "$want" ] && printf '%s\n' "$out" | grep -qF -- "$text"; then
    echo "ok: $text"
  else
    echo "FAIL: exit status $got (expected $want), expected \"$text\", got: $out"
    failures=$((failures + 1))
  fi
}
check() {
  if "$@"; then echo "ok: $*"; else echo "FAIL: $*"; failures=$((failures + 1)); fi
}

echo "== the right PIN, then a wrong one"
expect 0 "PIN accepted" "$user_pin"
expect 2 "wrong PIN, 14 attempts left" 0000000000000000
check sh -c 'qksim-ctl state 0 | grep -qx user_attempts_left=14'

echo "== a PIN the token reports locked"
qksim-ctl force-status 0 verify pin-locked
expect 3 "PIN locked" "$user_pin"

echo "== the token unplugged, then plugged in again"
qksim-ctl unplug 0
expect 1 "no token with PID $pid" "$user_pin"
qksim-ctl plug 0
expect 0 "PIN accepted" "$user_pin"

echo "== the token pulled out during the login"
# The frame log of the last run tells how many commands come before the
# PIN verification (discovery and opening); the next one is taken by the
# token and never answered.
before=$(qksim-ctl frames 0 | awk '$4 == "command" && $6 == "verify" { print n; exit } $4 == "command" { n++ }')
qksim-ctl clear-frames 0
qksim-ctl unplug 0 --after "$before"
expect 4 "did not answer the login" "$user_pin"
check sh -c 'qksim-ctl state 0 | grep -qx plugged=no'
qksim-ctl plug 0

echo "== no write access to the device file"
qksim-ctl read-only 0 on
expect 1 "no token with PID $pid" "$user_pin"
qksim-ctl read-only 0 off
expect 0 "PIN accepted" "$user_pin"

echo "== the token's last frames (PIN bytes not shown)"
qksim-ctl frames 0 | tail -n 4

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the application handled every rehearsed case"
