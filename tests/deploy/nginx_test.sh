#!/usr/bin/env bash
# nginx in front of quarn, started from the committed deploy/nginx.conf and
# deploy/quarn-proxy.conf on loopback ports. The copy of nginx.conf differs
# only in its listening ports, its upstream's port, its certificate (a
# self-signed one made here) and its folder for certificate challenges; the
# proxy directives are the committed file itself. Through nginx, over TLS and HTTP/2: a browser's visit is counted
# with the address nginx saw and the Host that matched server_domain, the
# feed and the assets come through unchanged, nginx keeps HTTP/1.1
# connections to quarn, text answers are compressed, feed paths are limited
# per client address; on plain HTTP browsers are sent to HTTPS, curl is
# served and certificate challenges are answered.
# Usage: nginx_test.sh <quarn binary> <source dir>
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

quarn=$1
source_dir=$2
domain=example.org
browser='Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'

site=$work/site
copy_site "$source_dir/examples/site" "$site"
# Files an hour old: a feed may withhold its entity tag while a file is too
# young for its time to tell two edits apart.
find "$site" -exec touch -h -d '1 hour ago' {} +
quarn_port=$(free_port)
write_config "$work/config" "$site" "$quarn_port" "$domain"
start_quarn "$quarn" "$work/config" "$quarn_port" "$work/quarn"

conf=$work/nginx
mkdir -p "$conf/snippets" "$conf/sites-enabled" "$conf/temp"
ln -s "$source_dir/deploy/quarn-proxy.conf" "$conf/snippets/quarn-proxy.conf"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$domain" -addext "subjectAltName=DNS:$domain" \
    -keyout "$conf/key.pem" -out "$conf/cert.pem" 2>"$work/openssl.log" ||
    fail "openssl could not make a certificate: $(cat "$work/openssl.log")"

http_port=$(free_port)
tls_port=$(free_port)
site_conf=$(<"$source_dir/deploy/nginx.conf")
# move <committed text> <replacement>
move() {
    [[ $site_conf == *"$1"* ]] || fail "deploy/nginx.conf no longer holds \"$1\": update this test"
    site_conf=${site_conf//"$1"/"$2"}
}
move "server 127.0.0.1:3030;" "server 127.0.0.1:$quarn_port;"
move "listen 80;" "listen 127.0.0.1:$http_port;"
move "listen [::]:80;" ""
move "listen 443 ssl http2;" "listen 127.0.0.1:$tls_port ssl http2;"
move "listen [::]:443 ssl http2;" ""
move "/etc/letsencrypt/live/$domain/fullchain.pem" "$conf/cert.pem"
move "/etc/letsencrypt/live/$domain/privkey.pem" "$conf/key.pem"
move "root /var/www/html;" "root $work/webroot;"
[[ $site_conf == *"include snippets/quarn-proxy.conf;"* ]] || fail "nginx.conf does not include the proxy snippet"
printf '%s\n' "$site_conf" >"$conf/sites-enabled/quarn"

# What Debian's /etc/nginx/nginx.conf gives a site, with every path that
# nginx writes moved under the test's folder.
cat >"$conf/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes 1;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 64; }
http {
    access_log $conf/access.log;
    client_body_temp_path $conf/temp/body;
    proxy_temp_path $conf/temp/proxy;
    fastcgi_temp_path $conf/temp/fastcgi;
    uwsgi_temp_path $conf/temp/uwsgi;
    scgi_temp_path $conf/temp/scgi;
    ssl_protocols TLSv1.2 TLSv1.3;
    gzip on;
    include sites-enabled/*;
}
CONF
nginx_command=(nginx -p "$conf/" -c "$conf/nginx.conf" -e "$conf/error.log")
"${nginx_command[@]}" -t 2>"$work/nginx-t.log" || fail "nginx -t: $(cat "$work/nginx-t.log")"
"${nginx_command[@]}" -g 'daemon off;' 2>>"$conf/error.log" &
started_pids+=("$!")
wait_for_port "$tls_port" "$!" nginx

# through <curl arguments>: over TLS and HTTP/2 to nginx, with example.org
# resolved to loopback, as a browser.
through() {
    curl -sS --http2 --cacert "$conf/cert.pem" --resolve "$domain:$tls_port:127.0.0.1" -A "$browser" "$@"
}
url=https://$domain:$tls_port

# A visit. The client's own X-Forwarded-For must not reach quarn: nginx
# overwrites it with the address that connected to it.
status=$(through -H 'X-Forwarded-For: 203.0.113.7' -o "$work/blog.html" -w '%{http_code} HTTP/%{http_version}' "$url/blog")
[[ $status == "200 HTTP/2" ]] || fail "GET /blog through nginx: $status"
grep -q '<title>Blog</title>' "$work/blog.html" || fail "GET /blog through nginx did not give the blog page"
visits=$(cat "$site/blog/.visits" 2>&1) || true
[[ $visits == 1 ]] || fail "the visit was not counted: .visits: $visits"
/usr/bin/python3 - "$site/blog/.visitors.json" <<'PYTHON' || fail "the visitor was recorded wrongly"
import json, sys
visitors = json.load(open(sys.argv[1]))
addresses = [visitor["address"] for visitor in visitors]
if addresses != ["127.0.0.1"] or visitors[0]["visit_count"] != 1:
    sys.exit(f"expected one visit from 127.0.0.1, found {visitors}")
PYTHON
grep -q 'visit number 1\b' "$work/blog.html" || fail "the page's sitemap does not show visit number 1"
grep -q -F "┌\"/blog\" requested by $browser from 127.0.0.1" "$work/quarn.out" ||
    fail "quarn's log does not show the visit from 127.0.0.1"
pass "a browser's visit over HTTP/2 is counted once, from 127.0.0.1, with Host $domain"

# The feed and the assets, byte for byte what quarn itself sends.
curl -sS -A "$browser" -o "$work/feed.direct" "http://127.0.0.1:$quarn_port/feed"
headers=$(through -D - -o "$work/feed.proxied" "$url/feed")
cmp -s "$work/feed.direct" "$work/feed.proxied" || fail "the feed through nginx differs from quarn's"
grep -q -i '^content-type: text/plain; charset=utf-8' <<<"$headers" || fail "the feed's content type was changed: $headers"
grep -q '<feed xmlns="http://www.w3.org/2005/Atom"' "$work/feed.proxied" || fail "the feed is not an Atom feed"
declare -A asset_files=(
    [/assets/css/site.css]=assets/css/site.css
    [/assets/img/random/rats/sleepy_rat.svg]=assets/img/random/rats/sleepy_rat.svg
    [/favicon.ico]=assets/img/favicon.ico
    [/robots.txt]=assets/robots.txt
)
for path in "${!asset_files[@]}"; do
    status=$(through -o "$work/asset" -w '%{http_code}' "$url$path")
    [[ $status == 200 ]] || fail "GET $path through nginx: $status"
    cmp -s "$work/asset" "$site/${asset_files[$path]}" || fail "$path through nginx differs from the file"
done
status=$(through -r 0-9 -o "$work/range" -w '%{http_code} %{size_download}' "$url/assets/css/site.css")
[[ $status == "206 10" ]] || fail "a range request for the style sheet through nginx: $status"
pass "the feed and the assets come through unchanged"

# The style sheet comes with no-cache and its entity tag, and the tag gets
# a 304 through nginx, compressed or not (the site was copied a moment ago:
# a file has no tag until it is a second old).
for ((tries = 0; tries < 50; ++tries)); do
    through -D "$work/css.headers" -o /dev/null "$url/assets/css/site.css"
    grep -q -i '^etag:' "$work/css.headers" && break
    sleep 0.1
done
grep -q -i '^cache-control: no-cache' "$work/css.headers" ||
    fail "the style sheet through nginx has no Cache-Control: no-cache: $(cat "$work/css.headers")"
css_etag=$(sed -n 's/^etag: *//Ip' "$work/css.headers" | tr -d '\r')
[[ -n $css_etag ]] || fail "the style sheet through nginx has no ETag five seconds after the site was copied"
# gets_304 <path> <entity tag> <what>: a conditional request for the path
# through nginx, compressed or not, is answered 304 without a body.
gets_304() {
    local encoding status
    for encoding in gzip identity; do
        status=$(through -H "Accept-Encoding: $encoding" -H "If-None-Match: $2" -o "$work/conditional.304" \
            -w '%{http_code}' "$url$1")
        [[ $status == 304 && ! -s $work/conditional.304 ]] ||
            fail "a conditional $3 request through nginx ($encoding, If-None-Match: $2): $status"
    done
}
gets_304 /assets/css/site.css "$css_etag" "style sheet"
pass "assets come through nginx with no-cache and an entity tag that gets a 304"

# Text answers are compressed for clients that accept it, and say that they
# vary by Accept-Encoding. Unpacked, the feed and the files are what quarn
# sent; the pages hold a picture drawn at random, so they are checked for
# their own text.
# compressed <path> <user agent>: the unpacked body in $work/gzip.unpacked.
compressed() {
    through -A "$2" -H 'Accept-Encoding: gzip' -D "$work/gzip.headers" -o "$work/gzip.body" "$url$1"
    grep -q -i '^content-encoding: gzip' "$work/gzip.headers" ||
        fail "GET $1 through nginx is not compressed: $(cat "$work/gzip.headers")"
    grep -q -i '^vary: accept-encoding' "$work/gzip.headers" || fail "GET $1 through nginx has no Vary: Accept-Encoding"
    gzip -dc "$work/gzip.body" >"$work/gzip.unpacked" || fail "GET $1 through nginx: the body is not gzip"
}
compressed /feed "$browser"
cmp -s "$work/gzip.unpacked" "$work/feed.direct" || fail "the compressed feed unpacks to another feed"
for file in assets/css/site.css assets/img/random/rats/sleepy_rat.svg; do
    compressed "/$file" "$browser"
    cmp -s "$work/gzip.unpacked" "$site/$file" || fail "the compressed /$file unpacks to another file"
done
compressed /blog "$browser"
grep -q '<title>Blog</title>' "$work/gzip.unpacked" || fail "the compressed /blog unpacks to another page"
compressed '/blog?width=80' 'curl/7.88.1'
grep -q 'visit number' "$work/gzip.unpacked" || fail "the compressed /blog for curl unpacks to another page"
pass "text answers are compressed with Vary: Accept-Encoding and unpack to quarn's own"

# A conditional feed request through nginx, compressed or not, still gets
# its 304: nginx turns the feed's entity tag weak when it compresses, and
# quarn compares tags weakly. The site was copied a moment ago, and the
# feed goes without a tag until its files' change times are a second old:
# asked of quarn itself, so that nginx's feed limit is not spent on it.
for ((tries = 0; tries < 50; ++tries)); do
    curl -sS -A "$browser" -D "$work/feed.direct.headers" -o /dev/null "http://127.0.0.1:$quarn_port/feed"
    grep -q -i '^etag:' "$work/feed.direct.headers" && break
    sleep 0.1
done
through -H 'Accept-Encoding: gzip' -D "$work/feed.headers" -o /dev/null "$url/feed"
etag=$(sed -n 's/^etag: *//Ip' "$work/feed.headers" | tr -d '\r')
if [[ -z $etag ]]; then
    fail "quarn sends the feed without an ETag five seconds after the site was copied"
else
    gets_304 /feed "$etag" feed
    pass "a conditional feed request through nginx gets 304, compressed or not"
fi

# A reader that asks for Atom gets it, compressed, under a tag of its own
# and with Vary: Accept beside nginx's Vary: Accept-Encoding; its tag gets
# its 304 like the text's.
atom_accept='Accept: application/atom+xml, */*;q=0.1'
through -H "$atom_accept" -H 'Accept-Encoding: gzip' -D "$work/atom.headers" -o "$work/atom.body" "$url/feed"
tr -d '\r' <"$work/atom.headers" >"$work/atom.headers.lf"
grep -q -i '^content-type: application/atom+xml; charset=utf-8$' "$work/atom.headers.lf" ||
    fail "the feed for a reader that asks for Atom through nginx: $(cat "$work/atom.headers.lf")"
grep -q -i '^content-encoding: gzip' "$work/atom.headers.lf" || fail "the Atom feed through nginx is not compressed"
grep -q -i -E '^vary: (.*, *)?accept *(,|$)' "$work/atom.headers.lf" || fail "the Atom feed through nginx has no Vary: Accept"
gzip -dc "$work/atom.body" | cmp -s - "$work/feed.direct" || fail "the compressed Atom feed unpacks to another feed"
atom_etag=$(sed -n 's/^etag: *//Ip' "$work/atom.headers.lf")
if [[ -z $atom_etag ]]; then
    fail "quarn sends the Atom feed without an ETag"
else
    [[ ${atom_etag#W/} != "${etag#W/}" ]] || fail "the Atom feed has the text feed's tag: $atom_etag"
    for encoding in gzip identity; do
        status=$(through -H "$atom_accept" -H "Accept-Encoding: $encoding" -H "If-None-Match: $atom_etag" \
            -o "$work/atom.304" -w '%{http_code}' "$url/feed")
        [[ $status == 304 && ! -s $work/atom.304 ]] ||
            fail "a conditional Atom feed request through nginx ($encoding, If-None-Match: $atom_etag): $status"
    done
fi
pass "the Atom feed through nginx is compressed, varies by Accept and gets its own 304"

# Feed paths are limited per client address: a client fetching feeds
# without pause gets ten more at once, then 429; its pages and every other
# client are served as before. It comes from an address of its own, with
# nothing spent before.
declare -A refused=()
for ((i = 0; i < 40; ++i)); do
    path=/feed
    ((i % 2)) && path=/blog/feed/
    status=$(through --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$url$path")
    if ((i <= 10)); then
        [[ $status == 200 ]] || fail "feed request $((i + 1)) of a fresh client through nginx: $status"
    else
        [[ $status == 200 || $status == 429 ]] || fail "feed request $((i + 1)) through nginx: $status"
        [[ $status == 429 ]] && refused[$path]=1
    fi
done
[[ -n ${refused[/feed]:-} && -n ${refused[/blog/feed/]:-} ]] ||
    fail "a client fetching feeds without pause was never refused on both /feed and /blog/feed/"
status=$(through --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$url/blog")
[[ $status == 200 ]] || fail "a page for a client held back on feeds: $status"
status=$(through --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$url/myfeed")
[[ $status == 301 ]] || fail "/myfeed, which is no feed path, for a client held back on feeds: $status"
status=$(through -o /dev/null -w '%{http_code}' "$url/feed")
[[ $status == 200 ]] || fail "the feed for another client while one is held back: $status"
pass "feed paths are limited per client address, after a burst of ten"

# nginx keeps its connections to quarn open between requests, which takes
# HTTP/1.1 (HTTP/1.0 without keep-alive closes each one).
/usr/bin/python3 - "$quarn_port" <<'PYTHON' || fail "nginx keeps no connection to quarn open: not HTTP/1.1 with keep-alive"
import sys
port = f"{int(sys.argv[1]):04X}"
with open("/proc/net/tcp") as table:
    rows = [line.split() for line in table.readlines()[1:]]
# Columns: local address:port, remote address:port, state (01: established).
if not any(row[1].endswith(":" + port) and row[3] == "01" for row in rows):
    sys.exit("no established connection to quarn's port")
PYTHON
pass "nginx speaks HTTP/1.1 to quarn and keeps the connection"

# Crawlers are logged under the address nginx saw, too.
through -o /dev/null -A 'GPTBot/1.1' -H 'X-Forwarded-For: 203.0.113.7' "$url/"
[[ $(<"$site/.llm_log") == '[{"address":"127.0.0.1","user_agent":"GPTBot/1.1"}]' ]] ||
    fail "the crawler log holds $(cat "$site/.llm_log")"
pass "a refused crawler is logged from 127.0.0.1"

# Plain HTTP: browsers are sent to HTTPS, curl is served, since the command
# line at the top of its page fetches the page again over plain HTTP.
plain() {
    curl -sS --resolve "$domain:$http_port:127.0.0.1" "$@"
}
redirect=$(plain -o /dev/null -w '%{http_code} %{redirect_url}' -A "$browser" "http://$domain:$http_port/blog?width=80")
[[ $redirect == "301 https://$domain/blog?width=80" ]] || fail "a browser over plain HTTP: $redirect"
# A page longer than a pipe holds: the first line is read from a file, since
# a reader that stops early would make curl fail on the rest of the page.
mkdir -p "$site/long"
for ((i = 0; i < 3000; ++i)); do
    echo "Line $i of a page that is far longer than a pipe holds, to be read in full."
    echo
done >"$site/long/text.md"
plain -A 'curl/7.88.1' -o "$work/long.txt" "http://$domain:$http_port/long"
first_line=$(head -n 1 "$work/long.txt")
[[ $first_line == "curl -s '$domain/long?width='\"\$(tput cols)\";exit 0" ]] || fail "curl over plain HTTP: $first_line"
(($(stat -c %s "$work/long.txt") > 262144)) || fail "the long page is shorter than it should be"
pass "plain HTTP sends browsers to HTTPS and serves curl its page"

# A certificate authority's challenge is answered on plain HTTP, not redirected.
mkdir -p "$work/webroot/.well-known/acme-challenge"
echo token-and-key >"$work/webroot/.well-known/acme-challenge/token"
challenge=$(plain -A 'Mozilla/5.0 (compatible; Let'"'"'s Encrypt validation server)' \
    "http://$domain:$http_port/.well-known/acme-challenge/token")
[[ $challenge == token-and-key ]] || fail "the ACME challenge over plain HTTP: $challenge"
pass "certificate challenges are answered on plain HTTP"

problems=$(grep -E '\[(error|crit|alert|emerg)\]' "$conf/error.log" || true)
[[ -z $problems ]] || fail "nginx logged errors: $problems"
[[ ! -s $work/quarn.err ]] || fail "quarn wrote to standard error: $(cat "$work/quarn.err")"
pass "no errors in nginx's error log or on quarn's standard error"
