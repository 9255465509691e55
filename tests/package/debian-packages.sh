#!/usr/bin/env bash
# The Debian packages of debian/control: build them from this source tree in
# a temporary folder (no tests, all cores), check them with lintian, install
# them into this machine with apt-get, run the installed programs against the
# installed simulator (the examples built with pkg-config and CMake, qkeditor,
# qktool, qksim-ctl, the PKCS#11 module through p11-kit and pkcs11-tool, the
# application test example), then purge them and check that nothing of them
# is left (files, conffiles, the udev rule, folders they made, packages apt
# pulled in). It installs into the machine, so scripts/test.sh runs it alone, after
# the test suites; it needs root and purges also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() { echo "package test skipped: $*"; exit 0; }
command -v dpkg-buildpackage >/dev/null ||
  skip "dpkg-buildpackage is missing (apt-get install dpkg-dev debhelper)"
[ "$(id -u)" -eq 0 ] || skip "it installs the packages into this machine, which needs root"

mapfile -t packages < <(sed -n 's/^Package: *//p' debian/control)
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    skip "$p is on this machine already ($state) and would be replaced and purged; apt-get purge ${packages[*]} first"
  fi
done

# shellcheck source=../install/checks.sh
. tests/install/checks.sh
phase_start=$SECONDS
phase_end() { echo "   ($1: $((SECONDS - phase_start)) s)"; phase_start=$SECONDS; }

work=$(mktemp -d)
# apt reads the packages as its own user.
chmod 755 "$work"
installed=0
pulled=()
purge_all() {
  [ "$installed" = 1 ] || return 0
  installed=0
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" "${pulled[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge"; }
}
cleanup() {
  local status=$?
  purge_all
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "== build the packages (no tests, $(nproc) jobs)"
mkdir "$work/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files; files deleted in the work tree are skipped.
  git ls-files -z -co --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$work/src"
else
  tar --exclude-vcs --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$work/src"
fi
if ! (cd "$work/src" &&
      DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  fail "dpkg-buildpackage"
  exit 1
fi
debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$work"/"${p}"_*.deb 2>/dev/null || true)
  [ -n "$deb" ] || fail "no package $p was built"
  debs+=("$deb")
done
[ $failures -eq 0 ] || exit 1
# The symbols file gives programs a versioned dependency on the library.
tools_deb=$(ls "$work"/qktoken-tools_*.deb)
dpkg-deb -f "$tools_deb" Depends | grep -Eq 'libqktoken1 \(>= [0-9]' ||
  fail "qktoken-tools does not depend on a minimum version of libqktoken1: $(dpkg-deb -f "$tools_deb" Depends)"
# dpkg installs a Multi-Arch: same package for two architectures side by side
# only when their shared files are identical: none outside the
# architecture's library folder may name the architecture.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
  tree=$work/multiarch/$(basename "$deb" .deb)
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  while IFS= read -r -d '' file; do
    if zcat -f "$file" | grep -qaF "$triplet"; then
      fail "$(basename "$deb"): ${file#"$tree"} names $triplet, so the package cannot be installed for two architectures"
    fi
  done < <(find "$tree" -path "$tree/usr/lib/$triplet" -prune -o -type f -print0)
done
phase_end build

echo "== lintian"
if command -v lintian >/dev/null; then
  lint_status=0
  lint=$(lintian --fail-on error,warning "$work"/*.changes 2>&1) || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint" || true
  [ $lint_status -eq 0 ] || fail "lintian reports errors or warnings"
else
  echo "lintian is missing: not checked"
fi
phase_end lintian

# What the packages hold, which of those paths (shared folders) exist before
# they do, and every path of the folders packages write to, to find what
# the packages' scripts or dpkg might leave (a conffile's .dpkg-* copy).
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  sed 's|^\./|/|; s|/$||' | grep -v '^/\?$' | sort -u >"$work/contents"
exists() { [ -e "$1" ] || [ -L "$1" ]; }
while read -r path; do
  if exists "$path"; then echo "$path"; fi
done <"$work/contents" >"$work/existing-before"
snapshot() {
  local roots=(/etc /usr /opt /var/lib)
  [ -L /lib ] || roots+=(/lib)
  find "${roots[@]}" -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -name __pycache__ \) -prune \
    -o -print 2>/dev/null | sort
}
snapshot >"$work/tree-before"

echo "== install: apt-get install ${packages[*]}"
dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$work/before"
installed=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" \
     >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "apt-get install"
  exit 1
fi
dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort >"$work/after"
mapfile -t pulled < <(comm -13 "$work/before" "$work/after" | grep -vxF -f <(printf '%s\n' "${packages[@]}") || true)
[ ${#pulled[@]} -eq 0 ] || echo "apt also installed: ${pulled[*]} (purged at the end)"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "${packages[@]}" | awk 'NF {print $1}')
for conffile in /etc/qktoken.conf.example /etc/qktoken-pkcs11.conf.example; do
  grep -qx "$conffile" <<<"$conffiles" || fail "$conffile is not a conffile"
done
udev_rule=$(grep -E '/udev/rules\.d/70-qktoken\.rules$' "$work/contents" || true)
if [ -z "$udev_rule" ] || [ ! -f "$udev_rule" ]; then fail "the udev rule 70-qktoken.rules is not installed"; fi
phase_end install

echo "== run the installed programs against the installed simulator"
unset QKSIMD QKSIM_PRELOAD QKSIM_SOCKET LD_PRELOAD LD_LIBRARY_PATH PKG_CONFIG_PATH \
  QKTOKEN_CONF QKEDITOR_CONF QKTOKEN_PKCS11_CONF
run=$work/run
mkdir -m 700 "$run"
umask 077
pid=0A0B0C0D
key=00112233445566778899aabbccddeeff
so_pin=5152535455565758
default_user_pin=6162636465666768
cat >"$run/tokens.conf" <<EOF
[token]
model = QK10
pid = $pid
serial = 1011121314151617
so_pin = $so_pin

[token]
model = QK210
pid = $pid
serial = 2021222324252627
so_pin = $so_pin
transport_key = $key
EOF
serials=(1011121314151617 2021222324252627)
printf 'transport_key = %s\ndefault_user_pin = %s\n' "$key" "$default_user_pin" >"$run/qktoken.conf"
printf 'pid = %s\n' "$pid" >"$run/qktoken-pkcs11.conf"
cat >"$run/qkeditor.conf" <<EOF
product_id = $pid
so_pin = $so_pin
user_pin = 7172737475767778
default_user_pin = $default_user_pin
hmac_key = 0123456789abcdef0123456789abcdef
key = fedcba9876543210
EOF
# simulated PROGRAM ARGS...: the program against the two tokens, through the
# installed launcher.
simulated() {
  QKTOKEN_CONF=$run/qktoken.conf QKEDITOR_CONF=$run/qkeditor.conf QKTOKEN_PKCS11_CONF=$run/qktoken-pkcs11.conf \
    timeout 120 /usr/bin/qksim-run -f "$run/tokens.conf" -- "$@"
}
# names_both_tokens WHAT TEXT: TEXT, the output of WHAT, names both serials.
names_both_tokens() {
  local serial
  for serial in "${serials[@]}"; do
    grep -q "$serial" <<<"$2" || { fail "$1 does not name the token $serial:"; echo "$2"; return; }
  done
}
# installed NAME: found is the one path of the packages that ends in /NAME.
installed() {
  found=$(grep -E "/$1\$" "$work/contents" || true)
  if [ -z "$found" ] || [ ! -e "$found" ]; then fail "$1 is not installed"; found=/nonexistent; fi
}

# The example program of libqktoken-dev, built against the installed header
# and library with pkg-config and with CMake (shared and static); the test
# program of the simulator's client library likewise.
installed examples/qktoken_example.c; example=$found
qksim_use=$PWD/tests/install/qksim_use.cpp
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror "$example" $(pkg-config --cflags --libs qktoken) -o "$run/example-pkgconfig" ||
  fail "the example does not build with pkg-config"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$qksim_use" $(pkg-config --cflags --libs qksim) -o "$run/qksim-use-pkgconfig" ||
  fail "the client library's test program does not build with pkg-config"
mkdir "$run/cmake"
cat >"$run/cmake/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(example LANGUAGES C CXX)
find_package(qktoken 1 REQUIRED COMPONENTS static)
add_executable(example-cmake "$example")
target_link_libraries(example-cmake PRIVATE qktoken::qktoken)
add_executable(example-static "$example")
target_link_libraries(example-static PRIVATE qktoken::qktoken_static)
find_package(qksim 1 REQUIRED)
add_executable(qksim-use-cmake "$qksim_use")
set_target_properties(qksim-use-cmake PROPERTIES CXX_STANDARD 17)
target_link_libraries(qksim-use-cmake PRIVATE qksim::qksim)
EOF
if cmake -S "$run/cmake" -B "$run/cmake/build" >"$run/cmake.log" 2>&1 &&
   cmake --build "$run/cmake/build" >>"$run/cmake.log" 2>&1; then
  cp "$run/cmake/build/example-cmake" "$run/cmake/build/example-static" "$run/cmake/build/qksim-use-cmake" "$run/"
else
  cat "$run/cmake.log"; fail "the examples do not build with find_package(qktoken) and find_package(qksim)"
fi
ldd "$run/example-pkgconfig" | grep -Eq "libqktoken\.so\.1 => (/usr)?/lib/" ||
  fail "the example does not load the installed libqktoken.so.1"
normalise() { sed -E 's/^token [0-9]+:/token:/' | sort; }
expected=$(normalise <<EOF
settings: loaded, transport key set
found 2 token(s) with PID $pid
token 1: serial 1011121314151617, version 0102
token 2: serial 2021222324252627, version 0102
EOF
)
for program in example-pkgconfig example-cmake example-static; do
  [ -x "$run/$program" ] || continue
  if ! out=$(simulated "$run/$program" "$pid" 2>&1) || [ "$(normalise <<<"$out")" != "$expected" ]; then
    fail "$program under qksim-run printed:"; echo "$out"
  fi
done

for program in qksim-use-pkgconfig qksim-use-cmake; do
  [ -x "$run/$program" ] || continue
  if ! out=$(simulated "$run/$program" 2>&1) || [ "$out" != "tokens: 2, unplugged: yes, back: yes" ]; then
    fail "$program under qksim-run printed:"; echo "$out"
  fi
done

# The editor's whole run on the last token found.
if ! out=$(printf '\n\n\n\n' | simulated /usr/bin/qkeditor 2>&1) ||
   ! grep -q 'Test END\.\.\.\.\.\.!!!' <<<"$out"; then
  fail "qkeditor under qksim-run did not complete its run:"; echo "$out"
fi

for command in "/usr/bin/qktool list" "/usr/bin/qksim-ctl list"; do
  # shellcheck disable=SC2086
  if out=$(simulated $command 2>&1); then
    names_both_tokens "$command" "$out"
  else
    fail "$command under qksim-run failed:"; echo "$out"
  fi
done
# bash-completion's loader finds the completion where the package put it.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  bash -c '. /usr/share/bash-completion/bash_completion && __load_completion qktool && complete -p qktool' 2>&1 |
    grep -q ' _qktool qktool$' || fail "bash-completion does not load the completion of qktool"
fi

# p11-kit finds the module through its module file; pkcs11-tool loads it by
# its path. Both see the two tokens.
for tool in p11-kit pkcs11-tool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done
if out=$(simulated p11-kit list-modules 2>&1); then
  module=$(awk '/^[^ ]/ { on = ($1 == "qktoken:") } on' <<<"$out")
  grep -qx 'qktoken: libqktoken-pkcs11.so' <<<"$module" || { fail "p11-kit does not list the module:"; echo "$out"; }
  names_both_tokens "p11-kit list-modules" "$(grep 'serial-number:' <<<"$module")"
else
  fail "p11-kit list-modules under qksim-run failed:"; echo "$out"
fi
installed "$triplet/pkcs11/libqktoken-pkcs11.so"; p11_module=$found
if out=$(simulated pkcs11-tool --module "$p11_module" -L 2>&1); then
  names_both_tokens "pkcs11-tool -L" "$(grep 'token label' <<<"$out")"
else
  fail "pkcs11-tool --module $p11_module -L under qksim-run failed:"; echo "$out"
fi

# The application test example: the login program built from the installed
# source, its test run with the installed qksim-run and qksim-ctl.
installed examples/qktoken_login.c; login_source=$found
installed examples/app_test.sh; app_test=$found
# shellcheck disable=SC2046
if cc -std=c11 -Wall -Werror "$login_source" $(pkg-config --cflags --libs qktoken) -o "$run/qktoken_login"; then
  if ! out=$(PATH=/usr/bin:/bin timeout 300 sh "$app_test" "$run/qktoken_login" 2>&1) || grep -q FAIL <<<"$out"; then
    fail "the application test example failed:"; echo "$out"
  fi
else
  fail "the example login program does not build with pkg-config"
fi
phase_end run

echo "== purge"
purge_all
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is still known to dpkg: $state"
done
# Everything the packages brought goes with them; folders that were there
# before stay.
while read -r path; do
  if exists "$path" && ! grep -qxF "$path" "$work/existing-before"; then fail "left behind: $path"; fi
done <"$work/contents"
while read -r path; do
  fail "left behind: $path"
done < <(snapshot | comm -13 "$work/tree-before" - | grep -vxF -f "$work/contents" || true)
phase_end purge

end_if_failed
echo "packages: ${packages[*]} built, lint-free, installed, run and purged without a trace"
