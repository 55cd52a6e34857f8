(async function (H, params, commit) {
  var never = ['login_account', 'login_password', '后台账号', '密码', '账号', '登录账号', '登录密码', 'start_url', 'target_origin',
    'target_grant_id', 'side_effect_policy', 'side_effect_grant_id', 'operation_id', 'keep_browser_open', 'batch_rows',
    'execution_grant_id'];
  params = params || {};
  var rows = Array.isArray(params.batch_rows) && params.batch_rows.length ? params.batch_rows : [params];
  var applied = [];
  function setNative(el, v) {
    var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  async function pickOption(select, wanted) {
    select.click();
    var inner = select.querySelector('input');
    if (inner) inner.click();
    var until = Date.now() + 2800, options = [];
    var w = String(wanted).trim().toLowerCase();
    var takeFirst = !w || w.indexOf('默认') === 0 || w === '第一个';
    while (Date.now() < until) {
      options = H.shown(document, '.el-select-dropdown__item, [role=option]');
      if (options.length) break;
      await H.sleep(100);
    }
    if (!options.length) return '';
    var names = options.map(function (o) { return H.text(o).trim().toLowerCase(); });
    var at = takeFirst ? 0 : names.indexOf(w);
    if (at < 0) at = names.findIndex(function (n) { return n.indexOf(w) >= 0; });
    if (at < 0) at = 0;
    var text = H.text(options[at]).trim();
    options[at].click();
    await H.sleep(250);
    return text;
  }
  function fillable(el) {
    return el && !(el.tagName === 'INPUT' && (el.type === 'hidden' || el.type === 'password'));
  }
  await H.sleep(350);
  for (var r = 0; r < rows.length; r++) {
    var row = rows[r] || {};
    var scope = H.dialog() || H.mainArea() || document.body;
    var filled = false;
    var keys = Object.keys(row);
    for (var k = 0; k < keys.length; k++) {
      var key = keys[k];
      if (never.indexOf(key) >= 0) continue;
      var raw = row[key];
      var value = raw == null ? '' : (typeof raw === 'object' ? JSON.stringify(raw) : String(raw)).trim();
      if (!value) continue;
      var lk = key.toLowerCase();
      var tokens = key.split(/[或/、,，\s]/).map(function (t) { return t.trim().toLowerCase(); }).filter(Boolean);
      var done = false;
      var items = H.shown(scope, '.el-form-item');
      for (var i = 0; i < items.length && !done; i++) {
        var lab = H.text(items[i].querySelector('.el-form-item__label, label')).replace(/[*：\s]/g, '').toLowerCase();
        if (!lab || !(lab === lk || tokens.some(function (t) { return lab.indexOf(t) >= 0 || t.indexOf(lab) >= 0; }))) continue;
        var sel = items[i].querySelector('.el-select');
        if (sel) {
          var picked = await pickOption(sel, value);
          if (picked) { applied.push(key + '=' + picked); done = true; }
          continue;
        }
        var input = Array.prototype.slice.call(items[i].querySelectorAll('input, textarea')).filter(fillable)[0];
        if (input && !input.disabled) { setNative(input, value); applied.push(key + '=' + value); done = true; }
      }
      if (!done) {
        var inputs = H.shown(scope, 'input, textarea').filter(fillable);
        for (var j = 0; j < inputs.length && !done; j++) {
          var hint = [inputs[j].getAttribute('placeholder') || '', inputs[j].getAttribute('name') || '',
            inputs[j].getAttribute('aria-label') || ''].join(' ').toLowerCase();
          if (!tokens.some(function (t) { return hint.indexOf(t) >= 0; })) continue;
          var wrap = inputs[j].closest('.el-select');
          if (wrap) {
            var p = await pickOption(wrap, value);
            if (p) { applied.push(key + '=' + p); done = true; }
          } else if (!inputs[j].disabled) {
            setNative(inputs[j], value); applied.push(key + '=' + value); done = true;
          }
        }
      }
      if (done) filled = true;
    }
    if (!filled) continue;
    var button = null;
    if (commit) {
      button = H.shown(document, '.el-dialog__footer .el-button--primary, .el-drawer__footer .el-button--primary')
          .filter(function (b) { return !H.disabled(b); })[0];
    } else {
      button = H.shown(scope, 'button').filter(function (b) { return !H.disabled(b) && H.text(b).trim() === '查询'; })[0];
    }
    if (button) { button.click(); await H.sleep(500); }
  }
  return {applied: applied, url: location.href, title: document.title};
})
