(function (H) {
  if (window.__lunariRecorderInstalled === true) return;
  window.__lunariRecorderInstalled = true;
  var KEY = '__lunariRecorderQueue';
  var queue = [];
  try {
    var saved = JSON.parse(window.sessionStorage.getItem(KEY));
    if (Array.isArray(saved)) queue = saved;
  } catch (e) {
  }
  window.__lunariRecorderQueue = queue;
  window.__lunariRecorderCommitAuthorized = false;
  var pendingCombobox = null;
  var commitWords = ['保存', '提交', '创建', '新建', '新增', '删除', '确认', '发布', '付款', '支付', 'save', 'submit', 'create',
    'delete', 'confirm', 'publish', 'pay'];

  function generated(v) { return /^el-id-\d+-\d+$/.test(String(v)); }
  function selectorOf(el) {
    if (!el || el.nodeType !== 1) return '';
    if (el.id && !generated(el.id)) return '#' + CSS.escape(el.id);
    var attrs = ['data-testid', 'data-test', 'name'];
    for (var i = 0; i < attrs.length; i++) {
      var v = el.getAttribute(attrs[i]);
      if (v && !generated(v)) return el.tagName.toLowerCase() + '[' + attrs[i] + '=' + JSON.stringify(v) + ']';
    }
    return H.bodyPath(el);
  }
  function labelText(el) {
    if (!el.id) return '';
    var l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
    return l ? String(l.innerText || l.textContent || '') : '';
  }
  function firstOf(list) {
    for (var i = 0; i < list.length; i++) {
      var s = list[i] == null ? '' : String(list[i]);
      if (s.trim()) return s;
    }
    return '';
  }
  function displayName(el) {
    return firstOf([labelText(el), el.getAttribute('aria-label'), el.getAttribute('placeholder'),
      el.getAttribute('name'), el.id, el.innerText, el.textContent, el.tagName.toLowerCase()]).trim().slice(0, 120);
  }
  function parameterName(el) {
    var s = firstOf([labelText(el), el.getAttribute('aria-label'), el.getAttribute('placeholder'),
      el.getAttribute('name'), el.id]).trim().replace(/\s+/g, '_').slice(0, 80);
    return s || 'value';
  }
  function inputType(el) { return el.type ? String(el.type) : ''; }
  function committing(el) {
    if (inputType(el).toLowerCase() === 'submit') return true;
    var text = firstOf([el.innerText, el.value, el.getAttribute('aria-label')]).trim().toLowerCase();
    for (var i = 0; i < commitWords.length; i++) if (text.indexOf(commitWords[i]) >= 0) return true;
    return false;
  }
  function pageState() {
    var body = document.body;
    var fields = [];
    var controls = document.querySelectorAll('input, textarea, select');
    for (var i = 0; i < controls.length && fields.length < 200; i++) {
      var c = controls[i];
      fields.push({n: c.name || c.id || '', v: c.tagName === 'SELECT' ? String(c.value) : '<redacted>'});
    }
    return JSON.stringify({url: location.href, title: document.title,
      text: body ? String(body.innerText || '').slice(0, 12000) : '', fields: fields});
  }
  function queueEntry(actionType, el, sideEffect, blocked) {
    var param = actionType === 'set_value' || actionType === 'select' ? parameterName(el) : '';
    window.__lunariRecorderQueue.push({action_type: actionType, selector: selectorOf(el), display_name: displayName(el),
      tag: el.tagName.toLowerCase(), input_type: inputType(el), parameter_name: param, side_effect: sideEffect,
      blocked: blocked, state: pageState()});
    try { window.sessionStorage.setItem(KEY, JSON.stringify(window.__lunariRecorderQueue)); } catch (e) {}
  }
  function cancel(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
    event.stopPropagation();
  }
  function onClick(event) {
    var t = event.target;
    if (!t || !t.closest) return;
    if (t.closest('[role=option], .el-select-dropdown__item') && pendingCombobox) {
      var box = pendingCombobox;
      pendingCombobox = null;
      queueEntry('select', box, false, false);
      return;
    }
    var el = t.closest('button, a, input, [role=button], [role=menuitem], [onclick], .el-menu-item, .el-sub-menu__title');
    if (!el) return;
    if (el.matches('[role=combobox]')) { pendingCombobox = el; return; }
    var type = inputType(el).toLowerCase();
    if (type === 'checkbox' || type === 'radio') return;
    var commit = committing(el);
    if (commit && window.__lunariRecorderCommitAuthorized !== true) {
      cancel(event);
      queueEntry('invoke', el, true, true);
      return;
    }
    queueEntry('invoke', el, commit, false);
  }
  function onChange(event) {
    var t = event.target;
    if (!t || !t.matches || !t.matches('input,textarea,select,[contenteditable=true]') || t.matches('[role=combobox]')) return;
    var type = inputType(t).toLowerCase();
    var action = t.tagName === 'SELECT' ? 'select' : (type === 'checkbox' || type === 'radio') ? 'toggle' : 'set_value';
    queueEntry(action, t, false, false);
  }
  function onSubmit(event) {
    if (window.__lunariRecorderCommitAuthorized === true) return;
    var form = event.target;
    var el = event.submitter || (form.querySelector && form.querySelector('[type="submit"]')) || form;
    cancel(event);
    queueEntry('invoke', el, true, true);
  }
  document.addEventListener('click', onClick, true);
  document.addEventListener('change', onChange, true);
  document.addEventListener('submit', onSubmit, true);
  // Stopping a recording takes the listeners away again.
  window.__lunariRecorderUninstall = function () {
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('change', onChange, true);
    document.removeEventListener('submit', onSubmit, true);
    window.__lunariRecorderInstalled = false;
    delete window.__lunariRecorderUninstall;
  };
})
