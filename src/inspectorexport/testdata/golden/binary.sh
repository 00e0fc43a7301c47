# PUT http://127.0.0.1:8080/files/blob.bin
curl -X 'PUT' 'http://127.0.0.1:8080/files/blob.bin' \
  -H 'content-type: application/octet-stream' \
  -H 'host: 127.0.0.1:8080' \
  # 12.0 MB not captured (exceeds 10.0 MB cap)
---
filename: wendrift-abc123.sh
mime: text/plain
redacted: false
truncated: false
