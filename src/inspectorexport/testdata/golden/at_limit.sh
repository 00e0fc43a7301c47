# POST http://localhost:5173/log
curl -X 'POST' 'http://localhost:5173/log' \
  -H 'content-type: text/plain; charset=utf-8' \
  -H 'x-note: ```fence``` inside' \
  --data-raw '«1048574×a»' \
  # body truncated to 1.0 MB (full 1.0 MB)
---
filename: wendrift-0123456789ab.sh
mime: text/plain
redacted: false
truncated: true
