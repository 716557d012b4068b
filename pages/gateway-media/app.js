'use strict';

(function () {
  const S = window.TavoMediaState;
  const BRIDGE_MISSING = '請從 Tavo Rizo 客戶端開啟 Gateway 創作';
  const READ_EVERY_MS = 8000;
  const SUBMITTING = '正在提交，請勿重複…';

  const bridge = window.__TAVO__;
  const hostInvoke = bridge && typeof bridge.invoke === 'function' ? bridge.invoke.bind(bridge) : null;

  const state = {
    epoch: 0,
    session: '',
    catalog: null,
    tasks: [],
    mode: 'image_generation',
    busy: false,
    refreshing: false,
    reading: false,
    taskStamp: '',
    chatModels: [],
    // Until the first refresh ends the context line keeps its sign-in hint.
    catalogTried: false,
    // The chosen model id; kept while a refresh or another tab lists it no longer.
    choice: '',
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    refreshButton: $('refreshButton'),
    tabs: Array.from(document.querySelectorAll('.tab')),
    contextLine: $('contextLine'),
    contextNote: $('contextNote'),
    message: $('message'),
    chatSection: $('chatSection'),
    chatModels: $('chatModels'),
    composeSection: $('composeSection'),
    composeTitle: $('composeTitle'),
    composeSpec: $('composeSpec'),
    modelSelect: $('modelSelect'),
    priceNote: $('priceNote'),
    prompt: $('prompt'),
    generateButton: $('generateButton'),
    taskList: $('taskList'),
    confirmModal: $('confirmModal'),
    confirmText: $('confirmText'),
    confirmButton: $('confirmButton'),
  };
  const generateLabel = el.generateButton.textContent;
  const initialPrice = el.priceNote.textContent;
  const contextHint = el.contextLine.textContent;

  const dialogs = window.TavoDialogs.create({ modals: [el.confirmModal] });

  // ---- host calls -------------------------------------------------------

  function invoke(command, args) {
    if (!hostInvoke) return Promise.reject(BRIDGE_MISSING);
    try {
      return Promise.resolve(hostInvoke(command, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function errorText(err) {
    return err instanceof Error ? err.message : String(err);
  }

  // With the confirmation open the text also shows inside it.
  function showMessage(text) {
    el.message.textContent = text;
    el.message.hidden = !text;
    dialogs.showError(text);
  }

  // ---- confirmation -----------------------------------------------------

  // Opens the confirmation; `action` runs on "確認" and closes it once it
  // succeeded. Its failure stays in the dialog.
  let confirmAction = null;

  function confirmThen(text, action) {
    confirmAction = action;
    el.confirmText.textContent = text;
    el.confirmButton.disabled = false;
    dialogs.open(el.confirmModal);
  }

  el.confirmButton.addEventListener('click', async () => {
    const action = confirmAction;
    if (!action) return;
    el.confirmButton.disabled = true;
    const ok = await action();
    el.confirmButton.disabled = false;
    if (ok && confirmAction === action) {
      confirmAction = null;
      dialogs.closeAll();
    }
  });

  // ---- DOM helpers ------------------------------------------------------

  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  function button(label, handler) {
    const b = node('button', '', label);
    b.type = 'button';
    b.addEventListener('click', () => handler(b));
    return b;
  }

  // ---- answers ----------------------------------------------------------

  function acceptList(answer) {
    if (!S.acceptsSession(state.session, answer)) return false;
    state.session = answer.session_key;
    state.tasks = Array.isArray(answer.tasks) ? answer.tasks : [];
    const wallet = S.projectWallet(state.catalog, state.tasks);
    if (wallet !== undefined) state.catalog.wallet = wallet;
    return true;
  }

  function acceptCatalog(answer) {
    if (!S.acceptsSession(state.session, answer) || !answer.catalog) return false;
    state.session = answer.session_key;
    state.catalog = answer.catalog;
    return true;
  }

  // ---- views ------------------------------------------------------------

  function currentModels() {
    return S.tabModels(state.catalog, state.mode);
  }

  function selectedModel() {
    const id = el.modelSelect.value;
    return id ? currentModels().find((m) => m.id === id) || null : null;
  }

  function renderContext() {
    const catalog = state.catalog;
    if (!catalog) {
      el.contextLine.textContent = state.catalogTried ? '媒體目錄未載入。請先在主視窗登入 Tavo Rizo，再刷新。' : contextHint;
      el.contextNote.hidden = true;
      return;
    }
    el.contextLine.textContent =
      `扣費項目：${catalog.project_name || ''} · ${catalog.project_id || ''} · ${S.contextWallet(catalog.wallet)}`;
    el.contextNote.hidden = false;
  }

  function renderModels() {
    const previous = state.choice;
    const options = [node('option', '', '請選擇渠道 / 模型')];
    options[0].value = '';
    for (const model of currentModels()) {
      const supported = model.test_supported === true;
      const o = node('option', '', supported ? model.label : `${model.label} · 暫不支援`);
      o.value = String(model.id);
      o.disabled = !supported;
      options.push(o);
    }
    el.modelSelect.replaceChildren(...options);
    const still = options.find((o) => o.value === previous && !o.disabled);
    el.modelSelect.value = still ? previous : '';
  }

  function renderControls() {
    const blocked = S.isBlocked(state.busy, state.tasks);
    const model = selectedModel();
    el.priceNote.textContent = state.catalog ? S.priceLabel(model) : initialPrice;
    el.generateButton.disabled = !S.canGenerate({
      catalog: state.catalog, model, prompt: el.prompt.value, blocked, refreshing: state.refreshing,
    });
    el.generateButton.textContent = state.busy ? SUBMITTING : generateLabel;
    el.modelSelect.disabled = state.busy || state.refreshing;
    el.prompt.disabled = state.busy;
    el.refreshButton.disabled = state.refreshing;
  }

  function renderTabs() {
    for (const tab of el.tabs) tab.setAttribute('aria-selected', String(tab.dataset.mode === state.mode));
    const chat = state.mode === 'chat';
    el.chatSection.hidden = !chat;
    el.composeSection.hidden = chat;
    if (state.mode === 'video_generation') {
      el.composeTitle.textContent = '視頻生成';
      el.composeSpec.textContent = '固定 5 秒 · 480P · 無聲 · 每次 1 段';
    } else {
      el.composeTitle.textContent = '圖片生成';
      el.composeSpec.textContent = '每次 1 張';
    }
  }

  function renderChat() {
    if (state.chatModels.length === 0) {
      el.chatModels.replaceChildren(node('li', 'empty', '目前沒有可用對話模型，請在主視窗確認 Gateway 登入狀態。'));
      return;
    }
    el.chatModels.replaceChildren(...state.chatModels.map((m) => {
      const li = node('li', 'chat-model');
      li.append(node('span', 'chat-name', S.chatModelLabel(m)), node('span', 'muted small',
        S.chatModelPrice(state.catalog, m.model_id)));
      return li;
    }));
  }

  function chip(text, tone) {
    return node('span', `chip ${tone || ''}`.trim(), text);
  }

  function renderResults(task, card) {
    const r = task.result || {};
    const images = Array.isArray(r.images) ? r.images : [];
    let any = false;
    images.forEach((image, index) => {
      const src = (image && (image.url || image.data_url)) || '';
      if (!src) return;
      any = true;
      const box = node('figure', 'result');
      const img = node('img');
      img.referrerPolicy = 'no-referrer';
      img.alt = '';
      img.src = src;
      box.append(img, button('保存圖片…', (b) => save(task, index, b)));
      card.append(box);
    });
    if (r.video_url) {
      any = true;
      const box = node('figure', 'result');
      const video = node('video');
      video.controls = true;
      video.preload = 'metadata';
      video.playsInline = true;
      video.setAttribute('playsinline', '');
      video.src = r.video_url;
      box.append(video, button('保存視頻…', (b) => save(task, 0, b)));
      card.append(box);
    }
    if (any) card.append(node('p', 'muted small', '上游連結可能過期，請及時保存。保存失敗不會重新生成。'));
  }

  function renderTask(task) {
    const r = task.result || {};
    const card = node('article', 'task');
    card.append(node('h3', 'task-title', task.model_label));
    card.append(node('p', 'muted small', `扣費項目：${task.project_name || ''} · ${task.project_id || ''}`));
    const chips = node('div', 'chips');
    const tone = task.status === 'succeeded' ? 'ok' : (task.status === 'failed' || task.status === 'rejected' ? 'bad' : '');
    chips.append(chip(`生成：${S.statusLabel(task.status)}`, tone), chip(S.billingChipLabel(r.billing_status)));
    card.append(chips);
    card.append(node('p', 'small', S.billingLine(r)));
    card.append(node('p', 'muted small', S.taskWallet(task.wallet)));
    if (task.notice) card.append(node('p', 'notice', task.notice));
    if (task.paused) card.append(node('p', 'notice', '已停止本機等待；上游仍可能生成並扣費。'));
    renderResults(task, card);

    const actions = node('div', 'actions');
    if (task.can_query) actions.append(button('查詢此任務', (b) => query(task, b)));
    if (task.needs_query) actions.append(button(task.paused ? '恢復等待' : '停止等待', (b) => pause(task, b)));
    if (actions.childElementCount) card.append(actions);

    const details = node('details', 'locator');
    details.append(node('summary', '', '請求與錯誤定位'));
    const lines = S.locatorLines(task);
    const pre = node('pre', 'mono', lines.join('\n'));
    details.append(pre, button('複製全部 ID 與錯誤碼', (b) => copy(lines, b)));
    card.append(details);
    return card;
  }

  // Redraws the list only when the tab's tasks changed, so that a poll does
  // not restart a playing video.
  function renderTasks(force) {
    const stamp = S.taskStamp(state.mode, state.tasks);
    if (!force && stamp === state.taskStamp) return;
    state.taskStamp = stamp;
    const tasks = S.tabTasks(state.tasks, state.mode);
    if (tasks.length === 0) {
      el.taskList.replaceChildren(node('p', 'empty', '暫無此類型任務。選擇模型並輸入提示詞後開始。'));
      return;
    }
    el.taskList.replaceChildren(...tasks.map(renderTask));
  }

  function render(force) {
    renderTabs();
    renderContext();
    renderModels();
    renderControls();
    renderChat();
    renderTasks(force);
  }

  // ---- calls ------------------------------------------------------------

  async function readTasks() {
    if (state.reading) return;
    const epoch = state.epoch;
    state.reading = true;
    try {
      const answer = await invoke('gateway_media_tasks');
      if (epoch !== state.epoch) return;
      if (acceptList(answer)) {
        renderContext();
        renderControls();
        renderTasks(false);
      }
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
    } finally {
      if (epoch === state.epoch) state.reading = false;
    }
  }

  async function loadChatModels() {
    const epoch = state.epoch;
    try {
      const status = await invoke('gateway_status');
      if (epoch !== state.epoch) return;
      state.chatModels = status && Array.isArray(status.models) ? status.models : [];
      renderChat();
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
    }
  }

  async function refresh() {
    if (state.refreshing) return;
    const epoch = state.epoch;
    state.refreshing = true;
    state.catalog = null;
    render(false);
    try {
      const answer = await invoke('gateway_media_catalog');
      if (epoch !== state.epoch) return;
      if (acceptCatalog(answer)) showMessage('');
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
    } finally {
      if (epoch === state.epoch) {
        state.refreshing = false;
        state.catalogTried = true;
        render(false);
      }
    }
    if (epoch !== state.epoch) return;
    await readTasks();
    if (state.mode === 'chat' && epoch === state.epoch) await loadChatModels();
  }

  // Resolves true when the submission went through, so the dialog closes.
  async function submit(model) {
    const epoch = state.epoch;
    state.busy = true;
    renderControls();
    let ok = false;
    try {
      const answer = await invoke('gateway_media_generate', {
        modelId: model.id,
        taskType: state.mode,
        prompt: el.prompt.value,
        projectId: state.catalog.project_id,
      });
      if (epoch !== state.epoch) return true;
      acceptList(answer);
      ok = true;
      showMessage('請核對生成與結算狀態；未知狀態不代表免費或失敗。');
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
    } finally {
      if (epoch === state.epoch) {
        state.busy = false;
        render(false);
      }
    }
    if (epoch === state.epoch) readTasks();
    return ok;
  }

  function askGenerate() {
    const model = selectedModel();
    const catalog = state.catalog;
    if (el.generateButton.disabled || !model || !catalog) return;
    const text = ['確認產生真實模型用量？',
      `${catalog.project_name || ''} · ${catalog.project_id || ''}`,
      model.label,
      S.priceLabel(model)].join('\n');
    confirmThen(text, () => submit(model));
  }

  // Runs one task call with its button disabled; the reply is the task list.
  async function taskCall(b, command, args) {
    const epoch = state.epoch;
    b.disabled = true;
    try {
      const answer = await invoke(command, args);
      if (epoch !== state.epoch) return true;
      if (acceptList(answer)) {
        renderControls();
        renderTasks(false);
      }
      return true;
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
      return false;
    } finally {
      if (b.isConnected) b.disabled = false;
    }
  }

  function query(task, b) {
    taskCall(b, 'gateway_media_query', { id: task.id });
  }

  function pause(task, b) {
    const args = { id: task.id, paused: !task.paused };
    if (task.paused) {
      taskCall(b, 'gateway_media_pause', args);
      return;
    }
    confirmThen('停止等待不會取消上游任務，仍可能產生費用。確認停止本機查詢？',
      () => taskCall(b, 'gateway_media_pause', args));
  }

  async function save(task, index, b) {
    const epoch = state.epoch;
    b.disabled = true;
    try {
      const path = await invoke('gateway_media_save', { id: task.id, index });
      if (epoch === state.epoch) showMessage(`已保存：${path}`);
    } catch (err) {
      if (epoch === state.epoch) showMessage(errorText(err));
    } finally {
      b.disabled = false;
    }
  }

  // The async clipboard may be refused (no secure context, no permission);
  // a selected text area and the copy command stand in then.
  async function writeClipboard(text) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (err) {
      const area = node('textarea', 'offscreen');
      area.value = text;
      area.setAttribute('readonly', '');
      document.body.append(area);
      area.select();
      const copied = document.execCommand('copy');
      area.remove();
      if (!copied) throw err;
    }
  }

  async function copy(lines, b) {
    b.disabled = true;
    try {
      await writeClipboard(lines.join('\n'));
      showMessage('已複製定位資料，不含提示詞或令牌。');
    } catch (err) {
      showMessage(errorText(err));
    } finally {
      b.disabled = false;
    }
  }

  // ---- events -----------------------------------------------------------

  function switchTab(mode) {
    if (state.busy || mode === state.mode) return;
    state.mode = mode;
    render(true);
    if (mode === 'chat') loadChatModels();
  }

  function accountChanged(event) {
    state.epoch += 1;
    state.session = '';
    state.tasks = [];
    state.catalog = null;
    state.busy = false;
    state.refreshing = false;
    state.reading = false;
    state.catalogTried = false;
    state.choice = '';
    el.prompt.value = '';
    state.chatModels = [];
    showMessage('');
    dialogs.closeAll();
    render(true);
    const status = event && event.detail;
    if (status && status.signedIn) refresh();
    else showMessage('已登出；此帳號任務不再顯示。上游任務可能仍在執行或結算。');
  }

  for (const tab of el.tabs) tab.addEventListener('click', () => switchTab(tab.dataset.mode));
  el.refreshButton.addEventListener('click', () => refresh());
  el.modelSelect.addEventListener('change', () => {
    state.choice = el.modelSelect.value;
    renderControls();
  });
  el.prompt.addEventListener('input', renderControls);
  el.generateButton.addEventListener('click', askGenerate);
  window.addEventListener('tavo-work-account-changed', accountChanged);
  window.addEventListener('focus', () => readTasks());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') readTasks();
  });
  setInterval(() => {
    if (document.visibilityState !== 'hidden') readTasks();
  }, READ_EVERY_MS);

  render(true);
  refresh();
})();
