#!/usr/bin/env bash
# Proves that the build enforces the room graph docs/architecture.md draws: for every room, with
# the include paths its own sources compile with (build/compile_commands.json), each other room's
# headers are reachable exactly when the table in the docs lets the room use it (directly or
# through the rooms it links). A room the table does not name, or a folder of src/ that is no
# room, fails the check too. Runs in seconds: the probes only ask the preprocessor.
#
#   scripts/check-layers.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "check-layers: $commands is missing (build first)" >&2; exit 2; }

mapfile -t rooms < <(find src -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
declare -A known=() links=()
for r in "${rooms[@]}"; do known[$r]=1; done

# The table "| room | links (and so may include) |": a row names one room or several ("state,
# history") and the rooms they link; words that are no room (notes, library names) are ignored.
in_table=0
while IFS= read -r line; do
  if [[ $line == "| room | links"* ]]; then in_table=1; continue; fi
  [ $in_table = 1 ] || continue
  [[ $line == "|"* ]] || break
  [[ $line == "|---"* ]] && continue
  names=$(cut -d'|' -f2 <<<"$line" | tr ',' ' ')
  used=$(cut -d'|' -f3 <<<"$line" | sed 's/([^)]*)//g' | tr ',' ' ')
  for n in $names; do
    [ -n "${known[$n]:-}" ] || { echo "check-layers: the table names \"$n\", which is no folder of src/" >&2; exit 1; }
    deps=""
    for w in $used; do [ -n "${known[$w]:-}" ] && deps+=" $w"; done
    links[$n]=$deps
  done
done <docs/architecture.md
for r in "${rooms[@]}"; do
  [ -n "${links[$r]+set}" ] || { echo "check-layers: src/$r is missing from the table in docs/architecture.md" >&2; exit 1; }
done

# Every room a room reaches through its links.
reach() {
  local todo=(${links[$1]}) seen=" " r
  while [ ${#todo[@]} -gt 0 ]; do
    r=${todo[0]}
    todo=("${todo[@]:1}")
    [[ $seen == *" $r "* ]] && continue
    seen+="$r "
    todo+=(${links[$r]})
  done
  echo "$seen"
}

probe=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-layers.XXXXXX")
trap 'rm -rf "$probe"' EXIT
failed=0
for r in "${rooms[@]}"; do
  # The include paths of one of the room's own sources.
  command=$(grep -A1 "\"command\": .* -c [^ ]*/src/$r/[^/ ]*\.cpp\"" "$commands" | head -1 || true)
  [ -n "$command" ] || { echo "check-layers: no source of src/$r in $commands" >&2; exit 1; }
  compiler=$(sed -E 's/^ *"command": "([^ ]+) .*/\1/' <<<"$command")
  mapfile -t flags < <(grep -oE -- '-(I|isystem ?)[^ ]+|-std=[^ ]+' <<<"$command" | sed 's/^-isystem /-isystem/')
  reachable=$(reach "$r")
  : >"$probe/$r.cpp"
  for s in "${rooms[@]}"; do
    [ "$s" = "$r" ] && continue
    header=$(find "src/$s" -maxdepth 1 -name '*.hpp' -printf '%f\n' | sort | head -1)
    [ -n "$header" ] || continue
    if [[ $reachable == *" $s "* ]]; then want=1; else want=0; fi
    printf '#if __has_include("%s/%s") != %s\n#error "%s: %s/%s should %s"\n#endif\n' \
      "$s" "$header" "$want" "$r" "$s" "$header" "$([ $want = 1 ] && echo "be reachable" || echo "not be reachable")" \
      >>"$probe/$r.cpp"
  done
  if ! "$compiler" "${flags[@]}" -E -o /dev/null "$probe/$r.cpp" 2>"$probe/$r.err"; then
    grep -oE 'error: .*' "$probe/$r.err" >&2 || cat "$probe/$r.err" >&2
    failed=1
  fi
done
[ $failed = 0 ] || { echo "check-layers: the build and docs/architecture.md disagree (above)" >&2; exit 1; }
echo "check-layers: ${#rooms[@]} rooms, each reaching exactly the rooms docs/architecture.md allows"
