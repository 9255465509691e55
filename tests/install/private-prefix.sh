#!/usr/bin/env bash
# A user's install into a private prefix: configure a fresh tree with
# CMAKE_INSTALL_PREFIX below the work folder, build and install it, and run
# every installed program without LD_LIBRARY_PATH. A program that cannot find
# libqktoken.so.1 exits with 127 before main.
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

end_if_failed
echo "private prefix: $programs installed programs run without LD_LIBRARY_PATH"
