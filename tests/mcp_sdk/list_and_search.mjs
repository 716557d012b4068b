// Connects to an MCP server over streamable HTTP with the official client
// SDK, lists its tools and calls one; prints the outcome as one JSON line.
// Transport errors reported beside the calls are listed in the outcome.
// usage: node list_and_search.mjs URL TOOL ARGUMENTS_JSON
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, tool, argumentsJson] = process.argv.slice(2);
const transportErrors = [];
const transport = new StreamableHTTPClientTransport(new URL(url));
transport.onerror = (error) => transportErrors.push(String(error));
const client = new Client({ name: "tavo-test-client", version: "1.0.0" });

try {
  await client.connect(transport);
  const listed = await client.listTools();
  const called = await client.callTool({ name: tool, arguments: JSON.parse(argumentsJson) });
  await client.close();
  process.stdout.write(
    JSON.stringify({
      server: client.getServerVersion(),
      tools: listed.tools.map((t) => t.name),
      result: called,
      transportErrors,
    }) + "\n",
  );
} catch (error) {
  // fetch's own error says only "fetch failed": what the socket saw (a
  // reset, a close before the answer, a time-out) is in its causes.
  let text = `${error?.stack ?? error}`;
  for (let cause = error?.cause; cause; cause = cause.cause)
    text += `\ncaused by: ${cause.code ?? ""} ${cause.message ?? cause}`;
  process.stderr.write(`${text}\n`);
  process.exit(1);
}
