#!/usr/bin/env bash
# Checks the shipped nginx sites in front of the panel, as their own comments tell an operator to
# set them up: a real nginx with a throw-away certificate (front.sh), the panel's test build on
# 127.0.0.1 behind it with a fake systemctl, curl as the browser and openssl as a client that
# offers one suite at a time.
#   nginx_front_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: nginx_front_test.sh <build-dir>}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "nginx_front_test: $*" >&2
  echo "--- panel's log" >&2
  cat "$work/panel.log" >&2 || true
  echo "--- nginx's errors" >&2
  cat "$work/front/logs/error.log" >&2 || true
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_port ADDRESS PORT
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on $1:$2"
}

panel_port=$(free_port)

# The panel as the site file's comment says to set it, with a fake systemctl that notes its calls.
mkdir -p "$work/bin" "$work/panel/etc"
ln -s "$root/etc/static" "$work/panel/etc/static"
: >"$work/panel/latest.log"
cat >"$work/bin/systemctl" <<SH
#!/bin/sh
echo "\$*" >>"$work/calls"
[ "\$1" = is-active ] && { echo inactive; exit 3; }
exit 0
SH
chmod +x "$work/bin/systemctl"
(cd "$work/panel" && exec env PATH="$work/bin:$PATH" PORT="$panel_port" LOG_LEVEL=info \
  HEARTHPANEL_TEST_LOG_PATH="$work/panel/latest.log" BASIC_AUTH_USER=admin BASIC_AUTH_PASS=s3cret \
  LISTEN_ADDRESS=127.0.0.1 TRUSTED_PROXIES=127.0.0.1 ALLOWED_HOSTS=panel.example.org \
  "$build/hearthpanel-test" 2>"$work/panel.log") &
pids+=($!)
bash "$here/front.sh" "$work/front" "$panel_port" >"$work/front.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/front.out" ] && break; sleep 0.1; done
read -r address https_port http_port <"$work/front.out" || fail "the front did not start"
wait_port 127.0.0.1 "$panel_port"
wait_port "$address" "$https_port"
# As root the front is on port 443, as on a server, and the page's Origin names no port.
site=https://panel.example.org
[ "$https_port" = 443 ] || site=$site:$https_port
echo "nginx_front_test: the front at $site on $address"

# curl as a browser on this machine that trusts the throw-away certificate.
browser() {
  curl -sS --max-time 10 --cacert "$work/front/cert.pem" --resolve "panel.example.org:$https_port:$address" \
    --resolve "panel.example.org:$http_port:$address" "$@"
}
# expect WHAT WANT GOT
expect() { [ "$3" = "$2" ] || fail "$1: got '$3', want '$2'"; }
status() { browser -o /dev/null -w '%{http_code}' "$@"; }
calls() { [ -f "$work/calls" ] && grep -vc is-active "$work/calls" || echo 0; }

# Over HTTPS, at the root and below /mc/, the panel answers with its own headers and the front's
# HSTS; the page's writes, whose Origin carries the front's port, pass.
for prefix in "" /mc; do
  headers=$(browser -u admin:s3cret -D - -o "$work/body" "$site$prefix/minecraft-status")
  expect "GET $prefix/minecraft-status" '{"status":false}' "$(cat "$work/body")"
  grep -qi '^strict-transport-security: max-age=31536000' <<<"$headers" || fail "$prefix: no HSTS in: $headers"
  grep -qi "^content-security-policy: default-src 'self'" <<<"$headers" || fail "$prefix: no CSP in: $headers"
  # The site says the browser came over HTTPS, so the login's device cookie is sent over it only.
  grep -qi '^set-cookie: device=.*; Secure' <<<"$headers" || fail "$prefix: no Secure device cookie in: $headers"
  expect "GET $prefix/ui/" 200 "$(status -u admin:s3cret "$site$prefix/ui/")"
  expect "the page's start at $prefix" 200 "$(status -u admin:s3cret -H "Origin: $site" -H 'Content-Type: application/json' \
    -d '{"status":true}' "$site$prefix/minecraft-status")"
  expect "another site's stop at $prefix" 403 "$(status -u admin:s3cret -H 'Origin: https://evil.example' \
    -d '{"status":false}' "$site$prefix/minecraft-status")"
done
expect "systemctl calls" 2 "$(calls)"
location=$(browser -u admin:s3cret -o /dev/null -w '%{redirect_url}' "$site/mc/ui")
expect "/mc/ui" "$site/mc/ui/" "$location"

# The steps an operator takes pass nginx -t: the plain-HTTP side alone, before any certificate
# exists, and both sides once it does.
for conf in first.conf nginx.conf; do
  nginx -t -q -p "$work/front" -c "$work/front/$conf" -e "$work/front/logs/test.log" 2>"$work/nginx-t.txt" ||
    fail "nginx -t of $conf: $(cat "$work/nginx-t.txt")"
done
if grep -q ssl_certificate "$work/front/site-http.conf"; then fail "the first step needs a certificate"; fi

# The intermediate profile: TLS 1.3, and TLS 1.2 with forward-secret AEAD suites only. The
# certificate is RSA, so a suite with RSA key exchange would be chosen if it were offered.
# handshake ARGS...: whether openssl's client completes a handshake offering what ARGS allow.
handshake() {
  openssl s_client -connect "$address:$https_port" -servername panel.example.org "$@" </dev/null >/dev/null 2>&1
}
for suite in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-CHACHA20-POLY1305; do
  handshake -tls1_2 -cipher "$suite" || fail "TLS 1.2 with $suite is refused"
done
for suite in AES128-GCM-SHA256 AES256-SHA ECDHE-RSA-AES128-SHA ECDHE-RSA-AES128-SHA256 ECDHE-RSA-AES256-SHA384 \
             DHE-RSA-AES128-GCM-SHA256; do
  if handshake -tls1_2 -cipher "$suite:@SECLEVEL=0"; then fail "TLS 1.2 with $suite is accepted"; fi
done
handshake -tls1_3 || fail "TLS 1.3 is refused"
for version in -tls1 -tls1_1; do
  if handshake "$version" -cipher 'DEFAULT:@SECLEVEL=0'; then fail "$version is accepted"; fi
done

# HTTP/2 by ALPN, so an open page does not hold one of the browser's few connections per host,
# and the Server field names no version, on either side.
expect "the protocol" 2 "$(browser -u admin:s3cret -o /dev/null -w '%{http_version}' "$site/minecraft-status")"
for url in "$site/minecraft-status" "http://panel.example.org:$http_port/"; do
  server=$(browser -u admin:s3cret -D - -o /dev/null "$url" | tr -d '\r' | sed -n 's/^[Ss]erver: //p')
  expect "Server at $url" nginx "$server"
done

# The log's event stream over HTTP/2 brings each line as it is written: nothing is buffered on
# the way. Lines written before the stream opened are not sent, so one is written until one is.
browser --http2 -N -u admin:s3cret -H 'Accept: text/event-stream' --max-time 60 "$site/minecraft-log" >"$work/stream" 2>/dev/null &
pids+=($!)
for i in $(seq 100); do
  grep -q '^data: ' "$work/stream" && break
  echo "line $i" >>"$work/panel/latest.log"
  sleep 0.1
done
grep -q '^data: line ' "$work/stream" || fail "no line came through the event stream: $(cat "$work/stream")"

# certbot's challenges are answered over plain HTTP from its webroot, for an issue or a
# renewal; one that is not there is not found, and sent neither to HTTPS nor to the panel.
mkdir -p "$work/front/webroot/.well-known/acme-challenge"
printf token-body >"$work/front/webroot/.well-known/acme-challenge/token"
challenge=http://panel.example.org:$http_port/.well-known/acme-challenge
expect "a challenge" "token-body 200" "$(browser -w ' %{http_code}' "$challenge/token")"
expect "a missing challenge" 404 "$(status "$challenge/other")"

# Plain HTTP sends the browser to HTTPS and never reaches the panel: a write does nothing there,
# and a password sent in the clear is not even checked.
for path in /minecraft-status /mc/minecraft-status /ui/; do
  reply=$(browser -u admin:wrong -o /dev/null -w '%{http_code} %{redirect_url}' -d '{"status":false}' "http://panel.example.org:$http_port$path")
  expect "plain HTTP $path" "301 https://panel.example.org$path" "$reply"
done
expect "systemctl calls after plain HTTP" 2 "$(calls)"
if grep -q 'Refused credentials' "$work/panel.log"; then fail "a password sent over plain HTTP reached the panel"; fi

# The panel itself answers on 127.0.0.1 only, and only to its name.
if curl -s --max-time 2 -o /dev/null "http://127.0.0.2:$panel_port/minecraft-status"; then
  fail "the panel answers on 127.0.0.2"
fi
expect "another name" 421 "$(browser --resolve "other.example:$https_port:$address" -k -o /dev/null -w '%{http_code}' \
  -u admin:s3cret "https://other.example:$https_port/minecraft-status")"

# Guesses are counted per browser: one from 127.0.0.3 is held back after its burst, while the
# operator at 127.0.0.4 gets in, and the log names the guesser, not the front.
urls=()
for _ in $(seq 51); do urls+=(-o /dev/null "$site/minecraft-status"); done
codes=$(browser --interface 127.0.0.3 -u admin:wrong -w '%{http_code}\n' "${urls[@]}" | uniq -c | awk '{print $1 "x" $2}' | paste -sd ' ')
expect "the guesser's replies, in order" "50x401 1x429" "$codes"
expect "the operator" 200 "$(status --interface 127.0.0.4 -u admin:s3cret "$site/minecraft-status")"
grep -q '"msg":"Refused credentials","client":"127.0.0.3"' "$work/panel.log" || fail "no refusal logged for 127.0.0.3"
if grep -q '"msg":"Refused credentials","client":"127.0.0.1"' "$work/panel.log"; then fail "a refusal was counted as the front's"; fi

echo "nginx_front_test: ok"
