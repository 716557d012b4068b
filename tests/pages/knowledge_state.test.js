'use strict';

// Rules of the knowledge page's state.js, loaded as the page loads it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const S = require(path.join(__dirname, '..', '..', 'pages', 'knowledge', 'state.js'));

// A clock whose timers fire only when the test moves time forward.
function fakeClock(start) {
  let now = start;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimer(fn, ms) {
      const id = next++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer(id) {
      timers.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of Array.from(timers)) {
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
      }
    },
    pending: () => timers.size,
  };
}

function parentFixture() {
  const clock = fakeClock(1700000000000);
  const sent = [];
  const bridge = S.createParentBridge({
    post: (m) => sent.push(m), now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer,
  });
  return { clock, sent, bridge };
}

// Watches a promise at once; `outcome` gives ['ok', value], ['error', reason] or ['pending'] after pending
// callbacks ran.
const results = new WeakMap();
function watch(promise) {
  const result = { now: ['pending'] };
  promise.then((v) => { result.now = ['ok', v]; }, (e) => { result.now = ['error', e]; });
  results.set(promise, result);
  return promise;
}
async function outcome(promise) {
  await new Promise((r) => setImmediate(r));
  return results.get(promise).now;
}

test('the page is embedded only with the query key and a parent window', () => {
  const cases = [
    ['?embedded', true, 'embedded'],
    ['?embedded=1&x=2', true, 'embedded'],
    ['?x=1&embedded=', true, 'embedded'],
    ['?embedded', false, 'standalone'],
    ['', true, 'standalone'],
    ['?embed=1', true, 'standalone'],
    ['?notembedded=1', true, 'standalone'],
  ];
  for (const [search, parent, want] of cases) assert.equal(S.chooseMode(search, parent), want, `${search} ${parent}`);
});

test('only a framer whose ancestors all share its web origin is served, and messages go to it alone', () => {
  const harness = 'http://127.0.0.1:4100';
  const cases = [
    [[harness], harness],
    [[harness, harness], harness],
    // a frame of another origin between the harness page and this one
    [['http://127.0.0.1:4200', harness], ''],
    [[harness, 'http://127.0.0.1:4200'], ''],
    [['https://example.com'], 'https://example.com'],
    [['tavo://localhost'], ''],
    [['null'], ''],
    [['http://127.0.0.1:4100/path'], ''],
    [['*'], ''],
    [[], ''],
    [undefined, ''],
  ];
  for (const [origins, want] of cases) assert.equal(S.framerOrigin(origins), want, JSON.stringify(origins));
});

test('time-outs by command', () => {
  const cases = [
    ['knowledge_card_generate', 1260000],
    ['knowledge_ocr_install', 900000],
    ['knowledge_source_reprocess', 900000],
    ['knowledge_import', 190000],
    ['knowledge_query', 190000],
    ['knowledge_source_list', 45000],
    ['knowledge_pick_files', 45000],
    ['knowledge_source_preview_url', 45000],
    ['toString', 45000],
  ];
  for (const [command, ms] of cases) assert.equal(S.timeoutFor(command), ms, command);
});

test('requests to the parent carry numbered ids and settle on the matching response only', async () => {
  const { sent, bridge } = parentFixture();
  const first = watch(bridge.request('knowledge_library_list'));
  const second = watch(bridge.request('knowledge_source_list', { libraryId: 'L1' }));
  assert.deepEqual(sent, [
    { type: 'tavo-work-knowledge-invoke', id: 'knowledge-1700000000000-1', command: 'knowledge_library_list', args: {} },
    { type: 'tavo-work-knowledge-invoke', id: 'knowledge-1700000000000-2', command: 'knowledge_source_list',
      args: { libraryId: 'L1' } },
  ]);

  // Unknown ids, other types and malformed messages change nothing.
  for (const stray of [
    { type: 'tavo-work-knowledge-response', id: 'knowledge-1-99', ok: true, result: 1 },
    { type: 'other', id: sent[0].id, ok: true, result: 1 },
    null, 'text', { type: 'tavo-work-knowledge-response', id: 7, ok: true },
  ]) assert.equal(bridge.receive(stray), false);
  assert.equal(bridge.pendingCount(), 2);

  assert.equal(bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[1].id, ok: false, error: '坏了' }), true);
  assert.equal(bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[0].id, ok: true, result: [1] }), true);
  assert.deepEqual(await outcome(first), ['ok', [1]]);
  assert.deepEqual(await outcome(second), ['error', '坏了']);
  // A second answer for a settled id is ignored.
  assert.equal(bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[0].id, ok: true, result: 2 }), false);
});

test('a failed response without an error text gets the generic text', async () => {
  for (const error of [undefined, null, '']) {
    const { sent, bridge } = parentFixture();
    const p = watch(bridge.request('knowledge_library_list'));
    bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[0].id, ok: false, error });
    assert.deepEqual(await outcome(p), ['error', '客户端操作失败']);
  }
});

test('each request fails at its own time-out and a late response is ignored', async () => {
  const cases = [
    ['knowledge_card_generate', 1260000],
    ['knowledge_import', 190000],
    ['knowledge_source_list', 45000],
  ];
  for (const [command, ms] of cases) {
    const { clock, sent, bridge } = parentFixture();
    const p = watch(bridge.request(command, {}));
    clock.advance(ms - 1);
    assert.deepEqual(await outcome(p), ['pending'], command);
    clock.advance(1);
    assert.deepEqual(await outcome(p), ['error', '客户端响应超时，请重试。'], command);
    assert.equal(bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[0].id, ok: true, result: 1 }), false);
    assert.equal(bridge.pendingCount(), 0);
  }
});

test('an answered request leaves no timer behind', async () => {
  const { clock, sent, bridge } = parentFixture();
  const p = watch(bridge.request('knowledge_import', {}));
  bridge.receive({ type: 'tavo-work-knowledge-response', id: sent[0].id, ok: true, result: 'done' });
  assert.equal(clock.pending(), 0);
  clock.advance(200000);
  assert.deepEqual(await outcome(p), ['ok', 'done']);
});

test('an account change fails only the pending remote requests', async () => {
  const { bridge } = parentFixture();
  const pages = watch(bridge.request('knowledge_vyra_pages', { spaceId: 's' }));
  const spaces = watch(bridge.request('knowledge_vyra_spaces', {}));
  const list = watch(bridge.request('knowledge_library_list', {}));
  bridge.failWhere('knowledge_vyra_', '账号已变化，旧的云端请求已作废');
  assert.deepEqual(await outcome(pages), ['error', '账号已变化，旧的云端请求已作废']);
  assert.deepEqual(await outcome(spaces), ['error', '账号已变化，旧的云端请求已作废']);
  assert.deepEqual(await outcome(list), ['pending']);
  assert.equal(bridge.pendingCount(), 1);
});

test('a parent that cannot be posted to fails the request at once', async () => {
  const bridge = S.createParentBridge({
    post: () => { throw new Error('DataCloneError'); }, setTimer: () => 0, clearTimer: () => {},
  });
  assert.deepEqual(await outcome(watch(bridge.request('knowledge_library_list'))), ['error', 'DataCloneError']);
  assert.equal(bridge.pendingCount(), 0);
});

test('an answer applies only while the counters it captured are unchanged', () => {
  const c = S.createCounters(['nav', 'sel', 'epoch']);
  // Opening A, then B, then A again: only the last visit's answers apply.
  c.raise('nav');
  const visitA = c.capture('nav');
  c.raise('nav');
  const visitB = c.capture('nav');
  c.raise('nav');
  const visitA2 = c.capture('nav');
  assert.deepEqual([c.current(visitA), c.current(visitB), c.current(visitA2)], [false, false, true]);

  const reading = c.capture('nav', 'sel');
  c.raise('epoch');
  assert.equal(c.current(reading), true, 'a counter not captured does not matter');
  c.raise('sel');
  assert.equal(c.current(reading), false);
});

test('cache key of an account', () => {
  const cases = [
    [null, ''],
    [{ signedIn: false, user: { id: 'u1' } }, ''],
    [{ signedIn: true, user: null }, ''],
    [{ signedIn: true, user: { id: '' } }, ''],
    [{ signedIn: 'yes', user: { id: 'u1' } }, ''],
    [{ signedIn: true, user: { id: 'u1' } }, 'tavo-work-vyra-spaces:v2:u1'],
  ];
  for (const [account, want] of cases) assert.equal(S.cacheKey(account), want, JSON.stringify(account));
});

test('the in-memory list is fresh for 60 s', () => {
  const loaded = 1000000;
  const cases = [[0, loaded, false], [loaded, loaded, true], [loaded, loaded + 59999, true],
    [loaded, loaded + 60000, false]];
  for (const [at, now, want] of cases) assert.equal(S.spacesFresh(at, now), want, `${at} ${now}`);
});

function memoryStorage(entries) {
  const map = new Map(Object.entries(entries || {}));
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
    map,
  };
}

test('a stored entry is used only when it holds a list at most 5 minutes old', () => {
  const key = 'tavo-work-vyra-spaces:v2:u1';
  const now = 10000000;
  const cases = [
    [JSON.stringify({ spaces: [{ id: 's1' }], savedAt: now - 300000 }), [{ id: 's1' }]],
    [JSON.stringify({ spaces: [], savedAt: now }), []],
    [JSON.stringify({ spaces: [{ id: 's1' }], savedAt: now - 300001 }), null],
    [JSON.stringify({ spaces: {}, savedAt: now }), null],
    [JSON.stringify({ spaces: [], savedAt: String(now) }), null],
    [JSON.stringify({ spaces: [], savedAt: now + 1000 }), null],
    ['{broken', null],
    ['null', null],
  ];
  for (const [raw, want] of cases) {
    const got = S.readStoredSpaces(memoryStorage({ [key]: raw }), key, now);
    assert.deepEqual(got ? got.spaces : null, want, raw);
  }
  assert.equal(S.readStoredSpaces(memoryStorage(), key, now), null);
  assert.equal(S.readStoredSpaces(memoryStorage({ '': '{}' }), '', now), null);
});

test('stored entries are written under the key and removed again', () => {
  const storage = memoryStorage();
  const key = 'tavo-work-vyra-spaces:v2:u1';
  S.writeStoredSpaces(storage, key, [{ id: 's1' }], 42);
  assert.deepEqual(JSON.parse(storage.getItem(key)), { spaces: [{ id: 's1' }], savedAt: 42 });
  S.writeStoredSpaces(storage, '', [{ id: 's1' }], 42);
  assert.equal(storage.map.size, 1, 'no entry without a key');
  S.removeStoredSpaces(storage, key);
  assert.equal(storage.map.size, 0);
  // A refusing storage costs nothing but the entry.
  const refusing = { setItem() { throw new Error('QuotaExceededError'); }, removeItem() { throw new Error('x'); } };
  S.writeStoredSpaces(refusing, key, [], 1);
  S.removeStoredSpaces(refusing, key);
});

test('remote pages become source rows', () => {
  const row = S.remoteSourceRow({ id: 'p1', title: '页面一', summary: '', status: 'draft', extra: 7 });
  assert.deepEqual(row, {
    id: 'p1', title: '页面一', summary: 'Vyra Wiki 页面', status: 'ready', extra: 7, name: '页面一',
    extension: 'wiki', parseMethod: 'Vyra 云端', sizeBytes: 0,
  });
  assert.equal(S.remoteSourceRow({ title: 't', summary: '概要' }).summary, '概要');
  assert.deepEqual(S.listOf({ pages: [{ id: 1 }] }, 'pages'), [{ id: 1 }]);
  assert.deepEqual(S.listOf([{ id: 2 }], 'pages'), [{ id: 2 }]);
  assert.deepEqual(S.listOf({ pages: 'x' }, 'pages'), []);
  assert.deepEqual(S.listOf(null, 'spaces'), []);
});

test('text of a remote page', () => {
  const cases = [
    [{ revision: { content: '正文' }, page: { summary: '摘要' } }, '正文'],
    [{ revision: { content: '' }, page: { summary: '摘要' } }, '摘要'],
    [{ revision: null, page: { summary: '摘要' } }, '摘要'],
    [{ page: {} }, '这个页面还没有正文。'],
    [null, '这个页面还没有正文。'],
  ];
  for (const [answer, want] of cases) assert.equal(S.remotePageText(answer), want);
});

test('sizes, status labels and source rows', () => {
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB'], [undefined, '0 B']];
  for (const [bytes, want] of sizes) assert.equal(S.formatSize(bytes), want, String(bytes));

  const rows = [
    [{ status: 'ready', chunkCount: 12, sizeBytes: 99 }, '已识别 · 12 个片段'],
    [{ status: 'needs-ocr', chunkCount: 0, sizeBytes: 2048 }, '等待 OCR · 2.0 KB'],
    [{ status: 'needs-parser', sizeBytes: 10 }, '等待解析 · 10 B'],
    [{ status: 'failed', sizeBytes: 10 }, '提取失败 · 10 B'],
    [{ status: 'needs-index', sizeBytes: 10 }, '等待建立索引 · 10 B'],
  ];
  for (const [source, want] of rows) assert.equal(S.sourceRowMeta(source), want);

  // A failed step is said as itself, never as a file waiting for OCR or a parser.
  const notes = [
    [{ status: 'failed', summary: '文本提取失败: 文字提取超时（60 秒），已停止解析' },
      '文本提取失败: 文字提取超时（60 秒），已停止解析。可点击“重新识别”重试。'],
    [{ status: 'needs-index', summary: '已识别文字，但建立检索索引失败' }, '已识别文字，但建立检索索引失败。可点击“重新识别”重试。'],
    [{ status: 'needs-parser', summary: '等待 Office 或图片解析器' }, '可重新调用本地 Office/文本解析器。原文件已经安全保存在本机。'],
    [{ status: 'needs-parser', summary: '等待本地解析' }, '可重新调用本地 Office/文本解析器。原文件已经安全保存在本机。'],
    // A file no retry can read says why, and invites no retry.
    [{ status: 'needs-parser', summary: '文件不是 UTF-8 编码的文本，无法提取文字' },
      '文件不是 UTF-8 编码的文本，无法提取文字。原文件已经安全保存在本机。'],
  ];
  for (const [source, want] of notes) assert.equal(S.pendingNote(source), want, source.status);

  // A scan waiting for OCR names this machine's engines: PaddleOCR only once
  // the engine status says it is installed.
  const scan = { status: 'needs-ocr', summary: 'x' };
  const engines = [
    [undefined, 'Tesseract'],
    [null, 'Tesseract'],
    [{ paddleOcr: { installed: false } }, 'Tesseract'],
    [{ paddleOcr: { installed: 'yes' } }, 'Tesseract'],
    [{ paddleOcr: { installed: true } }, 'Tesseract 或 PaddleOCR'],
  ];
  for (const [ai, names] of engines) {
    assert.equal(S.pendingNote(scan, ai), `可使用 ${names} 在本机重新识别。图片与文档内容不会上传。`, JSON.stringify(ai));
  }

  assert.equal(S.extensionTag({ extension: 'markdown' }), 'markd');
  assert.equal(S.extensionTag({ extension: '' }), 'file');
  assert.equal(S.isPdf({ extension: 'PDF' }, false), true);
  assert.equal(S.isPdf({ extension: 'pdf' }, true), false);
});

test('reader lines of a source and of a citation', () => {
  assert.equal(S.readerMeta({ parseMethod: 'PDF 文字层', charCount: 1200 }, false), 'PDF 文字层 · 1200 字符');
  assert.equal(S.readerMeta({ parseMethod: '', charCount: 0 }, false), '本地文字识别 · 0 字符');
  assert.equal(S.readerMeta({ parseMethod: 'x' }, true), 'Vyra 云端');
  assert.equal(S.readerActionMeta({ parseMethod: 'PDF 文字层', pageCount: 3 }), 'PDF 文字层 · 3 页');
  assert.equal(S.readerActionMeta({ parseMethod: '纯文本', pageCount: null }), '纯文本');

  const citations = [
    [{ sourceName: 'a.pdf', page: 2, section: '引言' }, 'a.pdf · 第 2 页 · 引言'],
    [{ sourceName: 'a.pdf', page: 0 }, 'a.pdf · 第 0 页'],
    [{ sourceName: 'b.txt', page: null, section: '' }, 'b.txt'],
    [{ sourceName: 'c.docx', section: '第二节' }, 'c.docx · 第二节'],
  ];
  for (const [c, want] of citations) assert.equal(S.citationLine(c), want);
});

test('cards: toast by generator and date of the row', () => {
  const toasts = [
    [{ generator: 'local-structure-v1' }, '已用本地结构化生成卡片'],
    [{ generator: 'gateway:gpt' }, '已用 gateway:gpt 生成卡片'],
    [{ generator: '' }, '已用 模型 生成卡片'],
    [undefined, '已用 模型 生成卡片'],
  ];
  for (const [card, want] of toasts) assert.equal(S.cardToast(card), want);
  assert.equal(S.generatorLabel({}), '本地结构化');
  const d = new Date(2026, 2, 7, 12, 0, 0);
  assert.equal(S.cardDate(Math.floor(d.getTime() / 1000)), '3月7日');
  assert.equal(S.cardDate(0), '');
});

test('long sources ask before card generation unless the engine is local', () => {
  const local = { settings: { provider: 'local' } };
  const gateway = { settings: { provider: 'gateway' } };
  const cases = [
    [10000, null, false],
    [10001, null, true],
    [10001, gateway, true],
    [10001, local, false],
    [50000, { settings: {} }, true],
  ];
  for (const [chars, ai, want] of cases) {
    assert.equal(S.needsLongConfirm({ charCount: chars }, ai), want, `${chars} ${JSON.stringify(ai)}`);
  }
});

test('OCR mode of a reprocess', () => {
  const cases = [
    [null, { mode: 'auto' }],
    [{ settings: { ocrProvider: 'vision' }, paddleOcr: { installed: false } }, { mode: 'vision' }],
    [{ settings: { ocrProvider: 'paddle' }, paddleOcr: { installed: true } }, { mode: 'paddle' }],
    [{ settings: { ocrProvider: 'paddle' }, paddleOcr: { installed: false } },
      { error: '请先在“处理引擎”中安装 PaddleOCR 高质量组件' }],
    [{ settings: { ocrProvider: 'paddle' } }, { error: '请先在“处理引擎”中安装 PaddleOCR 高质量组件' }],
  ];
  for (const [ai, want] of cases) assert.deepEqual(S.reprocessMode(ai), want, JSON.stringify(ai));
});

test('shelf hints', () => {
  assert.equal(S.localCountHint(true, []), '正在读取…');
  assert.equal(S.localCountHint(false, [{}, {}]), '2 个');
  const signed = { signedIn: true, user: { id: 'u' } };
  const cases = [
    [{ accountLoading: true, account: signed, spaces: [], loading: true }, '正在检查账号…'],
    [{ accountLoading: false, account: { signedIn: false }, spaces: [], loading: false }, '登录后读取'],
    [{ accountLoading: false, account: signed, spaces: [], loading: true }, '正在同步…'],
    [{ accountLoading: false, account: signed, spaces: [{}, {}], loading: true }, '2 个 · 正在刷新…'],
    [{ accountLoading: false, account: signed, spaces: [{}], loading: false }, '1 个云端知识库'],
  ];
  for (const [view, want] of cases) assert.equal(S.remoteHint(view), want);
});

test('engine and OCR lines', () => {
  assert.equal(S.engineLine({ harnessAvailable: true, ollamaAvailable: false }), 'Quorvane Harness 可用 · Ollama 未连接');
  assert.equal(S.engineLine(null), 'Quorvane Harness 未找到 · Ollama 未连接');
  assert.equal(S.engineLine({ harnessAvailable: false, ollamaAvailable: true }), 'Quorvane Harness 未找到 · Ollama 已连接');
  assert.match(S.ocrLine({ installed: false }), /未安装/);
  assert.equal(S.ocrLine({ installed: true, version: '3.7.0', model: 'PP-OCRv5' }),
    'PaddleOCR 高质量组件已安装 · 版本 3.7.0 · PP-OCRv5');
});
