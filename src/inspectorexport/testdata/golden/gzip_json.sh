# POST http://localhost:3000/api/items?tag=b%20c&page=2&tag=a+d
# original client URL: https://shop.example.test/api/items?tag=b%20c&page=2&tag=a+d
curl -X 'POST' 'http://localhost:3000/api/items?tag=b%20c&page=2&tag=a+d' \
  -H 'accept: application/json' \
  -H 'authorization: [redacted]' \
  -H 'content-type: application/json' \
  -H 'host: localhost:3000' \
  -H 'x-forwarded-proto: https' \
  --data-raw '{"name":"<b>&amp;","qty":1.50,"tags":[]}'
---
filename: wendrift-3f2a9c0d4b1e.sh
mime: text/plain
redacted: true
truncated: false
