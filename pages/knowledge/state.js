'use strict';

// Pure rules of the knowledge page: how it reaches the host, the time-outs of
// requests through the parent page, the staleness counters, the remote-space
// cache and the texts built from host records. No DOM here, so node's test
// runner loads this file as it is.
(function (root) {
  const TEXT = Object.freeze({
    bridgeMissing: '客户端桥接不可用，请从 Tavo Rizo 打开知识库。',
    timeout: '客户端响应超时，请重试。',
    failed: '客户端操作失败',
    pdfBridgeMissing: '客户端 PDF 资源桥接不可用',
    accountChanged: '账号已变化，旧的云端请求已作废',
  });

  const MESSAGE = Object.freeze({
    invoke: 'tavo-work-knowledge-invoke',
    response: 'tavo-work-knowledge-response',
    account: 'tavo-work-knowledge-account',
    close: 'tavo-work-close-knowledge',
  });

  // The card job may run 1,200 s on the host; a minute more covers delivery.
  const TIMEOUTS_MS = Object.freeze({
    knowledge_card_generate: 1260000,
    knowledge_ocr_install: 900000,
    knowledge_source_reprocess: 900000,
    knowledge_import: 190000,
    knowledge_query: 190000,
  });
  const DEFAULT_TIMEOUT_MS = 45000;

  const SPACES_FRESH_MS = 60000;
  const STORED_FRESH_MS = 300000;
  const STORAGE_PREFIX = 'tavo-work-vyra-spaces:v2:';
  const LONG_SOURCE_CHARS = 10000;

  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);
  const text = (value) => (value === undefined || value === null ? '' : String(value));

  function errorText(err) {
    if (err instanceof Error) return err.message;
    return text(err);
  }

  // ---- mode and requests ------------------------------------------------

  // Embedded when the address asks for it and a parent window exists.
  function chooseMode(search, hasParent) {
    let embedded = false;
    try {
      embedded = new URLSearchParams(text(search)).has('embedded');
    } catch (_) {
      embedded = false;
    }
    return embedded && hasParent ? 'embedded' : 'standalone';
  }

  // The origin of the page that frames this one, when that page may: every
  // ancestor on one web origin. The host loads this page in a frame only
  // under the harness's own page, so a frame of any other origin between
  // the two shows up here. '' when no page may: the page then shows nothing
  // and posts nothing. Messages go to this origin only, so a parent that
  // navigated elsewhere receives nothing.
  function framerOrigin(ancestorOrigins) {
    const origins = [];
    for (let i = 0; ancestorOrigins && i < ancestorOrigins.length; i += 1) origins.push(text(ancestorOrigins[i]));
    if (origins.length === 0) return '';
    const origin = origins[0];
    if (!/^https?:\/\/[^/]+$/.test(origin)) return '';
    return origins.every((o) => o === origin) ? origin : '';
  }

  function timeoutFor(command) {
    return own(TIMEOUTS_MS, command) ? TIMEOUTS_MS[command] : DEFAULT_TIMEOUT_MS;
  }

  // Requests through the parent page. `post` sends a message to the parent;
  // `now`, `setTimer` and `clearTimer` are the clock, injectable for tests.
  function createParentBridge(options) {
    const post = options.post;
    const now = options.now || (() => Date.now());
    const setTimer = options.setTimer || ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = options.clearTimer || ((t) => clearTimeout(t));
    const pending = new Map();
    let counter = 0;

    function settle(id) {
      const entry = pending.get(id);
      if (!entry) return null;
      pending.delete(id);
      clearTimer(entry.timer);
      return entry;
    }

    function request(command, args) {
      counter += 1;
      const id = `knowledge-${now()}-${counter}`;
      return new Promise((resolve, reject) => {
        const timer = setTimer(() => {
          const entry = settle(id);
          if (entry) entry.reject(TEXT.timeout);
        }, timeoutFor(command));
        pending.set(id, { command: String(command), resolve, reject, timer });
        try {
          post({ type: MESSAGE.invoke, id, command: String(command), args: args || {} });
        } catch (err) {
          settle(id);
          reject(errorText(err) || TEXT.failed);
        }
      });
    }

    // Applies one parent response; false when it answers no pending request.
    function receive(data) {
      if (!data || data.type !== MESSAGE.response || typeof data.id !== 'string') return false;
      const entry = settle(data.id);
      if (!entry) return false;
      if (data.ok === true) entry.resolve(data.result);
      else entry.reject(errorText(data.error) || TEXT.failed);
      return true;
    }

    // Fails every pending request whose command starts with `prefix`.
    function failWhere(prefix, reason) {
      for (const [id, entry] of Array.from(pending)) {
        if (!entry.command.startsWith(prefix)) continue;
        settle(id);
        entry.reject(reason);
      }
    }

    return { request, receive, failWhere, pendingCount: () => pending.size };
  }

  // ---- staleness --------------------------------------------------------

  // Named counters; an answer applies only while the counters it captured
  // are unchanged.
  function createCounters(names) {
    const values = {};
    for (const name of names) values[name] = 0;
    return {
      raise(...which) {
        for (const name of which) values[name] += 1;
      },
      capture(...which) {
        const token = {};
        for (const name of which) token[name] = values[name];
        return token;
      },
      current(token) {
        return Object.keys(token).every((name) => values[name] === token[name]);
      },
      value: (name) => values[name],
    };
  }

  // ---- remote-space cache -----------------------------------------------

  function signedIn(account) {
    return Boolean(account && account.signedIn === true);
  }

  // The session-storage key of an account; empty when signed out or without a user id.
  function cacheKey(account) {
    if (!signedIn(account) || !account.user) return '';
    const id = text(account.user.id);
    return id ? STORAGE_PREFIX + id : '';
  }

  // A list loaded at `loadedAt` needs no new request at `nowMs` unless forced.
  function spacesFresh(loadedAt, nowMs) {
    return typeof loadedAt === 'number' && loadedAt > 0 && nowMs - loadedAt < SPACES_FRESH_MS;
  }

  // The stored entry's spaces and time, or null when absent, broken or stale.
  function readStoredSpaces(storage, key, nowMs) {
    if (!key || !storage) return null;
    let entry;
    try {
      const raw = storage.getItem(key);
      if (raw === null || raw === undefined) return null;
      entry = JSON.parse(raw);
    } catch (_) {
      return null;
    }
    if (!entry || !Array.isArray(entry.spaces) || typeof entry.savedAt !== 'number') return null;
    const age = nowMs - entry.savedAt;
    if (!(age >= 0 && age <= STORED_FRESH_MS)) return null;
    return { spaces: entry.spaces, savedAt: entry.savedAt };
  }

  function writeStoredSpaces(storage, key, spaces, nowMs) {
    if (!key || !storage) return;
    try {
      storage.setItem(key, JSON.stringify({ spaces, savedAt: nowMs }));
    } catch (_) {
      // A full or refused storage only costs a later request.
    }
  }

  function removeStoredSpaces(storage, key) {
    if (!key || !storage) return;
    try {
      storage.removeItem(key);
    } catch (_) {
      // Nothing to undo.
    }
  }

  // ---- records to rows and texts ----------------------------------------

  function listOf(answer, field) {
    if (Array.isArray(answer)) return answer;
    if (answer && Array.isArray(answer[field])) return answer[field];
    return [];
  }

  // A remote page as a source row.
  function remoteSourceRow(page) {
    const p = page && typeof page === 'object' ? page : {};
    return Object.assign({}, p, {
      name: p.title,
      extension: 'wiki',
      status: 'ready',
      summary: text(p.summary) || 'Vyra Wiki 页面',
      parseMethod: 'Vyra 云端',
      sizeBytes: 0,
    });
  }

  function remotePageText(answer) {
    const revision = answer && answer.revision;
    if (revision && text(revision.content)) return text(revision.content);
    const page = answer && answer.page;
    if (page && text(page.summary)) return text(page.summary);
    return '这个页面还没有正文。';
  }

  function formatSize(bytes) {
    const n = Number(bytes) || 0;
    if (n < 1024) return `${n} B`;
    if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
    return `${(n / 1048576).toFixed(1)} MB`;
  }

  function statusLabel(status) {
    if (status === 'ready') return '已识别';
    if (status === 'needs-ocr') return '等待 OCR';
    if (status === 'failed') return '提取失败';
    if (status === 'needs-index') return '等待建立索引';
    return '等待解析';
  }

  function extensionTag(source) {
    return (text(source && source.extension) || 'file').slice(0, 5);
  }

  function sourceRowMeta(source) {
    const chunks = Number(source && source.chunkCount) || 0;
    const tail = chunks > 0 ? `${chunks} 个片段` : formatSize(source && source.sizeBytes);
    return `${statusLabel(source && source.status)} · ${tail}`;
  }

  function isPdf(source, cloud) {
    return !cloud && text(source && source.extension).toLowerCase() === 'pdf';
  }

  function generatorLabel(card) {
    return text(card && card.generator) || '本地结构化';
  }

  // Month and day of a timestamp in seconds since 1970.
  function cardDate(seconds) {
    const n = Number(seconds);
    if (!Number.isFinite(n) || n <= 0) return '';
    const d = new Date(n * 1000);
    return `${d.getMonth() + 1}月${d.getDate()}日`;
  }

  function cardToast(card) {
    const generator = text(card && card.generator);
    if (generator.startsWith('local-')) return '已用本地结构化生成卡片';
    return `已用 ${generator || '模型'} 生成卡片`;
  }

  // Long sources cost several model calls; the local engine costs nothing.
  function needsLongConfirm(source, ai) {
    const chars = Number(source && source.charCount) || 0;
    if (chars <= LONG_SOURCE_CHARS) return false;
    const provider = ai && ai.settings ? ai.settings.provider : undefined;
    return provider !== 'local';
  }

  // The OCR mode of a reprocess, or an error when it cannot run.
  function reprocessMode(ai) {
    const mode = text(ai && ai.settings && ai.settings.ocrProvider) || 'auto';
    const installed = Boolean(ai && ai.paddleOcr && ai.paddleOcr.installed === true);
    if (mode === 'paddle' && !installed) return { error: '请先在“处理引擎”中安装 PaddleOCR 高质量组件' };
    return { mode };
  }

  // Summaries of sources that simply wait for a parser.
  const WAITING_SUMMARIES = ['等待 Office 或图片解析器', '等待本地解析'];

  // The OCR engines of this machine: Tesseract always, PaddleOCR once the
  // engine status says it is installed.
  function ocrEngines(ai) {
    const paddle = Boolean(ai && ai.paddleOcr && ai.paddleOcr.installed === true);
    return paddle ? 'Tesseract 或 PaddleOCR' : 'Tesseract';
  }

  // What the reader says of a source without searchable text: a failure is
  // said as itself (its summary), the other states by what can be done. A
  // file no parser can read (too large, not UTF-8, locked) says why, without
  // inviting a retry that cannot change it. `ai` is the engine status, when
  // known.
  function pendingNote(source, ai) {
    const status = source && source.status;
    if (status === 'failed' || status === 'needs-index') return `${text(source.summary)}。可点击“重新识别”重试。`;
    if (status === 'needs-ocr') return `可使用 ${ocrEngines(ai)} 在本机重新识别。图片与文档内容不会上传。`;
    const summary = text(source && source.summary);
    if (status === 'needs-parser' && summary && !WAITING_SUMMARIES.includes(summary)) {
      return `${summary}。原文件已经安全保存在本机。`;
    }
    return '可重新调用本地 Office/文本解析器。原文件已经安全保存在本机。';
  }

  function readerMeta(source, cloud) {
    if (cloud) return 'Vyra 云端';
    const method = text(source && source.parseMethod) || '本地文字识别';
    return `${method} · ${Number(source && source.charCount) || 0} 字符`;
  }

  function readerActionMeta(source) {
    const method = text(source && source.parseMethod);
    const pages = source && source.pageCount;
    return pages === undefined || pages === null ? method : `${method} · ${pages} 页`;
  }

  function citationLine(citation) {
    let line = text(citation && citation.sourceName);
    if (citation && citation.page !== undefined && citation.page !== null) line += ` · 第 ${citation.page} 页`;
    if (citation && text(citation.section)) line += ` · ${text(citation.section)}`;
    return line;
  }

  function engineLine(ai) {
    return `Quorvane Harness ${ai && ai.harnessAvailable ? '可用' : '未找到'} · Ollama ${
      ai && ai.ollamaAvailable ? '已连接' : '未连接'}`;
  }

  function ocrLine(paddle) {
    if (!paddle || paddle.installed !== true) return 'PaddleOCR 高质量组件未安装，当前使用本机文字识别。';
    const version = text(paddle.version);
    const model = text(paddle.model);
    return ['PaddleOCR 高质量组件已安装', version && `版本 ${version}`, model].filter(Boolean).join(' · ');
  }

  function localCountHint(loading, libraries) {
    return loading ? '正在读取…' : `${listOf(libraries, 'libraries').length} 个`;
  }

  function remoteHint(view) {
    if (view.accountLoading) return '正在检查账号…';
    if (!signedIn(view.account)) return '登录后读取';
    const count = Array.isArray(view.spaces) ? view.spaces.length : 0;
    if (view.loading) return count > 0 ? `${count} 个 · 正在刷新…` : '正在同步…';
    return `${count} 个云端知识库`;
  }

  const api = {
    TEXT,
    MESSAGE,
    TIMEOUTS_MS,
    DEFAULT_TIMEOUT_MS,
    SPACES_FRESH_MS,
    STORED_FRESH_MS,
    STORAGE_PREFIX,
    errorText,
    chooseMode,
    framerOrigin,
    timeoutFor,
    createParentBridge,
    createCounters,
    signedIn,
    cacheKey,
    spacesFresh,
    readStoredSpaces,
    writeStoredSpaces,
    removeStoredSpaces,
    listOf,
    remoteSourceRow,
    remotePageText,
    formatSize,
    statusLabel,
    extensionTag,
    sourceRowMeta,
    isPdf,
    generatorLabel,
    cardDate,
    cardToast,
    needsLongConfirm,
    reprocessMode,
    pendingNote,
    readerMeta,
    readerActionMeta,
    citationLine,
    engineLine,
    ocrLine,
    localCountHint,
    remoteHint,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.TavoKnowledgeState = Object.freeze(api);
})(typeof window === 'undefined' ? globalThis : window);
