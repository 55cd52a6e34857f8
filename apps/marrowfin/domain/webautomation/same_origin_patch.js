(function () {
  if (window.__lunariSameOriginOpenPatched) return;
  window.__lunariSameOriginOpenPatched = true;
  var previousOpen = window.open;
  window.open = function (url, target, features) {
    try {
      var resolved = new URL(String(url), window.location.href);
      if (resolved.origin === window.location.origin) {
        window.location.href = resolved.href;
        return window;
      }
    } catch (e) {
    }
    return previousOpen ? previousOpen.apply(window, arguments) : null;
  };
  document.addEventListener('click', function (event) {
    var node = event.target;
    var link = node && node.closest ? node.closest('a[target="_blank"][href]') : null;
    if (!link) return;
    try {
      var resolved = new URL(link.getAttribute('href'), window.location.href);
      if (resolved.origin === window.location.origin) link.setAttribute('target', '_self');
    } catch (e) {
    }
  }, true);
})();
