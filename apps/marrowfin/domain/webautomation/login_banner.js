(function () {
  if (!document.body || document.getElementById('__lunari_login_banner')) return false;
  var pill = document.createElement('div');
  pill.id = '__lunari_login_banner';
  pill.style.cssText = 'position:fixed;top:12px;left:50%;transform:translateX(-50%);z-index:2147483647;' +
      'background:#0d9488;color:#fff;font-weight:bold;font-size:14px;padding:8px 18px;border-radius:999px;' +
      'box-shadow:0 4px 12px rgba(0,0,0,.2);pointer-events:none;';
  pill.textContent = '🔐 月岚软件机器人：请在此浏览器窗口完成系统登录，登录成功后将自动继续执行…';
  document.body.appendChild(pill);
  return true;
})()
