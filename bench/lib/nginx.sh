# Sourced by the benchmark scripts: a free loopback port, and nginx with one
# worker answering "return 200" on a port, run from a scratch directory.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_return200_nginx DIR PORT: starts nginx (pid in DIR/nginx.pid) and
# waits until it answers; stop it with: kill "$(cat DIR/nginx.pid)".
start_return200_nginx() {
  local dir=$1 port=$2
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 127.0.0.1:$port; keepalive_requests 100000; location / { return 200 "ok\n"; } }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && return 0; sleep 0.05; done
  return 1
}

# start_stub_status_nginx DIR PORT: as above, with nginx's stub_status page at
# /stub_status.
start_stub_status_nginx() {
  local dir=$1 port=$2
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 127.0.0.1:$port; keepalive_requests 100000; location = /stub_status { stub_status; } }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/stub_status" >/dev/null && return 0; sleep 0.05; done
  return 1
}
