(function (H) {
  var interactive = 'a, button, input, textarea, select, [role="button"], [role="menuitem"], [role="tab"], [role="option"], ' +
      '[onclick], .el-menu-item, .el-sub-menu__title, .el-tabs__item, .el-select-dropdown__item, .ant-menu-item, ' +
      '.ant-tabs-tab, [contenteditable=""], [contenteditable="true"]';
  var semantic = 'h1, h2, h3, [role="alert"], [role="status"], [aria-live], [data-testid], [data-test]';
  function visible(el) {
    var r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    var s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none';
  }
  function generated(v) { return /^el-id-\d+-\d+$/.test(v); }
  function selectorOf(el) {
    if (el.id && !generated(el.id)) return '#' + CSS.escape(el.id);
    var attrs = ['data-testid', 'data-test', 'name'];
    for (var i = 0; i < attrs.length; i++) {
      var v = el.getAttribute(attrs[i]);
      if (v && !generated(v)) return el.tagName.toLowerCase() + '[' + attrs[i] + '=' + JSON.stringify(v) + ']';
    }
    if (el.tagName === 'A') {
      var href = el.getAttribute('href');
      if (href && href !== '#' && href.indexOf('javascript:') !== 0) {
        var s = 'a[href=' + JSON.stringify(href) + ']';
        try { if (document.querySelectorAll(s).length === 1) return s; } catch (e) {}
      }
    }
    return H.bodyPath(el);
  }
  function nameOf(el) {
    var aria = el.getAttribute('aria-label');
    if (aria) return aria;
    if (el.labels && el.labels.length) return String(el.labels[0].innerText || '').trim();
    return el.getAttribute('placeholder') || el.getAttribute('name') || '';
  }
  function textOf(el) {
    var tag = el.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return '';
    return String(el.innerText || '').trim().slice(0, 120);
  }
  var seen = new Set();
  var out = [];
  function add(el, isInteractive) {
    if (out.length >= 120 || seen.has(el)) return;
    seen.add(el);
    out.push({selector: selectorOf(el), tag: el.tagName.toLowerCase(), type: el.type ? String(el.type) : '',
      role: el.getAttribute('role') || '', name: nameOf(el), interactive: isInteractive, text: textOf(el)});
  }
  var all = document.querySelectorAll(interactive + ', ' + semantic);
  for (var i = 0; i < all.length && out.length < 120; i++) {
    var el = all[i];
    if (!visible(el) || el.disabled) continue;
    add(el, el.matches(interactive));
  }
  var small = document.querySelectorAll('li, span, div');
  for (var j = 0; j < small.length && out.length < 120; j++) {
    var s = small[j];
    if (s.children.length > 1 || !visible(s)) continue;
    var t = String(s.innerText || '').trim();
    if (t.length < 2 || t.length > 24 || getComputedStyle(s).cursor !== 'pointer') continue;
    add(s, true);
  }
  var ids = document.querySelectorAll('[id]');
  for (var k = 0; k < ids.length && out.length < 120; k++) {
    var d = ids[k];
    if (d.children.length || !visible(d)) continue;
    var isI = d.matches(interactive);
    if (!String(d.innerText || '').trim() && !isI) continue;
    add(d, isI);
  }
  var body = document.body;
  return {url: location.href, title: document.title,
    page_text: body ? String(body.innerText || '').trim().slice(0, 2000) : '', elements: out};
})
