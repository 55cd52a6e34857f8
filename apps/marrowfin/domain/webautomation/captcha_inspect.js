(function (forceInteractive) {
  void forceInteractive;
  if (window.__lunariCaptchaVerified === true) return {present: false, verified: true};
  function visible(el) { var r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; }
  function first(list, test) {
    for (var i = 0; i < list.length; i++) if (visible(list[i]) && test(list[i])) return list[i];
    return null;
  }
  var input = first(document.querySelectorAll('input'), function (el) {
    var ph = String(el.getAttribute('placeholder') || ''), name = String(el.name || '') + ' ' + String(el.id || '');
    return ph.indexOf('验证码') >= 0 || /captcha/i.test(name) || String(el.getAttribute('aria-label') || '').indexOf('验证码') >= 0;
  });
  var slider = first(document.querySelectorAll('.geetest_slider_button, .nc_iconfont, .btn_slide, [class*="captcha-slider"]'),
      function () { return true; });
  if (!input && !slider) return {present: false};
  if (input) {
    input.style.outline = '2px solid #14b8a6';
    input.scrollIntoView({block: 'center'});
  }
  var sms = first(document.querySelectorAll('button, a, span'), function (el) {
    return /获取验证码|发送验证码|短信验证码/.test(String(el.innerText || ''));
  });
  var kind = slider ? 'slider' : (sms ? 'sms' : 'image');
  var prompts = {
    slider: '检测到页面存在滑块/行为验证码，请在打开的受控浏览器中完成滑块验证后点击“已完成验证，继续执行”。',
    sms: '检测到页面需要短信/动态验证码，可点击“触发发送验证码”并在下方输入收到的验证码。',
    image: '检测到页面需要输入图形验证码，请根据下方实时网页画面输入验证码后继续执行。'};
  return {present: true, verified: false, kind: kind, prompt: prompts[kind], page_url: location.href,
    page_title: document.title, can_refresh: true, can_send_sms: !!sms,
    expected_hint: String(window.__lunariExpectedCaptcha || '')};
})
