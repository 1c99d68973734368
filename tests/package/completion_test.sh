#!/usr/bin/env bash
# zemo-ctl's bash completion, driven as bash drives it (COMP_WORDS and
# COMP_CWORD set, the function called, COMPREPLY read) against a running
# zemo-sim in a device directory of the test's own. The commands and options
# it offers are those of zemo-ctl's --help.
# Usage: completion_test.sh ZEMO_CTL ZEMO_SIM COMPLETION_FILE
# (the build's files under ctest, the installed ones in tools/test-package).
set -euo pipefail
ctl=$1 sim=$2 completion=$3

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export QZUSB_DEVICE_DIR=$work/devices
mkdir -m 0700 "$QZUSB_DEVICE_DIR" "$work/empty"
mkdir "$work/profiles"
touch "$work/profiles/fleet.json" "$work/profiles/box.json"
# A zemo-ctl that never answers: the completion must not wait for it.
printf '#!/bin/sh\nexec sleep 600\n' >"$work/hanging-zemo-ctl"
chmod +x "$work/hanging-zemo-ctl"

# shellcheck source=/dev/null
source "$completion"

failures=0
# complete LINE EXPECTED...: completes LINE's last word (a LINE ending in a
# space completes a new word) with zemo-ctl as $program, and compares the
# words offered with EXPECTED, in any order. Nothing may reach standard error.
program=$ctl
complete_line() {
  local line=$1
  shift
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$program
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  if ! _zemo_ctl 2>"$work/stderr"; then
    echo "FAIL: '$line' made the completion fail"
    failures=$((failures + 1))
  fi
  local offered expected
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  expected=$(printf '%s\n' "$@" | sort)
  if [ "$offered" != "$expected" ]; then
    echo "FAIL: '$line' offered [$(echo $offered)], expected [$(echo $expected)]"
    failures=$((failures + 1))
  fi
  if [ -s "$work/stderr" ]; then
    echo "FAIL: '$line' wrote to standard error: $(cat "$work/stderr")"
    failures=$((failures + 1))
  fi
}

# A section of a --help text: the lines after its heading, to the blank line.
help_section() { awk -v heading="$1" '$0 == heading { on = 1; next } /^$/ { on = 0 } on'; }

coproc SIM { exec "$sim" --name box --count 2 --state "$work/state"; }
sim_pid=$SIM_PID
for _ in 1 2; do
  read -r -t 20 _ <&"${SIM[0]}" || { echo "zemo-sim did not report its two adapters within 20 s"; exit 1; }
done

# The commands and each one's options, as zemo-ctl's help lists them.
mapfile -t commands < <("$ctl" --help | help_section "Subcommands:" | awk '{ print $1 }')
[ ${#commands[@]} -gt 0 ] || { echo "zemo-ctl --help lists no commands"; exit 1; }
complete_line "zemo-ctl " "${commands[@]}" help
complete_line "zemo-ctl help " "${commands[@]}"
complete_line "zemo-ctl help re" read restore report
complete_line "zemo-ctl help read " # help takes one command
complete_line "zemo-ctl --" --help --version
for command in "${commands[@]}"; do
  mapfile -t options < <("$ctl" "$command" --help | help_section "Options:" |
    sed -nE 's/^ +(-[[:alnum:]],)?(--[[:alnum:]-]+).*/\2/p')
  complete_line "zemo-ctl $command --" "${options[@]}"
done

# A command's own commands, and each one's options, as its help lists them.
mapfile -t subcommands < <("$ctl" journal --help | help_section "Subcommands:" | awk '{ print $1 }')
[ ${#subcommands[@]} -gt 0 ] || { echo "zemo-ctl journal --help lists no commands"; exit 1; }
complete_line "zemo-ctl journal " "${subcommands[@]}"
complete_line "zemo-ctl journal v" verify
for command in "${subcommands[@]}"; do
  mapfile -t options < <("$ctl" journal "$command" --help | help_section "Options:" |
    sed -nE 's/^ +(-[[:alnum:]],)?(--[[:alnum:]-]+).*/\2/p')
  complete_line "zemo-ctl journal $command --" "${options[@]}"
done
complete_line "zemo-ctl journal grant " # the role: free text
complete_line "zemo-ctl journal verify " # takes no word
complete_line "zemo-ctl journal nosuch --" --help # an unknown one: its command's options
complete_line "zemo-ctl help journal " # help takes one command

# Adapters, profiles and devices where each command takes them.
complete_line "zemo-ctl read " box-1 box-2
complete_line "zemo-ctl read --json b" box-1 box-2
complete_line "zemo-ctl read --all " # --all takes the place of an adapter
complete_line "zemo-ctl read --json --" --all --help
complete_line "zemo-ctl detach box-2" box-2
complete_line "zemo-ctl send " box-1 box-2
complete_line "zemo-ctl send box-1 " # the command: free text
complete_line "zemo-ctl presets " # takes no word
complete_line "zemo-ctl write $work/profiles/" "$work/profiles/box.json" "$work/profiles/fleet.json"
complete_line "zemo-ctl diff $work/profiles/f" "$work/profiles/fleet.json"
complete_line "zemo-ctl write --json $work/profiles/fleet.json " box-1 box-2
complete_line "zemo-ctl write $work/profiles/fleet.json box-1 " # nothing more
complete_line "zemo-ctl udev-rule $work/profiles/b" "$work/profiles/box.json"
complete_line "zemo-ctl nosuch " # an unknown command: nothing
complete_line "zemo-ctl read =" # no adapter's name begins with "="

# A command added with an option that takes a preset, as the table's comment
# says: the preset's identifier or caption (escaped as a word), given as
# --preset VALUE or --preset=VALUE, then its adapter.
_zemo_ctl_commands[try]="--preset=PRESET ADAPTER"
complete_line "zemo-ctl try --preset RIT" RITENVES
complete_line "zemo-ctl try --preset = RIT" RITENVES
mapfile -t presets < <("$ctl" presets | sed -nE 's/^ +([0-9]+)  (.*)/\1\n\2/p' |
  while IFS= read -r word; do printf '%q\n' "$word"; done)
[ ${#presets[@]} -gt 0 ] || { echo "zemo-ctl presets lists none"; exit 1; }
complete_line "zemo-ctl try --preset = " "${presets[@]}"
complete_line "zemo-ctl try --preset =" "${presets[@]}" # the cursor just after "="
complete_line "zemo-ctl try --preset Тензо" 'Тензо\ М'
complete_line "zemo-ctl try --preset 42 " box-1 box-2
complete_line "zemo-ctl try --preset = RITENVES b" box-1 box-2
unset '_zemo_ctl_commands[try]'

# No adapter attached: nothing offered, and zemo-ctl's words about it kept
# off the terminal. A zemo-ctl that never answers is given up on.
QZUSB_DEVICE_DIR=$work/empty complete_line "zemo-ctl read "
program=$work/hanging-zemo-ctl
complete_line "zemo-ctl read "
program=$ctl

if [ "$failures" -ne 0 ]; then
  echo "completion_test: $failures failed"
  exit 1
fi
echo "completion_test: passed"
