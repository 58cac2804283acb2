#!/usr/bin/env python3
"""Runs two builds of the program on the same requests and compares, byte for
byte, what they answer and what they store: for checking that a change meant to
keep behaviour does keep it.

    python3 scripts/compare_answers.py OLD_BINARY NEW_BINARY

Each program runs with its own empty data folder. The inputs are the demo, a
messy CSV (aliases, quotes, blank lines, gaps, CRLF, a byte-order mark), a
field export read through an import object, and a 200,000-row history; for
each: the analysis answer, the stored result text, the analysis CSV export,
the inspection and a sensitivity run; then the drawn view of the long history,
every stored assessment read back whole and as a view, a zoom, and the
history listings. Prints one line per comparison and ends
with status 1 when any differs.
"""
import json
import math
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Program:
    def __init__(self, binary, data_dir):
        env = dict(os.environ, RVLT_ESP_DATA_DIR=data_dir)
        self.data_dir = data_dir
        self.process = subprocess.Popen([binary, "--no-browser", "--port", "0"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        m = re.match(r"http://127\.0\.0\.1:(\d+)/\?session=(\S+)", line)
        if not m:
            raise SystemExit(f"{binary}: no address line: {line!r}")
        self.base, self.token = f"http://127.0.0.1:{m.group(1)}", m.group(2)

    def request(self, method, path, body=None):
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"X-RVLT-Token": self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=600) as res:
                return res.status, res.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()

    def stored_results(self):
        db = sqlite3.connect(os.path.join(self.data_dir, "assets.db"))
        rows = db.execute("SELECT result_json FROM assessments ORDER BY id").fetchall()
        db.close()
        return [r[0] for r in rows]

    def assessment_ids(self):
        db = sqlite3.connect(os.path.join(self.data_dir, "assets.db"))
        rows = db.execute("SELECT id FROM assessments ORDER BY id").fetchall()
        db.close()
        return rows

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def messy_csv():
    lines = ["\ufefftimestamp,Motor Current,motor_temp_c,\"intake_pressure_psi\",discharge_pressure_psi,"
             "vibration_g,liquid_rate_bpd,gas_volume_fraction_pct"]
    for i in range(400):
        t = f"2026-01-{1 + i // 24:02d}T{i % 24:02d}:00:00Z"
        cur = f"{82 + 0.01 * i + (5 if i % 97 == 0 else 0):.3f}"
        temp = "" if i % 53 == 0 else f"{110 + 0.02 * i:.2f}"
        intake = "NaN" if i % 71 == 0 else f"{1200 - 0.3 * i:.1f}"
        lines.append(f"{t},{cur},{temp},\"{intake}\",{2800 + i % 7},{0.12 + 0.0004 * i:.4f},"
                     f"{4000 - i},{12 + (i % 13) * 0.1:.1f}")
        if i % 111 == 0:
            lines.append("")
    return "\r\n".join(lines) + "\r\n"


def long_csv(rows):
    out = ["timestamp,motor_current_a,motor_temp_c,intake_pressure_psi,discharge_pressure_psi,"
           "vibration_g,liquid_rate_bpd,gas_volume_fraction_pct"]
    for i in range(rows):
        minutes = i * 5
        d, rem = divmod(minutes, 1440)
        h, m = divmod(rem, 60)
        year_day = d
        t = f"2020-01-01T{h:02d}:{m:02d}:00Z" if year_day == 0 else None
        # Whole days as epoch offsets keep the generator simple and exact.
        secs = 1577836800 + minutes * 60
        t = __import__("datetime").datetime.utcfromtimestamp(secs).strftime("%Y-%m-%dT%H:%M:%SZ")
        drift = i / rows
        out.append(f"{t},{80 + 6 * drift + math.sin(i / 50):.3f},{108 + 20 * drift:.3f},"
                   f"{1250 - 300 * drift:.2f},{2900 + math.cos(i / 30):.2f},{0.1 + 0.3 * drift ** 2:.4f},"
                   f"{4100 - 900 * drift:.1f},{10 + 8 * drift:.2f}")
    return "\n".join(out) + "\n"


def cases():
    asset = {"asset_name": "ESP-CMP"}
    historian = open(os.path.join(ROOT, "fuzz/corpus/telemetry_import/historian.csv")).read()
    import_object = json.loads(open(os.path.join(ROOT, "fuzz/corpus/telemetry_import/import_historian.txt"))
                               .read().split("\n", 1)[0])
    return [
        ("demo", {"asset": asset, "demo": True, "csv": ""}),
        ("messy CSV", {"asset": asset, "demo": False, "csv": messy_csv()}),
        ("field export", {"asset": asset, "demo": False, "csv": historian, "import": import_object}),
        ("200,000 rows", {"asset": asset, "demo": False, "csv": long_csv(200_000)}),
    ]


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    results = {}
    for label, binary in (("old", sys.argv[1]), ("new", sys.argv[2])):
        with tempfile.TemporaryDirectory(prefix="rvlt-compare-") as data_dir:
            program = Program(binary, data_dir)
            got = {}
            try:
                for name, body in cases():
                    text = json.dumps(body)
                    got[name + ": answer"] = program.request("POST", "/api/analyze", text)
                    got[name + ": export CSV"] = program.request("GET", "/api/export/csv")
                    got[name + ": sensitivity"] = program.request(
                        "POST", "/api/sensitivity",
                        json.dumps({"parameter": "gas_volume_fraction_pct", "min": 0.7, "max": 1.3, "steps": 3}))
                    if body.get("csv"):
                        got[name + ": inspect"] = program.request("POST", "/api/inspect",
                                                                  json.dumps({"csv": body["csv"][:200_000]}))
                # The drawn view and the zoom of a long history, and the history
                # listings, which read the stored results back.
                view = dict(cases()[-1][1], view={"width": 1000})
                got["200,000 rows: view answer"] = program.request("POST", "/api/analyze", json.dumps(view))
                ids = [row[0] for row in program.assessment_ids()]
                for i in ids:
                    got[f"assessment {i}: whole"] = program.request("GET", f"/api/assessments/{i}")
                    got[f"assessment {i}: view"] = program.request("GET", f"/api/assessments/{i}?width=640")
                got["zoom"] = program.request(
                    "GET", f"/api/assessments/{ids[-1]}?width=500&from=2020-03-01T00:00:00Z&to=2020-04-15T12:00:00Z")
                got["assets"] = program.request("GET", "/api/assets")
                got["assessments"] = program.request("GET", "/api/assessments")
                got["project"] = program.request("GET", "/api/project")
                got["stored results"] = (200, "\n".join(program.stored_results()).encode())
            finally:
                program.stop()
            results[label] = got
    differ = 0
    for key in results["old"]:
        old, new = results["old"][key], results["new"].get(key)
        # The CSV export and the project name the moment they were made.
        norm = lambda r: (r[0], re.sub(rb'(generated_at|exported_at|updated_at)[^\n,]*', b"", r[1]))
        same = new is not None and norm(old) == norm(new)
        differ += not same
        print(f"{'same' if same else 'DIFFERENT'}  {key}  (status {old[0]}, {len(old[1]):,} bytes)")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
