#!/usr/bin/env bash
# Fail when a name exported by the version script has no documentation in the
# public header.
#
#   scripts/check-header-docs.sh [qktoken.map [qktoken.h]]
#   scripts/check-header-docs.sh --exported [qktoken.map]   (only list the names)
#
# A declaration is documented when the comment right above it names it. A run
# of declarations without blank lines between them may share one comment that
# names each of them; a comment after the declaration on its last line counts
# too. A blank line, a preprocessor line or any other code ends the reach of a
# comment. Also reported: exported names the header does not declare, and
# QK_EXPORT declarations the version script does not export.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
list_only=0
if [ "${1:-}" = --exported ]; then list_only=1; shift; fi
map=${1:-$root/qktoken/qktoken.map}
header=${2:-$root/qktoken/include/qktoken.h}

# Names between "global:" and "local:", without comments.
exported=$(perl -0777 -pe 's{/\*.*?\*/}{}gs' "$map" |
  awk '/global:/ {on = 1; sub(/.*global:/, "")} /local:/ {on = 0} on' |
  tr ';' '\n' | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u)
if [ $list_only -eq 1 ]; then
  printf '%s\n' "$exported"
  exit 0
fi

# One line per QK_EXPORT declaration of the header: "name documented|undocumented".
declared=$(awk '
  function ends_comment_reach() { comment = "" }
  function names(text, name) {
    return text ~ ("(^|[^A-Za-z0-9_])" name "([^A-Za-z0-9_]|$)")
  }
  function finish_decl(decl, trailing,   name, code) {
    code = decl
    if (code ~ /\(/) {               # function: the identifier before "("
      sub(/\(.*/, "", code)
    } else {                         # object: the last identifier before "[" or ";"
      sub(/[[;].*/, "", code)
    }
    gsub(/[^A-Za-z0-9_]+$/, "", code)
    name = code
    sub(/.*[^A-Za-z0-9_]/, "", name)
    print name, ((names(comment, name) || names(trailing, name)) ? "documented" : "undocumented")
  }
  in_comment {
    comment = comment "\n" $0
    if ($0 ~ /\*\//) in_comment = 0
    next
  }
  in_decl {
    decl = decl " " $0
    if ($0 ~ /;/) { in_decl = 0; t = decl; sub(/^[^;]*;/, "", t); finish_decl(decl, t) }
    next
  }
  /^[ \t]*\/\*/ {
    if (!after_comment) comment = ""   # a comment after a declaration starts a new group
    comment = comment "\n" $0
    after_comment = 1; after_decl = 0
    if ($0 !~ /\*\//) in_comment = 1
    next
  }
  /^[ \t]*QK_EXPORT[ \t]/ && !/^[ \t]*#/ {
    decl = $0; after_comment = 0; after_decl = 1
    if ($0 ~ /;/) { t = $0; sub(/^[^;]*;/, "", t); finish_decl(decl, t) }
    else in_decl = 1
    next
  }
  { ends_comment_reach(); after_comment = 0; after_decl = 0 }
' "$header")

status=0
while read -r name; do
  state=$(awk -v n="$name" '$1 == n {print $2; exit}' <<<"$declared")
  case $state in
    documented) ;;
    undocumented) echo "undocumented in $(basename "$header"): $name (no comment naming it right above its declaration)"; status=1 ;;
    *) echo "exported but not declared in $(basename "$header"): $name"; status=1 ;;
  esac
done <<<"$exported"
while read -r name state; do
  [ -n "$name" ] || continue
  if ! grep -qx "$name" <<<"$exported"; then
    echo "declared QK_EXPORT but not exported by $(basename "$map"): $name"
    status=1
  fi
done <<<"$declared"

if [ $status -eq 0 ]; then
  echo "all $(wc -l <<<"$exported") exported names are documented"
fi
exit $status
