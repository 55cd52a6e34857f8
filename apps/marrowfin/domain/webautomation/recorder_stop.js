(function () {
  if (typeof window.__lunariRecorderUninstall === 'function') window.__lunariRecorderUninstall();
  return true;
})()
