#!/usr/bin/env bash
# A user's install into a private prefix: configure a fresh tree with
# CMAKE_INSTALL_PREFIX below the work folder, build and install it, and run
# every installed program without LD_LIBRARY_PATH (a program that cannot find
# libqktoken.so.1 exits with 127 before main); build one with pkg-config
# likewise, load qktool's bash completion from the user's folder, and
# uninstall.
#
# Environment (set by CTest): QK_SOURCE_DIR, QK_WORK_DIR, CMAKE_COMMAND, CC, CXX.
set -euo pipefail

work=$QK_WORK_DIR
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# shellcheck source=checks.sh
. "$QK_SOURCE_DIR/tests/install/checks.sh"

echo "== configure, build and install with the prefix $prefix"
logged build.log "$CMAKE_COMMAND" -S "$QK_SOURCE_DIR" -B tree -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_INSTALL_PREFIX="$prefix"
logged build.log "$CMAKE_COMMAND" --build tree -j 2
logged build.log "$CMAKE_COMMAND" --install tree
# The install says where to link the p11-kit module file, which p11-kit does
# not look for below the prefix.
grep -qF "ln -s $prefix/share/p11-kit/modules/qktoken.module ~/.config/pkcs11/modules/" build.log ||
  fail "the install does not say where to link the p11-kit module file"

unset LD_LIBRARY_PATH LD_PRELOAD
echo "== every installed program finds its libraries"
programs=0
for f in "$prefix"/bin/*; do
  if [ ! -x "$f" ] || ! head -c4 "$f" | grep -q 'ELF'; then continue; fi
  programs=$((programs + 1))
  if ldd "$f" | grep -q 'not found'; then
    fail "${f#"$prefix"/} misses a library:"; ldd "$f"
  fi
done
[ "$programs" -ge 2 ] || fail "expected at least qkeditor and qksim-run in bin/, found $programs programs"

echo "== the editor starts"
set +e
out=$(QKEDITOR_CONF=$work/missing.conf "$prefix/bin/qkeditor" </dev/null 2>&1)
rc=$?
set -e
# 78: it ran and refused the missing settings file.
[ $rc -eq 78 ] || fail "qkeditor exited $rc (expected 78): $out"

echo "== a program built with pkg-config finds the library"
# shellcheck disable=SC2046
"$CC" -std=c11 "$QK_SOURCE_DIR/examples/qktoken_example.c" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs qktoken) -o example
if ldd ./example | grep -q 'not found'; then fail "a program built with pkg-config misses the library:"; ldd ./example; fi

echo "== bash completion, loaded from the user's folder as the README says"
home=$work/home
mkdir -p "$home/.local/share/bash-completion/completions"
ln -s "$prefix/share/bash-completion/completions/qktool" "$home/.local/share/bash-completion/completions/"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  # WORDS|what completing the last word offers (among other words).
  while IFS='|' read -r words expected; do
    got=$(HOME=$home PATH=$prefix/bin:$PATH bash -c '
      . /usr/share/bash-completion/bash_completion
      __load_completion qktool || exit 1
      read -ra COMP_WORDS <<<"$1"; [[ $1 == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _qktool; echo "${COMPREPLY[*]}"' completion "$words") || { fail "completion of qktool not loaded"; break; }
    for word in $expected; do
      grep -qw -- "$word" <<<"$got" || fail "completing '$words' offers '$got', not $word"
    done
  done <<'EOF'
qktool rs|rsa
qktool rsa si|sign
qktool rsa sign --in|--input
qktool rsa sign --ou|--output
qktool rsa sign --hash |sha1 sha256 sha384 sha512
qktool pin reset --pin-f|--pin-file
EOF
fi

echo "== uninstall leaves nothing of the install"
logged build.log "$CMAKE_COMMAND" --build tree --target uninstall
left=$(find "$prefix" \( -type f -o -type l -o -name 'qk*' \) -print)
[ -z "$left" ] || fail "left behind after the uninstall: $left"

end_if_failed
echo "private prefix: $programs installed programs run without LD_LIBRARY_PATH"
