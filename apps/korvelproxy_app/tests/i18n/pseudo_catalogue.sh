#!/usr/bin/env bash
# A pseudo-translation of the template: every text wrapped in ⟦…⟧, so a
# test sees at a glance which visible text did not come from the catalogue.
#
#   pseudo_catalogue.sh TEMPLATE.pot OUT.mo
set -euo pipefail
pot=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The template's header leaves the charset and the plural rule open.
sed -e 's/charset=CHARSET/charset=UTF-8/' \
    -e 's/^"Plural-Forms: .*/"Plural-Forms: nplurals=2; plural=(n != 1);\\n"/' \
    -e 's/^"Language: .*/"Language: en_XA\\n"/' "$pot" >"$work/template.po"
msgen --output-file="$work/english.po" "$work/template.po"
msgfilter --keep-header --input="$work/english.po" --output-file="$work/pseudo.po" \
  sed -e '1s/^/⟦/' -e '$s/$/⟧/'
mkdir -p "$(dirname "$out")"
msgfmt --check-format --output-file="$out" "$work/pseudo.po"
