'use strict';

(function () {
  const S = window.TavoKnowledgeState;
  const T = S.TEXT;

  // Framed, the page serves only the page that may frame it: under any other
  // it shows nothing, posts nothing and listens to nothing.
  const hasParent = Boolean(window.parent) && window.parent !== window;
  const parentOrigin = hasParent ? S.framerOrigin(window.location.ancestorOrigins) : '';
  if (hasParent && !parentOrigin) {
    document.documentElement.replaceChildren();
    return;
  }

  const TOAST_MS = 2400;
  const BANNER_MS = 5200;
  const POLL_MS = 2000;
  // How the host's sign-in text begins when no browser opened the page.
  const NO_BROWSER = '打开登录页面失败';
  const POLL_ATTEMPTS = 150;
  const OLLAMA_DEFAULT = 'http://127.0.0.1:11434';

  const $ = (id) => document.getElementById(id);
  const el = {
    backButton: $('backButton'),
    pageTitle: $('pageTitle'),
    libraryBadge: $('libraryBadge'),
    addSourcesButton: $('addSourcesButton'),
    engineButton: $('engineButton'),
    deleteLibraryButton: $('deleteLibraryButton'),
    closeButton: $('closeButton'),
    banner: $('banner'),
    toast: $('toast'),
    homeView: $('homeView'),
    localCount: $('localCount'),
    localGrid: $('localGrid'),
    remoteHint: $('remoteHint'),
    remoteGrid: $('remoteGrid'),
    workbench: $('workbench'),
    tabs: Array.from(document.querySelectorAll('.tab')),
    sourceList: $('sourceList'),
    readerTitle: $('readerTitle'),
    readerMeta: $('readerMeta'),
    readerActions: $('readerActions'),
    readerBody: $('readerBody'),
    createModal: $('createModal'),
    createForm: $('createForm'),
    libraryName: $('libraryName'),
    libraryDescription: $('libraryDescription'),
    createSubmit: $('createSubmit'),
    engineModal: $('engineModal'),
    engineForm: $('engineForm'),
    engineLine: $('engineLine'),
    engineProvider: $('engineProvider'),
    gatewayFields: $('gatewayFields'),
    gatewayModel: $('gatewayModel'),
    gatewayStatus: $('gatewayStatus'),
    ollamaFields: $('ollamaFields'),
    ollamaOrigin: $('ollamaOrigin'),
    ollamaModel: $('ollamaModel'),
    ollamaModelList: $('ollamaModelList'),
    ocrProvider: $('ocrProvider'),
    ocrLine: $('ocrLine'),
    ocrInstallButton: $('ocrInstallButton'),
    ocrInstallNote: $('ocrInstallNote'),
    engineSave: $('engineSave'),
    confirmModal: $('confirmModal'),
    confirmText: $('confirmText'),
    confirmButton: $('confirmButton'),
  };
  const installLabel = el.ocrInstallButton.textContent;

  // ---- host calls -------------------------------------------------------

  const host = window.__TAVO__;
  const hostInvoke = host && typeof host.invoke === 'function' ? host.invoke.bind(host) : null;
  const fileSrc = host && typeof host.convertFileSrc === 'function' ? host.convertFileSrc.bind(host) : null;
  const embedded = S.chooseMode(window.location.search, hasParent) === 'embedded';
  const postToParent = (message) => window.parent.postMessage(message, parentOrigin);
  const parentBridge = embedded ? S.createParentBridge({ post: postToParent }) : null;

  function call(command, args) {
    if (parentBridge) return parentBridge.request(command, args || {});
    if (!hostInvoke) return Promise.reject(T.bridgeMissing);
    try {
      return Promise.resolve(hostInvoke(command, args || {}));
    } catch (err) {
      return Promise.reject(S.errorText(err));
    }
  }

  function previewUrl(sourceId) {
    if (parentBridge) {
      return parentBridge.request('knowledge_source_preview_url', { sourceId }).then((answer) =>
        String(answer && typeof answer === 'object' ? answer.url || '' : answer || ''));
    }
    return call('knowledge_source_preview_path', { sourceId }).then((path) => {
      if (!fileSrc) throw T.pdfBridgeMissing;
      return fileSrc(String(path));
    });
  }

  const why = (err) => S.errorText(err) || T.failed;

  let storage = null;
  try {
    storage = window.sessionStorage;
  } catch (_) {
    storage = null;
  }

  // ---- state ------------------------------------------------------------

  const state = {
    libraries: [],
    account: null,
    spaces: [],
    view: 'home',
    library: null,
    cloud: false,
    sources: [],
    cards: [],
    listLoading: false,
    sourceTab: 'files',
    selected: null,
    selectedType: null,
    previewMode: 'text',
    reading: false,
    busy: false,
    ai: null,
    localLoading: true,
    accountLoading: true,
    remoteLoading: false,
    remoteError: '',
    remoteLoadedAt: 0,
  };
  // nav: open library or view; sel: selection or tab; epoch: signed-in user;
  // home and list: the home load and the library list.
  const counters = S.createCounters(['nav', 'sel', 'epoch', 'home', 'list']);
  let accountKey = '';
  let spacesLoad = null;
  let pollRun = 0;

  // ---- feedback ---------------------------------------------------------

  let toastTimer = null;
  function toast(text) {
    el.toast.textContent = text;
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.toast.hidden = true;
    }, TOAST_MS);
  }

  // Each message is cleared 5.2 s after it was shown, unless a newer one replaced it.
  // A kept message stays until a newer one replaces it or it is dropped.
  let bannerShown = 0;
  let bannerKept = 0;
  function banner(text, isError, keep) {
    bannerShown += 1;
    const mine = bannerShown;
    el.banner.textContent = text;
    el.banner.classList.toggle('error', Boolean(isError));
    el.banner.hidden = false;
    bannerKept = keep ? mine : 0;
    if (keep) return;
    setTimeout(() => {
      if (bannerShown !== mine) return;
      el.banner.hidden = true;
      el.banner.textContent = '';
    }, BANNER_MS);
  }

  function dropKeptBanner() {
    if (bannerKept && bannerKept === bannerShown) {
      el.banner.hidden = true;
      el.banner.textContent = '';
    }
    bannerKept = 0;
  }

  // A failure shows in the banner and, with a dialog open, inside it.
  function showError(text, field) {
    banner(text, true);
    dialogs.showError(text, field);
  }

  // ---- dialogs ----------------------------------------------------------

  let confirmResolve = null;
  function settleConfirm(answer) {
    const resolve = confirmResolve;
    confirmResolve = null;
    if (resolve) resolve(answer);
  }

  const dialogs = window.TavoDialogs.create({
    modals: [el.createModal, el.engineModal, el.confirmModal],
    onClose: () => settleConfirm(false),
  });

  function confirmDialog(text) {
    settleConfirm(false);
    return new Promise((resolve) => {
      confirmResolve = resolve;
      el.confirmText.textContent = text;
      dialogs.open(el.confirmModal, el.confirmButton);
    });
  }

  el.confirmButton.addEventListener('click', () => {
    const resolve = confirmResolve;
    confirmResolve = null;
    dialogs.closeAll();
    if (resolve) resolve(true);
  });

  // ---- DOM helpers ------------------------------------------------------

  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  function button(label, id, handler, className) {
    const b = node('button', className || '', label);
    b.type = 'button';
    if (id) b.id = id;
    b.addEventListener('click', handler);
    return b;
  }

  function placeholderCards(count) {
    const out = [];
    for (let i = 0; i < count; i += 1) {
      const card = node('div', 'shelf-card placeholder');
      card.setAttribute('aria-hidden', 'true');
      out.push(card);
    }
    return out;
  }

  // ---- home -------------------------------------------------------------

  // One card of a shelf: a button holding a name, a description and a foot line.
  function shelfCard(kind, dataKey, id, name, description, foot, open) {
    const card = node('button', `shelf-card ${kind}`);
    card.type = 'button';
    card.dataset[dataKey] = String(id || '');
    const footLine = node('span', 'foot');
    footLine.append(...foot.map((t) => node('span', '', t)));
    card.append(node('span', 'name', name), node('span', 'desc', description), footLine);
    card.addEventListener('click', open);
    return card;
  }

  function libraryCard(library) {
    return shelfCard('library-card', 'libraryId', library.id, library.name, library.description || '本地知识库',
      [`${Number(library.sourceCount) || 0} 个来源 · ${Number(library.cardCount) || 0} 张卡片`, '仅本机'],
      () => openLibrary(library));
  }

  function spaceCard(space) {
    return shelfCard('space-card', 'spaceId', space.id, space.name || space.title || '',
      space.description || '已发布到 Vyra 的云端知识库', ['Vyra 云端'], () => openSpace(space));
  }

  function renderHome() {
    el.localCount.textContent = S.localCountHint(state.localLoading, state.libraries);
    const local = state.libraries.map(libraryCard);
    if (state.localLoading) local.push(...placeholderCards(2));
    const create = node('button', 'shelf-card create', '＋ 新建知识库');
    create.type = 'button';
    create.id = 'createLibraryCard';
    create.addEventListener('click', () => openCreate());
    local.push(create);
    el.localGrid.replaceChildren(...local);

    const signed = S.signedIn(state.account);
    el.remoteHint.textContent = S.remoteHint({
      accountLoading: state.accountLoading, account: state.account, spaces: state.spaces, loading: state.remoteLoading,
    });
    let remote;
    if (state.accountLoading) {
      remote = placeholderCards(2);
    } else if (!signed) {
      const note = node('div', 'shelf-note');
      note.append(node('span', '', '登录 Tavo Rizo 后，可在这里读取已发布到 Vyra 的知识库。'),
        button('登录', 'loginButton', () => signIn(), 'primary'));
      remote = [note];
    } else if (state.spaces.length > 0) {
      remote = state.spaces.map(spaceCard);
    } else if (state.remoteLoading) {
      remote = placeholderCards(2);
    } else if (state.remoteError) {
      const note = node('div', 'shelf-note');
      note.id = 'remoteError';
      note.append(node('span', '', 'Vyra 暂时无法读取，不影响本地知识库。'),
        button('重试', 'remoteRetryButton', () => loadSpaces(true)));
      remote = [note];
    } else {
      remote = [node('div', 'shelf-note', 'Vyra 中还没有知识库')];
    }
    el.remoteGrid.replaceChildren(...remote);
  }

  // ---- header and views -------------------------------------------------

  function renderHeader() {
    const inLibrary = state.view === 'library' && state.library;
    el.homeView.hidden = Boolean(inLibrary);
    el.workbench.hidden = !inLibrary;
    el.backButton.hidden = !inLibrary;
    el.pageTitle.textContent = inLibrary ? String(state.library.name || state.library.title || '') : '知识库';
    el.libraryBadge.hidden = !inLibrary;
    el.libraryBadge.textContent = inLibrary ? (state.cloud ? 'Vyra 云端' : '仅本机') : '';
    const local = Boolean(inLibrary) && !state.cloud;
    el.addSourcesButton.hidden = !local;
    el.engineButton.hidden = !local;
    el.deleteLibraryButton.hidden = !local;
    el.addSourcesButton.disabled = state.busy;
  }

  function render() {
    renderHeader();
    if (state.view === 'home') renderHome();
    else renderWorkbench();
  }

  // ---- workbench lists --------------------------------------------------

  function isSelected(item, type) {
    return state.selected !== null && state.selectedType === type && state.selected.id === item.id;
  }

  // One row of the source pane: a tag, a name and a meta line.
  function listRow(kind, dataKey, item, selected, tag, name, meta, open) {
    const row = node('button', kind);
    row.type = 'button';
    row.dataset[dataKey] = String(item.id || '');
    row.setAttribute('aria-current', String(selected));
    row.append(node('span', 'ext', tag), node('span', 'name', name), node('span', 'meta', meta));
    row.addEventListener('click', open);
    return row;
  }

  function sourceRow(source) {
    return listRow('source-row', 'sourceId', source, isSelected(source, 'source'), S.extensionTag(source), source.name,
      S.sourceRowMeta(source), () => selectSource(source));
  }

  function cardRow(card) {
    const date = S.cardDate(card.updatedAt);
    return listRow('source-row card-row', 'cardId', card, isSelected(card, 'card'), '卡片', card.title,
      date ? `${S.generatorLabel(card)} · ${date}` : S.generatorLabel(card), () => selectCard(card));
  }

  function renderList() {
    for (const tab of el.tabs) tab.setAttribute('aria-selected', String(tab.dataset.tab === state.sourceTab));
    const files = state.sourceTab === 'files';
    const items = files ? state.sources.map(sourceRow) : state.cards.map(cardRow);
    if (items.length === 0) {
      let empty;
      if (state.listLoading) empty = '正在读取…';
      else if (!files) empty = '从已识别的文件生成知识卡片';
      else empty = state.cloud ? '这个云端知识库还没有页面' : '点击“添加来源”导入第一份资料';
      el.sourceList.replaceChildren(node('li', 'empty', empty));
      return;
    }
    el.sourceList.replaceChildren(...items.map((item) => {
      const li = node('li');
      li.append(item);
      return li;
    }));
  }

  // ---- reader -----------------------------------------------------------

  function placeholder(heading, text) {
    const box = node('div', 'placeholder-text');
    box.append(node('h3', '', heading), node('p', '', text));
    return box;
  }

  function renderReader() {
    const item = state.selected;
    el.readerBody.classList.remove('pdf');
    if (!item) {
      el.readerTitle.textContent = '选择一个来源';
      el.readerMeta.textContent = '';
      el.readerActions.replaceChildren();
      el.readerBody.replaceChildren(placeholder('从左侧选择文件', 'Tavo Rizo 会在本地提取可识别文字，并保留原始来源。'));
      return;
    }
    if (state.selectedType === 'card') {
      renderCard(item);
      return;
    }
    renderSourceActions(item);
    el.readerTitle.textContent = String(item.name || '');
    el.readerMeta.textContent = S.readerActionMeta(item);
    if (state.reading) {
      el.readerBody.replaceChildren(node('p', 'muted reading', '正在读取…'));
      return;
    }
    if (state.previewMode === 'pdf' && item.previewUrl) {
      const frame = node('iframe', 'pdf-frame');
      frame.id = 'pdfFrame';
      frame.title = String(item.name || 'PDF');
      frame.src = item.previewUrl;
      el.readerBody.classList.add('pdf');
      el.readerBody.replaceChildren(frame);
      return;
    }
    if (item.status !== 'ready') {
      el.readerBody.replaceChildren(placeholder(S.statusLabel(item.status), S.pendingNote(item, state.ai)));
      return;
    }
    const view = node('article', 'source-view');
    const text = typeof item.loadedText === 'string' ? item.loadedText : item.summary;
    const pre = node('pre', 'source-text', text);
    pre.id = 'sourceText';
    view.append(node('h3', '', item.name), node('p', 'muted small', S.readerMeta(item, state.cloud)), pre);
    el.readerBody.replaceChildren(view);
  }

  function renderSourceActions(source) {
    const actions = [];
    if (!state.cloud) {
      if (S.isPdf(source, false) && source.previewUrl) {
        actions.push(button(state.previewMode === 'pdf' ? '提取文本' : 'PDF 原文', 'pdfToggleButton', () => togglePdf()));
      }
      if (source.status === 'ready') {
        const generate = button('智能生成卡片', 'generateCardButton', () => generateCard(), 'primary');
        generate.disabled = state.busy;
        actions.push(generate);
      }
      const again = button('重新识别', 'reprocessButton', () => reprocess());
      again.disabled = state.busy;
      actions.push(again, button('删除', 'deleteItemButton', () => removeSelected(), 'danger'));
    }
    el.readerActions.replaceChildren(...actions);
  }

  function renderCard(card) {
    const generator = S.generatorLabel(card);
    el.readerTitle.textContent = String(card.title || '');
    el.readerMeta.textContent = `知识卡片 · ${generator}`;
    el.readerActions.replaceChildren(...(state.cloud ? [] : [button('删除', 'deleteItemButton', () => removeSelected(), 'danger')]));

    const view = node('article', 'card-view');
    view.id = 'cardView';
    view.append(node('h3', '', card.title), node('p', 'muted small', `草稿 · ${generator}`));
    const tags = Array.isArray(card.tags) ? card.tags : [];
    if (tags.length > 0) {
      const list = node('div', 'tags');
      list.append(...tags.map((t) => node('span', 'tag', t)));
      view.append(list);
    }
    view.append(node('h4', '', '摘要'), node('p', '', card.summary));
    const points = Array.isArray(card.keyPoints) ? card.keyPoints : [];
    if (points.length > 0) {
      const list = node('ul', 'key-points');
      list.append(...points.map((p) => node('li', '', p)));
      view.append(node('h4', '', '要点'), list);
    }
    const citations = Array.isArray(card.citations) ? card.citations : [];
    const first = citations[0];
    view.append(node('p', 'muted small', `来源：${(first && first.sourceName) || '保留原始来源'}`));
    view.append(node('p', 'muted small analysis-note',
      card.analysisNote || '旧版卡片：分析范围与引用未重新校验，建议重新生成。'));
    const quoted = citations.filter((c) => c && c.quote);
    if (quoted.length > 0) {
      const section = node('section', 'citations');
      section.id = 'citations';
      section.append(node('h4', '', '原文引用'));
      for (const c of quoted) {
        const box = node('div', 'citation');
        box.append(node('blockquote', '', c.quote), node('p', 'muted small', S.citationLine(c)));
        section.append(box);
      }
      view.append(section);
    }
    el.readerBody.replaceChildren(view);
  }

  function renderWorkbench() {
    renderHeader();
    renderList();
    renderReader();
  }

  // ---- account and remote spaces ----------------------------------------

  function applyAccount(account) {
    const key = S.cacheKey(account);
    state.account = account && typeof account === 'object' ? account : null;
    state.accountLoading = false;
    if (key !== accountKey) {
      counters.raise('epoch');
      spacesLoad = null;
      state.spaces = [];
      state.remoteLoadedAt = 0;
      state.remoteLoading = false;
      state.remoteError = '';
      state.ai = null;
      S.removeStoredSpaces(storage, accountKey);
      if (parentBridge) parentBridge.failWhere('knowledge_vyra_', T.accountChanged);
      accountKey = key;
      if (state.view === 'library' && state.cloud) goHome();
      const stored = S.readStoredSpaces(storage, key, Date.now());
      if (stored) {
        state.spaces = stored.spaces;
        state.remoteLoadedAt = stored.savedAt;
      }
    }
    if (state.view === 'home') renderHome();
  }

  function loadSpaces(force) {
    if (!S.signedIn(state.account)) return Promise.resolve();
    if (!force && S.spacesFresh(state.remoteLoadedAt, Date.now())) return Promise.resolve();
    if (spacesLoad) return spacesLoad.promise;
    const token = counters.capture('epoch');
    const key = accountKey;
    const same = () => counters.current(token) && key === accountKey;
    state.remoteLoading = true;
    state.remoteError = '';
    if (state.view === 'home') renderHome();
    const load = {};
    load.promise = call('knowledge_vyra_spaces', {}).then((answer) => {
      if (!same()) return;
      state.spaces = S.listOf(answer, 'spaces');
      state.remoteLoadedAt = Date.now();
      S.writeStoredSpaces(storage, key, state.spaces, state.remoteLoadedAt);
    }, (err) => {
      if (same()) state.remoteError = why(err);
    }).then(() => {
      if (spacesLoad !== load) return;
      spacesLoad = null;
      state.remoteLoading = false;
      if (state.view === 'home') renderHome();
    });
    spacesLoad = load;
    return load.promise;
  }

  async function signIn() {
    try {
      await call('account_login', {});
    } catch (err) {
      // When no browser opened, the text says so itself and gives the sign-in
      // address to open by hand; that sign-in stays pending, and the text
      // stays shown while it waits.
      const text = why(err);
      const byHand = text.startsWith(NO_BROWSER);
      if (!byHand || !(await loginPending())) {
        showError(byHand ? text : `打开登录失败：${text}`);
        return;
      }
      banner(text, true, true);
    }
    if (bannerKept === 0) toast('请在浏览器中完成登录');
    pollRun += 1;
    pollAccount(pollRun, 0);
  }

  async function loginPending() {
    try {
      const account = await call('account_status', {});
      return Boolean(account && account.loginPending);
    } catch (_) {
      return false;
    }
  }

  function pollAccount(run, attempt) {
    if (run !== pollRun) return;
    if (attempt >= POLL_ATTEMPTS) {
      dropKeptBanner();
      return;
    }
    setTimeout(async () => {
      const token = counters.capture('epoch');
      let account;
      try {
        account = await call('account_status', {});
      } catch (_) {
        pollAccount(run, attempt + 1);
        return;
      }
      if (!counters.current(token)) return;
      applyAccount(account);
      if (S.signedIn(account) || !(account && account.loginPending)) dropKeptBanner();
      if (S.signedIn(account)) {
        loadSpaces(true);
        if (state.view === 'home') renderHome();
        toast('Vyra 已连接');
        return;
      }
      pollAccount(run, attempt + 1);
    }, POLL_MS);
  }

  // ---- library list -----------------------------------------------------

  function refreshLibraries() {
    counters.raise('list');
    const token = counters.capture('list');
    return call('knowledge_library_list', {}).then((answer) => {
      if (!counters.current(token)) return;
      state.libraries = S.listOf(answer, 'libraries');
      state.localLoading = false;
      if (state.view === 'home') renderHome();
    }, (err) => {
      if (!counters.current(token)) return;
      state.localLoading = false;
      if (state.view === 'home') renderHome();
      showError(`读取本地知识库失败：${why(err)}`);
    });
  }

  // ---- navigation -------------------------------------------------------

  function enterWorkbench(library, cloud) {
    counters.raise('nav', 'sel');
    Object.assign(state, {
      view: 'library', library, cloud, sources: [], cards: [], listLoading: true,
      sourceTab: 'files', selected: null, selectedType: null, previewMode: 'text', reading: false,
    });
    renderWorkbench();
  }

  function goHome() {
    counters.raise('nav', 'sel');
    Object.assign(state, {
      view: 'home', library: null, cloud: false, sources: [], cards: [], listLoading: false,
      selected: null, selectedType: null, reading: false,
    });
    renderHeader();
    renderHome();
  }

  function selectFirstSource() {
    if (state.sourceTab !== 'files' || state.selected) return;
    const first = state.sources.find((s) => s && s.status === 'ready') || state.sources[0];
    if (first) selectSource(first);
  }

  // Applies an answer for the workbench while `token` is current; a current
  // failure ends the loading and shows `prefix` with the error.
  function whenCurrent(promise, token, prefix, apply) {
    return promise.then((answer) => {
      if (!counters.current(token)) return;
      state.listLoading = false;
      state.reading = false;
      apply(answer);
      renderWorkbench();
    }, (err) => {
      if (!counters.current(token)) return;
      state.listLoading = false;
      state.reading = false;
      renderWorkbench();
      showError(`${prefix}${why(err)}`);
    });
  }

  function openLibrary(library) {
    enterWorkbench(library, false);
    const libraryId = library.id;
    const lists = Promise.all([call('knowledge_source_list', { libraryId }), call('knowledge_card_list', { libraryId })]);
    whenCurrent(lists, counters.capture('nav'), '打开知识库失败：', ([sources, cards]) => {
      state.sources = S.listOf(sources, 'sources');
      state.cards = S.listOf(cards, 'cards');
      selectFirstSource();
    });
  }

  function openSpace(space) {
    enterWorkbench(space, true);
    const pages = call('knowledge_vyra_pages', { spaceId: space.id });
    whenCurrent(pages, counters.capture('nav', 'epoch'), '读取 Vyra 知识库失败：', (answer) => {
      state.sources = S.listOf(answer, 'pages').map(S.remoteSourceRow);
      state.cards = [];
      if (state.sources[0] && !state.selected && state.sourceTab === 'files') selectSource(state.sources[0]);
    });
  }

  // ---- selection --------------------------------------------------------

  function readText(source, token, prefix) {
    const reading = state.cloud
      ? call('knowledge_vyra_page', { pageId: source.id }).then(S.remotePageText)
      : call('knowledge_source_read', { sourceId: source.id }).then((text) => String(text === null ? '' : text));
    return whenCurrent(reading, token, prefix, (text) => {
      source.loadedText = text;
    });
  }

  function readPreview(source, token) {
    return whenCurrent(previewUrl(source.id), token, '读取 PDF 原文失败：', (url) => {
      source.previewUrl = url;
    });
  }

  // The reader names the OCR engines this machine has for a source waiting
  // for OCR: the engine status is asked for once, and the note said again
  // when it comes.
  let aiStatusAsked = false;
  function askAiStatusFor(source) {
    if (state.ai || aiStatusAsked || state.cloud || !source || source.status !== 'needs-ocr') return;
    aiStatusAsked = true;
    const epoch = counters.capture('epoch');
    const still = counters.capture('nav', 'sel');
    call('knowledge_ai_status', {}).then((ai) => {
      if (!counters.current(epoch)) return;
      if (!state.ai) state.ai = ai;
      if (counters.current(still) && state.previewMode !== 'pdf') renderWorkbench();
    }, () => {}).finally(() => {
      aiStatusAsked = false;
    });
  }

  function selectSource(source) {
    counters.raise('sel');
    state.selected = source;
    state.selectedType = 'source';
    state.previewMode = S.isPdf(source, state.cloud) ? 'pdf' : 'text';
    state.reading = true;
    askAiStatusFor(source);
    const token = counters.capture('nav', 'sel', 'epoch');
    if (state.previewMode === 'pdf') {
      renderWorkbench();
      readPreview(source, token);
      return;
    }
    if (source.status !== 'ready') {
      state.reading = false;
      renderWorkbench();
      return;
    }
    renderWorkbench();
    readText(source, token, '读取内容失败：');
  }

  function selectCard(card) {
    counters.raise('sel');
    state.selected = card;
    state.selectedType = 'card';
    state.reading = false;
    renderWorkbench();
  }

  function togglePdf() {
    const source = state.selected;
    if (!source || state.selectedType !== 'source') return;
    const token = counters.capture('nav', 'sel', 'epoch');
    if (state.previewMode === 'pdf') {
      state.previewMode = 'text';
      if (source.status === 'ready' && typeof source.loadedText !== 'string') {
        state.reading = true;
        renderWorkbench();
        readText(source, token, '读取提取文本失败：');
        return;
      }
      renderWorkbench();
      return;
    }
    state.previewMode = 'pdf';
    if (!source.previewUrl) {
      state.reading = true;
      renderWorkbench();
      readPreview(source, token);
      return;
    }
    renderWorkbench();
  }

  function switchTab(tab) {
    if (tab !== 'files' && tab !== 'cards') return;
    counters.raise('sel');
    state.sourceTab = tab;
    state.selected = null;
    state.selectedType = null;
    state.reading = false;
    renderWorkbench();
  }

  // ---- actions ----------------------------------------------------------

  function setBusy(busy) {
    state.busy = busy;
    renderHeader();
    if (state.view === 'library' && state.selected && state.selectedType === 'source') renderSourceActions(state.selected);
  }

  async function addSources() {
    if (state.busy || state.cloud || !state.library || state.view !== 'library') return;
    const library = state.library;
    const token = counters.capture('nav');
    setBusy(true);
    try {
      const paths = await call('knowledge_pick_files', {});
      if (!Array.isArray(paths) || paths.length === 0) return;
      const reply = await call('knowledge_import', { libraryId: library.id, paths });
      const warnings = Array.isArray(reply && reply.warnings) ? reply.warnings.map(String) : [];
      if (counters.current(token) && warnings.length > 0) banner(warnings.join('；'), true);
      await refreshLibraries();
      toast('来源处理已完成');
      if (counters.current(token)) {
        state.sources = S.listOf(reply, 'sources');
        counters.raise('sel');
        state.sourceTab = 'files';
        state.selected = null;
        state.selectedType = null;
        renderWorkbench();
        if (state.sources[0]) selectSource(state.sources[0]);
      }
    } catch (err) {
      if (counters.current(token)) showError(`添加来源失败：${why(err)}`);
    } finally {
      setBusy(false);
    }
  }

  async function generateCard() {
    const source = state.selected;
    if (state.busy || state.cloud || !source || state.selectedType !== 'source') return;
    if (S.needsLongConfirm(source, state.ai)) {
      const go = await confirmDialog('这份长文将分段分析全文，再合并为一张卡片，可能产生多次模型调用费用。\n是否继续？');
      if (!go || state.busy) return;
    }
    const shown = counters.capture('nav');
    const still = counters.capture('nav', 'sel');
    setBusy(true);
    toast('正在分段整理知识卡片，整体最长 20 分钟…');
    try {
      const reply = await call('knowledge_card_generate', { sourceId: source.id });
      const cards = S.listOf(reply, 'cards');
      const card = cards[0];
      toast(S.cardToast(card));
      await refreshLibraries();
      if (counters.current(shown)) {
        const selectIt = counters.current(still) && card;
        state.cards = cards;
        if (selectIt) {
          counters.raise('sel');
          state.sourceTab = 'cards';
          state.selected = card;
          state.selectedType = 'card';
          state.reading = false;
        }
        renderWorkbench();
      }
    } catch (err) {
      if (counters.current(shown)) showError(`生成卡片失败：${why(err)}`);
    } finally {
      setBusy(false);
    }
  }

  async function showSourcesAgain(source, shown, still) {
    try {
      const sources = await call('knowledge_source_list', { libraryId: source.libraryId });
      if (!counters.current(shown)) return;
      state.sources = S.listOf(sources, 'sources');
      const again = counters.current(still) ? state.sources.find((s) => s.id === source.id) : null;
      if (again) selectSource(again);
      else renderWorkbench();
    } catch (_) {
      // The list stays as it was shown.
    }
  }

  async function reprocess() {
    const source = state.selected;
    if (state.busy || state.cloud || !source || state.selectedType !== 'source') return;
    const shown = counters.capture('nav');
    const still = counters.capture('nav', 'sel');
    setBusy(true);
    toast('正在本机识别文件…');
    try {
      if (!state.ai) {
        const epoch = counters.capture('epoch');
        try {
          const ai = await call('knowledge_ai_status', {});
          if (counters.current(epoch)) state.ai = ai;
        } catch (_) {
          // Without a status the mode falls back to automatic.
        }
      }
      const mode = S.reprocessMode(state.ai);
      if (mode.error) throw mode.error;
      const reply = await call('knowledge_source_reprocess', { sourceId: source.id, ocrProvider: mode.mode });
      await refreshLibraries();
      if (counters.current(shown)) {
        state.sources = S.listOf(reply, 'sources');
        const again = counters.current(still) ? state.sources.find((s) => s.id === source.id) : null;
        if (again) selectSource(again);
        else renderWorkbench();
      }
      toast('本地识别与分块索引已完成');
    } catch (err) {
      if (counters.current(shown)) {
        showError(`重新识别失败：${why(err)}`);
        // A retry that found no text records why: the row and the reader say
        // what it says now.
        await showSourcesAgain(source, shown, still);
      }
    } finally {
      setBusy(false);
    }
  }

  async function removeSelected() {
    const item = state.selected;
    const type = state.selectedType;
    if (!item || state.cloud) return;
    const card = type === 'card';
    const question = card
      ? '删除这张知识卡片？'
      : `从知识库删除“${String(item.name || '')}”？\n电脑中的原始文件不会被删除。`;
    if (!(await confirmDialog(question))) return;
    const shown = counters.capture('nav');
    try {
      const reply = card
        ? await call('knowledge_card_remove', { cardId: item.id })
        : await call('knowledge_source_remove', { sourceId: item.id });
      if (counters.current(shown)) {
        if (card) state.cards = S.listOf(reply, 'cards');
        else state.sources = S.listOf(reply, 'sources');
        if (state.selected && state.selectedType === type && state.selected.id === item.id) {
          counters.raise('sel');
          state.selected = null;
          state.selectedType = null;
          state.reading = false;
        }
        renderWorkbench();
      }
      await refreshLibraries();
      toast(card ? '卡片已删除' : '来源已删除');
    } catch (err) {
      if (counters.current(shown)) showError(`删除失败：${why(err)}`);
    }
  }

  async function deleteLibrary() {
    const library = state.library;
    if (!library || state.cloud || state.view !== 'library') return;
    const go = await confirmDialog(
      `删除“${String(library.name || '')}”及其中的本地副本和卡片？\n电脑里的原始文件不会被删除。`);
    if (!go) return;
    const shown = counters.capture('nav');
    try {
      await call('knowledge_library_delete', { libraryId: library.id });
      toast('知识库已删除');
      if (counters.current(shown)) goHome();
      await refreshLibraries();
    } catch (err) {
      if (counters.current(shown)) showError(`删除知识库失败：${why(err)}`);
    }
  }

  // ---- create dialog ----------------------------------------------------

  function openCreate() {
    dialogs.open(el.createModal, el.libraryName);
  }

  el.createForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (el.createSubmit.disabled) return;
    const shown = counters.capture('nav');
    el.createSubmit.disabled = true;
    try {
      const reply = await call('knowledge_library_create', {
        name: el.libraryName.value, description: el.libraryDescription.value,
      });
      dialogs.closeAll();
      el.createForm.reset();
      toast('知识库已创建');
      const created = S.listOf(reply, 'libraries');
      await refreshLibraries();
      if (counters.current(shown) && created[0]) openLibrary(created[0]);
    } catch (err) {
      showError(`创建失败：${why(err)}`, el.libraryName);
    } finally {
      el.createSubmit.disabled = false;
    }
  });

  // ---- engine dialog ----------------------------------------------------

  function option(value, label) {
    const o = node('option', '', label);
    o.value = String(value);
    return o;
  }

  function showEngineFields() {
    const provider = el.engineProvider.value;
    el.gatewayFields.hidden = provider !== 'gateway';
    el.ollamaFields.hidden = provider !== 'ollama';
  }

  function fillEngine(ai) {
    const settings = (ai && ai.settings) || {};
    el.engineProvider.value = settings.provider || 'auto';
    el.ocrProvider.value = settings.ocrProvider || 'auto';
    const gateway = (ai && ai.gateway) || {};
    const models = Array.isArray(gateway.models) ? gateway.models : [];
    el.gatewayModel.replaceChildren(option('', '请选择模型'),
      ...models.map((m) => option(m.model_id, m.display_name || m.model_id)));
    el.gatewayModel.value = settings.gatewayModel || '';
    el.gatewayStatus.textContent = gateway.available ? String(gateway.walletLabel || '') : '请先登录并连接 Tavo Gateway';
    el.ollamaOrigin.value = settings.ollamaOrigin || OLLAMA_DEFAULT;
    el.ollamaModel.value = settings.ollamaModel || '';
    const names = Array.isArray(ai && ai.ollamaModels) ? ai.ollamaModels : [];
    el.ollamaModelList.replaceChildren(...names.map((n) => option(n, n)));
    el.engineLine.textContent = S.engineLine(ai);
    el.ocrLine.textContent = S.ocrLine(ai && ai.paddleOcr);
    showEngineFields();
  }

  async function openEngine() {
    el.engineLine.textContent = '正在检查可用引擎…';
    if (!state.busy) el.ocrInstallNote.textContent = '';
    dialogs.open(el.engineModal);
    const epoch = counters.capture('epoch');
    try {
      const ai = await call('knowledge_ai_status', {});
      if (!counters.current(epoch)) return;
      state.ai = ai;
      fillEngine(ai);
    } catch (_) {
      if (counters.current(epoch)) state.ai = null;
    }
  }

  el.engineProvider.addEventListener('change', showEngineFields);

  el.engineForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (el.engineSave.disabled) return;
    const settings = {
      provider: el.engineProvider.value,
      gatewayModel: el.gatewayModel.value,
      ollamaOrigin: el.ollamaOrigin.value,
      ollamaModel: el.ollamaModel.value,
      ocrProvider: el.ocrProvider.value,
    };
    el.engineSave.disabled = true;
    try {
      const saved = await call('knowledge_ai_settings_save', { settings });
      if (state.ai) state.ai.settings = saved;
      dialogs.closeAll();
      toast('知识处理引擎已保存');
    } catch (err) {
      showError(`保存处理引擎失败：${why(err)}`);
    } finally {
      el.engineSave.disabled = false;
    }
  });

  el.ocrInstallButton.addEventListener('click', async () => {
    if (state.busy) return;
    setBusy(true);
    el.ocrInstallButton.disabled = true;
    el.ocrInstallButton.textContent = '正在安装…';
    el.ocrInstallNote.textContent = '正在下载约 180–250 MB，本地安装后约占用 530–600 MB…';
    try {
      const status = await call('knowledge_ocr_install', {});
      if (state.ai) state.ai.paddleOcr = status;
      el.ocrLine.textContent = S.ocrLine(status);
      el.ocrInstallNote.textContent = 'PaddleOCR 高质量组件已安装';
      toast('PaddleOCR 高质量组件已安装');
    } catch (err) {
      el.ocrInstallNote.textContent = '安装失败，可稍后重试';
      banner(`PaddleOCR 安装失败：${why(err)}`, true);
    } finally {
      el.ocrInstallButton.disabled = false;
      el.ocrInstallButton.textContent = installLabel;
      setBusy(false);
    }
  });

  // ---- wiring -----------------------------------------------------------

  el.backButton.addEventListener('click', () => goHome());
  el.addSourcesButton.addEventListener('click', () => addSources());
  el.engineButton.addEventListener('click', () => openEngine());
  el.deleteLibraryButton.addEventListener('click', () => deleteLibrary());
  for (const tab of el.tabs) tab.addEventListener('click', () => switchTab(tab.dataset.tab));
  el.closeButton.addEventListener('click', () => {
    if (embedded) postToParent({ type: S.MESSAGE.close });
    else window.history.back();
  });

  window.addEventListener('message', (e) => {
    if (!parentBridge || e.source !== window.parent || e.origin !== parentOrigin) return;
    const data = e.data;
    if (!data || typeof data !== 'object') return;
    if (data.type === S.MESSAGE.response) {
      parentBridge.receive(data);
    } else if (data.type === S.MESSAGE.account) {
      // Newer than whatever the first account_status call may still answer.
      counters.raise('home');
      applyAccount(data.account);
      if (S.signedIn(state.account)) loadSpaces(true);
    }
  });

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && state.view === 'home' && S.signedIn(state.account)) loadSpaces(false);
  });

  // ---- start ------------------------------------------------------------

  counters.raise('home');
  render();
  refreshLibraries();
  const home = counters.capture('home');
  call('account_status', {}).then((account) => {
    if (!counters.current(home)) return;
    applyAccount(account);
    if (S.signedIn(state.account)) loadSpaces(false);
  }, (err) => {
    state.accountLoading = false;
    if (state.view === 'home') renderHome();
    showError(`读取账号状态失败：${why(err)}`);
  });
})();
