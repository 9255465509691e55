#!/bin/sh
# ssh-agent under qksim-run works as on a real machine: the set-gid agent
# runs without LD_PRELOAD, and the helper qksim-run names in
# SSH_PKCS11_HELPER puts the interposer back, so the agent takes the
# token's key through the PKCS#11 module and lists it.
#
#   agent_test.sh QKSIM_RUN PKCS11_MODULE
set -eu
run=$1
module=$(readlink -f "$2")  # the agent allows providers by their real path
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
cd "$work"

key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
printf 'transport_key = %s\n' "$key" >qktoken.conf
printf 'pid = 0A0B0C0D\n' >qktoken-pkcs11.conf
printf '[token]\nmodel = QK210\npid = 0a0b0c0d\ntransport_key = %s\n' "$key" >tokens.conf
export QKTOKEN_CONF="$work/qktoken.conf" QKTOKEN_PKCS11_CONF="$work/qktoken-pkcs11.conf"
# Nothing of an agent or helper of the caller's; no askpass program.
unset SSH_AUTH_SOCK SSH_AGENT_PID SSH_PKCS11_HELPER QKSIM_LD_PRELOAD DISPLAY SSH_ASKPASS

"$run" -f tokens.conf -- sh -c '
  set -eu
  module=$1
  pkcs11-tool --module "$module" --login --login-type so --so-pin 1111111111111111 \
    --keypairgen --key-type rsa:1024 --id 01 --label agent-key >/dev/null 2>&1
  ssh-keygen -D "$module" >token.pub
  eval "$(ssh-agent -s -P "$module")" >/dev/null
  trap "ssh-agent -k >/dev/null" EXIT
  echo 2222222222222222 | ssh-add -s "$module"
  ssh-add -L >agent.pub
' sh "$module"

# The agent holds the key that ssh-keygen read from the token itself.
expected=$(cut -d' ' -f1,2 token.pub)
listed=$(cut -d' ' -f1,2 agent.pub)
if [ -z "$expected" ] || [ "$listed" != "$expected" ]; then
  echo "FAIL: the agent lists \"$listed\", the token holds \"$expected\""
  exit 1
fi
echo "ok: the agent lists the token's key"
