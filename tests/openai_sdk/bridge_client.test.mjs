// The official OpenAI-compatible client against the loopback gateway bridge,
// which runs in the harness process (TAVO_GATEWAY_HARNESS) in front of a fake
// gateway. The harness answers each model as its kModels table says.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import OpenAI from "openai";

const apiKey = `key-${randomBytes(12).toString("hex")}`;
let harness;
let endpoints;

before(async () => {
  // Under a desktop session's soft descriptor limit, as on a user's machine:
  // the bridge then holds about a hundred connections.
  harness = spawn("prlimit", ["--nofile=1024:", "--", process.env.TAVO_GATEWAY_HARNESS], {
    env: { ...process.env, TAVO_LOCAL_BRIDGE_KEY: apiKey },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const ready = createInterface({ input: harness.stdout })[Symbol.asyncIterator]().next();
  const ended = once(harness, "exit").then(([code]) => ({ done: true, code }));
  const first = await Promise.race([ready, ended]);
  assert.ok(!first.done, `the harness ended (${first.code}) before it was ready`);
  endpoints = JSON.parse(first.value);
});

after(() => {
  // Closing its input ends the harness.
  harness?.stdin.end();
});

const client = (key = apiKey) => new OpenAI({ apiKey: key, baseURL: endpoints.baseURL, maxRetries: 0 });
const ask = (model, extra = {}) => ({ model, messages: [{ role: "user", content: "hello" }], ...extra });

async function thrown(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the call succeeded");
}

// Settles with the promise, or fails once `ms` passed without it.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test("lists the session's models under the bridge prefix", async () => {
  const ids = [];
  for await (const model of client().models.list()) {
    assert.equal(model.object, "model");
    assert.equal(model.owned_by, "tavo-gateway");
    ids.push(model.id);
  }
  assert.deepEqual(ids, ["full-1", "plain-1", "broke-1", "ledger-1", "busy-1", "revoked-1"].map((m) => `tavo-gateway:${m}`));
});

test("a plain completion comes back whole with its request id", async () => {
  const completion = await client().chat.completions.create(ask("tavo-gateway:plain-1"));
  assert.equal(completion.choices[0].message.content, "hi");
  assert.equal(completion.choices[0].finish_reason, "stop");
  assert.equal(completion.usage.total_tokens, 4);
  assert.equal(completion._request_id, "req-plain");
});

test("a stream is relayed event by event", async () => {
  // The upstream holds its last events until released: the answer's head and
  // its first events must reach the client before that.
  const held = "while the upstream held the rest";
  const { data: stream, response } = await within(
    client().chat.completions.create(ask("tavo-gateway:full-1", { stream: true })).withResponse(),
    10_000,
    `the head ${held}`,
  );
  const events = stream[Symbol.asyncIterator]();
  const first = await within(events.next(), 10_000, `the first event ${held}`);
  const second = await within(events.next(), 10_000, `the second event ${held}`);
  assert.deepEqual([first.value.choices[0].delta.content, second.value.choices[0].delta.content], ["Hel", "lo"]);
  const released = await fetch(`${endpoints.upstream}/release`, { method: "POST" });
  assert.equal(released.status, 204);
  const rest = [];
  for (let next = await events.next(); !next.done; next = await events.next()) rest.push(next.value);
  assert.deepEqual(
    rest.map((chunk) => chunk.choices[0].finish_reason),
    ["stop"],
  );
  assert.equal(response.headers.get("x-request-id"), "req-stream");
  assert.match(response.headers.get("content-type"), /^text\/event-stream/);
});

test("a stream asked of a model that cannot stream is converted", async () => {
  const stream = await client().chat.completions.create(
    ask("tavo-gateway:plain-1", { stream: true, stream_options: { include_usage: true } }),
  );
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.deepEqual(
    chunks.map((c) => [c.object, c.id, c.model, c.choices.map((choice) => [choice.delta, choice.finish_reason])]),
    [
      ["chat.completion.chunk", "chat-p", "plain-1", [[{ role: "assistant", content: "hi" }, null]]],
      ["chat.completion.chunk", "chat-p", "plain-1", [[{}, "stop"]]],
      ["chat.completion.chunk", "chat-p", "plain-1", []],
    ],
  );
});

test("errors reach the client with their status and body", async () => {
  const expired = { code: "tavo_gateway_login_expired", message: "Tavo Gateway 登录已失效，请重新登录" };
  const cases = [
    {
      name: "a wrong key",
      call: () => client("not-the-key").models.list(),
      type: OpenAI.AuthenticationError,
      status: 401,
      error: { code: "invalid_local_auth", message: "Tavo Gateway 本机授权无效", request_id: null, type: "tavo_gateway_error" },
    },
    {
      name: "a wrong key on a completion",
      call: () => client("not-the-key").chat.completions.create(ask("full-1")),
      type: OpenAI.AuthenticationError,
      status: 401,
      error: { code: "invalid_local_auth", message: "Tavo Gateway 本机授权无效", request_id: null, type: "tavo_gateway_error" },
    },
    {
      name: "the upstream refuses the session even after a new exchange",
      call: () => client().chat.completions.create(ask("revoked-1")),
      type: OpenAI.AuthenticationError,
      status: 401,
      requestId: "err-revoked-1",
      error: { ...expired, request_id: "err-revoked-1", type: "tavo_gateway_error" },
    },
    {
      name: "the balance is spent",
      call: () => client().chat.completions.create(ask("broke-1")),
      type: OpenAI.RateLimitError,
      status: 429,
      requestId: "err-broke-1",
      error: { code: "balance_exhausted", message: "Tavo Gateway 余额不足", request_id: "err-broke-1", type: "tavo_gateway_error" },
    },
    {
      name: "the ledger is away, streamed",
      call: () => client().chat.completions.create(ask("ledger-1", { stream: true })),
      type: OpenAI.InternalServerError,
      status: 503,
      requestId: "err-ledger-1",
      error: {
        code: "wallet_unavailable",
        message: "Gateway 账本暂时不可用，请稍后重试",
        request_id: "err-ledger-1",
        type: "tavo_gateway_error",
      },
    },
    {
      name: "a model the session does not have",
      call: () => client().chat.completions.create(ask("tavo-gateway:missing-1")),
      type: OpenAI.InternalServerError,
      status: 502,
      error: { code: "gateway_bridge_error", message: "Tavo Gateway 模型不可用", request_id: null, type: "tavo_gateway_error" },
    },
    {
      name: "an image for a model without vision",
      call: () =>
        client().chat.completions.create({
          model: "plain-1",
          messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "data:image/png;base64,AA==" } }] }],
        }),
      type: OpenAI.InternalServerError,
      status: 502,
      error: {
        code: "gateway_bridge_error",
        message: "此 Tavo Gateway 模型不支持图片输入",
        request_id: null,
        type: "tavo_gateway_error",
      },
    },
    {
      name: "another upstream error is relayed as it came",
      call: () => client().chat.completions.create(ask("busy-1")),
      type: OpenAI.RateLimitError,
      status: 429,
      requestId: "err-busy-1",
      error: { code: "rate_limited", message: "slow down", type: "limits" },
    },
  ];
  for (const c of cases) {
    const error = await thrown(c.call());
    assert.ok(error instanceof c.type, `${c.name}: ${error}`);
    assert.equal(error.status, c.status, c.name);
    assert.deepEqual(error.error, c.error, c.name);
    assert.equal(error.code, c.error.code, c.name);
    assert.equal(error.requestID ?? undefined, c.requestId, c.name);
  }
});

test("chats without retries all succeed beside floods of half-sent heads", async () => {
  // Two local programs keep the bridge's share full of connections that
  // sent half a head; the client sends each request a moment after its connect.
  const port = new URL(endpoints.baseURL).port;
  const flooders = [0, 1].map(() => spawn(process.env.TAVO_HEAD_FLOODER, [port], { stdio: "ignore" }));
  try {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const failures = [];
    let succeeded = 0;
    for (let round = 0; round < 10; round++) {
      const chats = Array.from({ length: 10 }, () => client().chat.completions.create(ask("tavo-gateway:plain-1")));
      for (const outcome of await Promise.allSettled(chats)) {
        if (outcome.status === "fulfilled" && outcome.value.choices[0].message.content === "hi") succeeded++;
        else failures.push(String(outcome.reason ?? "a wrong answer"));
      }
    }
    assert.equal(succeeded, 100, failures.slice(0, 3).join("; "));
  } finally {
    for (const flooder of flooders) flooder.kill("SIGKILL");
  }
});
