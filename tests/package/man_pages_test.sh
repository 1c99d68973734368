#!/usr/bin/env bash
# The manual pages of zemo-conf, zemo-ctl and zemo-sim: each renders without
# warnings, has the sections a user looks for, and tells what the program's
# --help tells: its options and the environment variables it names; for
# zemo-ctl, every command with its options and words in the synopsis and
# nothing the help does not list, every key and every exit code.
# Usage: man_pages_test.sh PAGE_DIR ZEMO_CONF ZEMO_CTL ZEMO_SIM
# (PAGE_DIR holds PROGRAM.1.gz: the build's under ctest, the package's in
# tools/test-package).
set -euo pipefail
pages=$1
declare -A program=([zemo-conf]=$2 [zemo-ctl]=$3 [zemo-sim]=$4)

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# A section of a rendered page: its lines up to the next heading.
section() { awk -v heading="$1" '$0 == heading { on = 1; next } /^[^ ]/ { on = 0 } on'; }
# A section of a --help text: the lines after its heading, to the blank line.
help_section() { awk -v heading="$1" '$0 == heading { on = 1; next } /^$/ { on = 0 } on'; }
# The long options that a --help text defines, one a line.
defined_options() { sed -nE 's/^ +(-[[:alnum:]],)?(--[[:alnum:]-]+).*/\2/p' | sort -u; }

for name in zemo-conf zemo-ctl zemo-sim; do
  page=$pages/$name.1.gz
  [ -f "$page" ] || { fail "no $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "$name.1 renders with warnings: $warnings"
  # Wide, so that no line break hyphenates what is looked for.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$page")
  sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
  [ "$name" != zemo-ctl ] || sections+=(COMMANDS KEYS)
  for heading in "${sections[@]}"; do
    [ -n "$(section "$heading" <<<"$text" | tr -d '[:space:]')" ] || fail "$name.1 has no $heading"
  done
  help=$("${program[$name]}" --help)
  options=$(section OPTIONS <<<"$text")
  for option in $(defined_options <<<"$help"); do
    grep -qE -- "(^|[ ,])$option( |,|\$)" <<<"$options" || fail "$name.1's OPTIONS lack $option"
  done
  environment=$(section ENVIRONMENT <<<"$text")
  for variable in $(grep -oE '\$[A-Z_]+' <<<"$help" | tr -d '$' | sort -u); do
    grep -qx " *$variable" <<<"$environment" || fail "$name.1's ENVIRONMENT lacks $variable, which --help names"
  done
done

# Both programs that keep the journal say where, and so their pages too.
for name in zemo-conf zemo-ctl; do
  grep -qF '$ZEMO_JOURNAL' <<<"$("${program[$name]}" --help)" || fail "$name --help does not name \$ZEMO_JOURNAL"
done

# zemo-ctl's commands: a synopsis line each, with the help's options and
# words, and no command or option the help does not have.
ctl=${program[zemo-ctl]}
text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$pages/zemo-ctl.1.gz")
synopsis=$(section SYNOPSIS <<<"$text" | sed -nE 's/^ +zemo-ctl ([a-z].*)/\1/p')
commands=$("$ctl" --help | help_section "Subcommands:" | awk '{ print $1 }' | sort)
diff <(echo "$commands") <(awk '{ print $1 }' <<<"$synopsis" | sort) >/dev/null ||
  fail "zemo-ctl.1's SYNOPSIS has the commands [$(awk '{ print $1 }' <<<"$synopsis" | xargs)], --help [$(echo $commands)]"
# (A variable, not a pipe: grep -q ending early would fail the pipe.)
described=$(section COMMANDS <<<"$text")
for command in $commands; do
  line=$(grep -E "^$command( |\$)" <<<"$synopsis" || true)
  help=$("$ctl" "$command" --help)
  options=$(defined_options <<<"$help" | grep -vx -- --help || true)
  words=$(sed -nE "s/^Usage: .* $command \[OPTIONS\] ?//p" <<<"$help" | tr -d '[]')
  # A command of commands: each of them in SUBCOMMAND's place, with its
  # options and words, on its line.
  subcommands=$(help_section "Subcommands:" <<<"$help" | awk '{ print $1 }')
  [ -z "$subcommands" ] || words=${words//SUBCOMMAND/}
  for sub in $subcommands; do
    subhelp=$("$ctl" "$command" "$sub" --help)
    options+=$'\n'$(defined_options <<<"$subhelp" | grep -vx -- --help || true)
    words+=" $sub $(sed -nE "s/^Usage: .* $sub \[OPTIONS\] ?//p" <<<"$subhelp" | tr -d '[]')"
  done
  for expected in $options $words; do
    grep -qE -- "(^| |\[)$expected( |\]|\$)" <<<"$line" || fail "zemo-ctl.1's synopsis of $command lacks $expected"
  done
  for shown in $(grep -oE -- '--[[:alnum:]-]+' <<<"$line"); do
    grep -qx -- "$shown" <<<"$options" || fail "zemo-ctl.1's synopsis of $command has $shown, which its --help lacks"
  done
  grep -qE "^       $command( |\$)" <<<"$described" || fail "zemo-ctl.1's COMMANDS lack $command"
done
# Every key a profile sets, and every exit code, as --help lists them.
help=$("$ctl" --help)
keys=$(section KEYS <<<"$text")
for key in $(help_section "Keys and the values they take:" <<<"$help" | sed -nE 's/^  ([A-Z0-9]+)$/\1/p'); do
  grep -qE "(^| )$key(,|\$)" <<<"$keys" || fail "zemo-ctl.1's KEYS lack $key"
done
codes=$(help_section "Exit codes:" <<<"$help" | sed -nE 's/^ *([0-9]+)  .*/\1/p')
[ -n "$codes" ] || fail "zemo-ctl --help lists no exit codes"
diff <(echo "$codes") <(section "EXIT STATUS" <<<"$text" | sed -nE 's/^ +([0-9]+)$/\1/p') >/dev/null ||
  fail "zemo-ctl.1's EXIT STATUS has other codes than --help's [$(echo $codes)]"

if [ "$failures" -ne 0 ]; then
  echo "man_pages_test: $failures failed"
  exit 1
fi
echo "man_pages_test: passed"
