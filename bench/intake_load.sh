#!/bin/sh
# Load run of the request intake: build/intake_load answers every GET with two bytes, nginx
# answers "return 200" with keep-alive off, and wrk drives each in turn on loopback with 64
# connections and "Connection: close", alternating ROUNDS times so that a busy machine treats both
# alike. Prints every figure, the median requests/s of each and their ratio.
#
# Environment: DURATION (seconds per run, default 5), ROUNDS (3), CONNECTIONS (64), BUILD (build-bench),
# INTAKE_LOAD (a ready binary; skips the build), VEXO_PORT (18181), NGINX_PORT (18182).
set -eu
cd "$(dirname "$0")/.."
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
BUILD=${BUILD:-build-bench}
VEXO_PORT=${VEXO_PORT:-18181}
NGINX_PORT=${NGINX_PORT:-18182}

if [ -z "${INTAKE_LOAD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=ON \
    -DVEXO_GUI=OFF >/dev/null
  cmake --build "$BUILD" --target intake_load -j2
  INTAKE_LOAD=$BUILD/src/httpserver/intake_load
fi

work=$(mktemp -d)
vexo_pid=""
nginx_pid=""
cleanup() {
  [ -n "$vexo_pid" ] && kill "$vexo_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "ok"; }
  }
}
EOF

# Waits (at most 10 s) until something answers on the port.
wait_port() {
  i=0
  until curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/"; do
    i=$((i + 1))
    sleep 0.2
    if [ "$i" -ge 50 ]; then
      echo "nothing answers on port $1" >&2
      exit 1
    fi
  done
}

# Requests/s of one wrk run against the port.
rate() {
  wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" -H "Connection: close" "http://127.0.0.1:$1/" \
    >"$work/wrk.txt"
  errors=$(grep -E "Non-2xx|Socket errors" "$work/wrk.txt" || true)
  [ -n "$errors" ] && echo "port $1: $errors" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

"$INTAKE_LOAD" "$VEXO_PORT" $((DURATION * ROUNDS * 3 + 30)) >/dev/null &
vexo_pid=$!
nginx -c "$work/nginx.conf" -p "$work" -g "daemon off;" &
nginx_pid=$!
wait_port "$VEXO_PORT"
wait_port "$NGINX_PORT"

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: >"$work/vexo.txt"
: >"$work/nginx.txt"
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  v=$(rate "$VEXO_PORT")
  n=$(rate "$NGINX_PORT")
  echo "round $round: intake $v, nginx $n requests/s"
  echo "$v" >>"$work/vexo.txt"
  echo "$n" >>"$work/nginx.txt"
done
vexo=$(median <"$work/vexo.txt")
nginx=$(median <"$work/nginx.txt")
echo "intake requests/s (median): $vexo"
echo "nginx  requests/s (median): $nginx"
awk -v a="$vexo" -v b="$nginx" 'BEGIN { printf "ratio intake/nginx: %.2f\n", a / b }'
