#!/bin/sh
# A rolling deploy behind HAProxy: for each server of a backend in turn, take it out of rotation
# through the runtime API (drain, then maint), wait until it holds no connection, run the restart
# command, check the node with a health request, and put it back; then wait until HAProxy's own
# health check has it up again before the next server goes out.
#
# usage: rolling-deploy.sh SOCKET BACKEND RESTART_COMMAND [HEALTH_PATH]
#   SOCKET            HAProxy's stats socket, at `level admin`
#   BACKEND           the backend whose servers are deployed, one after the other
#   RESTART_COMMAND   run as `sh -c RESTART_COMMAND restart SERVER`: $1 is the server's name, e.g.
#                     'ssh "$1" "ln -sfn /srv/releases/v2 /srv/www.new && mv -T /srv/www.new /srv/www && systemctl restart quillo"'
#   HEALTH_PATH       fetched from the restarted node itself before it goes back (/health.txt)
# Every wait is bounded by WAIT_SECONDS (60); the script stops at the first failure, leaving the
# node it was working on in maintenance, where HAProxy sends it nothing.
# Needs socat and curl.
set -eu

socket=$1 backend=$2 restart=$3 health=${4:-/health.txt}
limit=${WAIT_SECONDS:-60}

api() {
  printf '%s\n' "$1" | socat -t 5 - "UNIX-CONNECT:$socket"
}

# A command that changes state answers nothing when it succeeds.
change() {
  answer=$(api "$1")
  if [ -n "$answer" ]; then
    echo "rolling-deploy: '$1': $answer" >&2
    exit 1
  fi
}

# One column of the server's `show stat` line: status (UP, DRAIN, MAINT, DOWN ...), scur ...
stat() {
  api "show stat" | awk -F, -v be="$backend" -v srv="$2" -v col="$1" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) at[$i] = i; next }
    $1 == be && $2 == srv { print $at[col] }'
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# The conditions waited for, about the current $server.
idle() { [ "$(stat scur "$server")" = 0 ] && [ "$(stat qcur "$server")" = 0 ]; }
healthy() { curl -fs -o /dev/null --max-time 2 "http://$address:$port$health"; }
up() { case $(stat status "$server") in UP*) true ;; *) false ;; esac; }

# Waits until the condition (a function above) holds, at most $limit seconds.
wait_for() {
  what=$1 condition=$2 waited=$(now)
  until "$condition"; do
    if [ "$(awk -v a="$waited" -v b="$(now)" -v l="$limit" 'BEGIN { print (b - a > l) }')" = 1 ]; then
      echo "rolling-deploy: $server: not $what within $limit s" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# The servers of the backend and their addresses, from `show servers state`: fields 4, 5, 19
# are srv_name, srv_addr, srv_port.
servers=$(api "show servers state $backend" | awk '$1 !~ /^#/ && NF > 18 { print $4 "," $5 "," $19 }')
[ -n "$servers" ] || { echo "rolling-deploy: backend $backend has no server" >&2; exit 1; }

for entry in $servers; do
  server=${entry%%,*} rest=${entry#*,}
  address=${rest%%,*} port=${rest#*,}
  start=$(now)
  # Never take a server out while another one is not serving.
  for other in $servers; do
    other=${other%%,*}
    [ "$other" = "$server" ] && continue
    case $(stat status "$other") in
      UP*) ;;
      *) echo "rolling-deploy: $other is not up; $server stays in rotation" >&2; exit 1 ;;
    esac
  done
  change "set server $backend/$server state drain"   # no new requests
  wait_for "drained" idle
  change "set server $backend/$server state maint"   # nor health checks that would mark it down
  wait_for "idle" idle
  out=$(since "$start")
  sh -c "$restart" restart "$server"
  wait_for "healthy" healthy
  restarted=$(since "$start")
  change "set server $backend/$server state ready"
  wait_for "up in HAProxy" up
  echo "rolling-deploy: $server: out of rotation after $out s, restarted and healthy after" \
       "$restarted s, back up after $(since "$start") s"
done
