(function (selector) {
  var el = null;
  try { el = document.querySelector(selector); } catch (e) { el = null; }
  if (!el) {
    var m = /^body>div(:nth-of-type\(\d+\))?>(.+)$/.exec(selector);
    if (m) {
      var all = [];
      try { all = document.querySelectorAll(m[2]); } catch (e) { all = []; }
      for (var i = 0; i < all.length && !el; i++) {
        var r = all[i].getBoundingClientRect();
        if (r.width > 0 && r.height > 0) el = all[i];
      }
    }
  }
  if (!el) throw 'element_not_found';
  var password = document.querySelector('input[type="password"]');
  if (!password) throw 'authentication_form_required';
  var form = el.form || el.closest('form') || password.form;
  if (form && !form.contains(el)) {
    var box = el.closest('.el-form, .ant-form, [class*="login"], [class*="auth"]');
    if (!box) throw 'authentication_control_outside_form';
  }
  el.click();
  return {authenticated: true};
})
