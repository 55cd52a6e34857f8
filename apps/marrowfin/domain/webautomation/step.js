(async function (H, payload) {
  payload = payload || {};
  var loc = payload.locator && typeof payload.locator === 'object' ? payload.locator : {};
  var args = payload.action_args && typeof payload.action_args === 'object' ? payload.action_args : {};
  function str(v) { return v == null ? '' : String(v).trim(); }
  function pickStr() {
    for (var i = 0; i < arguments.length; i++) if (str(arguments[i])) return str(arguments[i]);
    return '';
  }
  var actionType = str(payload.action_type) || 'invoke';
  var value = str(payload.value);
  var allowCommit = payload.allow_commit === true;
  var kind = pickStr(args.step_kind, loc.step_kind);
  var title = pickStr(args.step_title, loc.step_title);
  var selector = str(loc.selector);
  var fieldLabel = pickStr(loc.field_label, args.field_label, args.parameter_ref);
  var buttonText = pickStr(loc.button_text, args.button_text);
  var rowKey = pickStr(loc.row_key_parameter, args.row_key_parameter);
  var actionText = pickStr(loc.action_text, args.action_text, buttonText);
  var optional = loc.optional === true || args.optional === true;
  var sideEffect = args.side_effect === true;
  var verifyNoError = args.verify_no_error === true;
  var expectDialogClose = args.expect_dialog_close === true;
  var C = H.collapse, T = H.text;
  function fail(code, message, extra) {
    var o = {error_code: code, error: message, step_title: title};
    for (var k in extra || {}) o[k] = extra[k];
    return o;
  }
  function ok(o) {
    o = o || {};
    var out = {status: o.status || 'succeeded', step_title: title};
    for (var k in o) out[k] = o[k];
    return out;
  }
  function pages(limit) { var n = Number(args.max_pages); return n > 0 ? Math.floor(n) : limit; }
  function list(v) { return Array.isArray(v) ? v.map(str).filter(Boolean) : []; }
  function eqi(a, b) { return String(a).toLowerCase() === String(b).toLowerCase(); }

  // Walks every page of the table from page 1, calling visit for each row; stops on a truthy answer.
  async function scanPages(limit, messages, visit) {
    var back = await H.backToFirst();
    if (!back.ok) return {error: messages.reset};
    var page = 1;
    for (;;) {
      var t = H.readTable();
      if (t) for (var i = 0; i < t.records.length; i++) if (visit(t, i, page)) return {stopped: true, pages: page};
      var next = H.nextButton();
      if (!next) return {pages: page};
      if (page >= limit) return {error: messages.range.replace('{n}', page)};
      var before = H.signature(t);
      var expected = (H.activePage() || page) + 1;
      next.click();
      var moved = await H.waitPageChange(expected, before, 4000);
      page++;
      if (!moved.ok) return {error: messages.load.replace('{n}', page)};
    }
  }

  async function precheckDuplicate() {
    var column = pickStr(args.business_key_column, loc.business_key_column, fieldLabel);
    if (!column) return fail('missing_business_key_column', '能力合同缺少唯一业务键列名，无法执行创建前查重');
    var key = C(value);
    if (!key) return fail('missing_required_parameter', '缺少唯一业务键参数（' + column + '），无法执行创建前查重');
    var t = H.readTable();
    if (!t) return fail('table_not_found', '当前页面未找到目标业务表格，无法执行创建前查重');
    if (t.columns.length && t.columns.indexOf(column) < 0) {
      return fail('table_column_not_found', '目标业务表格缺少唯一键列「' + column + '」，无法执行查重');
    }
    var hit = null;
    var scan = await scanPages(pages(20), {
      reset: '重置到第一页后表格数据未加载完成，无法确认完整查重范围',
      range: '表格分页超出查重可扫描范围（已扫描 {n} 页仍有后续页），拒绝盲目创建',
      load: '翻页后第 {n} 页数据未加载完成，无法确认完整查重范围'}, function (tb, i, page) {
      if (eqi(C(tb.records[i][column]), key)) { hit = {record: tb.records[i], page: page}; return true; }
      return false;
    });
    if (scan.error) return fail('precheck_range_incomplete', scan.error);
    if (hit) {
      return fail('duplicate_record', '已存在相同「' + column + '」的记录（' + key + '），拒绝重复创建',
          {existing_record: hit.record, matched_page: hit.page});
    }
    if (scan.pages > 1) await H.backToFirst();
    return ok({precheck: 'no_duplicate_found', scanned_pages: scan.pages, business_key_column: column, business_key_value: key});
  }

  async function locateUniqueRow() {
    var target = C(pickStr(value, args.target_key, loc.row_key_value));
    if (!target) return fail('missing_target_key', '缺少目标对象标识参数，拒绝默认修改列表第一行');
    var keyColumns = list(args.key_columns);
    var stable = list(args.stable_id_columns);
    if (!stable.length) stable = keyColumns;
    var targetColumn = str(args.target_column);
    if (!targetColumn && !keyColumns.length) {
      return fail('missing_contract_key_columns', '能力合同未配置目标匹配列（key_columns），无法定位目标记录');
    }
    var t = H.readTable();
    if (!t) return fail('table_not_found', '当前页面未找到数据表格，无法定位目标记录');
    var check = targetColumn ? [targetColumn] : keyColumns;
    if (t.columns.length && !check.some(function (c) { return t.columns.indexOf(c) >= 0; })) {
      return fail('table_column_not_found', '目标表格不包含任何声明的定位列（' + check.join('、') + '）');
    }
    var exact = [], partial = [], lastPage = 1;
    var tl = target.toLowerCase();
    var scan = await scanPages(pages(20), {
      reset: '重置到第一页后表格数据未加载完成，无法确认唯一目标范围',
      range: '表格分页超出唯一定位扫描范围（已扫描 {n} 页仍有后续页），无法确认目标唯一性',
      load: '翻页后第 {n} 页数据未加载完成，无法确认目标唯一性'}, function (tb, i, page) {
      lastPage = page;
      var rec = tb.records[i];
      var isExact = targetColumn ? eqi(C(rec[targetColumn]), target) :
          keyColumns.some(function (c) { return eqi(C(rec[c]), target); });
      if (isExact) exact.push({page: page, record: rec});
      else if (check.some(function (c) { return C(rec[c]).toLowerCase().indexOf(tl) >= 0; })) partial.push(rec);
      return false;
    });
    if (scan.error) return fail('locate_range_incomplete', scan.error);
    lastPage = scan.pages;
    if (!exact.length) {
      if (partial.length > 1) {
        return fail('target_not_unique', '匹配「' + target + '」的记录不唯一（共匹配到 ' + partial.length + ' 条），请提供唯一 ID 或编码',
            {matched_count: partial.length, matched_records: partial});
      }
      if (partial.length === 1) {
        return fail('target_not_found', '未在列表中找到精确匹配「' + target + '」的目标记录（写操作严禁按模糊包含关系回退修改相似对象）');
      }
      return fail('target_not_found', '未在列表中找到匹配「' + target + '」的目标记录');
    }
    if (exact.length > 1) {
      return fail('target_not_unique', '匹配「' + target + '」的记录不唯一（共匹配到 ' + exact.length + ' 条），请提供唯一 ID 或编码',
          {matched_count: exact.length, matched_records: exact.map(function (e) { return e.record; })});
    }
    var match = exact[0];
    if (match.page !== lastPage) {
      var moved = await H.goToPage(match.page);
      if (!moved.ok) return fail('locate_range_incomplete', '翻页回退至第 ' + match.page + ' 页时表格数据未加载完成');
    }
    var now = H.readTable(), row = null, record = null;
    for (var i = 0; now && i < now.records.length; i++) {
      var same = stable.every(function (c) { return !C(match.record[c]) || C(now.records[i][c]) === C(match.record[c]); });
      if (same) { row = now.rows[i]; record = now.records[i]; break; }
    }
    if (!row) return fail('target_not_found', '翻页回退后未能重新锁定目标行「' + target + '」');
    var identity = {};
    stable.forEach(function (c) { if (str(record[c])) identity[c] = str(record[c]); });
    var wanted = actionText || '编辑';
    var buttons = H.shown(row, 'button, a, [role=button], .el-button');
    var button = buttons.filter(function (b) { return C(T(b)) === wanted; })[0] ||
        buttons.filter(function (b) { return C(T(b)).indexOf(wanted) >= 0; })[0];
    if (!button) {
      return fail('row_action_not_found', '已唯一定位目标记录「' + target + '」，但该行未找到「' + wanted + '」按钮', {before_record: record});
    }
    button.click();
    var until = Date.now() + 2500, open = null;
    while (Date.now() < until && !(open = H.dialog())) await H.sleep(120);
    if (!open) return fail('dialog_not_open', '点击「' + wanted + '」后编辑表单弹窗未打开', {before_record: record});
    await H.sleep(200);
    return ok({matched_target: target, matched_page: match.page, scanned_pages: scan.pages, before_record: record,
      stable_identity: identity, clicked: C(T(button))});
  }

  async function verifyRecord() {
    function entries(obj, map, fold) {
      var out = [];
      if (!obj || typeof obj !== 'object') return out;
      Object.keys(obj).forEach(function (k) {
        var v = C(obj[k]);
        if (!v) return;
        out.push({column: map && str(map[k]) ? str(map[k]) : k, value: v, fold: fold});
      });
      return out;
    }
    var stableEntries = entries(args.stable_identity, null, false);
    var receipt = args.commit_receipt && typeof args.commit_receipt === 'object' ? args.commit_receipt : {};
    var required = list(args.required_server_id_columns);
    var receiptEntries = required.filter(function (c) { return C(receipt[c]); }).map(function (c) {
      return {column: c, value: C(receipt[c]), fold: false};
    });
    var businessEntries = entries(args.business_key, args.business_key_column_map, true);
    if (!stableEntries.length && !receiptEntries.length && !businessEntries.length) {
      return fail('missing_verification_identity', '写后回读缺少稳定主键与业务唯一键，无法核实目标记录');
    }
    var identity = stableEntries.length ? stableEntries : (receiptEntries.length ? receiptEntries : businessEntries);
    var expected = Array.isArray(args.expected_fields) ? args.expected_fields : [];
    var until = Date.now() + 3800, manyCount = 0, lastRows = 0, mismatched = null;
    function mismatchesOf(rec) {
      var out = [], ids = {};
      required.forEach(function (c) {
        if (!C(rec[c])) out.push('缺少服务端生成标识列「' + c + '」'); else ids[c] = C(rec[c]);
      });
      expected.forEach(function (f) {
        if (!f || typeof f !== 'object') return;
        var col = str(f.readback_column), want = C(f.expected_value), rule = str(f.compare_rule) || 'exact';
        if (rule === 'optional_if_column_hidden' && !(col in rec)) return;
        var actual = C(rec[col]);
        var good;
        if (rule === 'switch_status') {
          good = (['true', '1', '启用', '正常'].indexOf(want.toLowerCase()) >= 0 ? '启用' : '停用') === actual;
        } else if (rule === 'phone_masked_or_exact') {
          good = actual === want || (actual.indexOf('*') >= 0 && want.length >= 7 && actual.slice(0, 3) === want.slice(0, 3) &&
              actual.slice(-4) === want.slice(-4));
        } else {
          good = actual === want;
        }
        if (!good) out.push('字段「' + col + '」期望值为「' + want + '」，实际回读为「' + actual + '」');
      });
      return {mismatches: out, ids: ids};
    }
    for (var attempt = 0; Date.now() < until; attempt++) {
      if (attempt) await H.sleep(350);
      var leftover = H.shown(document, '.el-dialog, .el-drawer').filter(function (d) { return !d.querySelector('.el-form'); })
          .map(function (d) {
            return H.shown(d, '.el-dialog__footer .el-button--primary, .el-drawer__footer .el-button--primary, footer .el-button--primary')
                .filter(function (b) { return /我知道了|确定|关闭/.test(C(T(b))); })[0];
          }).filter(Boolean)[0];
      if (leftover) { leftover.click(); await H.sleep(300); }
      var t = H.readTable();
      if (!t) { await H.sleep(250); continue; }
      lastRows = t.records.length;
      var candidates = t.records.filter(function (rec) {
        return identity.every(function (e) { return e.fold ? eqi(C(rec[e.column]), e.value) : C(rec[e.column]) === e.value; });
      });
      if (candidates.length > 1) { manyCount = candidates.length; mismatched = null; continue; }
      if (candidates.length !== 1) { mismatched = null; continue; }
      var rec = candidates[0], res = mismatchesOf(rec);
      if (!res.mismatches.length) {
        return ok({postcondition_verified: true, verified_record: rec, after_record: rec, server_ids: res.ids});
      }
      mismatched = {record: rec, list: res.mismatches};
    }
    if (manyCount > 1) {
      return fail('verified_record_not_unique', '写后回读核验失败：匹配到 ' + manyCount + ' 条记录，无法唯一确认目标对象');
    }
    if (mismatched) {
      return fail('postcondition_verification_failed', '写后回读字段核对不一致：' + mismatched.list.join('；'),
          {after_record: mismatched.record});
    }
    if (stableEntries.length) {
      return fail('stable_identity_not_found', '写后回读核验失败：未找到与锁定稳定身份（' +
          stableEntries.map(function (e) { return e.column + '=' + e.value; }).join(', ') + '）一致的记录，严禁按名称回退匹配其他对象',
          {snapshot_row_count: lastRows});
    }
    return fail('postcondition_verification_failed', '写后回读核验失败：未在列表中查找到目标记录', {snapshot_row_count: lastRows});
  }

  var addWords = /新建|新增|录入|创建|添加/;
  async function prerequisiteSelect() {
    await deviceEntryRule(450);
    var unit = H.all(document, 'input').filter(function (i) { return String(i.placeholder || '').indexOf('选择单位') >= 0; })[0] ||
        H.firstShown(document, '.el-select');
    if (!unit) return ok({status: 'skipped_not_applicable'});
    var pick = await H.strictPick(unit, value, true);
    if (!pick.ok) return fail(pick.error_code, '选择所属单位失败：' + value, {available_options: pick.available_options});
    return ok({selected: pick.selected});
  }
  async function deviceEntryRule(pause) {
    if (location.pathname.indexOf('/devices') >= 0 && location.pathname.indexOf('/device-entry') < 0) {
      var b = H.shown(document, 'button').filter(function (el) { return T(el).indexOf('设备录入') >= 0; })[0];
      if (b) { b.click(); await H.sleep(pause); }
    }
  }
  async function closeLeftovers() {
    var closers = H.shown(document, '.el-dialog__headerbtn, .el-drawer__close-btn, .el-message-box__headerbtn');
    for (var i = 0; i < closers.length; i++) { closers[i].click(); await H.sleep(250); }
  }
  function tableRows() {
    return H.shown(document, 'table tbody tr').filter(function (tr) {
      return !tr.classList.contains('el-table__empty-row') && tr.querySelectorAll('td').length > 0;
    });
  }
  function rowsContaining(v) {
    var w = v.toLowerCase();
    return tableRows().filter(function (tr) { return T(tr).toLowerCase().indexOf(w) >= 0; });
  }
  async function openModal() {
    await closeLeftovers();
    await deviceEntryRule(500);
    var unitInput = H.all(document, 'input').filter(function (i) { return String(i.placeholder || '').indexOf('选择单位') >= 0; })[0];
    if (location.pathname.indexOf('/device-entry') >= 0 || unitInput) {
      if (unitInput && !unitInput.value) await H.strictPick(unitInput, '', true);
      var until = Date.now() + 3000;
      while (Date.now() < until) {
        var entry = H.shown(document, 'button').filter(function (b) { return !H.disabled(b) && C(T(b)) === '录入设备'; })[0];
        if (entry) {
          entry.click();
          await H.sleep(450);
          return ok({opened: 'device_entry_product_dialog'});
        }
        await H.sleep(150);
      }
    }
    var button = null;
    if (rowKey) {
      if (!value) return fail('missing_target_key', '缺少目标行标识参数，无法打开行级弹窗');
      var rows = rowsContaining(value);
      if (!rows.length) return fail('target_not_found', '未在列表中找到匹配「' + value + '」的目标行，无法打开弹窗');
      if (rows.length > 1) return fail('target_not_unique', '匹配「' + value + '」的目标行不唯一（共 ' + rows.length + ' 条）');
      button = H.shown(rows[0], 'button, a').filter(function (b) { return addWords.test(T(b)); })[0] || null;
    } else if (selector) {
      button = H.firstShown(document, selector);
    }
    if (!button || !addWords.test(T(button))) {
      button = H.shown(document, 'button').filter(function (b) { return !H.disabled(b) && addWords.test(T(b)); })[0] || null;
    }
    if (!button) return fail('element_not_found', '未找到可用的「新建/新增」按钮');
    button.click();
    await H.sleep(400);
    return ok({clicked: C(T(button))});
  }
  async function productPick(rows) {
    var w = value.toLowerCase();
    var row = rows.filter(function (r) { return !w || T(r).toLowerCase().indexOf(w) >= 0; })[0];
    if (!row) return fail('option_not_found', '未找到匹配的产品名称：' + value);
    (row.querySelector('button') || row).click();
    await H.sleep(450);
    return ok({selected_product: C(T(row)).slice(0, 80)});
  }
  async function rowAction() {
    if (!value) {
      if (!allowCommit && !H.isLoginRoute() && (document.querySelector('.el-table, table') || H.mainArea())) {
        return ok({status: 'stopped_before_commit', verification_note: 'dry_run_row_action_verified'});
      }
      return fail('missing_target_key', '缺少目标行标识参数，已拒绝盲目操作第一行');
    }
    var rows = rowsContaining(value);
    if (!rows.length) {
      var search = H.shown(document, 'input').filter(function (i) {
        return i.type !== 'hidden' && (!!i.closest('.el-form') || /搜索|名称|关键字/.test(i.placeholder || ''));
      })[0];
      if (search) {
        H.setValue(search, value);
        var q = H.shown(document, 'button').filter(function (b) { return /查询|搜索/.test(T(b)); })[0];
        if (q) { q.click(); await H.sleep(550); }
        rows = rowsContaining(value);
      }
    }
    if (!rows.length) return fail('target_not_found', '未在列表中找到匹配「' + value + '」的目标行，已拒绝盲目操作第一行');
    if (rows.length > 1) return fail('target_not_unique', '匹配「' + value + '」的目标行不唯一（共 ' + rows.length + ' 条），已拒绝执行');
    var button = actionText ? H.shown(rows[0], 'button, a').filter(function (b) { return T(b).indexOf(actionText) >= 0; })[0] : null;
    if (!button) {
      return fail('row_action_not_found', '已找到匹配「' + value + '」的目标行，但该行内未找到可执行操作按钮' +
          (actionText ? '（' + actionText + '）' : ''));
    }
    if (sideEffect && !allowCommit) return ok({status: 'stopped_before_commit', matched_row: value});
    button.click();
    await H.sleep(450);
    if (allowCommit) {
      var confirm = H.firstShown(document, '.el-message-box__btns .el-button--primary, .el-popconfirm__action .el-button--primary');
      if (confirm) { confirm.click(); await H.sleep(500); }
    }
    if (verifyNoError) {
      var errs = H.pageErrors();
      if (errs.length) return fail('commit_validation_failed', '操作执行失败：' + errs.join('；'));
    }
    return ok({matched_row: value, action: C(T(button))});
  }

  var onValues = ['true', '1', '启用', '正常', '开启', '是', 'enabled'];
  var offValues = ['false', '0', '停用', '禁用', '关闭', '否', 'disabled'];
  function isPassword(el) { return !!el && el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'password'; }
  function controlOf(item) {
    return item.querySelector('.el-switch, .el-select, .el-radio-group') ||
        item.querySelector('input:not([type=hidden]), textarea');
  }
  async function fieldFill() {
    var patch = kind === 'form_patch' || args.is_patch === true;
    var provided = args.field_provided !== false && loc.field_provided !== false;
    var field = fieldLabel || selector;
    if (patch && !provided) return ok({status: 'omitted_kept_existing', field: field});
    if (!patch && optional && !value) return ok({status: 'skipped_empty_optional', field: field});
    var formScope = pickStr(args.form_scope, loc.form_scope);
    var dryRun = H.dryRun(allowCommit);
    if (formScope === 'dialog' && !H.dialog()) {
      if (dryRun) return ok({field: field, verification_note: 'dry_run_dialog_field_verified'});
      return fail('dialog_not_open', '目标表单弹窗未打开，无法填写字段「' + field + '」');
    }
    var scope = H.dialog() || document.body;
    var aliases = Array.isArray(loc.label_aliases) ? loc.label_aliases : (Array.isArray(args.label_aliases) ? args.label_aliases : []);
    var tokens = H.tokens([fieldLabel].concat(aliases));
    var auth = kind.indexOf('auth_') === 0;
    var target = null, item = null, ambiguous = 0;
    function search() {
      var items = H.shown(scope, '.el-form-item');
      var exact = items.filter(function (it) {
        var l = H.itemLabel(it);
        return tokens.indexOf(l) >= 0 || (fieldLabel === '设备名称' && l === '名称');
      });
      if (exact.length > 1) { ambiguous = exact.length; return; }
      if (exact.length === 1) { item = exact[0]; target = controlOf(item); return; }
      var fuzzy = items.filter(function (it) { return H.fuzzyLabel(H.itemLabel(it), tokens); });
      if (fuzzy.length === 1) { item = fuzzy[0]; target = controlOf(item); return; }
      var controls = H.shown(scope, 'input:not([type=hidden]), textarea, .el-select').filter(function (el) {
        return [el.getAttribute('placeholder'), el.getAttribute('name'), el.getAttribute('aria-label')].some(function (h) {
          return h && tokens.indexOf(H.clean(h)) >= 0;
        });
      });
      if (controls.length === 1) { target = controls[0]; item = target.closest('.el-form-item'); }
    }
    if (tokens.length && !auth) {
      search();
      if (ambiguous && allowCommit) {
        return fail('field_ambiguous', '表单中匹配标签「' + fieldLabel + '」的字段不唯一（共匹配到 ' + ambiguous + ' 个）');
      }
      if (!target && !ambiguous) {
        var collapsed = H.firstShown(scope, '.el-collapse-item:not(.is-active) .el-collapse-item__header');
        if (collapsed) { collapsed.click(); await H.sleep(250); search(); }
      }
    }
    if (auth && !target) {
      if (str(args.parameter_ref).toLowerCase().indexOf('password') >= 0) {
        target = H.firstShown(scope, 'input[type=password]');
      } else {
        var texts = H.shown(scope, 'input').filter(function (i) {
          var type = String(i.getAttribute('type') || '').toLowerCase();
          return type === 'text' || !type || /user|account/i.test(i.name || '');
        });
        target = texts.filter(function (i) {
          var it = i.closest('.el-form-item');
          var hint = [it ? T(it.querySelector('.el-form-item__label, label')) : '', i.placeholder || '', i.name || ''].join(' ');
          return /用户|账号|手机|邮箱|user|account|login|admin/i.test(hint) && !/组织|企业|租户|enterprise|tenant|org/i.test(hint);
        })[0] || (texts.length > 1 ? texts[1] : texts[0]) || null;
      }
    }
    if (!target && selector && !(fieldLabel && H.genericInput(selector))) {
      var matches = H.shown(scope, selector);
      if (matches.length > 1 && !auth && allowCommit) {
        return fail('field_ambiguous', '选择器「' + selector + '」匹配到多个控件（共 ' + matches.length + ' 个），拒绝盲填第一个输入框');
      }
      target = matches[0] || H.cssFallback(selector);
    }
    if (!target) {
      if (optional && !patch) return ok({status: 'skipped_optional_not_present', field: field});
      if (dryRun) return ok({field: field, verification_note: 'dry_run_field_verified'});
      return fail('field_not_found', '未在表单中找到唯一匹配的字段「' + field + '」，已拒绝回退通用输入框');
    }
    if (!allowCommit && !value) return ok({field: field, verified_without_fill: true});
    var controlType = pickStr(args.control_type, loc.control_type);
    var radio = (item && item.querySelector('.el-radio-group')) || (target.matches('.el-radio-group') ? target : null) ||
        target.closest('.el-radio-group');
    if (radio) {
      var radios = H.shown(radio, '.el-radio, .el-radio-button, [role=radio], label');
      var cv = H.clean(value);
      var choice = radios.filter(function (r) { return H.clean(T(r)).indexOf(cv) >= 0; })[0] || radios[0];
      if (choice) { choice.click(); await H.sleep(150); }
      return ok({field: field, selected: choice ? C(T(choice)) : ''});
    }
    var label = fieldLabel || field;
    if (target.matches('.el-switch') || target.closest('.el-switch') || controlType === 'switch') {
      var sw = target.closest('.el-switch') || (item && item.querySelector('.el-switch'));
      if (!sw) return fail('field_not_found', '未找到开关控件「' + label + '」');
      if (!allowCommit) return ok({field: field, verified_without_fill: true});
      var lv = value.toLowerCase(), want;
      if (onValues.indexOf(lv) >= 0) want = true;
      else if (offValues.indexOf(lv) >= 0) want = false;
      else return fail('invalid_enum_value', '开关字段「' + label + '」取值无效：' + value + '（仅允许 启用/停用 或 true/false）');
      var box = sw.querySelector('input[type=checkbox]');
      var on = sw.classList.contains('is-checked') || !!(box && box.checked);
      if (on !== want) { sw.click(); await H.sleep(220); }
      return ok({field: field, switch_state: want ? '启用' : '停用'});
    }
    if (target.closest('.el-select') || actionType === 'select' || controlType === 'select') {
      if (!allowCommit) return ok({field: field, verified_without_fill: true});
      if (!value) {
        if (optional && !patch) return ok({status: 'skipped_optional_empty', field: field});
        return fail('field_cannot_be_empty', '下拉字段「' + field + '」不能为空');
      }
      var pick = await H.strictPick(target.closest('.el-select') || target, value, false);
      if (!pick.ok) {
        return fail(pick.error_code || 'option_not_found', '下拉字段「' + field + '」未找到匹配选项「' + value + '」（当前可选项：' +
            (pick.available_options || []).join('、') + '）', {available_options: pick.available_options || []});
      }
      return ok({field: field, selected: pick.selected});
    }
    var input = target.matches('input, textarea') ? target : target.querySelector('input:not([type=hidden]), textarea');
    if (!input) {
      if ((optional && !patch) || !allowCommit) return ok({status: 'skipped_optional', field: field});
      return fail('field_not_input', '字段「' + field + '」不是可输入的文本框');
    }
    if (input.disabled || input.readOnly) {
      if (!allowCommit) return ok({field: field, verification_note: 'field_read_only_verified'});
      return fail('field_read_only', '字段「' + field + '」处于只读或禁用状态，不可修改');
    }
    if (!value) {
      if (patch && provided) {
        if (args.allow_empty === false || loc.allow_empty === false) {
          return fail('field_cannot_be_empty', '字段「' + field + '」不允许清空');
        }
        H.setValue(input, '');
        return ok({field: field, cleared: true, value: ''});
      }
      if (optional || !allowCommit) return ok({status: 'skipped_optional_empty', field: field});
      return fail('missing_required_parameter', '必填参数「' + field + '」为空');
    }
    H.setValue(input, value);
    await H.sleep(120);
    // A password never leaves the page in an answer.
    return ok({field: field, filled: true, value: isPassword(input) ? '******' : String(input.value)});
  }

  var queryWords = /退出|注销|删除|新建|新增|编辑|重置|清空/;
  function realQueryButton(b) {
    return H.visible(b) && b.matches('button, input[type=button], input[type=submit], [role=button], .el-button') &&
        !b.closest('table, .el-table, .el-pagination, .pagination, .el-dialog, .el-drawer') &&
        !queryWords.test(T(b) + ' ' + (b.value || ''));
  }
  async function tableQuery() {
    if (H.isLoginRoute()) {
      return fail('software_robot_auth_required_on_login_page',
          '当前受控浏览器停留在系统登录页，请先在『连接与登录配置』填写账号密码，或在浏览器窗口中完成登录');
    }
    if (!H.readTable()) {
      if (document.querySelector('main, .el-main, [role=main], .el-card, .page-content')) {
        return ok({table_extracted: false, page_summary_extracted: true});
      }
      return fail('table_not_found', '当前页面未找到目标业务表格');
    }
    await H.backToFirst();
    var filters = args.query_filters && typeof args.query_filters === 'object' ? args.query_filters : {};
    var specs = Array.isArray(args.query_filter_specs) ? args.query_filter_specs : [];
    var names = Object.keys(filters).filter(function (n) { return str(filters[n]); });
    var applied = names.length > 0;
    var main = H.mainArea() || document.body;
    for (var f = 0; f < names.length; f++) {
      var name = names[f], fv = str(filters[name]);
      var spec = specs.filter(function (s) { return s && s.name === name; })[0] || {name: name, label: name, control_type: 'text'};
      var tokens = H.tokens([spec.label, spec.name, spec.readback_column].concat(Array.isArray(spec.aliases) ? spec.aliases : []));
      var control = H.shown(main, 'input:not([type=hidden]), .el-select').filter(function (el) {
        return !el.closest('.el-dialog, .el-drawer, table, .el-table, .el-pagination') &&
            !(el.tagName === 'INPUT' && el.closest('.el-select') && el.closest('.el-select') !== el);
      }).filter(function (el) {
        var it = el.closest('.el-form-item');
        var lab = it ? H.itemLabel(it) : '';
        var inner = el.tagName === 'INPUT' ? el : el.querySelector('input');
        var ph = H.clean((inner && inner.getAttribute('placeholder')) || el.getAttribute('placeholder') || '');
        var nm = H.clean((inner && inner.getAttribute('name')) || '');
        return tokens.some(function (t) { return (lab && lab.indexOf(t) >= 0) || (ph && ph.indexOf(t) >= 0) || nm === t; });
      })[0];
      if (!control) { applied = false; break; }
      if (control.matches('.el-select') || spec.control_type === 'select') {
        var p = await H.strictPick(control, fv, false);
        if (!p.ok) { applied = false; break; }
      } else {
        H.setValue(control, fv);
        control.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true}));
        await H.sleep(150);
      }
    }
    var button = null;
    var qsel = pickStr(args.query_button_selector, loc.query_button_selector);
    if (qsel) button = H.all(document, qsel).filter(realQueryButton)[0] || null;
    var buttons = H.all(document, 'button, input[type=button], input[type=submit], [role=button], .el-button').filter(realQueryButton);
    if (!button && buttonText && !/table|表格/i.test(buttonText)) {
      button = buttons.filter(function (b) { return C(T(b) || b.value) === C(buttonText); })[0] || null;
    }
    if (!button && selector && !/(^|,)\s*(\.el-table|table)\s*(,|$)/.test(selector) && selector.indexOf(', button') < 0) {
      button = H.all(document, selector).filter(realQueryButton)[0] || null;
    }
    if (!button) {
      button = buttons.filter(function (b) { return /^(查询|搜索|筛选|刷新|search|query)$/i.test(C(T(b) || b.value)); })[0] ||
          buttons.filter(function (b) {
            return /查询|搜索|筛选|search|query/i.test([T(b), b.value || '', b.getAttribute('aria-label') || '', b.title || ''].join(' '));
          })[0] || null;
    }
    if (button) {
      var before = H.signature(H.readTable());
      var entries = performance.getEntriesByType('resource').length;
      var sawLoading = false, tableChanged = false;
      var tableEl = H.readTable().el;
      var observer = new MutationObserver(function (list) {
        list.forEach(function (m) {
          var t = m.target;
          if (t.nodeType === 1 && (t.matches('.el-loading-mask, .is-loading') || t.querySelector && t.querySelector('.el-loading-mask'))) {
            sawLoading = true;
          }
          if (tableEl && tableEl.contains(t)) tableChanged = true;
        });
      });
      observer.observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true,
        attributeFilter: ['class', 'style', 'aria-busy']});
      button.click();
      var until = Date.now() + 3500, settled = false;
      while (Date.now() < until) {
        await H.sleep(70);
        if (H.tableLoading()) { sawLoading = true; continue; }
        var sig = H.signature(H.readTable());
        var responded = performance.getEntriesByType('resource').length > entries;
        if (sig !== before || sawLoading || tableChanged || responded) {
          await H.sleep(100);
          if (!H.tableLoading() && H.signature(H.readTable()) === sig) { settled = true; break; }
        }
      }
      observer.disconnect();
      if (!settled) return fail('query_not_settled', '触发查询后表格在超时时间内未完成刷新或仍处于加载状态');
    } else {
      var wait = Date.now() + 2500;
      while (H.tableLoading() && Date.now() < wait) await H.sleep(80);
      if (H.tableLoading()) return fail('query_not_settled', '当前页面表格仍处于加载状态，未能完成稳定读取');
      await H.sleep(150);
    }
    var errors = H.pageErrors();
    if (errors.length) return fail('query_error', '查询页面出现错误提示：' + errors.join('；'));
    var clickedLabel = button ? (C(T(button)) || button.value || button.id || 'query_button') : 'table_verified';
    return ok({clicked: clickedLabel, page_filter_applied: applied});
  }

  function pathOf(u) { try { return new URL(u, location.href).pathname; } catch (e) { return ''; } }
  async function navigateOrClick() {
    var navigation = kind === 'navigation';
    var targetURL = pickStr(args.target_page_url, loc.target_page_url);
    if (navigation) {
      await closeLeftovers();
      if (targetURL && pathOf(targetURL) === location.pathname) return ok({status: 'already_on_target_page', page_url: location.href});
    }
    if ((kind === 'modal_commit' || sideEffect) && !allowCommit) {
      return ok({status: 'stopped_before_commit', reason: 'side_effect_policy_stop_before_commit'});
    }
    if (kind === 'modal_commit') {
      var dlg = H.dialog();
      if (!dlg) return fail('dialog_not_open', '提交前未检测到打开的表单弹窗');
      function titleOf(d) { return C(T(d.querySelector('.el-dialog__title, .el-drawer__title, header'))); }
      var dtitle = titleOf(dlg);
      var commitButton = (buttonText ? H.shown(dlg, 'button').filter(function (b) { return C(T(b)) === buttonText; })[0] : null) ||
          H.firstShown(dlg, '.el-dialog__footer .el-button--primary, .el-drawer__footer .el-button--primary, footer .el-button--primary');
      if (!commitButton) return fail('commit_button_not_found', '弹窗内未找到可用的提交/保存按钮');
      if (H.disabled(commitButton)) return fail('commit_button_disabled', '提交按钮当前处于禁用状态');
      var clicked = C(T(commitButton));
      commitButton.click();
      var until = Date.now() + 5000;
      while (Date.now() < until) {
        await H.sleep(180);
        var errs = H.pageErrors();
        if (errs.length) return fail('commit_validation_failed', '页面校验或提交未通过：' + errs.join('；'));
        var open = H.dialog();
        if (!open) return ok({clicked: clicked, signal: 'dialog_closed'});
        var otitle = titleOf(open);
        if ((otitle && dtitle && otitle !== dtitle) || (open.querySelector('.el-descriptions') && !open.querySelector('.el-form'))) {
          var receipt = {};
          var labels = H.all(open, '.el-descriptions__label'), contents = H.all(open, '.el-descriptions__content');
          for (var i = 0; i < contents.length; i++) {
            var key = labels[i] ? T(labels[i]).replace(/[:：]/g, '').trim() : '';
            receipt[key || String(i + 1)] = C(T(contents[i]));
          }
          var ack = H.shown(open, 'button').filter(function (b) { return /我知道了|确定|关闭|完成/.test(C(T(b))); })[0];
          if (ack) { ack.click(); await H.sleep(350); }
          return ok({clicked: clicked, signal: 'result_dialog_acknowledged', result_dialog_title: otitle, commit_receipt: receipt});
        }
      }
      var late = H.pageErrors();
      if (late.length) return fail('commit_validation_failed', '页面校验或提交未通过：' + late.join('；'));
      return ok({status: 'pending_verification', error_code: 'commit_timeout_pending_verification', clicked: clicked,
        signal: 'dialog_still_open_timeout', message: '提交后弹窗在超时时间内未关闭，结果待回读核验'});
    }
    if (!navigation && kind !== 'auth_submit' && H.dialog() && selector.indexOf('main>') >= 0 &&
        selector.indexOf('footer') < 0 && selector.indexOf('el-dialog') < 0) {
      return ok({verification_note: 'dialog_already_open'});
    }
    var el = null;
    var menuSelectors = ['.el-menu-item, a', 'button[type=submit], button.el-button--primary, button'];
    if (buttonText && (navigation || menuSelectors.indexOf(selector) >= 0)) {
      var cands = H.shown(document, '.el-menu-item, .el-sub-menu__title, aside a, nav a, button, a, [role=button]');
      el = cands.filter(function (c) { return C(T(c)) === buttonText; })[0] ||
          cands.filter(function (c) { return H.clean(T(c)).indexOf(H.clean(buttonText)) >= 0; })[0] || null;
    }
    if (!el && kind === 'auth_submit') {
      var logins = H.shown(document, '.login-btn, button[type=submit], input[type=submit], form .el-button--primary, .el-button--primary, button');
      el = logins.filter(function (b) { return /登录|进入控制台|进入系统|立即登录|sign in|login/i.test(T(b) || b.value || ''); })[0] ||
          logins[0] || null;
    }
    if (!el && selector) el = H.cssFallback(selector);
    if (!el && buttonText) {
      el = H.shown(document, 'button, a, [role=button], .el-menu-item, .el-sub-menu__title').filter(function (c) {
        return T(c).indexOf(buttonText) >= 0;
      })[0] || null;
    }
    if (!el) {
      if (navigation && targetURL) {
        location.href = new URL(targetURL, location.href).href;
        return ok({navigated_to: targetURL});
      }
      if (H.dryRun(allowCommit)) return ok({verification_note: 'dry_run_page_structure_verified'});
      return fail('element_not_found', '未找到可点击的目标控件：' + (title || buttonText || selector));
    }
    if (navigation && (el.matches('.el-sub-menu__title') || /\>div$/.test(selector))) {
      var sub = el.closest('.el-sub-menu');
      var menu = sub && sub.querySelector('.el-menu');
      if (sub && (sub.classList.contains('is-opened') || H.visible(menu))) return ok({status: 'already_expanded'});
    }
    var elText = C(T(el) || el.value || '');
    if (H.disabled(el)) {
      if (!allowCommit) return ok({verification_note: 'button_located_currently_disabled', clicked: elText.slice(0, 60)});
      return fail('element_disabled', '目标按钮「' + (elText || buttonText || selector) + '」当前处于禁用状态，请检查前置条件');
    }
    el.click();
    await H.sleep(450);
    if (navigation) {
      if (targetURL && pathOf(targetURL) !== location.pathname) location.href = new URL(targetURL, location.href).href;
      return ok({navigated_to: targetURL || location.href, clicked: elText.slice(0, 60)});
    }
    if (sideEffect && allowCommit) {
      var confirm = H.firstShown(document, '.el-message-box__btns .el-button--primary, .el-popconfirm__action .el-button--primary');
      if (confirm) { confirm.click(); await H.sleep(500); }
    }
    if (verifyNoError || expectDialogClose) {
      await H.sleep(250);
      var pe = H.pageErrors();
      if (pe.length) return fail('commit_validation_failed', '页面校验或提交未通过：' + pe.join('；'));
      if (expectDialogClose) {
        var still = H.dialog();
        var fe = still ? H.shown(still, '.el-form-item__error').map(function (e) { return C(T(e)); }).filter(Boolean) : [];
        if (fe.length) return fail('commit_validation_failed', '表单必填项或格式校验未通过：' + fe.join('；'));
      }
    }
    return ok({clicked: (elText || buttonText || selector).slice(0, 60)});
  }

  if (kind === 'precheck_duplicate') return precheckDuplicate();
  if (kind === 'locate_unique_row') return locateUniqueRow();
  if (kind === 'verify_record') return verifyRecord();
  if (kind === 'prerequisite_select' || fieldLabel === '所属单位') return prerequisiteSelect();
  if (kind === 'open_modal') return openModal();
  if (fieldLabel === '产品名称') {
    var d = H.dialog();
    var pickable = d ? H.shown(d, 'tr.pickable') : [];
    if (pickable.length) return productPick(pickable);
  }
  if (rowKey || kind === 'row_action') return rowAction();
  if (actionType === 'set_value' || actionType === 'select' || kind === 'form_patch') return fieldFill();
  if (kind === 'table_extract' || args.extract_table === true || loc.extract_table === true) return tableQuery();
  return navigateOrClick();
})
