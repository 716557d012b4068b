'use strict';

(function () {
  const BRIDGE_MISSING = '客户端桥接不可用，请从 Tavo Rizo 客户端打开能力管理。';
  const TOAST_MS = 2200;

  const bridge = window.__TAVO__;
  const hostInvoke = bridge && typeof bridge.invoke === 'function' ? bridge.invoke.bind(bridge) : null;

  const state = {
    tab: new URLSearchParams(window.location.search).get('tab') === 'skills' ? 'skills' : 'mcp',
    skillFilter: 'installed',
    query: '',
    servers: [],
    skills: [],
    editingMcp: null,
    // Values the dialog has no fields for; an edit sends them back so saving does not erase them.
    editingMcpKept: {},
    editingSkillPath: '',
    loadErrors: { mcp: '', skills: '' },
    reportSent: false,
  };
  // Until its first load answers, a list keeps its "加载中…" summary instead of an empty box.
  const firstLoadPending = { mcp: Boolean(hostInvoke), skills: Boolean(hostInvoke) };

  const $ = (id) => document.getElementById(id);
  const el = {
    tabMcp: $('tabMcp'),
    tabSkills: $('tabSkills'),
    searchInput: $('searchInput'),
    refreshButton: $('refreshButton'),
    contextAction: $('contextAction'),
    error: $('error'),
    mcpSection: $('mcpSection'),
    mcpSummary: $('mcpSummary'),
    mcpList: $('mcpList'),
    skillsSection: $('skillsSection'),
    skillSummary: $('skillSummary'),
    installedCount: $('installedCount'),
    workspaceCount: $('workspaceCount'),
    skillList: $('skillList'),
    sourceTabs: Array.from(document.querySelectorAll('.source-tab')),
    mcpModal: $('mcpModal'),
    mcpModalTitle: $('mcpModalTitle'),
    mcpName: $('mcpName'),
    mcpTransport: $('mcpTransport'),
    mcpStdioFields: $('mcpStdioFields'),
    mcpHttpFields: $('mcpHttpFields'),
    mcpCommand: $('mcpCommand'),
    mcpArgs: $('mcpArgs'),
    mcpEnv: $('mcpEnv'),
    mcpUrl: $('mcpUrl'),
    mcpHeaders: $('mcpHeaders'),
    mcpSave: $('mcpSave'),
    skillModal: $('skillModal'),
    skillModalTitle: $('skillModalTitle'),
    skillMeta: $('skillMeta'),
    skillContent: $('skillContent'),
    skillSave: $('skillSave'),
    importModal: $('importModal'),
    importPath: $('importPath'),
    importPick: $('importPick'),
    importSubmit: $('importSubmit'),
    toast: $('toast'),
  };
  // Closing any dialog empties the banner, load errors included.
  const dialogs = window.TavoDialogs.create({
    modals: [el.mcpModal, el.skillModal, el.importModal],
    onClose: () => {
      state.loadErrors.mcp = '';
      state.loadErrors.skills = '';
      showError('');
    },
  });

  // ---- host calls -------------------------------------------------------

  function invoke(command, args) {
    if (!hostInvoke) return Promise.reject(BRIDGE_MISSING);
    try {
      return Promise.resolve(hostInvoke(command, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // Host replies reject with their message text; errors raised here carry theirs as `message`.
  function errorText(err) {
    return err instanceof Error ? err.message : String(err);
  }

  // An error the page raises about one of its fields.
  function fieldError(message, field) {
    const err = new Error(message);
    err.field = field;
    return err;
  }

  // ---- banner and toast -------------------------------------------------

  let toastTimer = 0;

  function showToast(text) {
    el.toast.textContent = text;
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.toast.hidden = true;
    }, TOAST_MS);
  }

  // With a dialog open the text also shows inside it, next to the buttons the user just pressed,
  // and the field it is about (when known) takes the focus.
  function showError(text, field) {
    el.error.textContent = text;
    el.error.hidden = !text;
    if (dialogs.showError(text, field) && text) showToast(text);
  }

  function showLoadErrors() {
    showError([state.loadErrors.mcp, state.loadErrors.skills].filter(Boolean).join('；'));
  }

  // ---- small DOM helpers ------------------------------------------------

  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  function actionButton(label, className, action, handler) {
    const b = node('button', className, label);
    b.type = 'button';
    b.dataset.action = action;
    if (!hostInvoke) b.disabled = true;
    b.addEventListener('click', handler);
    return b;
  }

  function emptyBox(title, text, buttonLabel, onClick, action) {
    const box = node('div', 'empty');
    box.appendChild(node('p', 'empty-title', title));
    box.appendChild(node('p', 'empty-text', text));
    if (buttonLabel) box.appendChild(actionButton(buttonLabel, 'primary', action, onClick));
    return box;
  }

  function asText(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // Drawing a list replaces its buttons: a focused one hands the focus on to
  // the button in the same place on the same card.
  function keepingFocus(list, draw) {
    const cardKey = (c) => c.dataset.id ?? c.dataset.path;
    const active = document.activeElement;
    const card = active && list.contains(active) ? active.closest('.card') : null;
    const place = card ? Array.from(card.querySelectorAll('button')).indexOf(active) : -1;
    draw();
    if (place < 0) return;
    const again = Array.from(list.querySelectorAll('.card')).find((c) => cardKey(c) === cardKey(card));
    const button = again && again.querySelectorAll('button')[place];
    if (button) button.focus();
  }

  function matches(fields, query) {
    if (!query) return true;
    const hay = fields.map(asText).join(' ').toLocaleLowerCase();
    return hay.includes(query.toLocaleLowerCase());
  }

  // ---- MCP list ---------------------------------------------------------

  function mcpTechLine(server) {
    if (server.transport === 'stdio') {
      const args = Array.isArray(server.args) ? server.args : [];
      return [server.command, ...args].map(asText).filter((part) => part !== '').join(' ');
    }
    return asText(server.url);
  }

  function renderMcp() {
    keepingFocus(el.mcpList, drawMcp);
  }

  function drawMcp() {
    if (firstLoadPending.mcp) return;
    const servers = Array.isArray(state.servers) ? state.servers : [];
    el.mcpSummary.textContent = `${servers.length} 个服务 · 保存即热生效`;
    const shown = servers.filter((s) =>
      matches([s.serverName, s.transport, s.command, s.url, ...(Array.isArray(s.args) ? s.args : [])], state.query));
    const list = el.mcpList;
    list.replaceChildren();
    if (shown.length === 0) {
      if (state.query) {
        list.appendChild(emptyBox('没有匹配的服务', '尝试更换搜索关键词。'));
      } else {
        list.appendChild(emptyBox('还没有 MCP 服务', '连接本地命令或远程 MCP 服务，让 Agent 获得新的工具能力。',
          '＋ 添加 MCP', () => openMcpDialog(null), 'add-mcp'));
      }
      return;
    }
    for (const server of shown) {
      const card = node('article', 'card mcp-card');
      card.dataset.id = asText(server.id);
      card.appendChild(node('h3', 'card-title', server.serverName));
      const tags = node('div', 'card-tags');
      tags.appendChild(node('span', 'tag ok', '已配置'));
      tags.appendChild(node('span', 'tag', server.transport));
      card.appendChild(tags);
      card.appendChild(node('p', 'card-desc', server.transport === 'stdio'
        ? '通过本地命令向所有会话提供 MCP 工具。'
        : '通过远程 Streamable HTTP 服务向所有会话提供工具。'));
      const tech = mcpTechLine(server);
      const techLine = node('div', 'tech', tech);
      techLine.title = tech;
      card.appendChild(techLine);
      const actions = node('div', 'card-actions');
      actions.appendChild(actionButton('编辑配置', '', 'edit-mcp', () => openMcpDialog(server)));
      actions.appendChild(actionButton('删除', 'danger', 'remove-mcp', () => removeMcp(server)));
      card.appendChild(actions);
      list.appendChild(card);
    }
  }

  async function removeMcp(server) {
    if (!window.confirm(`删除 MCP 服务 “${asText(server.serverName)}”？`)) return;
    try {
      state.servers = await invoke('mcp_remove', { id: server.id });
      renderMcp();
      showToast('MCP 服务已删除');
    } catch (err) {
      showError(`删除失败：${errorText(err)}`);
    }
  }

  // ---- MCP dialog -------------------------------------------------------

  // The host's refusals of a server input, by how they begin, and the field each is about.
  const HOST_ERROR_FIELDS = [
    ['serverName ', 'mcpName'],
    ['stdio 传输必须填写 command', 'mcpCommand'],
    ['streamable-http 传输必须填写 url', 'mcpUrl'],
  ];

  function hostErrorField(err) {
    const text = errorText(err);
    const hit = HOST_ERROR_FIELDS.find(([start]) => text.startsWith(start));
    return hit ? el[hit[1]] : null;
  }

  function jsonFieldText(value) {
    return value === undefined || value === null ? '' : JSON.stringify(value, null, 2);
  }

  function showTransportFields() {
    const stdio = el.mcpTransport.value === 'stdio';
    el.mcpStdioFields.hidden = !stdio;
    el.mcpHttpFields.hidden = stdio;
  }

  function openMcpDialog(server) {
    state.editingMcp = server ? server.id : null;
    state.editingMcpKept = {};
    if (server) {
      if (server.cwd !== undefined && server.cwd !== null) state.editingMcpKept.cwd = server.cwd;
      if (server.toolCallTimeoutMs !== undefined && server.toolCallTimeoutMs !== null) {
        state.editingMcpKept.toolCallTimeoutMs = server.toolCallTimeoutMs;
      }
    }
    el.mcpModalTitle.textContent = server ? '编辑 MCP 服务' : '添加 MCP 服务';
    el.mcpName.value = server ? asText(server.serverName) : '';
    el.mcpTransport.value = server && server.transport === 'streamable-http' ? 'streamable-http' : 'stdio';
    el.mcpCommand.value = server ? asText(server.command) : '';
    el.mcpArgs.value = server && Array.isArray(server.args) ? server.args.map(asText).join('\n') : '';
    el.mcpEnv.value = server ? jsonFieldText(server.env) : '';
    el.mcpUrl.value = server ? asText(server.url) : '';
    el.mcpHeaders.value = server ? jsonFieldText(server.headers) : '';
    showTransportFields();
    openDialog(el.mcpModal, el.mcpName);
  }

  function parseJsonField(field, label) {
    const text = field.value;
    if (text.trim() === '') return undefined;
    try {
      return JSON.parse(text);
    } catch (_) {
      throw fieldError(`${label} 不是合法 JSON`, field);
    }
  }

  function buildMcpInput() {
    const serverName = el.mcpName.value.trim();
    if (!serverName) throw fieldError('请填写服务器名称', el.mcpName);
    const transport = el.mcpTransport.value;
    const input = { serverName, transport };
    if (transport === 'stdio') {
      input.command = el.mcpCommand.value.trim();
      input.args = el.mcpArgs.value.split('\n').map((line) => line.trim()).filter((line) => line !== '');
      const env = parseJsonField(el.mcpEnv, '环境变量');
      if (env !== undefined) input.env = env;
    } else {
      input.url = el.mcpUrl.value.trim();
      const headers = parseJsonField(el.mcpHeaders, '请求头');
      if (headers !== undefined) input.headers = headers;
    }
    if (state.editingMcp !== null) Object.assign(input, state.editingMcpKept);
    return input;
  }

  async function saveMcp() {
    try {
      const input = buildMcpInput();
      const reply = state.editingMcp !== null
        ? await invoke('mcp_update', { id: state.editingMcp, input })
        : await invoke('mcp_add', { input });
      state.servers = reply;
      closeDialogs();
      renderMcp();
      showToast('MCP 配置已保存并热生效');
    } catch (err) {
      showError(errorText(err), err && err.field ? err.field : hostErrorField(err));
    }
  }

  // ---- skill list -------------------------------------------------------

  function markSourceTabs() {
    for (const b of el.sourceTabs) {
      const active = b.dataset.filter === state.skillFilter;
      b.classList.toggle('active', active);
      b.setAttribute('aria-selected', active ? 'true' : 'false');
    }
  }

  function findSkill(path) {
    return (Array.isArray(state.skills) ? state.skills : []).find((s) => s.path === path);
  }

  function renderSkills() {
    keepingFocus(el.skillList, drawSkills);
  }

  function drawSkills() {
    markSourceTabs();
    if (firstLoadPending.skills) return;
    const skills = Array.isArray(state.skills) ? state.skills : [];
    el.installedCount.textContent = String(skills.filter((s) => s.source === 'installed').length);
    el.workspaceCount.textContent = String(skills.filter((s) => s.source === 'workspace').length);
    el.skillSummary.textContent = `共 ${skills.length} 个 · 已启用 ${skills.filter((s) => s.enabled).length} 个`;
    const list = el.skillList;
    list.replaceChildren();
    if (state.skillFilter === 'discover') {
      list.appendChild(emptyBox('从社区或本地导入 Skill',
        'Tavo Rizo 兼容标准 SKILL.md。第一版支持从本地文件夹或 Markdown 文件导入，后续可接入社区技能目录。',
        '＋ 导入 Skill', openImportDialog, 'import-skill'));
      return;
    }
    const shown = skills.filter((s) =>
      s.source === state.skillFilter && matches([s.name, s.description, s.scope, s.path], state.query));
    if (shown.length === 0) {
      const workspace = state.skillFilter === 'workspace';
      const title = state.query ? '没有匹配的技能' : (workspace ? '当前工作区还没有 Skill' : '还没有安装 Skill');
      const text = workspace
        ? '在当前工作区的 .agents/skills 或 .zel/skills 中添加标准 SKILL.md。'
        : '导入一个标准 SKILL.md，为 Agent 增加专业工作流程。';
      const withButton = !workspace && !state.query;
      list.appendChild(emptyBox(title, text, withButton ? '＋ 导入 Skill' : null, openImportDialog, 'import-skill'));
      return;
    }
    for (const skill of shown) {
      const card = node('article', 'card skill-card');
      card.dataset.path = asText(skill.path);
      card.appendChild(node('h3', 'card-title', skill.name));
      const tags = node('div', 'card-tags');
      tags.appendChild(node('span', skill.enabled ? 'tag ok' : 'tag off', skill.enabled ? '已启用' : '已停用'));
      tags.appendChild(node('span', 'tag', skill.scope));
      card.appendChild(tags);
      card.appendChild(node('p', 'card-desc', skill.description));
      const pathLine = node('div', 'tech', skill.path);
      pathLine.title = asText(skill.path);
      card.appendChild(pathLine);
      const actions = node('div', 'card-actions');
      actions.appendChild(actionButton('查看与编辑', '', 'read-skill', () => readSkill(skill.path)));
      actions.appendChild(skill.enabled
        ? actionButton('停用', '', 'disable-skill', () => setSkillEnabled(skill.path, false))
        : actionButton('启用', '', 'enable-skill', () => setSkillEnabled(skill.path, true)));
      actions.appendChild(actionButton('删除', 'danger', 'remove-skill', () => removeSkill(skill.path)));
      card.appendChild(actions);
      list.appendChild(card);
    }
  }

  // ---- skill actions ----------------------------------------------------

  async function readSkill(path) {
    try {
      const doc = await invoke('skill_read', { path });
      const skill = (doc && doc.skill) || {};
      state.editingSkillPath = path;
      el.skillModalTitle.textContent = asText(skill.name);
      el.skillMeta.textContent = [asText(skill.scope), asText(skill.path)].join(' · ');
      el.skillContent.value = asText(doc && doc.content);
      openDialog(el.skillModal, el.skillContent);
      el.skillContent.scrollTop = 0;
      el.skillContent.setSelectionRange(0, 0);
    } catch (err) {
      showError(`读取 Skill 失败：${errorText(err)}`);
    }
  }

  async function saveSkill() {
    try {
      state.skills = await invoke('skill_save', { path: state.editingSkillPath, content: el.skillContent.value });
      closeDialogs();
      renderSkills();
      showToast('Skill 已保存');
    } catch (err) {
      showError(`保存 Skill 失败：${errorText(err)}`, el.skillContent);
    }
  }

  async function setSkillEnabled(path, enabled) {
    const skill = findSkill(path);
    if (!skill) return;
    const wasOn = Boolean(skill.enabled);
    try {
      state.skills = await invoke('skill_set_enabled', { path, enabled });
      renderSkills();
      showToast(wasOn ? 'Skill 已停用' : 'Skill 已启用');
    } catch (err) {
      showError(`更新状态失败：${errorText(err)}`);
    }
  }

  async function removeSkill(path) {
    const skill = findSkill(path);
    if (!skill) return;
    if (!window.confirm(`删除 Skill “${asText(skill.name)}”？此操作不可撤销。`)) return;
    try {
      state.skills = await invoke('skill_remove', { path });
      renderSkills();
      showToast('Skill 已删除');
    } catch (err) {
      showError(`删除 Skill 失败：${errorText(err)}`);
    }
  }

  // ---- import dialog ----------------------------------------------------

  function openImportDialog() {
    openDialog(el.importModal, el.importPath);
  }

  async function pickImportPath() {
    try {
      const picked = await invoke('skill_pick_import_path', {});
      if (typeof picked === 'string' && picked !== '') el.importPath.value = picked;
    } catch (err) {
      showError(errorText(err));
    }
  }

  async function importSkill() {
    const sourcePath = el.importPath.value.trim();
    if (!sourcePath) {
      showError('请填写本地 Skill 路径', el.importPath);
      return;
    }
    try {
      state.skills = await invoke('skill_import', { sourcePath });
      el.importPath.value = '';
      closeDialogs();
      state.skillFilter = 'installed';
      renderSkills();
      showToast('Skill 已导入');
    } catch (err) {
      showError(`导入 Skill 失败：${errorText(err)}`, el.importPath);
    }
  }

  // ---- dialogs ----------------------------------------------------------

  function openDialog(modal, focusTarget) {
    dialogs.open(modal, focusTarget);
  }

  function closeDialogs() {
    dialogs.closeAll();
  }

  // ---- tabs, search, refresh --------------------------------------------

  function setTab(tab) {
    state.tab = tab === 'skills' ? 'skills' : 'mcp';
    const skills = state.tab === 'skills';
    el.tabMcp.classList.toggle('active', !skills);
    el.tabSkills.classList.toggle('active', skills);
    el.tabMcp.setAttribute('aria-selected', skills ? 'false' : 'true');
    el.tabSkills.setAttribute('aria-selected', skills ? 'true' : 'false');
    el.mcpSection.hidden = skills;
    el.skillsSection.hidden = !skills;
    el.searchInput.placeholder = skills ? '搜索技能' : '搜索 MCP 服务';
    el.contextAction.textContent = skills ? '＋ 导入技能' : '＋ 添加 MCP';
    if (skills) renderSkills();
    else renderMcp();
  }

  function renderActive() {
    if (state.tab === 'skills') renderSkills();
    else renderMcp();
  }

  // Loads one list; a failure keeps the old list on screen and counts as not ready.
  async function loadList(key, command, errorPrefix, render) {
    let ready = true;
    try {
      const reply = await invoke(command, {});
      if (key === 'mcp') state.servers = reply;
      else state.skills = reply;
      state.loadErrors[key] = '';
    } catch (err) {
      state.loadErrors[key] = errorPrefix + errorText(err);
      ready = false;
    }
    firstLoadPending[key] = false;
    showLoadErrors();
    render();
    return ready;
  }

  const loadMcp = () => loadList('mcp', 'mcp_list', '加载 MCP 服务失败：', renderMcp);
  const loadSkills = () => loadList('skills', 'skill_list', '加载 Skills 失败：', renderSkills);

  const countOf = (list) => (Array.isArray(list) ? list.length : 0);

  async function refresh(withReport) {
    el.refreshButton.disabled = true;
    el.refreshButton.textContent = '…';
    try {
      const [mcpReady, skillsReady] = await Promise.all([loadMcp(), loadSkills()]);
      if (withReport && mcpReady && skillsReady && !state.reportSent) {
        state.reportSent = true;
        await invoke('capability_admin_ready', {
          report: { mcpCount: countOf(state.servers), skillCount: countOf(state.skills) },
        });
      }
    } finally {
      el.refreshButton.disabled = false;
      el.refreshButton.textContent = '↻';
    }
  }

  el.tabMcp.addEventListener('click', () => setTab('mcp'));
  el.tabSkills.addEventListener('click', () => setTab('skills'));
  for (const b of el.sourceTabs) {
    b.addEventListener('click', () => {
      state.skillFilter = b.dataset.filter;
      renderSkills();
    });
  }
  el.searchInput.addEventListener('input', () => {
    state.query = el.searchInput.value.trim();
    renderActive();
  });
  el.refreshButton.addEventListener('click', () => {
    refresh(false).catch((err) => showError(errorText(err)));
  });
  el.contextAction.addEventListener('click', () => {
    if (state.tab === 'skills') openImportDialog();
    else openMcpDialog(null);
  });
  el.mcpTransport.addEventListener('change', showTransportFields);
  el.mcpSave.addEventListener('click', saveMcp);
  el.skillSave.addEventListener('click', saveSkill);
  el.importPick.addEventListener('click', pickImportPath);
  el.importSubmit.addEventListener('click', importSkill);

  window.addEventListener('tavo-work-open-tab', (e) => {
    setTab(e.detail === 'skills' ? 'skills' : 'mcp');
    el.searchInput.focus();
  });

  // ---- start ------------------------------------------------------------

  setTab(state.tab);
  if (!hostInvoke) {
    showError(BRIDGE_MISSING);
    for (const b of [el.refreshButton, el.contextAction, el.importPick, el.skillSave, el.importSubmit, el.mcpSave]) {
      b.disabled = true;
    }
  } else {
    refresh(true).catch((err) => showError(`管理页运行时自检失败：${errorText(err)}`));
  }
})();
