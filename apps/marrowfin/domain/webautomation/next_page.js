(async function () {
  function visible(el) {
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function usable(b) {
    return visible(b) && !b.disabled && !b.classList.contains('is-disabled') && b.getAttribute('aria-disabled') !== 'true';
  }
  var candidates = document.querySelectorAll(".el-pagination button.btn-next, .ant-pagination-next button, " +
      "button[aria-label*='下一页'], li.next:not(.disabled) a");
  var next = null;
  for (var i = 0; i < candidates.length && !next; i++) if (usable(candidates[i])) next = candidates[i];
  if (!next) return {clicked: false, loaded: false};
  function signature() {
    var rows = [];
    document.querySelectorAll('tbody tr').forEach(function (tr) {
      if (visible(tr)) rows.push(String(tr.innerText || '').replace(/\s+/g, ' ').trim());
    });
    return rows.join('||');
  }
  function activePage() {
    var all = document.querySelectorAll(".el-pagination .el-pager li.number.is-active, .ant-pagination-item-active, " +
        ".pagination .active, [aria-current='page']");
    for (var i = 0; i < all.length; i++) {
      if (!visible(all[i])) continue;
      var n = parseInt(String(all[i].innerText).trim(), 10);
      return n > 0 ? n : null;
    }
    return null;
  }
  function loading() {
    var all = document.querySelectorAll(".el-loading-mask, .ant-spin-spinning, .ant-table-loading, [aria-busy='true']");
    for (var i = 0; i < all.length; i++) {
      var s = getComputedStyle(all[i]);
      if (visible(all[i]) && s.display !== 'none' && s.visibility !== 'hidden' && s.opacity !== '0') return true;
    }
    return false;
  }
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  var before = signature();
  var page = activePage();
  var expected = page === null ? null : page + 1;
  next.click();
  var started = Date.now();
  while (Date.now() - started < 4000) {
    await pause(80);
    if (loading()) continue;
    var now = activePage();
    if (expected !== null && now !== null && now !== expected) continue;
    var sig = signature();
    if (sig !== before) {
      await pause(60);
      if (!loading() && signature() === sig) return {clicked: true, loaded: true, page: activePage()};
    }
  }
  return {clicked: true, loaded: false};
})()
