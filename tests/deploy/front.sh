#!/usr/bin/env bash
# Runs the shipped nginx sites (the TLS front and its plain-HTTP side) in a throw-away nginx, in
# the foreground until it is killed:
#   front.sh DIR PANEL_PORT
# and first prints one line, "ADDRESS HTTPS_PORT HTTP_PORT": where it listens. As root it takes
# the standard HTTPS port, as on a server, on a loopback address of its own (any 127.x.y.z is
# one), so that browsers send the Origin of a front on port 443; otherwise free ports on
# 127.0.0.1. DIR (made if missing) gets a self-signed RSA certificate for panel.example.org, made
# by openssl (RSA, so that suites without forward secrecy could be chosen were they offered), a
# webroot for certbot's challenges (DIR/webroot) and the configuration: DIR/nginx.conf with both
# sites, and DIR/first.conf with the plain-HTTP side alone, as an operator enables it before the
# certificate exists. Of the site files only what a test cannot take as shipped is changed: the
# listen addresses, the certificate's and the webroot's paths and the panel's port. Each change
# must find its text, so a site file that drifts fails here.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 DIR PANEL_PORT" >&2
  exit 2
fi
dir=$1 panel=$2
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
if [ "$(id -u)" -eq 0 ]; then
  address=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)) https=443
else
  address=127.0.0.1 https=$(free_port)
fi
http=$(free_port)
sites=$(cd "$(dirname "$0")/../../deploy/nginx" && pwd)
mkdir -p "$dir/logs" "$dir/webroot"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=panel.example.org -addext subjectAltName=DNS:panel.example.org \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

# site FILE: starts on the shipped site file. replace FROM TO COUNT: replaces the COUNT lines
# that hold FROM exactly.
site() { text=$(cat "$sites/$1"); file=$1; }
replace() {
  local found
  found=$(grep -cF -- "$1" <<<"$text" || true)
  if [ "$found" -ne "$3" ]; then
    echo "front.sh: $file has $found lines with '$1', not $3" >&2
    exit 1
  fi
  text=${text//"$1"/"$2"}
}
site hearthpanel-http.conf
replace "listen 80;" "listen $address:$http;" 1
replace "listen [::]:80;" "" 1
replace "root /var/www/letsencrypt;" "root $dir/webroot;" 1
printf '%s\n' "$text" >"$dir/site-http.conf"
site hearthpanel.conf
replace "listen 443 ssl http2;" "listen $address:$https ssl http2;" 1
replace "listen [::]:443 ssl http2;" "" 1
replace "/etc/letsencrypt/live/panel.example.org/fullchain.pem" "$dir/cert.pem" 1
replace "/etc/letsencrypt/live/panel.example.org/privkey.pem" "$dir/key.pem" 1
replace "http://127.0.0.1:8080" "http://127.0.0.1:$panel" 2
printf '%s\n' "$text" >"$dir/site-tls.conf"

# One process, no workers to switch to another user, everything inside DIR.
# nginx_conf NAME SITE...: DIR/NAME including the sites.
nginx_conf() {
  local name=$1 includes="" s
  shift
  for s in "$@"; do includes+="  include $dir/$s;"$'\n'; done
  cat >"$dir/$name" <<CONF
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
$includes}
CONF
}
nginx_conf first.conf site-http.conf
nginx_conf nginx.conf site-http.conf site-tls.conf
echo "$address $https $http"
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
