(async function () {
  await new Promise(function (r) { setTimeout(r, 300); });
  function visible(el) {
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function collapse(s) { return String(s || '').replace(/\s+/g, ' ').trim(); }
  function firstVisible(root, sel) {
    var all = root.querySelectorAll(sel);
    for (var i = 0; i < all.length; i++) if (visible(all[i])) return all[i];
    return null;
  }
  function disabled(b) {
    return !b || b.disabled || b.classList.contains('is-disabled') || b.classList.contains('ant-pagination-disabled') ||
        b.getAttribute('aria-disabled') === 'true';
  }
  function paginate(table, t, returned, inPage) {
    var root = table.closest('.el-card, .table-container, main, [role=main]') || document.body;
    var pager = firstVisible(root, '.el-pagination, .ant-pagination, .pagination') ||
        firstVisible(document, '.el-pagination, .ant-pagination, .pagination');
    var total = null;
    var totalSel = '.el-pagination__total, .ant-pagination-total-text, .pagination-total';
    var totalEl = (pager && firstVisible(pager, totalSel)) || firstVisible(root, totalSel);
    var text = totalEl ? totalEl.innerText : (pager ? pager.innerText : '');
    var m = /共\s*(\d+)\s*[条项行]/.exec(text || '') || /total\s*:?\s*(\d+)/i.exec(text || '');
    if (m) total = parseInt(m[1], 10);
    t.returned_count = returned;
    t.total_count = total;
    if (inPage > returned) { t.has_more = true; t.completeness = 'partial'; return; }
    if (pager) {
      var next = pager.querySelector('.btn-next, .ant-pagination-next');
      var prev = pager.querySelector('.btn-prev, .ant-pagination-prev');
      var nextOff = disabled(next), prevOff = disabled(prev);
      var numbers = 0;
      pager.querySelectorAll('.el-pager li.number, .ant-pagination-item').forEach(function (n) { if (visible(n)) numbers++; });
      t.has_more = !nextOff || (total !== null && total > returned);
      t.completeness = nextOff && prevOff && numbers <= 1 && (total === null || total === returned) ? 'complete' : 'current_page';
      return;
    }
    t.has_more = false;
    t.completeness = 'complete';
  }
  function build(columns, cellsList) {
    var rows = [], records = [];
    for (var i = 0; i < cellsList.length; i++) {
      var row = cellsList[i];
      if (row.every(function (c) { return c === ''; })) continue;
      var rec = {};
      for (var j = 0; j < row.length; j++) rec[columns[j] || ('列' + (j + 1))] = row[j];
      rows.push(row);
      records.push(rec);
    }
    return {columns: columns, rows: rows, records: records, row_count: rows.length};
  }
  var tables = [];
  document.querySelectorAll('.el-table').forEach(function (table) {
    if (!visible(table)) return;
    var head = table.querySelector('.el-table__header-wrapper thead') || table.querySelector('thead');
    var headers = head ? Array.prototype.map.call(head.querySelectorAll('th'), function (th) { return collapse(th.innerText); }) : [];
    var keep = [];
    headers.forEach(function (h, i) { if (h && h !== '操作' && h !== '选择') keep.push(i); });
    if (!keep.length) headers.forEach(function (h, i) { if (h) keep.push(i); });
    var body = table.querySelector('.el-table__body-wrapper tbody') || table.querySelector('tbody');
    var bodyRows = body ? Array.prototype.filter.call(body.querySelectorAll('tr'), function (tr) {
      return !tr.classList.contains('el-table__empty-row') && !tr.classList.contains('el-table__empty-block') && tr.querySelectorAll('td').length > 0;
    }) : [];
    var cells = bodyRows.slice(0, 200).map(function (tr) {
      var tds = tr.querySelectorAll('td');
      var idx = keep.length ? keep : Array.prototype.map.call(tds, function (_, i) { return i; });
      return idx.map(function (i) { return tds[i] ? collapse(tds[i].innerText) : ''; });
    });
    var t = build(keep.map(function (i) { return headers[i]; }), cells);
    if (!t.columns.length && !t.rows.length) return;
    paginate(table, t, t.rows.length, bodyRows.length);
    tables.push(t);
  });
  document.querySelectorAll('table').forEach(function (table) {
    if (!visible(table) || table.closest('.el-table')) return;
    var headers = Array.prototype.map.call(table.querySelectorAll('thead th, tr:first-child th'), function (th) { return collapse(th.innerText); });
    if (!headers.some(function (h) { return h; })) return;
    var bodyRows = Array.prototype.filter.call(table.querySelectorAll('tbody tr'), function (tr) {
      return visible(tr) && tr.querySelectorAll('td').length > 0;
    });
    var cells = bodyRows.slice(0, 200).map(function (tr) {
      return Array.prototype.map.call(tr.querySelectorAll('td'), function (td) { return collapse(td.innerText); });
    });
    var t = build(headers, cells);
    paginate(table, t, t.rows.length, bodyRows.length);
    tables.push(t);
  });
  function listTable() {
    var columns = ['序号', '栏目/分类', '标题内容', '时间/摘要', '链接地址'];
    var rows = [], seen = {};
    var dateRe = /20\d{2}\s*[-./年]\s*\d{1,2}\s*[-./月]\s*\d{1,2}\s*日?/;
    function section(el) {
      var box = el.closest('section, article, .section, .panel, .box, .card, .el-card, .module, .column, ul, dl, div');
      for (var b = box; b && b !== document.documentElement; b = b.parentElement) {
        var h = b.querySelector('h1, h2, h3, h4, .title, .tit, .hd');
        if (h && !el.contains(h) && collapse(h.innerText)) return collapse(h.innerText).slice(0, 24);
      }
      return (collapse(document.title) || '页面列表').slice(0, 24) || '当前栏目';
    }
    function add(sectionText, title, href, time) {
      if (seen[title + '\u0000' + href]) return;
      seen[title + '\u0000' + href] = true;
      rows.push([String(rows.length + 1), sectionText || '当前栏目', title, time, href]);
    }
    var items = document.querySelectorAll('li, .news-item, .list-item, .article-item, .course-item, tr, dd, .item');
    for (var i = 0; i < items.length && rows.length < 40; i++) {
      var item = items[i];
      if (!visible(item)) continue;
      var link = item.querySelector('a');
      var text = collapse(item.innerText);
      var title = collapse((link && (link.getAttribute('title') || link.innerText)) || text);
      if (title.length < 4 || title.length > 140) continue;
      var href = (link && link.href) || location.href;
      var d = dateRe.exec(text);
      var rest = collapse(text.replace(title, ''));
      var time = d ? collapse(d[0]) : (text.length > title.length && rest ? rest.slice(0, 40) : '已发布');
      add(section(item), title, href, time);
    }
    if (!rows.length) {
      var links = document.querySelectorAll('a');
      for (var k = 0; k < links.length && rows.length < 30; k++) {
        var a = links[k];
        if (!visible(a)) continue;
        var t = collapse(a.getAttribute('title') || a.innerText);
        var h = String(a.getAttribute('href') || '');
        if (t.length < 4 || t.length > 120 || !h || /^javascript:/i.test(h)) continue;
        add((collapse(document.title) || '门户导航').slice(0, 24), t, a.href, '门户入口');
      }
    }
    if (!rows.length) return null;
    var records = rows.map(function (r) {
      var rec = {};
      columns.forEach(function (c, j) { rec[c] = r[j]; });
      return rec;
    });
    return {columns: columns, rows: rows, records: records, row_count: rows.length};
  }
  if (!tables.length) {
    var lt = listTable();
    if (lt) tables.push(lt);
  }
  var metrics = [], seenMetric = {};
  var cards = document.querySelectorAll('.el-statistic, .stat-card, .metric-card, .kpi-card, .el-card');
  for (var c = 0; c < cards.length && metrics.length < 24; c++) {
    var card = cards[c];
    if (!visible(card) || card.querySelector('table, form')) continue;
    var lines = String(card.innerText || '').split('\n').map(function (l) { return l.trim(); }).filter(Boolean);
    if (lines.length < 2 || lines.length > 4) continue;
    var label = lines[0].slice(0, 30), value = lines.slice(1).join(' / ').slice(0, 60);
    if (seenMetric[label + '\u0000' + value]) continue;
    seenMetric[label + '\u0000' + value] = true;
    metrics.push({label: label, value: value});
  }
  var fields = [];
  var items = document.querySelectorAll('.el-form-item, .el-descriptions__cell');
  for (var f = 0; f < items.length && fields.length < 30; f++) {
    var item = items[f];
    if (!visible(item)) continue;
    var labelEl = item.querySelector('label, .el-form-item__label');
    var flabel = collapse(labelEl ? labelEl.innerText : '').replace(/[*：:]/g, '').trim();
    var control = item.querySelector('input, textarea, select');
    var fvalue = '';
    if (control) {
      fvalue = control.type === 'password' ? (control.value ? '******' : '') : String(control.value || '');
    } else {
      fvalue = collapse(item.innerText).replace(collapse(labelEl ? labelEl.innerText : ''), '').trim();
    }
    if (flabel && fvalue) fields.push({label: flabel, value: fvalue});
  }
  var dialog = firstVisible(document, '.el-dialog, [role=dialog], .modal.show');
  var main = document.querySelector('main, [role=main], .el-main');
  var summary = collapse((dialog || main || document.body || {}).innerText).slice(0, 600);
  var loginRoute = /\/login/.test((location.pathname + location.hash).toLowerCase()) ||
      Array.prototype.some.call(document.querySelectorAll('input[type="password"]'), function (el) {
        return visible(el) && !el.closest('.el-dialog, .el-drawer');
      });
  if (!tables.length && !loginRoute) {
    if (metrics.length) {
      var mt = build(['序号', '指标名称', '当前数值'], metrics.map(function (m, i) { return [String(i + 1), m.label, m.value]; }));
      mt.returned_count = mt.rows.length; mt.total_count = mt.rows.length; mt.has_more = false; mt.completeness = 'complete';
      tables.push(mt);
    } else if (summary) {
      var st = build(['ID', '页面标题', '页面地址', '页面内容摘要'], [['1', document.title || '当前页面', location.href, summary.slice(0, 200)]]);
      st.returned_count = 1; st.total_count = 1; st.has_more = false; st.completeness = 'complete';
      tables.push(st);
    }
  }
  return {page_url: location.href, page_title: document.title, tables: tables, metrics: metrics, form_fields: fields,
    summary_text: summary, captured_at: new Date().toISOString()};
})()
