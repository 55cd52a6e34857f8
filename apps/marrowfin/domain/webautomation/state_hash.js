(function () {
  var body = document.body;
  var text = body ? String(body.innerText || '').slice(0, 20000) : '';
  var fields = [];
  var controls = document.querySelectorAll('input, textarea, select');
  for (var i = 0; i < controls.length && fields.length < 200; i++) {
    var c = controls[i];
    var isPassword = c.tagName === 'INPUT' && String(c.type).toLowerCase() === 'password';
    fields.push({n: c.name || c.id || '', v: isPassword ? '<redacted>' : String(c.value)});
  }
  return JSON.stringify({url: location.href, title: document.title, text: text, fields: fields});
})()
