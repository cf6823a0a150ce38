#!/usr/bin/env bash
# Fails when a folder includes a folder above it. Each layer may include only the layers listed
# for it; tests, benchmarks and fuzzers stand outside and may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]=""
  [engine]="base"
  [storage]="base"
  [conversion]="base engine storage"
  [text]="base engine storage conversion"
  [cli]="base engine storage conversion text"
  [desktop]="base engine storage conversion text"
)

status=0
for layer in "${!allowed[@]}"; do
  [ -d "$layer" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include[[:space:]]*"([^"]+)".*/\1/' <<<"${line#*:}")
    target=${included%%/*}
    [ "$target" = "$included" ] && continue  # a sibling header without a folder
    [ "$target" = "$layer" ] && continue
    if [ -z "${allowed[$target]+set}" ]; then
      echo "$file includes $included, which is outside every layer" >&2
      status=1
    elif [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "$file includes $included: $layer may include only: ${allowed[$layer]:-nothing}" >&2
      status=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$layer" --include='*.h' --include='*.cpp' --include='*.c' || true)
done
[ "$status" -eq 0 ] && echo "layering: every folder includes only the folders below it"
exit "$status"
