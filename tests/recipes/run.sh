#!/usr/bin/env bash
# Runs the recipes of qktoken-recipes(7) of one group, as written in the
# page, against simulated tokens: in a fresh account (made for the run, in
# a mount namespace of its own), on a loopback interface of its own, with
# the PINs typed at a terminal. The servers the recipes talk to (sshd,
# openssl s_server) run here too. Every check below looks at what the real
# programs printed or wrote.
#
#   run.sh GROUP      GROUP: ssh, tls, nss, p11kit, python, failures;
#                     "blocks" checks that the groups run every block the
#                     page marks
#
# Environment (set by CTest): QK_SOURCE_DIR, QK_PAGE (the page's source),
# QK_MODULE (the built module), QK_QKTOOL, QK_SIM_DIR (qksim-run, qksimd,
# the interposer and qksim-ctl), QK_P11KIT_PROXY, QK_P11KIT_CLIENT.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "recipes skipped: $*"; exit 77; }
python=/usr/bin/python3

# The blocks each group runs, in order; "-" lines are steps of this script
# between them (functions below).
declare -A groups=(
  [ssh]="setup keypair ssh-serials ssh-pubkey -copy-key ssh-server ssh-login ssh-config
         ssh-agent -replug ssh-agent-replug git-sign trace-agent"
  [tls]="setup keypair p11kit-register tls-certificate tls-self-signed -refusals
         tls-server tls-s_client tls-curl tls-gnutls -server-refusal"
  [nss]="setup keypair tls-certificate -nss-without-database nss nss-request"
  [p11kit]="setup keypair p11kit-register p11kit-list p11kit-server"
  [python]="setup keypair python pins"
  [failures]="setup trace -no-access list doctor"
)
group=${1:?usage: run.sh GROUP}

page_blocks() {
  "$python" "$here/page_blocks.py" --set QK_MAN_PKCS11_MODULE="$QK_MODULE" \
    --set QK_MAN_P11KIT_PROXY="$QK_P11KIT_PROXY" --set QK_MAN_P11KIT_CLIENT="$QK_P11KIT_CLIENT" \
    "$QK_PAGE" "$@"
}

if [ "$group" = blocks ]; then
  marked=$(page_blocks | sort -u)
  run=$(for g in "${!groups[@]}"; do printf '%s\n' ${groups[$g]}; done | grep -v '^-' | sort -u)
  if [ "$marked" != "$run" ]; then
    echo "FAIL: blocks marked in the page (<) and run by the groups (>) differ:"
    diff <(echo "$marked") <(echo "$run") || true
    exit 1
  fi
  echo "every marked block of the page is run: $(echo "$marked" | wc -l) blocks"
  exit 0
fi
[ -n "${groups[$group]:-}" ] || { echo "unknown group $group" >&2; exit 2; }

# --- outside: what the run needs ------------------------------------------------

if [ "${QK_RECIPES_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "a fresh account, a mount and a network namespace need root (as in CI)"
  for tool in unshare setpriv ip "$python" pkcs11-tool openssl; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
  done
  unshare --mount --net --ipc true 2>/dev/null || skip "unshare --mount --net --ipc does not work here"
  case $group in
    ssh) needs="ssh ssh-agent ssh-add ssh-keygen /usr/sbin/sshd git" ;;
    tls) needs="curl gnutls-cli" ;;
    nss) needs="certutil modutil" ;;
    p11kit) needs="p11-kit p11tool" ;;
    python | failures) needs="" ;;
  esac
  for tool in $needs; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
  done
  if [ "$group" = python ]; then
    "$python" -c 'import PyKCS11' 2>/dev/null || skip "PyKCS11 is missing (python3-pykcs11)"
  fi
  # Everything the account uses lives in one folder it can reach, whatever
  # the build folder's permissions.
  top=$(mktemp -d "${TMPDIR:-/tmp}/qk-recipes-$group.XXXXXX")
  trap 'rm -rf "$top"' EXIT
  trap 'exit 130' INT TERM HUP
  mkdir "$top/bin" "$top/blocks"
  cp "$QK_MODULE" "$QK_QKTOOL" "$top/bin/"
  for f in qksim-run qksimd libqksim_preload.so qksim-ctl qksim-ssh-pkcs11-helper; do cp "$QK_SIM_DIR/$f" "$top/bin/"; done
  cp "$here/typist.py" "$top/bin/"
  export QK_MODULE="$top/bin/$(basename "$QK_MODULE")"
  for name in ${groups[$group]}; do
    case $name in -*) continue ;; esac
    page_blocks "$name" >"$top/blocks/$name.sh"
  done
  status=0
  QK_RECIPES_INSIDE=1 QK_TOP=$top unshare --mount --net --ipc --fork "$0" "$group" || status=$?
  exit $status
fi

# --- inside the namespaces, as root ---------------------------------------------

top=$QK_TOP
account=qkuser
uid=4242
home=$top/home
work=$home/work
ip link set lo up
# The account exists only in this mount namespace.
{ cat /etc/passwd; echo "$account:x:$uid:$uid:recipes:$home:/bin/bash"; } >"$top/passwd"
{ cat /etc/group; echo "$account:x:$uid:"; } >"$top/group"
mount --bind "$top/passwd" /etc/passwd
mount --bind "$top/group" /etc/group
# A /run of its own: sshd's privilege separation folder and the account's
# runtime folder, as a login makes it.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/sshd /run/user
install -d -m 0700 -o "$uid" -g "$uid" "/run/user/$uid"
install -d -m 0700 -o "$uid" -g "$uid" "$home" "$work"
chmod 0755 "$top"

# The library's settings as the administrator left them; the tokens: a
# QK210 and a QK10 of the same PID, as in the page. The QK10's user PIN is
# not the one typed at every prompt, so a recipe that tries it on the QK10
# spends one of its attempts (checked at the end of every group).
key=00112233445566778899aabbccddeeff
printf 'transport_key = %s\n' "$key" >"$top/qktoken.conf"
cat >"$top/tokens.conf" <<EOF
[token]
model = QK210
pid = 0a0b0c0d
serial = 2021222324252627
transport_key = $key

[token]
model = QK10
pid = 0a0b0c0d
serial = 1011121314151617
user_pin = 3333333333333333
EOF
chown "$uid:$uid" "$top/qktoken.conf" "$top/tokens.conf"
chmod 0600 "$top/qktoken.conf" "$top/tokens.conf"

# sshd on the loopback interface, with a throw-away host key; the account's
# ssh knows it as server.example.
start_sshd() {
  local d=$top/sshd
  mkdir -m 0700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  cat >"$d/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port 2222
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers $account
EOF
  /usr/sbin/sshd -t -f "$d/sshd_config"
  /usr/sbin/sshd -f "$d/sshd_config" -E "$d/sshd.log"
  install -d -m 0700 -o "$uid" -g "$uid" "$home/.ssh"
  printf 'Host server.example\n    HostName 127.0.0.1\n    Port 2222\n    HostKeyAlias server.example\n' \
    >"$home/.ssh/config"
  printf 'server.example %s\n' "$(cut -d' ' -f1-2 "$d/host_key.pub")" >"$home/.ssh/known_hosts"
  chown "$uid:$uid" "$home/.ssh/config" "$home/.ssh/known_hosts"
}
stop_sshd() {
  [ -f "$top/sshd/sshd.pid" ] && kill "$(cat "$top/sshd/sshd.pid")" 2>/dev/null || true
}
trap 'exit 130' INT TERM HUP
if [ "$group" = ssh ]; then
  trap stop_sshd EXIT
  start_sshd
fi

# Steps between blocks; they run in the account's shell too, so they see the
# variables the blocks set.

# The public key goes to the server, here the same machine.
step_copy_key() {
  cp ~/.ssh/token.pub token.pub
}

# The token is pulled out and plugged in again: the agent then refuses to
# sign until the module is added again.
step_replug() {
  qksim-ctl unplug 0
  qksim-ctl plug 0
  if ssh-keygen -Y sign -f ~/.ssh/token.pub -n file ~/.profile 2>&1; then
    echo "the agent signed after a replug: the page's advice is not needed"
    return 1
  fi
}

# What the page says about security levels and URIs, on the client: the
# default level refuses the token's key, and a URI without token= finds
# two slots.
step_refusals() {
  local out
  out=$(openssl req -new -x509 -engine pkcs11 -keyform engine -key "pkcs11:object=mykey;type=private" \
          -subj /CN=me -out /dev/null 2>&1 </dev/null) && { echo "$out"; return 1; }
  grep -q 'Multiple matching slots' <<<"$out" || { echo "$out"; return 1; }
  echo "without token=: Multiple matching slots"
}

# A server at the default level refuses the token's certificate.
step_server_refusal() {
  openssl s_server -accept 4434 -cert server.pem -key server.key -CAfile ca.pem \
    -Verify 1 -verify_return_error -www >server2.log 2>&1 &
  local server=$!
  wait_port 4434
  if gnutls-cli --x509cafile ca.pem --x509certfile "$K;type=cert" --x509keyfile "$K;type=private" \
       -p 4434 localhost </dev/null; then
    kill $server; echo "a server at level 2 took the token's certificate"; return 1
  fi
  kill $server
  grep -q 'EE certificate key too weak' server2.log || { cat server2.log; return 1; }
  echo "level 2 server: EE certificate key too weak"
}

# The QK10 loses write access to its device file, as without the udev rule.
step_no_access() {
  qksim-ctl read-only 1 on
}

# The PIN attempts left on each token, as the tokens count them.
step_attempts() {
  local t
  for t in 0 1; do
    qksim-ctl state $t | sed -n "s/^\(serial\|user_attempts_[a-z]*\|so_attempts_[a-z]*\)=/$t \1 /p"
  done
}

# modutil on a fresh account, before certutil -N.
step_nss_without_database() {
  local out
  out=$(modutil -add qktoken -libfile "$M" -dbdir sql:$HOME/.pki/nssdb -force 2>&1) && return 1
  grep -q SEC_ERROR_BAD_DATABASE <<<"$out" || { echo "$out"; return 1; }
  echo "without certutil -N: SEC_ERROR_BAD_DATABASE"
}

wait_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1"; return 1
}

# Blocks of servers, which run in the background while the clients' blocks
# follow.
background=" tls-server "
# Blocks that report a problem on purpose: their exit status is shown, not
# fatal.
reporting=" doctor "

# The group's script: each block sourced as written, in the account's
# shell, after a line that marks where its output starts.
script=$top/group.sh
{
  echo 'set -e'
  echo 'cd ~/work'
  declare -f step_copy_key step_replug step_refusals step_server_refusal step_no_access step_attempts \
    step_nss_without_database wait_port
  for name in ${groups[$group]}; do
    case $name in
      -*) echo "echo '=== step ${name#-}'"; echo "step_${name#-}" | tr - _ ;;
      *)
        echo "echo '=== block $name'"
        if [[ $background == *" $name "* ]]; then
          echo "( . $top/blocks/$name.sh ) </dev/null >$name.log 2>&1 &"
          echo "wait_port 4433"
        elif [[ $reporting == *" $name "* ]]; then
          echo "( . $top/blocks/$name.sh ) || echo \"exit status \$?\""
        else
          echo ". $top/blocks/$name.sh"
        fi ;;
    esac
  done
  echo "echo '=== step attempts'"
  echo step_attempts
  echo "echo '=== end'"
  echo 'kill $(jobs -p) 2>/dev/null || true'
  echo '[ -z "${SSH_AGENT_PID:-}" ] || kill "$SSH_AGENT_PID"'
} >"$script"

echo "== the recipes of group $group, as the account $account"
transcript=$top/transcript
status=0
# A program that waits for an answer nobody types ends the run, not the
# test's time.
timeout 200 setpriv --reuid="$uid" --regid="$uid" --clear-groups \
  env -i HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb \
    PATH="$top/bin:/usr/bin:/bin" XDG_RUNTIME_DIR="/run/user/$uid" QKTOKEN_CONF="$top/qktoken.conf" \
    QK_SO_PIN=1111111111111111 QK_USER_PIN=2222222222222222 GIT_PAGER=cat \
  "$top/bin/qksim-run" -f "$top/tokens.conf" -- "$python" "$top/bin/typist.py" \
    bash --noprofile --norc "$script" >"$transcript" 2>&1 || status=$?
tr -d '\r' <"$transcript" >"$transcript.txt"
cat "$transcript.txt"

# shellcheck source=../install/checks.sh
. "$QK_SOURCE_DIR/tests/install/checks.sh"
[ "$status" -eq 0 ] || fail "the recipes of $group ended with status $status"
grep -qx '=== end' "$transcript.txt" || fail "the recipes of $group did not run to their end"

# section NAME: what block or step NAME printed.
section() {
  awk -v start="=== $1" '$0 == "=== block " substr(start, 5) || $0 == "=== step " substr(start, 5) {on = 1; next}
                         /^=== / {on = 0} on' "$transcript.txt"
}
# expect NAME TEXT...: each TEXT appears in what NAME printed.
expect() {
  local name=$1 text out
  shift
  out=$(section "$name")
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fail "$name did not print: $text"
  done
}

# No recipe spent a PIN attempt: every PIN went to the token it belongs to.
# With the second token plugged in, only the served serials keep ssh and its
# agent from trying the PIN on it too.
attempts=$(section attempts)
for t in 0 1; do
  serial=$(awk -v t=$t '$1 == t && $2 == "serial" {print $3}' <<<"$attempts")
  for pin in user so; do
    count=$(awk -v t=$t -v p=$pin '$1 == t && $2 == p "_attempts_left" {l = $3}
                                   $1 == t && $2 == p "_attempts_max" {m = $3} END {print l "/" m}' <<<"$attempts")
    [[ $count =~ ^([0-9]+)/([0-9]+)$ && ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]] ||
      fail "token ${serial:-$t} has $count $pin PIN attempts left after the recipes of $group"
  done
done

host=$(uname -n)
case $group in
  ssh)
    expect setup "token label        : QK210 2021222324252627" "token label        : QK10 1011121314151617"
    expect ssh-serials "token label        : QK210 2021222324252627"
    if section ssh-serials | grep -q "QK10 1011121314151617"; then
      fail "the module served the token its serials leave out"
    fi
    expect ssh-login "$host"
    expect ssh-config "$host"
    expect ssh-agent "Card added: " "$(cat "$home/.ssh/token.pub")" "$host"
    expect replug "agent refused operation"
    expect ssh-agent-replug "Card removed: " "Card added: "
    expect git-sign 'Good "git" signature for you@example.org with RSA key'
    # The agent's helper wrote its trace where the setting said, in a file
    # of its owner's only; the line is gone again, and the trace holds no PIN.
    expect trace-agent "C_Login(" "= CKR_OK"
    [ "$(stat -c %a "$home/qktoken-trace.log")" = 600 ] || fail "the trace file is not of mode 0600"
    grep -q '^debug' "$home/.config/qktoken-pkcs11.conf" && fail "the debug line stayed in the settings"
    grep -qF -e 2222222222222222 -e 1111111111111111 "$home/qktoken-trace.log" && fail "the trace holds a PIN"
    # The key ssh used is the token's, as the simulator holds it.
    grep -q "Accepted publickey for $account from 127.0.0.1" "$top/sshd/sshd.log" ||
      fail "sshd did not log the key login"
    ;;
  tls)
    expect tls-s_client "Verification: OK"
    expect tls-curl "Client certificate" "Subject: CN=me"
    expect tls-gnutls "Handshake was completed"
    expect refusals "Multiple matching slots"
    expect server-refusal "EE certificate key too weak"
    # The server saw the client certificate of each of the three clients.
    [ "$(grep -c 'depth=0 CN = me' "$work/tls-server.log")" -ge 3 ] ||
      fail "the server did not verify the client certificate three times: $(cat "$work/tls-server.log")"
    openssl x509 -in "$work/self-signed.pem" -noout -pubkey | cmp -s - "$work/token-pub.pem" ||
      fail "the self-signed certificate is not for the token's key"
    openssl verify -CAfile "$work/self-signed.pem" "$work/self-signed.pem" >/dev/null ||
      fail "the self-signed certificate's signature does not verify"
    ;;
  nss)
    expect nss-without-database "SEC_ERROR_BAD_DATABASE"
    expect nss "token: QK210 2021222324252627" 'Subject: "CN=me"'
    expect nss-request "verify OK"
    openssl req -in "$work/me.csr" -noout -pubkey | cmp -s - "$work/token-pub.pem" ||
      fail "the certificate request is not for the token's key"
    ;;
  p11kit)
    expect p11kit-list "qktoken: " "serial-number: 2021222324252627" "serial-number: 1011121314151617" \
      "Label: QK210 2021222324252627" "token label        : QK10 1011121314151617"
    expect p11kit-server "token label        : QK210 2021222324252627"
    if section p11kit-server | grep -q "QK10 1011121314151617"; then
      fail "p11-kit server offered the token it was not asked for"
    fi
    ;;
  python)
    expect python "QK210 2021222324252627" "QK10 1011121314151617" "Verified OK"
    expect pins "PIN successfully changed" "User PIN successfully initialized"
    ;;
  failures)
    expect trace "C_Initialize: settings read from $home/.config/qktoken-pkcs11.conf"
    # Two slots, whatever identifiers the serials give them.
    section trace | grep -Eq 'C_GetSlotList\(token_present=0, slots=\[[0-9]+, [0-9]+\]\) = CKR_OK' ||
      fail "trace did not list two slots"
    # The QK210 is usable, the QK10 without write access is listed with why.
    section list | grep -q '^[0-9/]* *QK210 .* 2021222324252627 .* usable$' || fail "list: the QK210 is not usable"
    expect list "no access to the device file"
    # The doctor names the same device, says what mends it, and fails.
    section doctor | grep -q '^FAULT  *device-access: .*may not open it for writing' ||
      fail "doctor: no finding for the device without access"
    expect doctor "mend: install the udev rule 70-qktoken.rules" "exit status 1"
    ;;
esac

end_if_failed
echo "recipes: group $group ran as written in the page"
