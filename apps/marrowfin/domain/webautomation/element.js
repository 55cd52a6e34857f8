(function (op, selector, value) {
  function visible(el) {
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function find(sel) {
    var el = null;
    try { el = document.querySelector(sel); } catch (e) { el = null; }
    if (el) return el;
    var m = /^body>div(:nth-of-type\(\d+\))?>(.+)$/.exec(sel);
    if (m) {
      var all = [];
      try { all = document.querySelectorAll(m[2]); } catch (e) { all = []; }
      for (var i = 0; i < all.length; i++) if (visible(all[i])) return all[i];
    }
    throw 'element_not_found';
  }
  function label(el) {
    var aria = el.getAttribute('aria-label');
    if (aria) return aria;
    if (el.id) {
      var l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (l) return l.innerText || l.textContent || '';
    }
    if (el.labels && el.labels.length) return el.labels[0].innerText || '';
    return '';
  }
  function sameOriginHref(a) {
    try { return new URL(a.getAttribute('href'), location.href).origin === location.origin; } catch (e) { return false; }
  }
  var el = find(selector);
  if (op === 'exists') return true;
  if (op === 'text') return String(el.innerText || el.textContent || '').trim();
  if (op === 'classify') {
    var text = String(el.innerText || el.value || label(el) || '').trim().toLowerCase();
    var tag = el.tagName.toLowerCase();
    var container = ['li', 'div', 'tr', 'td', 'section', 'article', 'ul'].indexOf(tag) >= 0 &&
        (el.children.length > 1 || text.indexOf('\n') >= 0 || text.length > 24);
    var link = tag === 'a' && el.getAttribute('href') !== null && sameOriginHref(el) && !el.hasAttribute('onclick');
    var menu = !!el.closest('.el-menu-item, .el-sub-menu__title, .el-tabs__item, .ant-menu-item, .ant-tabs-tab, [role="menuitem"], [role="tab"]');
    var inForm = !!el.closest('form');
    var navigation = !inForm && (link || container || menu);
    var hard = ['删除', '移除', '退租', '入住', '签约', '解约', '收款', '收费', '退款', '作废', '审核', '审批', '发布', '上架', '下架',
      '启用', '禁用', '发送', '通知', '导出', '导入', '上传', '付款', '支付', 'delete', 'remove', 'checkout', 'sign', 'charge',
      'refund', 'void', 'approve', 'publish', 'enable', 'disable', 'send', 'export', 'import', 'upload', 'pay'];
    var commit = ['保存', '提交', '创建', '新增', '新建', '确认', '更新', '修改', 'save', 'submit', 'create', 'confirm', 'update'];
    function has(words) { for (var i = 0; i < words.length; i++) if (text.indexOf(words[i]) >= 0) return true; return false; }
    var type = String(el.type || '');
    var effect = !navigation && (has(hard) || (inForm && has(commit)) || type === 'submit');
    return {sideEffect: effect, tag: tag, type: el.type ? type : '', text: text.slice(0, 120)};
  }
  if (op === 'fill') {
    el.focus();
    var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    var setter = Object.getOwnPropertyDescriptor(proto, 'value');
    if (setter && setter.set && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) {
      setter.set.call(el, value);
    } else {
      el.value = value;
    }
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {filled: true};
  }
  if (op === 'select') {
    if (el.tagName === 'SELECT') {
      el.value = value;
      el.dispatchEvent(new Event('change', {bubbles: true}));
      return {selected: el.value};
    }
    el.click();
    return new Promise(function (resolve, reject) {
      var started = Date.now();
      (function look() {
        var options = document.querySelectorAll('[role="option"], .el-select-dropdown__item');
        for (var i = 0; i < options.length; i++) {
          var o = options[i];
          if (visible(o) && String(o.innerText || o.textContent || '').trim() === value) {
            o.click();
            resolve({selected: value});
            return;
          }
        }
        if (Date.now() - started >= 3000) { reject('select_option_not_found'); return; }
        setTimeout(look, 50);
      })();
    });
  }
  if (op === 'click') {
    var a = el.closest('a[target="_blank"][href]');
    if (a && sameOriginHref(a)) a.setAttribute('target', '_self');
    el.click();
    return {clicked: true};
  }
  throw 'operation_not_supported';
})
