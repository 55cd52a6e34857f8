(async function (action, code) {
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function visible(el) { var r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; }
  function first(list, test) {
    for (var i = 0; i < list.length; i++) if (visible(list[i]) && test(list[i])) return list[i];
    return null;
  }
  var hint = String(window.__lunariExpectedCaptcha || '');
  function codeInput() {
    return first(document.querySelectorAll('input[data-lunari-captcha-input="1"]'), function () { return true; }) ||
        first(document.querySelectorAll('input'), function (el) {
          var ph = String(el.getAttribute('placeholder') || ''), name = String(el.name || '') + ' ' + String(el.id || '');
          return ph.indexOf('验证码') >= 0 || /captcha/i.test(name) ||
              String(el.getAttribute('aria-label') || '').indexOf('验证码') >= 0;
        });
  }
  if (action === 'refresh_captcha') {
    var refresh = document.getElementById('lunari-captcha-refresh') ||
        first(document.querySelectorAll('img'), function (img) {
          return /captcha/i.test(String(img.getAttribute('src') || '')) ||
              String(img.getAttribute('alt') || '').indexOf('验证码') >= 0 || !!img.closest('[class*="captcha"]');
        });
    if (refresh) refresh.click();
    await sleep(250);
    return {resolved: false, prompt: '已刷新验证码图片，请按最新画面输入验证码。', expected_hint: hint};
  }
  if (action === 'send_sms') {
    var sms = first(document.querySelectorAll('button, a, span'), function (el) {
      return /获取验证码|发送验证码|短信验证码/.test(String(el.innerText || ''));
    });
    if (sms) sms.click();
    await sleep(300);
    return {resolved: false, prompt: '已点击页面获取验证码按钮，请输入收到的验证码。'};
  }
  if (action === 'manual_continue') {
    window.__lunariCaptchaVerified = true;
    var box = document.getElementById('lunari-interactive-captcha-box');
    if (box) box.remove();
    return {resolved: true};
  }
  var input = codeInput();
  if (!input) { window.__lunariCaptchaVerified = true; return {resolved: true}; }
  if (!code) return {resolved: false, error: '请输入验证码后再点击提交。'};
  if (hint && hint.toLowerCase() !== code.toLowerCase()) {
    return {resolved: false, error: '输入的验证码与图片不一致（不区分大小写），请核对或点击“换一张”重试。', expected_hint: hint};
  }
  var setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  setter.set.call(input, code);
  input.dispatchEvent(new Event('input', {bubbles: true}));
  input.dispatchEvent(new Event('change', {bubbles: true}));
  window.__lunariCaptchaVerified = true;
  await sleep(200);
  var frame = document.getElementById('lunari-interactive-captcha-box');
  if (frame) frame.style.borderColor = '#10b981';
  return {resolved: true, filled_code: code};
})
