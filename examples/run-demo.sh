#!/usr/bin/env bash
# Runs the Linux service in the foreground on examples/demo.json, with the two
# peers it needs started alongside:
#   127.0.0.1:8080  the service's listener (the endpoint's local port)
#   127.0.0.1:8082  a demo relay node (examples/demo_node.py), the path's one
#                   node: it decodes the route header of each connection,
#                   prints it, and passes the rest on to the final endpoint
#   127.0.0.1:8081  a small web server, the final endpoint
# Ports: DEMO_PORT, DEMO_NODE_PORT, DEMO_WEB_PORT; folder: DEMO_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${DEMO_DIR:-build/demo}
relay_port=${DEMO_PORT:-8080}
web_port=${DEMO_WEB_PORT:-8081}
node_port=${DEMO_NODE_PORT:-8082}
mkdir -p "$demo/www"
echo "Hello through Gavo Zum" > "$demo/www/index.html"
sed "s/8080/$relay_port/; s/8081/$web_port/; s/8082/$node_port/" examples/demo.json > "$demo/demo.json"

/usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$demo/www" \
  >"$demo/web.log" 2>&1 &
web=$!
/usr/bin/python3 -u examples/demo_node.py --port "$node_port" &
node=$!
trap 'kill $web $node 2>/dev/null || true' EXIT

# Both peers listen before the service starts, so that the first request
# already goes all the way through (a connection without bytes is ignored).
for port in "$web_port" "$node_port"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

cat <<MSG
Gavo Zum demo: 127.0.0.1:$relay_port -> relay node 127.0.0.1:$node_port -> web server 127.0.0.1:$web_port
  try:        curl http://127.0.0.1:$relay_port/
              (the node prints one line per connection: the route header, decoded)
  stop:       Ctrl-C (or kill -TERM the gavozum process)
  read log:   build/linux/gavozum /dumplog $demo $demo/log.txt && cat $demo/log.txt
MSG
build/linux/gavozum /zumservice "$demo/demo.json"
