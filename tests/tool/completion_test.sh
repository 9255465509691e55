#!/usr/bin/env bash
# The bash completion of qktool, driven as bash drives it, against the built
# program: commands, their words, options and option values.
#   completion_test.sh COMPLETION_FILE QKTOOL
set -euo pipefail
# shellcheck source=/dev/null
. "$1"
tool=$2
failures=0
check() {
  local want=$1; shift
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qktool || true  # compgen fails when nothing matches
  local got
  got=
  if [ ${#COMPREPLY[@]} -gt 0 ]; then got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '); fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: qktool $* -> '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}
check "random read retries rsa " r
check "sign " rsa s
check "decrypt encrypt generate import pubkey sign verify " rsa ""
check "off on " led ""
check "led " --pid 0a0b0c0d le
check "--hash --help --hex " rsa sign --h
check "sha1 sha256 sha384 sha512 " rsa sign --hash s
check "der pem ssh " rsa pubkey --format ""
check "hmac tdes " key set --type ""
check "--serial --so " pin verify --s
check "--json " list --j
check "--pid --pin-file " --p
check "" retries --so ""
check "--output " rsa sign --o
check "--input " rsa sign --i
check "--signature " rsa verify --si
check "selftest serial " se
check "--help --json --module " doctor --
complete -p qktool | grep -q -- '-F _qktool' || { echo "FAIL: not registered for qktool"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "completion: all cases right"
exit $failures
