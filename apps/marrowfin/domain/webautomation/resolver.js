(function (H, loc) {
  loc = loc || {};
  function str(v) { return typeof v === 'string' ? v.trim() : (v == null ? '' : String(v).trim()); }
  var selector = str(loc.selector), kind = str(loc.step_kind), label = H.clean(loc.field_label);
  var placeholder = str(loc.placeholder), buttonText = str(loc.button_text), rowKey = str(loc.row_key_parameter);
  var allowCommit = loc.allow_commit !== false;
  var login = H.isLoginRoute();
  var structured = !!(H.mainArea() || document.querySelector('.el-table, .el-form'));
  function found(by, sel) { return {found: true, resolved_by: by, matched_selector: sel}; }
  if ((kind === 'precheck_duplicate' || kind === 'locate_unique_row' || kind === 'verify_record' || rowKey) &&
      H.firstShown(document, '.el-table, table')) {
    return found(kind === 'precheck_duplicate' || kind === 'locate_unique_row' || kind === 'verify_record' ? kind : 'row_key_table',
        '.el-table,table');
  }
  if (kind === 'form_patch' && loc.field_provided === false) return found('patch_field_omitted', 'body');
  if (kind === 'modal_commit' && !allowCommit && !login) return found('stop_before_commit_guard', selector || 'body');
  if (label || placeholder) {
    var scope = H.dialog() || document.body;
    var items = H.shown(scope, '.el-form-item');
    var aliases = Array.isArray(loc.label_aliases) ? loc.label_aliases : [];
    var tokens = H.tokens([loc.field_label, placeholder].concat(aliases));
    var exact = items.filter(function (it) { return tokens.indexOf(H.itemLabel(it)) >= 0; });
    if (exact.length === 1) return found('field_label_exact', '.el-form-item');
    if (exact.length > 1) return {found: false, error_code: 'field_ambiguous'};
    if (loc.strict_field_match !== true) {
      for (var i = 0; i < items.length; i++) {
        if (H.fuzzyLabel(H.itemLabel(items[i]), tokens)) return found('field_label', '.el-form-item');
      }
    }
    var controls = H.shown(scope, 'input:not([type=hidden]), textarea, .el-select, .el-switch, .el-radio-group, .el-checkbox-group')
        .filter(function (el) {
          var h = H.hint(el);
          return h && tokens.some(function (t) { return h === t || h.indexOf(t) >= 0; });
        });
    if (controls.length === 1) return found('placeholder', 'input');
    if (!allowCommit && !login && structured) return found('dry_run_field_verified', selector || 'main');
    if (label && H.genericInput(selector)) return {found: false, error_code: 'field_not_found'};
  }
  if (buttonText) {
    var wanted = H.clean(buttonText);
    var buttons = H.shown(document, 'button, a, [role=button], .el-menu-item, .el-sub-menu__title');
    for (var b = 0; b < buttons.length; b++) {
      if (H.clean(H.text(buttons[b])).indexOf(wanted) >= 0) return found('button_text', selector || 'button');
    }
    if (buttonText === '新建' || buttonText === '录入') {
      if (buttons.some(function (el) { return /新建|新增|录入|创建|添加/.test(H.text(el)); })) return found('button_text_synonym', 'button');
    }
    if (kind === 'auth_submit') {
      if (buttons.some(function (el) { return /登录|进入控制台|进入系统|立即登录|sign in|login/i.test(H.text(el)); })) {
        return found('auth_submit_synonym', 'button');
      }
    }
  }
  if (selector && !(label && H.genericInput(selector)) && H.cssFallback(selector)) return found('css_selector', selector);
  if (!allowCommit && !login && structured) return found('dry_run_page_verified', selector || 'main');
  return {found: false};
})
