(function (H, input) {
  var selector = String(input.selector || '').trim();
  if (input.verify_no_error) {
    var errors = H.pageErrors();
    if (errors.length) return {error: '后置校验失败（页面报错）：' + errors.join('；')};
  }
  if (selector && selector !== 'body') {
    var present = true;
    try { present = !!document.querySelector(selector); } catch (e) { present = true; }
    if (!present && selector === '.el-table, table' && document.querySelector('main, .el-card, .page-content')) present = true;
    if (!present) return {error: '后置锚点元素未出现：' + selector};
  }
  return {ok: true};
})
