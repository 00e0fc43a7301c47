// What the agent scripts share: `wendrift mcp` started by the MCP SDK's
// client over stdio, its standard error collected, and one-text results.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// The connected client and the agent server's standard error so far.
export async function connectAgent() {
  const bin = process.env.WENDRIFT_BIN;
  assert.ok(bin, "WENDRIFT_BIN is not set");
  const stderr = [];
  const transport = new StdioClientTransport({ command: bin, args: ["mcp"], env: { ...process.env }, stderr: "pipe" });
  transport.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: "wendrift-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, log: () => stderr.join("") };
}
