// An agent that exposes a local port through `wendrift mcp`: it creates a
// public URL on the fake backend and edge the calling test runs, protects
// it, pauses and resumes it, adds a Snapshot and removes it. Settings come from the
// environment:
//   WENDRIFT_BIN  the executable
//   HOME          the home directory of the running daemon
//   TARGET_PORT   the local port to expose
//   PUBLISH_DIR   a folder to publish as a Snapshot (empty: no Snapshot)
import assert from "node:assert/strict";
import { connectAgent, text } from "./session.mjs";

async function main() {
  const { client, log: agentLog } = await connectAgent();
  // Creating waits up to 20 s for the tunnel; publishing longer.
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 300000 });
    assert.equal(r.isError, false, `${name}: ${text(r)}`);
    return text(r);
  };
  try {

    const created = JSON.parse(await call("create_public_url", { port: Number(process.env.TARGET_PORT), name: "Agent App" }));
    assert.match(created.service, /^agent-app-[0-9a-f]{4}\/agent-app$/);
    assert.equal(created.target, `http://localhost:${process.env.TARGET_PORT}`);
    assert.match(created.url, /\.wendrift\.test$/);
    assert.equal(created.state, "active", JSON.stringify(created));
    const url = created.url;

    const listed = JSON.parse(await call("list_public_urls", {}));
    const row = listed.find((r) => r.url === url);
    assert.ok(row, JSON.stringify(listed));
    assert.equal(row.state, "active");
    assert.equal(row.serving, "live");
    assert.equal(row.access, "none");
    assert.equal(row.edge, "127.0.0.1");

    const protectedText = await call("set_password", { url: `https://${url.toUpperCase()}/` });
    const password = protectedText.match(/\nPassword: (\S+)\n/)[1];
    assert.match(password, /^[a-km-np-zA-HJ-NP-Z2-9]{20}$/);
    assert.deepEqual(JSON.parse(await call("get_access_status", { url })), { access: "password", password: "***", url });

    assert.deepEqual(JSON.parse(await call("pause_public_url", { url })), { state: "paused", url });
    const paused = JSON.parse(await call("get_public_url_status", { url }));
    assert.equal(paused.state, "paused");
    assert.equal(paused.serving, "none");
    assert.deepEqual(JSON.parse(await call("resume_public_url", { url })), { state: "active", url });
    let state = "";
    for (let i = 0; i < 600 && state !== "active"; i++) {
      state = JSON.parse(await call("get_public_url_status", { url })).state;
      if (state !== "active") await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(state, "active", "the resumed URL never came back");

    if (process.env.PUBLISH_DIR) {
      const published = await call("add_snapshot", { url, path: process.env.PUBLISH_DIR });
      assert.match(published, /^Published to https:\/\/\S+ \(\d+ files, \d+ B\)\.$/);
      const snap = JSON.parse(await call("get_snapshot_status", { url }));
      assert.equal(snap.source, process.env.PUBLISH_DIR);

      // The same folder on a new URL: the agent hears of the first one.
      const again = await call("publish_snapshot", { path: process.env.PUBLISH_DIR, name: "copy" });
      const second = again.match(/^Published to https:\/\/(\S+) \(/)[1];
      assert.notEqual(second, url);
      assert.ok(again.includes(`\n\nNote: ${process.env.PUBLISH_DIR} is also published at ${url}.`), again);
      assert.equal(JSON.parse(await call("remove_public_url", { url: second })).removed, true);
    }

    assert.equal(await call("clear_access", { url }), `Removed protection from ${url}. It is public again.`);
    const removed = JSON.parse(await call("remove_public_url", { url }));
    assert.equal(removed.removed, true);
    assert.equal(removed.url, url);
    assert.equal(await call("list_public_urls", {}), "[]");
  } finally {
    await client.close();
  }
  const log = agentLog();
  assert.match(log, /write tool=set_password args=\{"url":"[^"]+"\} result=ok\n/);
  assert.doesNotMatch(log, /result=error/);
  console.log("mcp public urls: all checks passed");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
