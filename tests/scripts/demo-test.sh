#!/usr/bin/env bash
# scripts/demo.sh in a build folder of its own: it runs the editor to its
# end, and the editor's read of the data area shows the content the demo
# gave the simulated tokens.
#
# Environment (set by CTest): QK_SOURCE_DIR, QK_WORK_DIR.
set -euo pipefail
rm -rf "$QK_WORK_DIR"
mkdir -p "$QK_WORK_DIR"
transcript=$QK_WORK_DIR/transcript
unset QKTOKEN_CONF QKEDITOR_CONF LD_PRELOAD
if ! QK_DEMO_BUILD_DIR=$QK_WORK_DIR/build "$QK_SOURCE_DIR/scripts/demo.sh" >"$transcript" 2>&1; then
  cat "$transcript"
  echo "FAIL: scripts/demo.sh failed"
  exit 1
fi
# The dump of the read: the text's first bytes in the character column.
if ! awk '/bytes read\./ {on = 1; next} on && /^$/ {exit} on' "$transcript" |
     grep -q '    Data area of the$'; then
  cat "$transcript"
  echo "FAIL: the read of the data area does not show the demo's content"
  exit 1
fi
grep -q '^== qkeditor completed its run ==$' "$transcript" || { cat "$transcript"; exit 1; }
echo "demo: the editor ran to its end and showed the tokens' data area"
