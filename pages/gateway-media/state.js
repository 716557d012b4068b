'use strict';

// Pure rules of the media page: labels, money and prices, the blocked rule and
// which models and tasks a tab shows. No DOM here, so node's test runner loads
// this file as it is.
(function (root) {
  const STATUS_LABELS = {
    submitting: '提交中',
    queued: '排隊中',
    running: '生成中',
    succeeded: '生成成功',
    failed: '生成失敗',
    unknown: '提交／結果待確認',
    rejected: '提交被拒絕',
  };
  const BILLING_LABELS = {
    dispatching: '預扣中',
    running: '額度已預扣',
    settled: '已結算',
    released: '已釋放預扣',
    review: '待核查（不是免費）',
  };
  const UNIT_LABELS = { image: '張', second: '秒', token: 'Tokens' };
  const VIDEO_SECONDS = 5;
  const UNSET = '未返回';

  const own = (table, key) => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined);
  const text = (value) => (value === undefined || value === null ? '' : String(value));

  // Micro-dollars as "$" and six decimals, in integer arithmetic so that large
  // amounts keep every digit.
  function money(value) {
    if (!Number.isSafeInteger(value)) return '待確認';
    const abs = Math.abs(value);
    const whole = Math.floor(abs / 1000000);
    const micros = String(abs % 1000000).padStart(6, '0');
    return `$${value < 0 ? '-' : ''}${whole}.${micros}`;
  }

  function statusLabel(status) {
    return own(STATUS_LABELS, status) || text(status);
  }

  function billingChipLabel(status) {
    return own(BILLING_LABELS, status) || '結算未返回';
  }

  function unitLabel(unit) {
    return own(UNIT_LABELS, unit) || '未知單位';
  }

  function modelKind(model) {
    return text(model && model.task_type) || 'chat';
  }

  function priceLabel(model) {
    if (!model) return '請先選擇模型';
    const kind = modelKind(model);
    if (kind === 'chat') {
      return `每 1M Tokens：輸入 ${money(model.input_usd_micros_per_million_tokens)} · 輸出 ${money(
        model.output_usd_micros_per_million_tokens)}`;
    }
    const unit = model.media_settlement_usd_micros_per_unit;
    let line = `${money(unit)} / ${unitLabel(model.billing_unit)}`;
    if (kind === 'video_generation') {
      line += ` · 固定 ${VIDEO_SECONDS} 秒，預估 ${money(Number.isSafeInteger(unit) ? unit * VIDEO_SECONDS : null)}`;
    } else {
      line += ' · 每次 1 張';
    }
    return `${line}（以服務端提交價格為準）`;
  }

  function billingLine(result) {
    const r = result || {};
    const known = r.billing_status === 'settled' || r.billing_status === 'released';
    const settlement = own(BILLING_LABELS, r.billing_status) || '尚未返回';
    const usage = known && Number.isSafeInteger(r.billing_units)
      ? `${r.billing_units} ${unitLabel(r.billing_unit)}` : '待確認';
    const cost = known ? money(r.cost_usd_micros) : '待核查／結算';
    return `結算：${settlement} · 用量：${usage} · 費用：${cost}`;
  }

  // Every channel's models of one tab, in catalog order, each with its label.
  function tabModels(catalog, mode) {
    const out = [];
    const channels = catalog && Array.isArray(catalog.data) ? catalog.data : [];
    for (const channel of channels) {
      for (const model of Array.isArray(channel.models) ? channel.models : []) {
        if (modelKind(model) !== mode) continue;
        out.push(Object.assign({}, model, {
          label: `${text(channel.name)} / ${text(model.display_name) || text(model.id)}`,
        }));
      }
    }
    return out;
  }

  function tabTasks(tasks, mode) {
    return (Array.isArray(tasks) ? tasks : []).filter((t) => t && t.task_type === mode);
  }

  // What the task list last drew; equal stamps mean nothing to redraw.
  function taskStamp(mode, tasks) {
    return JSON.stringify([mode, tabTasks(tasks, mode)]);
  }

  // A submission runs, or a submission's outcome is unknown and cannot be queried.
  function isBlocked(busy, tasks) {
    if (busy) return true;
    return (Array.isArray(tasks) ? tasks : []).some((t) =>
      t && (t.status === 'unknown' || t.status === 'submitting') && !t.can_query);
  }

  function canGenerate(view) {
    const model = view.model;
    return Boolean(view.catalog) && Boolean(model) && model.test_supported === true &&
      Number.isSafeInteger(model.media_settlement_usd_micros_per_unit) &&
      text(view.prompt).trim() !== '' && !view.blocked && !view.refreshing;
  }

  // A list or catalog answer belongs to the page when no account was fixed yet
  // or it names the one that was.
  function acceptsSession(session, answer) {
    return Boolean(answer) && (!session || answer.session_key === session);
  }

  // The wallet the first task of the catalog's project reports; undefined when
  // no task is charged to it.
  function projectWallet(catalog, tasks) {
    if (!catalog) return undefined;
    const task = (Array.isArray(tasks) ? tasks : []).find((t) => t && t.project_id === catalog.project_id);
    return task ? (task.wallet === undefined ? null : task.wallet) : undefined;
  }

  function contextWallet(wallet) {
    if (!wallet) return '尚未取得，請刷新';
    if (wallet.available_usd_micros === null || wallet.available_usd_micros === undefined) {
      return '內部不限額（仍受上游限制）';
    }
    return money(wallet.available_usd_micros);
  }

  function taskWallet(wallet) {
    if (!wallet) return '此任務項目的餘額尚未取得；請刷新查詢。';
    const available = wallet.available_usd_micros;
    return `此項目空間可用額度：${available === null || available === undefined ? '內部不限額' : money(available)}`;
  }

  function locatorLines(task) {
    const r = (task && task.result) || {};
    const or = (value, fallback) => text(value) || fallback;
    return [
      `網關請求 ID：${or(task.gateway_request_id, UNSET)}`,
      `HTTP 請求 ID：${or(task.http_request_id, UNSET)}`,
      `上游請求 ID：${or(r.upstream_request_id, UNSET)}`,
      `上游任務 ID：${or(r.upstream_task_id, UNSET)}`,
      `提交 UUID：${or(task.id, UNSET)}`,
      `錯誤碼：${or(r.error_code, '無')}`,
      `扣費項目：${or(task.project_id, UNSET)}`,
    ];
  }

  // The label of a chat model of the gateway status.
  function chatModelLabel(model) {
    const name = text(model && model.display_name);
    const channel = text(model && model.channel_name);
    if (!channel) return name;
    const prefix = `${channel} / `;
    return name.startsWith(prefix) ? name : prefix + name;
  }

  function chatModelPrice(catalog, modelId) {
    const match = tabModels(catalog, 'chat').find((m) => m.id === modelId);
    return match ? priceLabel(match) : '按 Tokens 結算；此模型價格請在 Gateway 查看。';
  }

  const api = {
    money,
    statusLabel,
    billingChipLabel,
    unitLabel,
    priceLabel,
    billingLine,
    tabModels,
    tabTasks,
    taskStamp,
    isBlocked,
    canGenerate,
    acceptsSession,
    projectWallet,
    contextWallet,
    taskWallet,
    locatorLines,
    chatModelLabel,
    chatModelPrice,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.TavoMediaState = Object.freeze(api);
})(typeof window === 'undefined' ? globalThis : window);
