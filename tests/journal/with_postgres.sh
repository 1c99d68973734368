#!/usr/bin/env bash
# with_postgres.sh COMMAND...
# Makes a PostgreSQL cluster of its own in a temporary folder (Debian's
# initdb), starts its server listening only on a Unix socket in that folder
# (no TCP), runs COMMAND with ZEMO_TEST_POSTGRES set to the connection string,
# and stops the server and removes the folder afterwards, also when COMMAND
# fails or the script is interrupted. COMMAND's status is the script's.
#
# The server refuses to run as root: as root, the cluster belongs to the
# unprivileged user nobody (ZEMO_TEST_POSTGRES_USER names another), and only
# that user and root can reach the socket folder.
set -euo pipefail
(($#)) || { echo "usage: with_postgres.sh COMMAND..." >&2; exit 2; }

bin=${ZEMO_POSTGRES_BIN:-}
if [ -z "$bin" ]; then
  # The newest server Debian has installed.
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[ -x "$bin/initdb" ] && [ -x "$bin/pg_ctl" ] ||
  { echo "with_postgres.sh: no PostgreSQL server found (install Debian's postgresql)" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  owner=${ZEMO_TEST_POSTGRES_USER:-nobody}
  as_owner=(runuser -u "$owner" --)
fi

# Short, so that the socket's path stays within the 107 bytes a Unix socket
# name may have.
dir=$(mktemp -d /tmp/zemo-pg.XXXXXX)
server_started=
cleanup() {
  if [ -n "$server_started" ]; then
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
[ ${#as_owner[@]} -eq 0 ] || chown "$owner" "$dir"
chmod 700 "$dir"

"${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U zemo --auth=trust --no-sync -E UTF8 --locale=C \
  >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
server_started=yes
# fsync off: the cluster lives for one test run.
"${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
  -o "-c listen_addresses= -k $dir -c fsync=off -c max_connections=40" start >/dev/null ||
  { cat "$dir/server.log" >&2; exit 1; }

ZEMO_TEST_POSTGRES="host=$dir port=5432 user=zemo dbname=postgres" "$@"
