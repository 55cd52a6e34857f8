(function () {
  function collapse(s) { return String(s == null ? '' : s).replace(/\s+/g, ' ').trim(); }
  function get(o, path) {
    var parts = path.split('.');
    for (var i = 0; i < parts.length; i++) {
      if (o == null || typeof o !== 'object') return undefined;
      o = o[parts[i]];
    }
    return o;
  }
  var paths = ['username', 'userName', 'account', 'realName', 'nickName', 'name', 'user.username', 'user.name',
    'userInfo.username', 'userInfo.name'];
  try {
    for (var i = 0; i < localStorage.length; i++) {
      var key = localStorage.key(i);
      if (!/user|account|profile|auth|login/i.test(key)) continue;
      var raw = localStorage.getItem(key) || '';
      if (raw.charAt(0) !== '{') continue;
      var obj;
      try { obj = JSON.parse(raw); } catch (e) { continue; }
      for (var p = 0; p < paths.length; p++) {
        var v = get(obj, paths[p]);
        if (v === undefined || v === null) continue;
        var name = collapse(v);
        if (name.length >= 2 && name.length <= 40) return name;
        break;
      }
    }
  } catch (e) {}
  var words = ['登录', '退出', '退出登录', '个人中心', '设置', '帮助'];
  var sels = ['.user-name', '.username', '.account-name', '.header-user', '.avatar-wrapper', '.el-dropdown-link',
    'header .el-dropdown', '.navbar .el-dropdown'];
  for (var s = 0; s < sels.length; s++) {
    var all = document.querySelectorAll(sels[s]);
    for (var j = 0; j < all.length; j++) {
      var text = collapse(all[j].innerText || all[j].textContent);
      if (text.length < 2 || text.length > 32 || words.indexOf(text) >= 0) continue;
      return text.replace(/\s*(退出登录|退出|个人中心)[\s\S]*$/, '').trim();
    }
  }
  return '';
})()
