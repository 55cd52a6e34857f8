(function () {
  var H = {};
  H.sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  H.visible = function (el) {
    if (!el || !el.getBoundingClientRect) return false;
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  H.clean = function (t) { return String(t == null ? '' : t).replace(/[*：:\s]/g, '').toLowerCase(); };
  H.collapse = function (t) { return String(t == null ? '' : t).replace(/\s+/g, ' ').trim(); };
  H.text = function (el) { return el ? String(el.innerText || el.textContent || '') : ''; };
  H.all = function (root, sel) {
    try { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); } catch (e) { return []; }
  };
  H.shown = function (root, sel) { return H.all(root, sel).filter(H.visible); };
  H.firstShown = function (root, sel) { return H.shown(root, sel)[0] || null; };
  // The first visible match, else the first match.
  H.query = function (sel, root) {
    var list = H.all(root, sel);
    for (var i = 0; i < list.length; i++) if (H.visible(list[i])) return list[i];
    return list[0] || null;
  };
  H.dialog = function () { return H.firstShown(document, '.el-dialog, .el-drawer'); };
  H.mainArea = function () { return document.querySelector('main, .el-main, [role=main]'); };
  H.isLoginRoute = function () {
    if ((location.pathname + location.hash).toLowerCase().indexOf('/login') >= 0) return true;
    return H.shown(document, 'input[type="password"]').some(function (el) { return !el.closest('.el-dialog, .el-drawer'); });
  };
  H.genericInput = function (sel) {
    var s = String(sel || '').replace(/\s+/g, '').toLowerCase();
    return ['input,textarea,select', 'input,textarea', 'input', 'select', '.el-dialog.el-form-item,.el-drawer.el-form-item',
      '.el-form-item'].indexOf(s) >= 0;
  };
  H.dryRun = function (allowCommit) {
    return !allowCommit && !H.isLoginRoute() && !!(H.mainArea() || document.querySelector('.el-table, .el-form'));
  };
  H.disabled = function (el) {
    return !el || el.disabled || el.classList.contains('is-disabled') || el.getAttribute('aria-disabled') === 'true';
  };
  H.tokens = function (list) {
    var out = [];
    list.forEach(function (t) {
      String(t == null ? '' : t).split(/[或/、,，]/).forEach(function (p) {
        var c = H.clean(p);
        if (c && out.indexOf(c) < 0) out.push(c);
      });
    });
    return out;
  };
  var noise = ['各制品', '客户端', '当前', '最低', '要求用户', '要求客户端'];
  function stripNoise(s) {
    for (var i = 0; i < noise.length; i++) if (s.indexOf(noise[i]) === 0) return s.slice(noise[i].length);
    return s;
  }
  H.fuzzyLabel = function (label, tokens) {
    if (!label) return false;
    return tokens.some(function (t) {
      if (label.indexOf(t) >= 0 || t.indexOf(label) >= 0) return true;
      var a = stripNoise(label), b = stripNoise(t);
      return a.length >= 2 && b.length >= 2 && (a.indexOf(b) >= 0 || b.indexOf(a) >= 0);
    });
  };
  H.itemLabel = function (item) { return H.clean(H.text(item.querySelector('.el-form-item__label'))); };
  H.hint = function (el) {
    return H.clean([el.getAttribute('placeholder') || '', el.getAttribute('name') || '',
      el.getAttribute('aria-label') || ''].join(' '));
  };
  function nthIndex(re, s) {
    var m = re.exec(s);
    return m ? Math.max(0, parseInt(m[1], 10) - 1) : 0;
  }
  function buttonsOf(root) {
    return H.shown(root, 'button, a, [role=button], .el-button');
  }
  // A recorded selector, then the forms it takes when the page layout shifted a little.
  H.cssFallback = function (s) {
    s = String(s || '').trim();
    if (!s) return null;
    var el = H.query(s);
    if (el) return el;
    var t = s.replace(/^body>div(:nth-of-type\(\d+\))?>/, '');
    if (t !== s && (el = H.query(t))) return el;
    var u = t.replace(/^section>section>/, '');
    if (u !== t && (el = H.query(u))) return el;
    var at = s.indexOf('main>');
    if (at >= 0) {
      var rest = s.slice(at + 5);
      if ((el = H.query('main>div>' + rest))) return el;
      if ((el = H.query('main ' + rest.replace(/^section(:nth-of-type\(\d+\))?>/, 'section ')))) return el;
    }
    if (s.indexOf('el-collapse') >= 0 && (el = H.firstShown(document, '.el-collapse-item__header'))) return el;
    if (s.indexOf('footer>button') >= 0) {
      var box = H.firstShown(document, '.el-dialog, .el-drawer, .el-message-box, .el-popconfirm, .el-popover');
      if (box) {
        var footer = H.shown(box, '.el-dialog__footer button, .el-drawer__footer button, .el-message-box__btns button, ' +
            '.el-popconfirm__action button, footer button');
        if (!footer.length) footer = H.shown(box, 'button');
        var bi = nthIndex(/button:nth-of-type\((\d+)\)$/, s);
        if (footer.length) return footer[bi] || footer[footer.length - 1] || footer[0];
      }
    }
    if (s.indexOf('table>tbody>tr') >= 0) {
      var ri = nthIndex(/tr:nth-of-type\((\d+)\)/, s), bj = nthIndex(/button:nth-of-type\((\d+)\)$/, s);
      var rows = H.shown(document, 'table tbody tr').filter(function (r) { return !r.classList.contains('el-table__empty-row'); });
      var row = rows[ri] || rows[0];
      if (row) {
        var cells = Array.prototype.slice.call(row.querySelectorAll('td')).reverse();
        var btns = [];
        cells.forEach(function (c) { btns = btns.concat(H.shown(c, 'button')); });
        if (btns.length) return btns[bj] || btns[btns.length - 1] || btns[0];
      }
    }
    if (at >= 0 && /button(:nth-of-type\(\d+\))?$/.test(s)) {
      var main = H.mainArea();
      if (main) {
        var cand = H.shown(main, '.header button, .panel-head button, .head-actions button, section button, .body button, button')
            .filter(function (b) { return !b.closest('table, .el-table, .el-pagination, .pagination'); });
        var k = nthIndex(/button:nth-of-type\((\d+)\)$/, s);
        if (cand.length) return cand[k] || cand[0];
      }
    }
    return null;
  };
  // The path of tag names from the body, with a position where a tag repeats among siblings.
  H.bodyPath = function (el) {
    var parts = [];
    for (var n = el; n && n !== document.body && n.parentElement; n = n.parentElement) {
      var same = 0, index = 0;
      for (var c = n.parentElement.firstElementChild; c; c = c.nextElementSibling) {
        if (c.tagName === n.tagName) { same++; if (c === n) index = same; }
      }
      var tag = n.tagName.toLowerCase();
      parts.unshift(same > 1 ? tag + ':nth-of-type(' + index + ')' : tag);
    }
    return 'body>' + parts.join('>');
  };
  H.setValue = function (el, v) {
    el.focus();
    var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    var d = Object.getOwnPropertyDescriptor(proto, 'value');
    if (d && d.set && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) d.set.call(el, v);
    else el.value = v;
    ['input', 'change', 'blur'].forEach(function (n) { el.dispatchEvent(new Event(n, {bubbles: true})); });
  };
  H.pageErrors = function () {
    var out = [];
    H.shown(document, '.el-form-item__error, .el-message--error, .el-notification--error, .el-alert--error').forEach(function (e) {
      var t = H.collapse(H.text(e));
      if (t && out.indexOf(t) < 0) out.push(t);
    });
    return out;
  };
  // The records of the first visible table, as every record handler compares them.
  H.readTable = function () {
    var el = H.firstShown(document, '.el-table');
    var headers = [], rows = [];
    if (el) {
      var head = el.querySelector('.el-table__header-wrapper thead') || el.querySelector('thead');
      headers = head ? H.all(head, 'th').map(function (th) { return H.collapse(H.text(th)); }) : [];
      var body = el.querySelector('.el-table__body-wrapper tbody') || el.querySelector('tbody');
      rows = body ? H.all(body, 'tr').filter(function (tr) {
        return !tr.classList.contains('el-table__empty-row') && tr.querySelectorAll('td').length > 0;
      }) : [];
      var keep = [];
      headers.forEach(function (h, i) { if (h && h !== '操作' && h !== '选择') keep.push(i); });
      if (!keep.length) headers.forEach(function (h, i) { if (h) keep.push(i); });
      var columns = keep.map(function (i) { return headers[i]; });
      return {el: el, columns: columns, rows: rows, records: rows.map(function (tr) {
        var tds = tr.querySelectorAll('td'), rec = {};
        if (keep.length) keep.forEach(function (i) { rec[headers[i]] = tds[i] ? H.collapse(H.text(tds[i])) : ''; });
        else for (var j = 0; j < tds.length; j++) rec['列' + (j + 1)] = H.collapse(H.text(tds[j]));
        return rec;
      })};
    }
    el = H.shown(document, 'table').filter(function (t) { return !t.closest('.el-table'); })[0];
    if (!el) return null;
    headers = H.all(el, 'thead th, tr:first-child th').map(function (th) { return H.collapse(H.text(th)); }).filter(Boolean);
    rows = H.all(el, 'tbody tr').filter(function (tr) { return H.visible(tr) && tr.querySelectorAll('td').length > 0; });
    return {el: el, columns: headers, rows: rows, records: rows.map(function (tr) {
      var tds = tr.querySelectorAll('td'), rec = {};
      for (var j = 0; j < tds.length; j++) rec[headers[j] || ('列' + (j + 1))] = H.collapse(H.text(tds[j]));
      return rec;
    })};
  };
  H.signature = function (t) {
    if (!t) return '__no_table__';
    return t.records.map(function (r) { return JSON.stringify(r); }).join('||');
  };
  H.nextButton = function () {
    var list = H.shown(document, ".el-pagination button.btn-next, .ant-pagination-next button, button[aria-label*='下一页'], " +
        'li.next:not(.disabled) a');
    for (var i = 0; i < list.length; i++) if (!H.disabled(list[i])) return list[i];
    return null;
  };
  H.activePage = function () {
    var el = H.firstShown(document, ".el-pagination .el-pager li.number.is-active, .ant-pagination-item-active, " +
        ".pagination .active, [aria-current='page']");
    var n = el ? parseInt(H.collapse(H.text(el)), 10) : NaN;
    return n > 0 ? n : null;
  };
  H.tableLoading = function () {
    return H.shown(document, ".el-loading-mask, .ant-spin-spinning, .ant-table-loading, [aria-busy='true']").some(function (el) {
      var cs = getComputedStyle(el);
      return cs.display !== 'none' && cs.visibility !== 'hidden' && cs.opacity !== '0';
    });
  };
  H.waitPageChange = async function (expected, before, ms) {
    var until = Date.now() + (ms || 4000);
    while (Date.now() < until) {
      await H.sleep(80);
      if (H.tableLoading()) continue;
      var active = H.activePage();
      if (expected && active && expected !== active) continue;
      var t = H.readTable();
      if (!t) continue;
      var sig = H.signature(t);
      if (sig === before) continue;
      await H.sleep(60);
      if (!H.tableLoading() && H.signature(H.readTable()) === sig) return {ok: true};
    }
    return {ok: false, reason: 'page_load_timeout_or_unchanged'};
  };
  function pageItems() { return H.shown(document, '.el-pagination .el-pager li.number, .ant-pagination-item'); }
  function isActive(li) { return li.classList.contains('is-active') || li.classList.contains('ant-pagination-item-active'); }
  H.backToFirst = async function () {
    var items = pageItems();
    if (items.length > 1 && !isActive(items[0])) {
      var before = H.signature(H.readTable());
      items[0].click();
      return H.waitPageChange(1, before, 4000);
    }
    return {ok: true};
  };
  H.goToPage = async function (n) {
    var item = pageItems().filter(function (li) { return H.collapse(H.text(li)) === String(n); })[0];
    if (item && !isActive(item)) {
      var before = H.signature(H.readTable());
      item.click();
      return H.waitPageChange(n, before, 4000);
    }
    return {ok: true};
  };
  H.closePopup = async function () {
    document.body.click();
    await H.sleep(150);
  };
  // Picks one option of a select exactly; the first option only when nothing is wanted and that is allowed.
  H.strictPick = async function (trigger, wanted, firstAllowed) {
    if (!trigger) return {ok: false, error_code: 'field_not_found', available_options: []};
    var sel = trigger.closest('.el-select') || trigger;
    var clickable = sel.querySelector('.el-select__wrapper, .el-input__wrapper, input') || sel;
    clickable.click();
    var until = Date.now() + 2800, options = [];
    while (Date.now() < until) {
      options = H.shown(document, '.el-select-dropdown__item, [role=option]');
      if (options.length) break;
      await H.sleep(100);
    }
    if (!options.length) return {ok: false, error_code: 'option_dropdown_not_open', available_options: []};
    var names = options.map(function (o) { return H.collapse(H.text(o)); });
    var chosen = null;
    wanted = H.collapse(wanted);
    if (wanted) {
      var w = wanted.toLowerCase();
      var exact = options.filter(function (o, i) { return names[i].toLowerCase() === w; });
      if (exact.length === 1) chosen = exact[0];
      else if (!exact.length) {
        var part = options.filter(function (o, i) { return names[i].toLowerCase().indexOf(w) >= 0; });
        if (part.length === 1) chosen = part[0];
      }
      if (!chosen) {
        await H.closePopup();
        return {ok: false, error_code: 'option_not_found', available_options: names};
      }
    } else if (firstAllowed) {
      chosen = options[0];
    } else {
      await H.closePopup();
      return {ok: false, error_code: 'field_cannot_be_empty', available_options: names};
    }
    chosen.click();
    await H.sleep(250);
    return {ok: true, selected: H.collapse(H.text(chosen)), available_options: names};
  };
  return H;
})
