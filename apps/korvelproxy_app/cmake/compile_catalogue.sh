#!/usr/bin/env bash
# Compiles a catalogue, refusing one whose translations would not take the
# program's values: every translation that goes into the compiled catalogue
# is checked against the printf conversions of its text in the template.
# The template's format flags count, not the catalogue's own: msgfmt checks
# only texts the catalogue itself flags, and a flag dropped by hand or by an
# editor let "%d" stand in for "%s" (a crash when the text is shown).
#
#   compile_catalogue.sh TEMPLATE.pot CATALOGUE.po OUT.mo
set -euo pipefail
pot=$1 po=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Fuzzy entries are never compiled; what is left takes the template's flags.
msgattrib --no-fuzzy --output-file="$work/compiled.po" "$po"
msgmerge --quiet --no-fuzzy-matching --output-file="$work/flagged.po" "$work/compiled.po" "$pot"
if ! msgfmt --check --use-fuzzy --output-file=/dev/null "$work/flagged.po"; then
  echo "FAIL: $(basename "$po"): a translation does not keep its text's conversions" >&2
  exit 1
fi
msgfmt --check --output-file="$out" "$po"
