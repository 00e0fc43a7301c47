# GET http://localhost:8000
curl -X 'GET' 'http://localhost:8000'
---
filename: wendrift-exchange.sh
mime: text/plain
redacted: false
truncated: false
