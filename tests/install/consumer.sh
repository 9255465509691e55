#!/usr/bin/env bash
# Install the build into a staging folder (DESTDIR, prefix /usr), check what
# landed there, then build the example program against the staged install
# three ways (pkg-config, find_package, the relocatable objects) and run each
# against simulated tokens through the staged simulator launcher, as well as
# pkcs11-tool with the staged PKCS#11 module; build a program against the
# staged simulator client library two ways, and run the application test
# example with the staged qksim-run and qksim-ctl.
#
# Environment (set by CTest): QK_SOURCE_DIR, QK_BUILD_DIR, QK_WORK_DIR,
# CMAKE_COMMAND, CC, CXX, and QK_LAYOUT, the install layout written by packaging/
# (GNUInstallDirs values, QKTOKEN_SYSCONFDIR, QK_UDEV_RULES_DIR, QK_SIM_DIR,
# the build's QK_VENDOR_ID and QK_PRODUCT_ID).
set -euo pipefail
# shellcheck source=/dev/null
. "$QK_LAYOUT"

prefix=/usr
work=$QK_WORK_DIR
stage=$work/stage
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# shellcheck source=checks.sh
. "$QK_SOURCE_DIR/tests/install/checks.sh"

# A GNUInstallDirs value as a path inside the stage.
staged() { case $1 in /*) echo "$stage$1" ;; *) echo "$stage$prefix/$1" ;; esac; }
lib=$(staged "$CMAKE_INSTALL_LIBDIR")
inc=$(staged "$CMAKE_INSTALL_INCLUDEDIR")
bin=$(staged "$CMAKE_INSTALL_BINDIR")
man=$(staged "$CMAKE_INSTALL_MANDIR")
doc=$(staged "$CMAKE_INSTALL_DOCDIR")
udev=$(staged "$QK_UDEV_RULES_DIR")
sim=$(staged "$QK_SIM_DIR")
etc=$stage$QKTOKEN_SYSCONFDIR

echo "== install into $stage$prefix"
DESTDIR=$stage logged install.log "$CMAKE_COMMAND" --install "$QK_BUILD_DIR" --prefix "$prefix"

echo "== installed files"
for f in "$lib/libqktoken.so.1.0.0" "$lib/libqktoken.a" \
         "$lib/qktoken/qk210hid.o" "$lib/qktoken/desen.o" "$lib/qktoken/qk210api.o" \
         "$sim/libqksim_preload.so" "$sim/qksimd" "$sim/qksim-ssh-pkcs11-helper" "$inc/qktoken.h" \
         "$lib/pkgconfig/qktoken.pc" "$lib/cmake/qktoken/qktokenConfig.cmake" \
         "$lib/cmake/qktoken/qktokenConfigVersion.cmake" \
         "$man/man1/qkeditor.1" "$man/man1/qksim-run.1" "$man/man3/qktoken.3" "$doc/LICENSE" \
         "$doc/examples/qktoken_example.c" "$etc/qktoken.conf.example" \
         "$udev/70-qktoken.rules" \
         "$lib/libqksim.a" "$inc/qksim/simulator.h" "$inc/qksim/token_records.h" "$lib/pkgconfig/qksim.pc" \
         "$lib/cmake/qksim/qksimConfig.cmake" "$lib/cmake/qksim/qksimConfigVersion.cmake" \
         "$man/man1/qksim-run.1" "$man/man1/qksim-ctl.1" \
         "$doc/examples/qktoken_login.c" "$doc/examples/app_test.sh"; do
  [ -f "$f" ] || fail "not installed: ${f#"$stage"}"
done
for f in "$man/man1/qktool.1" "$(staged "$QK_BASH_COMPLETION_DIR")/qktool"; do
  [ -f "$f" ] || fail "not installed: ${f#"$stage"}"
done
cmp -s "$inc/qksim/simulator.h" "$QK_SOURCE_DIR/sim/include/qksim/simulator.h" || fail "qksim/simulator.h differs"
cmp -s "$inc/qksim/token_records.h" "$QK_SOURCE_DIR/sim/src/common/token_records.h" || fail "qksim/token_records.h differs"
for f in qkeditor qksim-run qksim-ctl qktool; do
  [ -x "$bin/$f" ] || fail "not installed as a program: $prefix/$CMAKE_INSTALL_BINDIR/$f"
done
[ "$(readlink -f "$bin/qksim-run")" = "$(readlink -f "$sim/qksim-run")" ] ||
  fail "$prefix/$CMAKE_INSTALL_BINDIR/qksim-run does not lead to the launcher beside the daemon"
[ "$(readlink "$lib/libqktoken.so.1")" = libqktoken.so.1.0.0 ] || fail "libqktoken.so.1 link"
[ "$(readlink "$lib/libqktoken.so")" = libqktoken.so.1 ] || fail "libqktoken.so link"
readelf -d "$lib/libqktoken.so.1.0.0" | grep -q 'Library soname: \[libqktoken.so.1\]' ||
  fail "SONAME is not libqktoken.so.1"
cmp -s "$inc/qktoken.h" "$QK_SOURCE_DIR/qktoken/include/qktoken.h" || fail "header differs"

# The example settings: private, and no value set.
[ "$(stat -c %a "$etc/qktoken.conf.example")" = 600 ] || fail "qktoken.conf.example is not mode 0600"
if grep -Ev '^[[:space:]]*(#|$)' "$etc/qktoken.conf.example"; then
  fail "qktoken.conf.example sets a value"
fi

# The udev rule: this build's identifiers, and the group alternative.
vendor=$(printf '%04x' $((QK_VENDOR_ID)))
product=$(printf '%04x' $((QK_PRODUCT_ID)))
rule="SUBSYSTEM==\"usb\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", ENV{ID_SECURITY_TOKEN}=\"1\", TAG+=\"uaccess\""
[ "$(grep -Ev '^[[:space:]]*(#|$)' "$udev/70-qktoken.rules")" = "$rule" ] ||
  fail "udev rule is not: $rule"
grep -q '^#.*GROUP="plugdev", MODE="0660"' "$udev/70-qktoken.rules" || fail "udev rule lacks the group alternative"

# Nothing installed may point back into the build or source tree (RUNPATH,
# compiled-in paths, scripts). Debug information is not loaded and not looked at.
for f in "$bin"/* "$lib"/libqktoken.so.1.0.0 "$lib"/qktoken/* "$sim"/* "$lib"/pkgconfig/* "$lib"/cmake/qktoken/*; do
  if strings -d "$f" | grep -F -e "$QK_BUILD_DIR" -e "$QK_SOURCE_DIR" >/dev/null; then
    fail "${f#"$stage"} refers to the build or source tree"
  fi
done

echo "== PKCS#11 module"
p11mod=$lib/pkcs11/libqktoken-pkcs11.so
p11configs=$(staged "$QK_P11KIT_MODULE_CONFIGS")
for f in "$p11mod" "$p11configs/qktoken.module" "$etc/qktoken-pkcs11.conf.example" \
         "$man/man7/qktoken-pkcs11.7"; do
  [ -f "$f" ] || fail "not installed: ${f#"$stage"}"
done
case $CMAKE_INSTALL_LIBDIR in /*) p11path=$CMAKE_INSTALL_LIBDIR ;; *) p11path=$prefix/$CMAKE_INSTALL_LIBDIR ;; esac
grep -qx "module: $p11path/pkcs11/libqktoken-pkcs11.so" "$p11configs/qktoken.module" ||
  fail "qktoken.module does not name the installed module"
if grep -Ev '^[[:space:]]*(#|$)' "$etc/qktoken-pkcs11.conf.example"; then
  fail "qktoken-pkcs11.conf.example sets a value"
fi
others=$(nm -D --defined-only "$p11mod" | awk '{print $NF}' | grep -v '^C_' || true)
[ -z "$others" ] || fail "the module exports more than the C_* names: $others"
nm -D --defined-only "$p11mod" | awk '{print $NF}' | grep -qx C_GetFunctionList ||
  fail "the module does not export C_GetFunctionList"
if strings -d "$p11mod" | grep -F -e "$QK_BUILD_DIR" -e "$QK_SOURCE_DIR" >/dev/null; then
  fail "the module refers to the build or source tree"
fi

echo "== exported names"
"$QK_SOURCE_DIR/scripts/check-header-docs.sh" --exported "$QK_SOURCE_DIR/qktoken/qktoken.map" >expected-exports
nm -D --defined-only "$lib/libqktoken.so.1" | awk '{print $NF}' | sed 's/@.*//' | sort -u >exports
if ! diff expected-exports exports >exports.diff; then
  fail "exported names differ from qktoken.map (< only in the map, > only in the library):"
  cat exports.diff
fi

echo "== build the example"
example=$QK_SOURCE_DIR/examples/qktoken_example.c
# The README quotes the example's core; every quoted line must still be there.
trim() { sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' "$@"; }
trim "$example" >example-lines
awk '/^## Use from C and C\+\+/ {on = 1} on && /^```c/ {code = 1; next}
     code && /^```/ {exit} code' "$QK_SOURCE_DIR/README.md" | trim | grep -v '^$' >readme-lines
[ -s readme-lines ] || fail "README quotes no C code of the example"
while read -r l; do
  grep -Fxq -- "$l" example-lines || fail "README line not in the example: $l"
done <readme-lines
cflags=(-std=c11 -Wall -Wextra -Werror)

# (a) pkg-config, through the stage as a sysroot.
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
# shellcheck disable=SC2046
"$CC" "${cflags[@]}" "$example" $(pkg-config --cflags --libs qktoken) -o example-pkgconfig
for word in -lqktoken -lusb -lcrypto -lpthread; do
  pkg-config --static --libs qktoken | grep -qw -- "$word" || fail "pkg-config --static lacks $word"
done
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# (b) find_package, shared and static targets, in a C-only project.
mkdir -p cmake-consumer
cat >cmake-consumer/CMakeLists.txt <<EOF
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(qktoken 1 REQUIRED COMPONENTS static)
if(NOT qktoken_DIR MATCHES "^$stage/")
  message(FATAL_ERROR "qktoken found outside the stage: \${qktoken_DIR}")
endif()
add_executable(example-cmake "$example")
target_compile_options(example-cmake PRIVATE ${cflags[*]})
target_link_libraries(example-cmake PRIVATE qktoken::qktoken)
add_executable(example-cmake-static "$example")
target_link_libraries(example-cmake-static PRIVATE qktoken::qktoken_static)
EOF
logged cmake-consumer.log "$CMAKE_COMMAND" -S cmake-consumer -B cmake-consumer/build \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$stage$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
logged cmake-consumer.log "$CMAKE_COMMAND" --build cmake-consumer/build
cp cmake-consumer/build/example-cmake cmake-consumer/build/example-cmake-static .

# An unknown component: optional, it is just not found; required, the search
# fails naming it.
mkdir -p cmake-unknown
cat >cmake-unknown/CMakeLists.txt <<EOF
cmake_minimum_required(VERSION 3.25)
project(unknown LANGUAGES C)
find_package(qktoken 1 REQUIRED OPTIONAL_COMPONENTS bogus)
if(qktoken_bogus_FOUND OR NOT TARGET qktoken::qktoken)
  message(FATAL_ERROR "optional component: bogus found or qktoken::qktoken missing")
endif()
message(STATUS "optional component passed")
find_package(qktoken 1 REQUIRED COMPONENTS bogus)
EOF
if "$CMAKE_COMMAND" -S cmake-unknown -B cmake-unknown/build -DCMAKE_C_COMPILER="$CC" \
     -DCMAKE_PREFIX_PATH="$stage$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >cmake-unknown.log 2>&1; then
  fail "find_package(qktoken REQUIRED COMPONENTS bogus) succeeded"
fi
if ! grep -q 'optional component passed' cmake-unknown.log ||
   ! grep -q 'qktoken has no component bogus' cmake-unknown.log; then
  fail "unknown components not handled as expected:"; cat cmake-unknown.log
fi

# (c) the three relocatable objects with the plain C driver: no C++ runtime.
"$CC" "${cflags[@]}" -I"$inc" "$example" \
  "$lib/qktoken/qk210hid.o" "$lib/qktoken/desen.o" "$lib/qktoken/qk210api.o" \
  -lusb -lcrypto -lpthread -o example-objects
for f in example-objects example-cmake-static; do
  if readelf -d "$f" | grep -E 'NEEDED.*(libstdc\+\+|libqktoken)'; then
    fail "$f needs the C++ runtime or the shared library"
  fi
done

echo "== run the example against simulated tokens"
# The staged launcher must find the staged daemon and interposer by itself.
unset QKSIMD QKSIM_PRELOAD LD_PRELOAD
pid=0A0B0C0D
key=00112233445566778899aabbccddeeff
umask 077
cat >tokens.conf <<EOF
[token]
model = QK10
pid = $pid
serial = 1011121314151617
version = 0101

[token]
model = QK210
pid = $pid
serial = 2021222324252627
version = 0210
transport_key = $key
EOF
printf 'transport_key = %s\n' "$key" >qktoken.conf
# The order of discovery is the order of the USB scan; compare without it.
normalise() { sed -E 's/^token [0-9]+:/token:/' | sort; }
expected=$(normalise <<EOF
settings: loaded, transport key set
found 2 token(s) with PID $pid
token 1: serial 1011121314151617, version 0101
token 2: serial 2021222324252627, version 0210
EOF
)
for program in example-pkgconfig example-cmake example-cmake-static example-objects; do
  if ! out=$(QKTOKEN_CONF=$work/qktoken.conf LD_LIBRARY_PATH=$lib \
             timeout 120 "$bin/qksim-run" -f "$work/tokens.conf" -- "./$program" "$pid" 2>&1); then
    fail "$program failed:"; echo "$out"; continue
  fi
  if [ "$(normalise <<<"$out")" != "$expected" ]; then
    fail "$program printed:"; echo "$out"
  fi
done

echo "== the installed PKCS#11 module finds both tokens"
printf 'pid = %s\n' "$pid" >qktoken-pkcs11.conf
if ! out=$(QKTOKEN_CONF=$work/qktoken.conf QKTOKEN_PKCS11_CONF=$work/qktoken-pkcs11.conf \
           timeout 120 "$bin/qksim-run" -f "$work/tokens.conf" -- pkcs11-tool --module "$p11mod" -L 2>&1); then
  fail "pkcs11-tool -L failed:"; echo "$out"
fi
for label in "QK10 1011121314151617" "QK210 2021222324252627"; do
  grep -q "token label        : $label" <<<"$out" || { fail "pkcs11-tool -L lacks $label:"; echo "$out"; }
done

echo "== the simulator's client library, through pkg-config and find_package"
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
# shellcheck disable=SC2046
"$CXX" -std=c++17 -Wall -Wextra -Werror "$QK_SOURCE_DIR/tests/install/qksim_use.cpp" \
  $(pkg-config --cflags --libs qksim) -o qksim-use-pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
mkdir -p qksim-consumer
cat >qksim-consumer/CMakeLists.txt <<EOF
cmake_minimum_required(VERSION 3.25)
project(qksim_consumer LANGUAGES CXX)
find_package(qksim 1 REQUIRED)
if(NOT qksim_DIR MATCHES "^$stage/")
  message(FATAL_ERROR "qksim found outside the stage: \${qksim_DIR}")
endif()
add_executable(qksim-use-cmake "$QK_SOURCE_DIR/tests/install/qksim_use.cpp")
set_target_properties(qksim-use-cmake PROPERTIES CXX_STANDARD 17)
target_link_libraries(qksim-use-cmake PRIVATE qksim::qksim)
EOF
logged qksim-consumer.log "$CMAKE_COMMAND" -S qksim-consumer -B qksim-consumer/build \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$stage$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
logged qksim-consumer.log "$CMAKE_COMMAND" --build qksim-consumer/build
cp qksim-consumer/build/qksim-use-cmake .
for program in qksim-use-pkgconfig qksim-use-cmake; do
  out=$(timeout 120 "$bin/qksim-run" -f "$work/tokens.conf" -- "./$program" 2>&1) ||
    { fail "$program failed:"; echo "$out"; continue; }
  [ "$out" = "tokens: 2, unplugged: yes, back: yes" ] || { fail "$program printed:"; echo "$out"; }
done

echo "== the application test example, with the staged simulator"
"$CC" "${cflags[@]}" -I"$inc" "$doc/examples/qktoken_login.c" -L"$lib" -lqktoken -o qktoken_login
if ! out=$(PATH="$bin:$PATH" LD_LIBRARY_PATH=$lib timeout 300 sh "$doc/examples/app_test.sh" ./qktoken_login 2>&1) ||
   printf '%s\n' "$out" | grep -q FAIL; then
  fail "the application test example failed:"
  echo "$out"
fi

echo "== the installed editor starts against the installed library"
set +e
out=$(QKEDITOR_CONF=$work/missing.conf LD_LIBRARY_PATH=$lib "$bin/qkeditor" </dev/null 2>&1)
rc=$?
set -e
[ $rc -eq 78 ] || fail "qkeditor without settings exited $rc (expected 78): $out"

echo "== the installed qktool lists the simulated tokens"
if ! out=$(QKTOKEN_CONF=$work/qktoken.conf LD_LIBRARY_PATH=$lib \
           timeout 120 "$bin/qksim-run" -f "$work/tokens.conf" -- "$bin/qktool" list --json 2>&1); then
  fail "qktool list failed: $out"
elif [ "$(grep -c '"state": "usable"' <<<"$out")" != 2 ]; then
  fail "qktool list did not show both tokens usable: $out"
fi

end_if_failed
echo "consumer: staged install checked, example built three ways and run against the simulator"
