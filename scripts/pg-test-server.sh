#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests: initdb in a fresh temporary directory,
# listening on a Unix socket in that directory only (no TCP), run as an unprivileged user
# (the server refuses to run as root; as root the cluster belongs to Debian's `postgres`).
#
#   scripts/pg-test-server.sh start        start a cluster (one per checkout) and print its URL
#   scripts/pg-test-server.sh url          print the running cluster's URL
#   scripts/pg-test-server.sh stop         stop it and remove its directory
#   scripts/pg-test-server.sh restart      restart it in place (tests of reconnecting)
#   scripts/pg-test-server.sh run CMD...   run CMD with TASKMILL_TEST_POSTGRES set to a cluster
#                                          started for it and stopped afterwards, even when
#                                          CMD fails; a TASKMILL_TEST_POSTGRES already set
#                                          (a server of your own) is used as it is
#
# The superuser `postgres` connects over the socket without a password; every other role
# must give its password (scram-sha-256), so the tests can try a wrong one.
set -euo pipefail
cd "$(dirname "$0")/.."

state=build/pg-test-server.dir

die() {
  echo "pg-test-server: $*" >&2
  exit 1
}

# The server's programs: on PATH, else the newest of Debian's versioned directories.
find_bin() {
  local name=$1
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
    return
  fi
  local dir
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/$name" ]; then
      echo "$dir/$name"
      return
    fi
  done
  die "$name not found: install PostgreSQL's server (Debian: apt-get install postgresql)"
}

# Runs a command as the cluster's owner: `postgres` when we are root, else ourselves.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "no user 'postgres' to run the server as (the server refuses root)"
    if command -v runuser >/dev/null 2>&1; then
      runuser -u postgres -- "$@"
    else
      setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"
    fi
  else
    "$@"
  fi
}

url_of() {
  echo "postgresql://postgres@/taskmill?host=$1"
}

running_dir() {
  [ -f "$state" ] || return 1
  local dir
  dir=$(cat "$state")
  [ -d "$dir" ] || return 1
  as_owner "$(find_bin pg_ctl)" -D "$dir/data" status >/dev/null 2>&1 || return 1
  echo "$dir"
}

start() {
  local dir
  if dir=$(running_dir); then
    url_of "$dir"
    return
  fi
  local initdb pg_ctl psql
  initdb=$(find_bin initdb)
  pg_ctl=$(find_bin pg_ctl)
  psql=$(find_bin psql)
  mkdir -p build
  dir=$(mktemp -d "${TMPDIR:-/tmp}/taskmill-pg.XXXXXX")
  chmod 755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
  fi
  echo "$dir" >"$state"
  # The server runs as an unprivileged user, who must be able to reach its programs and the
  # cluster's directory: a folder on the way that only root may enter (a root directory made
  # with mode 700, say) stops it, so say which.
  local p
  for p in "$initdb" "$dir"; do
    if ! as_owner test -x "$p" 2>/dev/null; then
      die "the user the server runs as ($(as_owner id -un 2>/dev/null || echo postgres)) cannot reach $p; every folder on the way must be enterable by others (chmod o+x)"
    fi
  done
  as_owner "$initdb" -D "$dir/data" -U postgres -E UTF8 --no-locale --auth=trust \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  as_owner tee "$dir/data/pg_hba.conf" >/dev/null <<'EOF'
local all postgres trust
local all all scram-sha-256
EOF
  # Durability is not what a throwaway cluster is for; no fsync keeps the tests quick.
  as_owner "$pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off \
        -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null || { tail -n 20 "$dir/server.log" >&2; die "the server did not start"; }
  as_owner "$psql" -q -h "$dir" -U postgres -d postgres -c "CREATE DATABASE taskmill" >/dev/null
  url_of "$dir"
}

stop() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(cat "$state")
  if [ -d "$dir/data" ]; then
    as_owner "$(find_bin pg_ctl)" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  case "$dir" in
    */taskmill-pg.*) rm -rf "$dir" ;;
  esac
  rm -f "$state"
}

# Restarts the running test server in place (the same socket and data): what clients see
# when a database server restarts under them.
restart() {
  local dir
  dir=$(running_dir) || die "no test server is running (scripts/pg-test-server.sh start)"
  as_owner "$(find_bin pg_ctl)" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 60 restart \
    >/dev/null || { tail -n 20 "$dir/server.log" >&2; die "the server did not restart"; }
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  url)
    dir=$(running_dir) || die "no test server is running (scripts/pg-test-server.sh start)"
    url_of "$dir"
    ;;
  run)
    shift
    [ $# -gt 0 ] || die "usage: scripts/pg-test-server.sh run CMD..."
    if [ -n "${TASKMILL_TEST_POSTGRES:-}" ]; then
      exec "$@"
    fi
    trap stop EXIT
    TASKMILL_TEST_POSTGRES=$(start)
    export TASKMILL_TEST_POSTGRES
    echo "== tests use a throwaway PostgreSQL on the socket in ${TASKMILL_TEST_POSTGRES##*host=}"
    "$@"
    ;;
  *)
    echo "usage: scripts/pg-test-server.sh start|stop|url|run CMD..." >&2
    exit 2
    ;;
esac
