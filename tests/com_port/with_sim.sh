#!/usr/bin/env bash
# with_sim.sh SIM DEVICE_DIR NAME PORT [SIM_OPTION...] -- COMMAND...
# Plays one adapter with zemo-sim (SIM) linked as DEVICE_DIR/NAME-1, the path
# the Wine prefix maps to COM port PORT, runs COMMAND with QZUSB_PORTS=PORT,
# and stops zemo-sim again. COMMAND's status is the script's.
set -euo pipefail
sim=$1 dir=$2 name=$3 port=$4
shift 4
options=()
while (($#)) && [ "$1" != -- ]; do options+=("$1"); shift; done
shift
mkdir -p "$dir" && chmod 700 "$dir"
links="$dir/$name.links"
rm -f "$links"
QZUSB_DEVICE_DIR="$dir" "$sim" --name "$name" --state "$dir/$name.state" "${options[@]}" >"$links" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
# zemo-sim prints the link's path once the adapter answers.
for _ in $(seq 300); do
  [ -s "$links" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "zemo-sim ended before its adapter answered" >&2; exit 1; }
  sleep 0.1
done
[ -s "$links" ] || { echo "zemo-sim's adapter did not come up within 30 s" >&2; exit 1; }
QZUSB_PORTS="$port" "$@"
