(function () {
  var visible = false;
  var inputs = document.querySelectorAll('input[type="password"]');
  for (var i = 0; i < inputs.length; i++) {
    var r = inputs[i].getBoundingClientRect();
    if (r.width > 0 && r.height > 0) visible = true;
  }
  return {address: location.href, password: visible};
})()
