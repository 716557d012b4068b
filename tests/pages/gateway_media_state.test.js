'use strict';

// Rules of the media page's state.js, loaded as the page loads it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const S = require(path.join(__dirname, '..', '..', 'pages', 'gateway-media', 'state.js'));

test('money shows safe integers as dollars with six decimals, anything else as unconfirmed', () => {
  const cases = [
    [0, '$0.000000'],
    [1, '$0.000001'],
    [10000, '$0.010000'],
    [1500000, '$1.500000'],
    [-500000, '$-0.500000'],
    // Every digit of a large amount survives (no floating-point division).
    [Number.MAX_SAFE_INTEGER, '$9007199254.740991'],
    [Number.MAX_SAFE_INTEGER + 1, '待確認'],
    [1.5, '待確認'],
    ['1000', '待確認'],
    [null, '待確認'],
    [undefined, '待確認'],
    [NaN, '待確認'],
  ];
  for (const [value, want] of cases) assert.equal(S.money(value), want, `money(${String(value)})`);
});

test('price of a model by kind', () => {
  const cases = [
    [null, '請先選擇模型'],
    [{ task_type: 'video_generation', billing_unit: 'second', media_settlement_usd_micros_per_unit: 10000 },
      '$0.010000 / 秒 · 固定 5 秒，預估 $0.050000（以服務端提交價格為準）'],
    [{ task_type: 'image_generation', billing_unit: 'image', media_settlement_usd_micros_per_unit: 40000 },
      '$0.040000 / 張 · 每次 1 張（以服務端提交價格為準）'],
    [{ task_type: 'video_generation', billing_unit: 'frame', media_settlement_usd_micros_per_unit: null },
      '待確認 / 未知單位 · 固定 5 秒，預估 待確認（以服務端提交價格為準）'],
    // Five seconds of a price near the limit leave the safe range: not shown as a wrong number.
    [{ task_type: 'video_generation', billing_unit: 'second', media_settlement_usd_micros_per_unit: 2 ** 52 },
      '$4503599627.370496 / 秒 · 固定 5 秒，預估 待確認（以服務端提交價格為準）'],
    [{ task_type: '', input_usd_micros_per_million_tokens: 2500000, output_usd_micros_per_million_tokens: null },
      '每 1M Tokens：輸入 $2.500000 · 輸出 待確認'],
  ];
  for (const [model, want] of cases) assert.equal(S.priceLabel(model), want);
});

test('labels fall back as the page shows them', () => {
  assert.equal(S.statusLabel('unknown'), '提交／結果待確認');
  assert.equal(S.statusLabel('exploded'), 'exploded');
  assert.equal(S.statusLabel('toString'), 'toString');
  assert.equal(S.billingChipLabel('review'), '待核查（不是免費）');
  assert.equal(S.billingChipLabel(''), '結算未返回');
  assert.equal(S.unitLabel('token'), 'Tokens');
  assert.equal(S.unitLabel('constructor'), '未知單位');
});

test('billing line shows usage and cost only once settled or released', () => {
  const cases = [
    [{}, '結算：尚未返回 · 用量：待確認 · 費用：待核查／結算'],
    [{ billing_status: 'settled', billing_unit: 'image', billing_units: 1, cost_usd_micros: 40000 },
      '結算：已結算 · 用量：1 張 · 費用：$0.040000'],
    [{ billing_status: 'released', billing_unit: 'second', billing_units: 0, cost_usd_micros: 0 },
      '結算：已釋放預扣 · 用量：0 秒 · 費用：$0.000000'],
    [{ billing_status: 'settled', billing_unit: 'image', billing_units: null, cost_usd_micros: null },
      '結算：已結算 · 用量：待確認 · 費用：待確認'],
    // Figures of an unsettled task are not shown as if final.
    [{ billing_status: 'review', billing_unit: 'image', billing_units: 1, cost_usd_micros: 40000 },
      '結算：待核查（不是免費） · 用量：待確認 · 費用：待核查／結算'],
    [{ billing_status: 'running', billing_units: 1, cost_usd_micros: 1 },
      '結算：額度已預扣 · 用量：待確認 · 費用：待核查／結算'],
  ];
  for (const [result, want] of cases) assert.equal(S.billingLine(result), want);
});

test('blocked while submitting or while an unanswered submission cannot be queried', () => {
  const cases = [
    [false, [], false],
    [true, [], true],
    [false, [{ status: 'unknown', can_query: false }], true],
    [false, [{ status: 'submitting', can_query: false }], true],
    [false, [{ status: 'unknown', can_query: true }], false],
    [false, [{ status: 'failed', can_query: false }, { status: 'running', can_query: true }], false],
    // A video task blocks the image tab too: the rule looks at every task.
    [false, [{ task_type: 'video_generation', status: 'unknown', can_query: false }], true],
  ];
  for (const [busy, tasks, want] of cases) assert.equal(S.isBlocked(busy, tasks), want, JSON.stringify(tasks));
});

const catalog = {
  project_id: 'p1',
  project_name: 'Personal',
  wallet: { available_usd_micros: 5000000, currency: 'USD' },
  data: [
    { name: 'Alpha', models: [
      { id: 'a-img', display_name: 'Alpha Image', task_type: 'image_generation', test_supported: true,
        media_settlement_usd_micros_per_unit: 40000, billing_unit: 'image' },
      { id: 'a-chat', display_name: 'Alpha Chat', task_type: '', input_usd_micros_per_million_tokens: 1000000,
        output_usd_micros_per_million_tokens: 2000000 },
      { id: 'a-vid', display_name: '', task_type: 'video_generation', test_supported: false },
    ] },
    { name: 'Beta', models: [
      { id: 'b-img', display_name: 'Beta Image', task_type: 'image_generation', test_supported: true,
        media_settlement_usd_micros_per_unit: null, billing_unit: 'image' },
      { id: 'b-chat', display_name: 'Beta Chat', task_type: 'chat' },
    ] },
  ],
};

test('tab filter keeps catalog order, counts an empty type as chat and labels by channel', () => {
  const labels = (mode) => S.tabModels(catalog, mode).map((m) => [m.id, m.label]);
  assert.deepEqual(labels('image_generation'), [['a-img', 'Alpha / Alpha Image'], ['b-img', 'Beta / Beta Image']]);
  assert.deepEqual(labels('chat'), [['a-chat', 'Alpha / Alpha Chat'], ['b-chat', 'Beta / Beta Chat']]);
  assert.deepEqual(labels('video_generation'), [['a-vid', 'Alpha / a-vid']]);
  assert.deepEqual(S.tabModels(null, 'chat'), []);

  const tasks = [{ id: '1', task_type: 'video_generation' }, { id: '2', task_type: 'image_generation' },
    { id: '3', task_type: 'image_generation' }];
  assert.deepEqual(S.tabTasks(tasks, 'image_generation').map((t) => t.id), ['2', '3']);
  // The stamp ignores other tabs' tasks, so their polls do not redraw this tab.
  const moved = tasks.map((t) => (t.id === '1' ? Object.assign({}, t, { status: 'running' }) : t));
  assert.equal(S.taskStamp('image_generation', tasks), S.taskStamp('image_generation', moved));
  assert.notEqual(S.taskStamp('video_generation', tasks), S.taskStamp('video_generation', moved));
  assert.notEqual(S.taskStamp('chat', []), S.taskStamp('image_generation', []));
});

test('generation needs a catalog, a supported model with an integer price, a prompt and no block', () => {
  const [supported, unpriced] = S.tabModels(catalog, 'image_generation');
  const base = { catalog, model: supported, prompt: 'harbour', blocked: false, refreshing: false };
  const cases = [
    [{}, true],
    [{ catalog: null }, false],
    [{ model: null }, false],
    [{ model: unpriced }, false],
    [{ model: Object.assign({}, supported, { test_supported: false }) }, false],
    [{ model: Object.assign({}, supported, { media_settlement_usd_micros_per_unit: 0.5 }) }, false],
    [{ prompt: ' \n\t ' }, false],
    [{ blocked: true }, false],
    [{ refreshing: true }, false],
  ];
  for (const [change, want] of cases) {
    assert.equal(S.canGenerate(Object.assign({}, base, change)), want, JSON.stringify(change));
  }
});

test('answers of another session are refused once a session is fixed', () => {
  assert.equal(S.acceptsSession('', { session_key: 'a:1' }), true);
  assert.equal(S.acceptsSession('a:1', { session_key: 'a:1' }), true);
  assert.equal(S.acceptsSession('a:1', { session_key: 'a:2' }), false);
  assert.equal(S.acceptsSession('a:1', null), false);
});

test('wallets: the catalog takes the first task of its project, and both lines name the three cases', () => {
  const tasks = [
    { project_id: 'other', wallet: { available_usd_micros: 1 } },
    { project_id: 'p1', wallet: null },
    { project_id: 'p1', wallet: { available_usd_micros: 2 } },
  ];
  assert.equal(S.projectWallet(catalog, tasks), null);
  assert.equal(S.projectWallet(catalog, [tasks[0]]), undefined);
  assert.equal(S.projectWallet(null, tasks), undefined);

  assert.equal(S.contextWallet(null), '尚未取得，請刷新');
  assert.equal(S.contextWallet({ available_usd_micros: null }), '內部不限額（仍受上游限制）');
  assert.equal(S.contextWallet({ available_usd_micros: 1234567 }), '$1.234567');
  assert.equal(S.taskWallet(null), '此任務項目的餘額尚未取得；請刷新查詢。');
  assert.equal(S.taskWallet({ available_usd_micros: null }), '此項目空間可用額度：內部不限額');
  assert.equal(S.taskWallet({ available_usd_micros: 0 }), '此項目空間可用額度：$0.000000');
});

test('locator lines fill gaps with their own words', () => {
  const task = { id: 'u-1', gateway_request_id: 'g', http_request_id: '', project_id: 'p1',
    result: { upstream_request_id: '', upstream_task_id: 't', error_code: '' } };
  assert.deepEqual(S.locatorLines(task), [
    '網關請求 ID：g', 'HTTP 請求 ID：未返回', '上游請求 ID：未返回', '上游任務 ID：t', '提交 UUID：u-1',
    '錯誤碼：無', '扣費項目：p1',
  ]);
});

test('chat models: channel prefix unless already there, price from the catalog or the gateway note', () => {
  assert.equal(S.chatModelLabel({ channel_name: 'Alpha', display_name: 'Chat' }), 'Alpha / Chat');
  assert.equal(S.chatModelLabel({ channel_name: 'Alpha', display_name: 'Alpha / Chat' }), 'Alpha / Chat');
  assert.equal(S.chatModelLabel({ channel_name: '', display_name: 'Chat' }), 'Chat');
  assert.equal(S.chatModelPrice(catalog, 'a-chat'), '每 1M Tokens：輸入 $1.000000 · 輸出 $2.000000');
  assert.equal(S.chatModelPrice(catalog, 'a-img'), '按 Tokens 結算；此模型價格請在 Gateway 查看。');
  assert.equal(S.chatModelPrice(null, 'a-chat'), '按 Tokens 結算；此模型價格請在 Gateway 查看。');
});
