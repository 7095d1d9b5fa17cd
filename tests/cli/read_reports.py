#!/usr/bin/python3
"""Reads projector-cli's reports as their consumers do and prints what they
hold, one line per suite, case and JSON object, for the tests to compare.

  read_reports.py junit FILE   the JUnit file through junitparser (the XML
                               parser refuses a file that is not well formed)
  read_reports.py json FILE    the JSON Lines file, one object a line
"""
import json
import sys


def junit(path):
    import junitparser

    xml = junitparser.JUnitXml.fromfile(path)
    for suite in xml:
        print(f"suite {suite.name} tests={suite.tests} failures={suite.failures} "
              f"errors={suite.errors} skipped={suite.skipped}")
        for case in suite:
            verdicts = [(type(r).__name__.lower(), r.type or "", r.message or "")
                        for r in case.result]
            verdict = verdicts[0] if verdicts else ("passed", "", "")
            line = case._elem.get("line", "")
            print(f"case {suite.name} | {case.name} | line={line} | {verdict[0]} | "
                  f"{verdict[1]} | {verdict[2]}")
            for result in case.result:
                if result.text:
                    print("text " + result.text.replace("\n", "|"))


def json_lines(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.endswith("\n"):
                sys.exit(f"{path}:{number}: the line does not end")
            o = json.loads(line)
            if o["type"] == "step":
                print(f"step {o['port']} {o['step']} line={o['line']} {o['result']} "
                      f"status={o['status']} reply={o['reply'].encode('latin-1')!r}")
            else:
                print(f"{o['type']} {o['port']} status={o['status']} passed={o['passed']} "
                      f"failed={o['failed']} not_run={o['not_run']}")


if __name__ == "__main__":
    {"junit": junit, "json": json_lines}[sys.argv[1]](sys.argv[2])
