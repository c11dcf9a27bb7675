#!/usr/bin/env bash
# Runs the shipped nginx site in a throw-away nginx, in the foreground until it is killed:
#   front.sh DIR PANEL_PORT ADDRESS HTTPS_PORT HTTP_PORT
# DIR (made if missing) gets a self-signed certificate for panel.example.org, made by openssl,
# and the configuration. Of the site file only what a test cannot take as shipped is changed:
# it listens on the loopback ADDRESS and the two ports, the certificate paths point into DIR and
# the panel is on PANEL_PORT. Each change must find its text, so a site file that drifts fails
# here. A test run as root can pass port 443 on an address of its own (any 127.x.y.z is
# loopback), so that browsers send the Origin of a front on the standard port.
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 DIR PANEL_PORT ADDRESS HTTPS_PORT HTTP_PORT" >&2
  exit 2
fi
dir=$1 panel=$2 address=$3 https=$4 http=$5
site=$(cd "$(dirname "$0")/../../deploy/nginx" && pwd)/hearthpanel.conf
mkdir -p "$dir/logs"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=panel.example.org -addext subjectAltName=DNS:panel.example.org \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

# replace FROM TO COUNT: replaces the COUNT lines that hold FROM exactly.
text=$(cat "$site")
replace() {
  local found
  found=$(grep -cF -- "$1" <<<"$text" || true)
  if [ "$found" -ne "$3" ]; then
    echo "front.sh: the site file has $found lines with '$1', not $3" >&2
    exit 1
  fi
  text=${text//"$1"/"$2"}
}
replace "listen 80;" "listen $address:$http;" 1
replace "listen 443 ssl;" "listen $address:$https ssl;" 1
replace "listen [::]:80;" "" 1
replace "listen [::]:443 ssl;" "" 1
replace "/etc/letsencrypt/live/panel.example.org/fullchain.pem" "$dir/cert.pem" 1
replace "/etc/letsencrypt/live/panel.example.org/privkey.pem" "$dir/key.pem" 1
replace "http://127.0.0.1:8080" "http://127.0.0.1:$panel" 2
printf '%s\n' "$text" >"$dir/site.conf"

# One process, no workers to switch to another user, everything inside DIR.
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events {}
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/site.conf;
}
CONF
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
