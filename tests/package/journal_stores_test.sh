#!/usr/bin/env bash
# journal_stores_test.sh ZEMO-CTL ZEMO-CONF ZEMO-SIM
# The journal in both stores, through the programs given (the build's, or
# those a package installed), against the zemo-sim given: run under
# tests/journal/with_postgres.sh, which names its server in
# ZEMO_TEST_POSTGRES.
#  - PostgreSQL: zemo-ctl's read and the window's start-up read are
#    recorded there, and zemo-ctl journal verify and status read it;
#  - a machine without libpq: in a mount namespace of its own, where
#    libpq.so.5 is an empty file, zemo-ctl and the window record into an
#    SQLite file as ever, and a journal that names a database is refused,
#    saying why. Exit 77 (skipped) where no such namespace can be made
#    (not root); the PostgreSQL part has run by then.
set -euo pipefail
(($# == 3)) || { echo "usage: journal_stores_test.sh ZEMO-CTL ZEMO-CONF ZEMO-SIM" >&2; exit 2; }
ctl=$1 conf=$2 sim=$3
[ -n "${ZEMO_TEST_POSTGRES:-}" ] || { echo "journal_stores_test: no server (run under with_postgres.sh)" >&2; exit 2; }
fail() { echo "journal_stores_test: $*" >&2; exit 1; }

work=$(mktemp -d)
sim_pid="" conf_pid=""
cleanup() {
  [ -z "$conf_pid" ] || { kill "$conf_pid" 2>/dev/null || true; wait "$conf_pid" 2>/dev/null || true; }
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export QZUSB_DEVICE_DIR="$work/devices" QT_QPA_PLATFORM=offscreen
mkdir -m 0700 "$QZUSB_DEVICE_DIR"
coproc SIM { exec "$sim" --name sim --state "$work/state" --log "$work/sim.log"; }
sim_pid=$SIM_PID
read -r -t 10 _ <&"${SIM[0]}" || fail "zemo-sim did not report its adapter within 10 s"

# How many records the journal at $1 holds (history reads it through the
# store the programs load).
records() { ZEMO_JOURNAL=$1 "$ctl" history --json --limit 100 | wc -l; }

# The window, started through the command words in `start` (none, or those
# of a machine without libpq below: each execs the next, so that its pid is
# the window's), records its start-up read into the journal $1, which holds
# one record more afterwards.
start=()
window_records() {
  local journal=$1 before
  before=$(records "$journal")
  ZEMO_JOURNAL=$journal "${start[@]}" "$conf" >"$work/zemo-conf.log" 2>&1 &
  conf_pid=$!
  for ((tenths = 0; tenths < 200; ++tenths)); do
    [ "$(records "$journal")" -gt "$before" ] && break
    kill -0 "$conf_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$(records "$journal")" -eq $((before + 1)) ] ||
    { cat "$work/zemo-conf.log"; fail "the window did not record its start-up read in 20 s (${start[*]})"; }
  kill "$conf_pid"; wait "$conf_pid" 2>/dev/null || true; conf_pid=""
  # It held the adapter: zemo-ctl's next run reads it.
}

# PostgreSQL, through the store's module beside the programs.
pg=$ZEMO_TEST_POSTGRES
ZEMO_JOURNAL=$pg "$ctl" read sim-1 >"$work/out" 2>"$work/err" || { cat "$work/err"; fail "zemo-ctl read into PostgreSQL failed"; }
[ ! -s "$work/err" ] || { cat "$work/err"; fail "zemo-ctl read into PostgreSQL said something"; }
[ "$(records "$pg")" -eq 1 ] || fail "zemo-ctl's read is not in the PostgreSQL journal"
window_records "$pg"
ZEMO_JOURNAL=$pg "$ctl" journal verify >"$work/out" 2>/dev/null || { cat "$work/out"; fail "zemo-ctl journal verify failed on PostgreSQL"; }
ZEMO_JOURNAL=$pg "$ctl" journal status --json | grep -q '"records":2' || fail "zemo-ctl journal status does not count 2 records"
echo "journal_stores_test: PostgreSQL: zemo-ctl's and the window's reads recorded, verified"

# A machine without libpq: its library an empty file, in a mount namespace
# of this test's own.
libpq=$(ldconfig -p | awk '$1 == "libpq.so.5" { print $NF; exit }')
: >"$work/empty"
hidden=()
[ -z "$libpq" ] || hidden=(unshare --mount --propagation private -- sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
                           sh "$work/empty" "$(readlink -f "$libpq")")
without_libpq() { "${hidden[@]}" "$@"; }
if [ -n "$libpq" ] && ! without_libpq true 2>/dev/null; then
  echo "journal_stores_test: skipped the machine without libpq: no mount namespace can be made here" >&2
  exit 77
fi
sqlite=$work/journal.sqlite3
ZEMO_JOURNAL=$sqlite without_libpq "$ctl" read sim-1 >"$work/out" 2>"$work/err" ||
  { cat "$work/err"; fail "zemo-ctl read into SQLite failed without libpq"; }
[ ! -s "$work/err" ] || { cat "$work/err"; fail "zemo-ctl read into SQLite said something without libpq"; }
[ "$(records "$sqlite")" -eq 1 ] || fail "zemo-ctl's read without libpq is not in the SQLite journal"
start=("${hidden[@]}")
window_records "$sqlite"
status=0
ZEMO_JOURNAL=$pg without_libpq "$ctl" history >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] && grep -q "PostgreSQL journal refused: its store cannot be loaded (.*libpq.so.5" "$work/err" ||
  { cat "$work/err"; fail "a PostgreSQL journal without libpq was not refused saying why (exit $status)"; }
echo "journal_stores_test: without libpq: SQLite recorded by both programs; PostgreSQL refused: $(cat "$work/err")"
