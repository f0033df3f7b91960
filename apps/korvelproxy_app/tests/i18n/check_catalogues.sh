#!/usr/bin/env bash
# Each catalogue against the template: it compiles with every check, every
# text of the template has a translation (none missing, none fuzzy) and it
# keeps no translation of a text the program no longer has.
#
#   check_catalogues.sh TEMPLATE.pot CATALOGUE.po...
set -uo pipefail
pot=$1
shift
((${#@})) || { echo "FAIL: no catalogues" >&2; exit 1; }
status=0
for po in "$@"; do
  name=$(basename "$po")
  if ! "$(dirname "$0")/../../cmake/compile_catalogue.sh" "$pot" "$po" /dev/null; then
    echo "FAIL: $name does not compile cleanly" >&2
    status=1
  fi
  if ! msgcmp -N "$po" "$pot"; then
    echo "FAIL: $name lacks translations of texts in the template (update it with msgmerge)" >&2
    status=1
  fi
  if ! msgcmp -N --use-untranslated "$pot" "$po"; then
    echo "FAIL: $name translates texts the template no longer has" >&2
    status=1
  fi
  [ "$status" = 0 ] && echo "ok: $name"
done
exit "$status"
