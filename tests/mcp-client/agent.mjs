// An AI agent's view of `wendrift mcp`: the MCP SDK client starts the agent
// server over stdio, lists its tools and calls the traffic tools against the
// daemon the calling test started. Settings come from the environment:
//   WENDRIFT_BIN  the executable
//   HOME          the home directory of the running daemon
//   TRAFFIC_URL   a URL served through the daemon's proxy
//   TRAFFIC_HOST  the Host header that URL needs
import assert from "node:assert/strict";
import http from "node:http";
import { connectAgent, text } from "./session.mjs";

function get(url, host) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers: { Host: host, Authorization: "Bearer secret-token" } }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    req.setTimeout(20000, () => req.destroy(new Error("request timed out")));
  });
}

async function main() {
  const { client, log: agentLog } = await connectAgent();
  try {
    assert.equal(client.getServerVersion().name, "wendrift");
    assert.match(client.getInstructions(), /^Wendrift exposes local apps/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 26);
    assert.deepEqual(tools.slice(0, 5).map((t) => t.name),
      ["get_status", "enable_capture", "list_traffic", "get_exchange", "list_services"]);
    assert.equal(tools.find((t) => t.name === "enable_capture").annotations.idempotentHint, true);

    const status = JSON.parse(text(await client.callTool({ name: "get_status", arguments: {} })));
    assert.deepEqual(Object.keys(status).sort(), ["disk_used", "enabled", "entries", "memory_used"]);

    // The proxy serves the project once it is loaded; capture is still off.
    let ready = 0;
    for (let i = 0; i < 300 && ready !== 200; i++) {
      ready = await get(process.env.TRAFFIC_URL, process.env.TRAFFIC_HOST).catch(() => 0);
      if (ready !== 200) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(ready, 200, "the proxy never served the project");

    assert.equal(text(await client.callTool({ name: "enable_capture", arguments: {} })), "Traffic capture enabled.");
    assert.equal(JSON.parse(text(await client.callTool({ name: "get_status", arguments: {} }))).enabled, true);

    assert.equal(await get(process.env.TRAFFIC_URL, process.env.TRAFFIC_HOST), 200);
    let rows = [];
    for (let i = 0; i < 200 && !(rows.length > 0 && rows[0].status > 0); i++) {
      const listed = await client.callTool({ name: "list_traffic", arguments: { method: "get" } });
      assert.equal(listed.isError, false, text(listed));
      rows = JSON.parse(text(listed));
      if (!(rows.length > 0 && rows[0].status > 0)) await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.equal(rows[0].method, "GET");
    assert.equal(rows[0].status, 200);
    assert.equal(rows[0].host, process.env.TRAFFIC_HOST);
    assert.equal(rows[0].path, "/hello");

    const exchange = await client.callTool({ name: "get_exchange", arguments: { id: rows[0].id.slice(0, 8) } });
    assert.equal(exchange.isError, false, text(exchange));
    assert.match(text(exchange), /GET/);
    assert.doesNotMatch(text(exchange), /secret-token/, "redaction is on by default");

    const services = JSON.parse(text(await client.callTool({ name: "list_services", arguments: {} })));
    assert.ok(services.some((s) => s.service === "p1/web"), JSON.stringify(services));

    const refused = await client.callTool({ name: "pause_public_url", arguments: { url: "x" } });
    assert.equal(refused.isError, true);
    assert.match(text(refused), /^MCP is read-only\./);

    const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(text(unknown), "unknown tool: no_such_tool");
  } finally {
    await client.close();
  }
  const log = agentLog();
  assert.match(log, /^wendrift mcp: ready \(stdio\)\n/);
  assert.doesNotMatch(log, /write tool=/, "refused calls leave no audit line");
  console.log("mcp agent: all checks passed");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
