#!/usr/bin/env bash
# Runs the Linux service in the foreground on examples/demo.json: local port
# 8080 is relayed to a small web server on 127.0.0.1:8081 that this script
# starts alongside. The path is empty, so no route header goes in front and
# a plain HTTP client works end to end. Ports: DEMO_PORT, DEMO_WEB_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=build/demo
relay_port=${DEMO_PORT:-8080}
web_port=${DEMO_WEB_PORT:-8081}
mkdir -p "$demo/www"
echo "Hello through Gavo Zum" > "$demo/www/index.html"
sed "s/8080/$relay_port/; s/8081/$web_port/" examples/demo.json > "$demo/demo.json"

/usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$demo/www" \
  >"$demo/web.log" 2>&1 &
web=$!
trap 'kill $web 2>/dev/null || true' EXIT

cat <<MSG
Gavo Zum demo: 127.0.0.1:$relay_port is relayed to a web server on 127.0.0.1:$web_port.
  try:        curl http://127.0.0.1:$relay_port/
  stop:       Ctrl-C (or kill -TERM the gavozum process)
  read log:   build/linux/gavozum /dumplog $demo $demo/log.txt && cat $demo/log.txt
MSG
build/linux/gavozum /zumservice "$demo/demo.json"
