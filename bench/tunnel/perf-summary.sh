#!/usr/bin/env bash
# Flat profile of one perf recording, as run.sh writes it: first the share
# of every program and library, then each program's hottest symbols.
# The first part is in shares of all samples, the second of the program's own. Code without symbols
# (libcrypto's assembly, mostly AES-GCM) is summed into one line per library.
#
#   bench/tunnel/perf-summary.sh PERF_DATA >SUMMARY.txt
set -euo pipefail
data=$1
report() { perf report -q -i "$data" --no-children --stdio -g none "$@" 2>/dev/null | sed '/^ *$/d'; }
echo "# share by program and library"
report --sort comm,dso --percent-limit 0.5
for comm in $(report --sort comm | awk '{ print $2 }'); do
  echo
  echo "# $comm: hottest symbols, share of its own samples"
  report --comms "$comm" --percentage relative --sort dso,sym |
    awk '{ pct = $1; sub("%", "", pct); dso = $2; sym = $4; for (i = 5; i <= NF; i++) sym = sym " " $i
           if (sym ~ /^0x[0-9a-f]+$/) sym = "(code without symbols)"
           key = dso "\t" $3 " " sym; share[key] += pct }
         END { for (k in share) if (share[k] >= 0.25) { split(k, p, "\t"); printf "%8.2f%%  %-20s %s\n", share[k], p[1], p[2] } }' |
    sort -gr | sed -n 1,25p
done
