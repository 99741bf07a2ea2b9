# What the HTTP benchmark scripts share (sourced, not run): a GET over bash's own TCP
# redirection, the wait for a server to answer, and nginx's configuration for serving one
# page as a static file. The sourcing script sets $tmp, its scratch folder.

# One GET (no HTTP client needed); prints the response.
fetch() {  # port [path]
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "${2:-/home}" >&"$fd"
  cat <&"$fd"
  exec {fd}<&-
}

# Waits (at most 5 s) for GET /home on `port` to answer 200; else shows the logs and exits.
wait_ready() {  # port
  for _ in $(seq 100); do
    fetch "$1" 2>/dev/null | head -1 | grep -q '^HTTP/1.1 200' && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  cat "$tmp"/*.log "$tmp"/nginx/logs/error.log 2>/dev/null >&2
  exit 1
}

# Writes $tmp/nginx/nginx.conf: `workers` processes serving $tmp/nginx/www on `port`, kept
# alive as long as wrk wants, with sendfile, the way nginx serves static pages fastest.
write_nginx_conf() {  # workers port
  mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 30000; }
http {
  access_log off;
  default_type "text/html; charset=utf-8";
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=64;
  keepalive_timeout 600;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$2;
    root $tmp/nginx/www;
  }
}
CONF
}
