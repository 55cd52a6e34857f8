(function () {
  if ((location.pathname + location.hash).toLowerCase().indexOf('/login') >= 0) return false;
  var inputs = document.querySelectorAll('input[type="password"]');
  for (var i = 0; i < inputs.length; i++) {
    var r = inputs[i].getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && !inputs[i].closest('.el-dialog, .el-drawer, [role=dialog]')) return false;
  }
  return !!document.querySelector('aside, .el-aside, .el-menu, [role=menubar], nav');
})()
