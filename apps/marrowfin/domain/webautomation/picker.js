(function (H) {
  if (typeof window.__lunariCleanupPicker === 'function') {
    try { window.__lunariCleanupPicker(); } catch (e) {}
  }
  window.__lunariPickedElement = null;
  function generated(v) { return /^el-id-\d+-\d+$/.test(String(v)); }
  function clean(t) { return String(t || '').replace(/[*：:\s]/g, ''); }
  function unique(sel) { try { return document.querySelectorAll(sel).length === 1; } catch (e) { return false; } }
  function selectorOf(el) {
    if (el.id && !generated(el.id)) return '#' + CSS.escape(el.id);
    var attrs = ['data-testid', 'data-test', 'name', 'placeholder'];
    for (var i = 0; i < attrs.length; i++) {
      var v = el.getAttribute(attrs[i]);
      if (!v || generated(v) || v.length > 40) continue;
      var s = el.tagName.toLowerCase() + '[' + attrs[i] + '=' + JSON.stringify(v) + ']';
      if (unique(s)) return s;
    }
    return H.bodyPath(el);
  }
  function fieldLabel(el) {
    var item = el.closest('.el-form-item');
    var l = item && item.querySelector('.el-form-item__label, label');
    if (l && clean(l.innerText)) return clean(l.innerText);
    if (el.id) {
      var f = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (f && String(f.innerText || '').trim()) return String(f.innerText).trim();
    }
    return el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.getAttribute('name') || '';
  }
  var targets = 'button, a, input, textarea, select, [role=button], [role=menuitem], .el-select, .el-menu-item, ' +
      '.el-sub-menu__title, td, th';
  function targetOf(el) { return (el.closest && el.closest(targets)) || el; }
  function isInput(el) { return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA'; }
  function describe(el) {
    var r = el.getBoundingClientRect();
    var tag = el.tagName.toLowerCase();
    var select = el.matches('.el-select, select') || !!el.closest('.el-select');
    var input = isInput(el) || !!el.querySelector('input, textarea');
    return {status: 'picked', selector: selectorOf(el), tag: tag, input_type: String(el.getAttribute('type') || ''),
      field_label: fieldLabel(el), placeholder: String(el.getAttribute('placeholder') || ''),
      button_text: isInput(el) ? '' : String(el.innerText || '').trim().slice(0, 80),
      recommended_action: select ? 'select' : (input ? 'set_value' : 'invoke'), in_table_row: !!el.closest('tr'),
      bounding_box: {x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height)}};
  }
  function make(id, css) {
    var d = document.createElement('div');
    d.id = id;
    d.style.cssText = 'position:fixed;z-index:2147483647;pointer-events:none;' + css;
    document.documentElement.appendChild(d);
    return d;
  }
  var box = make('__lunari_picker_box', 'border:2px solid #0d9488;background:rgba(13,148,136,.12);display:none;');
  var badge = make('__lunari_picker_badge', 'background:#0d9488;color:#fff;font:12px sans-serif;padding:2px 6px;display:none;');
  var banner = make('__lunari_picker_banner', 'top:0;left:50%;transform:translateX(-50%);background:#0f766e;color:#fff;' +
      'font:bold 13px sans-serif;padding:6px 14px;border-radius:0 0 8px 8px;');
  banner.textContent = '🎯 月岚网页控件拾取模式：移动鼠标高亮目标控件，单击即可拾取（按 ESC 取消）';
  function onMove(ev) {
    var el = targetOf(ev.target);
    if (!el || !el.getBoundingClientRect || el.id && el.id.indexOf('__lunari_picker') === 0) return;
    var r = el.getBoundingClientRect();
    box.style.display = 'block';
    box.style.left = r.left + 'px'; box.style.top = r.top + 'px';
    box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
    var label = fieldLabel(el) || String(el.innerText || '').trim().slice(0, 30) || el.tagName.toLowerCase();
    badge.textContent = el.tagName.toLowerCase() + ' · ' + label;
    badge.style.display = 'block';
    badge.style.left = Math.max(8, r.left) + 'px';
    badge.style.top = Math.max(8, r.top - 22) + 'px';
  }
  function swallow(ev) { ev.preventDefault(); ev.stopPropagation(); ev.stopImmediatePropagation(); }
  function onClick(ev) {
    swallow(ev);
    window.__lunariPickedElement = describe(targetOf(ev.target));
    cleanup();
  }
  function onKey(ev) {
    if (ev.key !== 'Escape') return;
    swallow(ev);
    window.__lunariPickedElement = {status: 'cancelled'};
    cleanup();
  }
  function cleanup() {
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('mousedown', swallow, true);
    document.removeEventListener('mouseup', swallow, true);
    document.removeEventListener('keydown', onKey, true);
    [box, badge, banner].forEach(function (d) { d.remove(); });
    window.__lunariCleanupPicker = null;
  }
  document.addEventListener('mousemove', onMove, true);
  document.addEventListener('click', onClick, true);
  document.addEventListener('mousedown', swallow, true);
  document.addEventListener('mouseup', swallow, true);
  document.addEventListener('keydown', onKey, true);
  window.__lunariCleanupPicker = cleanup;
  return true;
})
