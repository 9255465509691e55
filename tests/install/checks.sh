# Shared by the install and package test scripts (sourced): failed checks
# are counted so that one run reports all of them.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# logged LOG command...: run quietly, show the log and stop when it fails.
logged() {
  local log=$1; shift
  "$@" >>"$log" 2>&1 || { cat "$log"; echo "FAIL: $*"; exit 1; }
}
# Ends the script with status 1 after any failed check.
end_if_failed() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
}
