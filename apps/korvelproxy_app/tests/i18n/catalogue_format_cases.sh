#!/usr/bin/env bash
# Catalogues made from a real one with one translation changed, each either
# compiled or refused by the build's compile step (and refused by the
# catalogue check too). A translation must keep its text's printf
# conversions whatever flags the catalogue itself carries.
#
#   catalogue_format_cases.sh TEMPLATE.pot CATALOGUE.po
set -uo pipefail
pot=$1 po=$2
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# expectation | what | perl substitution over the whole catalogue
cases=(
  'compiled|the catalogue as it is|s/^//'
  'compiled|values reordered by position|s/(msgctxt "tray title"\nmsgid "%s \(%s\)"\nmsgstr )"%s \(%s\)"/$1"%2\$s (%1\$s)"/'
  'compiled|a fuzzy translation is left out, not compiled|s/#, c-format\n(msgid "Version %s"\nmsgstr )"Version %s"/#, fuzzy, c-format\n$1"Version %d%n"/'
  'refused|another conversion, flag kept|s/(msgid "Version %s"\nmsgstr )"Version %s"/$1"Version %d"/'
  'refused|another conversion, flag dropped|s/#, c-format\n(msgid "Version %s"\nmsgstr )"Version %s"/$1"Version %d%n"/'
  'refused|a value missing, flag dropped|s/#, c-format\n(msgctxt "tray title"\nmsgid "%s \(%s\)"\nmsgstr )"%s \(%s\)"/$1"%s"/'
  'refused|a plural form with another conversion, flag dropped|s/#, c-format\n(msgid "Trying again in %d second"\n(?:.*\n)*?msgstr\[1\] )"Neuer Versuch in %d Sekunden"/$1"Neuer Versuch in %s Sekunden"/'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r want what change <<<"$entry"
  case_po="$work/de.po"
  perl -0pe "$change" "$po" >"$case_po"
  if [ "$what" != "the catalogue as it is" ] && cmp -s "$po" "$case_po"; then
    echo "FAIL: $what: the change did not apply" >&2
    status=1
    continue
  fi
  got=compiled
  "$here/../../cmake/compile_catalogue.sh" "$pot" "$case_po" "$work/out.mo" 2>"$work/err" || got=refused
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: $got, expected $want" >&2
    cat "$work/err" >&2
    status=1
  fi
  if [ "$want" = refused ] && "$here/check_catalogues.sh" "$pot" "$case_po" >/dev/null 2>&1; then
    echo "FAIL: $what: the catalogue check passed it" >&2
    status=1
  fi
  [ "$got" = "$want" ] && echo "ok: $what ($got)"
done
exit "$status"
