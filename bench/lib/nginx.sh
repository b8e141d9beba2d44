# Sourced by the benchmark scripts: a free loopback port, and nginx with one
# worker answering on a port, run from a scratch directory.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_nginx DIR PORT CONNECTIONS MAIN LOCATION PROBE: starts nginx (pid in
# DIR/nginx.pid) with CONNECTIONS per worker, the MAIN lines before its
# events block and one server holding LOCATION, and waits until PROBE (a
# path) answers; stop it with: kill "$(cat DIR/nginx.pid)".
start_nginx() {
  local dir=$1 port=$2 connections=$3 main=$4 location=$5 probe=$6
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log;
${main}events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 127.0.0.1:$port; keepalive_requests 100000; $location }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port$probe" >/dev/null && return 0; sleep 0.05; done
  return 1
}

# start_return200_nginx DIR PORT: nginx answering "return 200" everywhere.
start_return200_nginx() {
  start_nginx "$1" "$2" 4096 $'worker_rlimit_nofile 8192;\n' 'location / { return 200 "ok\n"; }' /
}

# start_stub_status_nginx DIR PORT: nginx's stub_status page at /stub_status.
start_stub_status_nginx() {
  start_nginx "$1" "$2" 1024 "" 'location = /stub_status { stub_status; }' /stub_status
}
