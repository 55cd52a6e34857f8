import ast
import sys


def proven(path, keyword):
    with open(path, "rb") as f:
        data = f.read(262145)
    if len(data) > 262144:
        return False
    tree = ast.parse(data, filename="authorized_skill_entry")
    run = None
    for node in tree.body:
        if isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str):
            continue
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            if run is not None:
                return False
            for alias in node.names:
                if alias.name == "*":
                    return False
                bound = alias.asname if alias.asname else alias.name.split(".")[0]
                if bound == "run":
                    return False
            continue
        if type(node) is ast.FunctionDef and node.name == "run" and run is None:
            run = node
            continue
        return False
    if run is None or run.decorator_list or run.returns is not None:
        return False
    if getattr(run, "type_params", None):
        return False
    args = run.args
    if args.kwarg is not None or args.defaults or any(d is not None for d in args.kw_defaults):
        return False
    for a in list(args.posonlyargs) + list(args.args) + list(args.kwonlyargs):
        if a.arg == keyword or a.annotation is not None:
            return False
    if args.vararg is not None and args.vararg.annotation is not None:
        return False
    return True


try:
    ok = proven(sys.argv[1], sys.argv[2])
except Exception:
    ok = False
if ok:
    print("closed-entry-rejects-keyword")
    sys.exit(0)
sys.exit(1)
