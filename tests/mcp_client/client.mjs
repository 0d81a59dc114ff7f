// Speaks to `qorvex mcp` through the MCP SDK's own client over stdio: the
// handshake, the four tools, requests of 9,000 values (answered, or refused
// with the limit, never left to time out), one snapshot_id followed through
// list, inspect and children, structured content against the text item, and
// a tool error.
// Usage: node client.mjs <command> [args...]   (e.g. build/linux/bin/qorvex)
// With QORVEX_MCP_CLIENT_PROTOCOL_ONLY=1 (the Windows build under wine, where
// the stand-ins cannot run the WSL scripts) a collection may fail: the client
// then checks the tool error's form instead of following the snapshot.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListToolsResultSchema } from '@modelcontextprotocol/sdk/types.js';

const [command, ...prefix] = process.argv.slice(2);
if (!command) {
  console.error('usage: node client.mjs <qorvex> [args before "mcp"]');
  process.exit(2);
}

const transport = new StdioClientTransport({
  command,
  args: [...prefix, 'mcp', '--interval-ms', '100'],
  env: { ...process.env, WINEDEBUG: '-all' },
  stderr: 'pipe',
});
let serverErrors = '';
transport.stderr?.on('data', (chunk) => { serverErrors += chunk; });

const client = new Client({ name: 'qorvex-test-client', version: '1.0.0' });

// The structured content of a result, checked against its one text item.
function structured(result, isError = false) {
  assert.equal(result.isError ?? false, isError, JSON.stringify(result.structuredContent));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'qorvex', version: '1.1.1' });
  assert.ok(client.getInstructions().startsWith('Read-only local observations.'));

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ['get_system_summary', 'list_resources', 'inspect_resource', 'list_children']);
  for (const tool of tools) assert.equal(tool.annotations.readOnlyHint, true);

  // 9,000 values: where the server does not read them they cost nothing and
  // the request is served; in a tool call's arguments they are over its
  // limit of values to read, and the call is refused at once, not left to
  // time out (the time-out here is far below the SDK's own 60 s).
  const values = Array(9000).fill(0);
  const quick = { timeout: 20000 };
  const padded = await client.request({ method: 'tools/list', params: { pad: values } }, ListToolsResultSchema, quick);
  assert.deepEqual(padded.tools.map((t) => t.name), tools.map((t) => t.name));
  await assert.rejects(client.callTool({ name: 'list_resources', arguments: { pad: values } }, undefined, quick),
    (error) => error.code === -32602 &&
      /request too large: more than 8192 JSON values to read in one message/.test(error.message));

  const unretained = structured(await client.callTool({
    name: 'list_resources', arguments: { snapshot_id: '["not-this-run",1]' },
  }), true);
  assert.deepEqual(unretained, {
    error: { code: 'snapshot_unavailable', message: 'Query(Snapshot(SnapshotUnavailable))' },
  });

  const first_call = await client.callTool({ name: 'get_system_summary', arguments: {} });
  if (process.env.QORVEX_MCP_CLIENT_PROTOCOL_ONLY === '1' && first_call.isError) {
    const failed = structured(first_call, true);
    assert.equal(failed.error.code, 'collection_failed');
    assert.ok(failed.error.message.startsWith('Collection("'));
    await client.close();
    console.log('mcp client: protocol checks passed (collection unavailable here)');
    process.exit(0);
  }
  const summary = structured(first_call);
  assert.ok(summary.data && summary.snapshot);
  const snapshotId = summary.snapshot.snapshot_id;
  assert.equal(typeof snapshotId, 'string');

  const listing = structured(await client.callTool({
    name: 'list_resources', arguments: { snapshot_id: snapshotId, limit: 50, sort_by: 'cpu' },
  }));
  assert.equal(listing.snapshot.snapshot_id, snapshotId);
  assert.ok(Array.isArray(listing.data) && listing.data.length > 0);

  const first = listing.data[0];
  const detail = structured(await client.callTool({
    name: 'inspect_resource', arguments: { snapshot_id: snapshotId, resource_id: first.resource_id },
  }));
  assert.equal(detail.data.resource_id, first.resource_id);

  // Children of a container when there is one (every child names it as a
  // parent), else of the first resource.
  const parent = listing.data.find((r) => r.usage.kind === 'container') ?? first;
  const children = structured(await client.callTool({
    name: 'list_children', arguments: { snapshot_id: snapshotId, resource_id: parent.resource_id },
  }));
  assert.equal(children.snapshot.snapshot_id, snapshotId);
  assert.ok(Array.isArray(children.data));
  for (const child of children.data) assert.ok(child.parent_ids.includes(parent.resource_id));

  const unknown = structured(await client.callTool({
    name: 'inspect_resource', arguments: { snapshot_id: snapshotId, resource_id: 'r1-00' },
  }), true);
  assert.deepEqual(unknown, {
    error: { code: 'unknown_resource', message: 'Query(Identity(UnknownResource))' },
  });

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
    (error) => error.code === -32602 && /unknown tool: no_such_tool/.test(error.message));

  await client.close();
  assert.equal(serverErrors, '');
  console.log('mcp client: all checks passed');
} catch (error) {
  console.error('mcp client: FAILED:', error);
  if (serverErrors) console.error('server stderr:', serverErrors);
  await client.close().catch(() => {});
  process.exit(1);
}
