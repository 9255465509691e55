#!/usr/bin/env bash
# The documentation check must pass a documented header and name every fault
# of a faulty one (it would otherwise pass vacuously).
#   check-header-docs-test.sh <path of check-header-docs.sh>
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/good.map" <<'MAP'
{ global: /* a comment;
   over two lines; not_a_name */
    f_one; f_two; f_three; obj_a;
    obj_b;
  local: *; };
MAP
cat >"$work/good.h" <<'HDR'
/*
 * f_one - a multi-line comment
 * naming the function.
 */
QK_EXPORT int f_one(int a,
                    int b);
/* f_two, f_three - one comment for a run of declarations. */
QK_EXPORT int f_two(void);
QK_EXPORT void f_three(unsigned char buffer[8]);
/* obj_a - an object. */
QK_EXPORT extern struct thing obj_a;
QK_EXPORT extern const int obj_b[4];  /* obj_b - documented after it */
HDR
"$check" "$work/good.map" "$work/good.h" >/dev/null

sed -e 's/obj_b;/obj_b; f_missing;/' "$work/good.map" >"$work/bad.map"
cat >"$work/bad.h" <<'HDR'
/* f_one - separated from its declaration by a blank line. */

QK_EXPORT int f_one(int a, int b);
/* f_two - a shared comment that does not name the second one. */
QK_EXPORT int f_two(void);
QK_EXPORT void f_three(unsigned char buffer[8]);
/* obj_a - fine. */
QK_EXPORT extern struct thing obj_a;
#define SOMETHING 1
QK_EXPORT extern const int obj_b[4];
/* f_hidden - declared for export but not in the map. */
QK_EXPORT int f_hidden(void);
HDR
if "$check" "$work/bad.map" "$work/bad.h" >"$work/out"; then
  echo "the check passed a faulty header"; exit 1
fi
found=$(sed -e 's/ (.*//' "$work/out" | sort)
expected=$(sort <<'OUT'
undocumented in bad.h: f_one
undocumented in bad.h: f_three
undocumented in bad.h: obj_b
exported but not declared in bad.h: f_missing
declared QK_EXPORT but not exported by bad.map: f_hidden
OUT
)
if [ "$found" != "$expected" ]; then
  echo "unexpected report:"; cat "$work/out"; exit 1
fi
echo "check-header-docs: good header passes, faulty header reported as expected"
