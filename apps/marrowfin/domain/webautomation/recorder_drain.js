(function () {
  var KEY = '__lunariRecorderQueue';
  var taken = Array.isArray(window.__lunariRecorderQueue) ? window.__lunariRecorderQueue : [];
  try {
    var saved = JSON.parse(window.sessionStorage.getItem(KEY));
    if (Array.isArray(saved) && saved.length > taken.length) taken = saved;
  } catch (e) {
  }
  window.__lunariRecorderQueue = [];
  try { window.sessionStorage.removeItem(KEY); } catch (e) {}
  return taken;
})()
