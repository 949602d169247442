"""Renders corpus cases with the reference engine and prints the results as JSON.

usage: oracle.py CORPUS_FILE...

A corpus file is either a JSON list of cases
  {"name": ..., "template": ..., "context": {...}, "options": {...}, "fails": bool}
or a template file NAME.j2 with an optional context NAME.json next to it.
Templates named by include/import/extends come from the corpus's lib/ folder.
The output maps "<file>:<case name>" to {"ok": true, "output": ...} or
{"ok": false, "error": ...}. Exit status 3 means the reference engine is missing.
"""
import json
import os
import sys

try:
    import jinja2
except ImportError:  # the differential tests skip themselves
    sys.exit(3)


def make_env(options, lib):
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(lib),
        trim_blocks=options.get("trim_blocks", False),
        lstrip_blocks=options.get("lstrip_blocks", False),
        keep_trailing_newline=options.get("keep_trailing_newline", False),
    )
    # The same extensions the C++ side registers for the corpus.
    env.filters["shout"] = lambda v, mark="!": str(v).upper() + mark
    env.tests["positive"] = lambda v: v > 0
    env.globals["double"] = lambda x: x * 2
    return env


def load_cases(path):
    if path.endswith(".j2"):
        with open(path, encoding="utf-8", newline="") as f:
            template = f.read()
        ctx_path = path[:-3] + ".json"
        context = {}
        if os.path.exists(ctx_path):
            with open(ctx_path, encoding="utf-8") as f:
                context = json.load(f)
        return [{"name": os.path.basename(path), "template": template, "context": context}]
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    results = {}
    for path in sys.argv[1:]:
        lib = os.path.join(os.path.dirname(os.path.abspath(path)), "lib")
        for case in load_cases(path):
            env = make_env(case.get("options", {}), lib)
            key = os.path.basename(path) + ":" + case["name"]
            try:
                out = env.from_string(case["template"]).render(**case.get("context", {}))
                results[key] = {"ok": True, "output": out}
            except RecursionError:
                results[key] = {"ok": False, "error": "RecursionError"}
            except Exception as e:  # any failure counts as "the template fails"
                results[key] = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
