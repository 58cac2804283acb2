#!/usr/bin/env python3
"""Checks of the Windows program under wine64, run by scripts/windows.sh --test.

  windows-check.py reports ...   the Windows program's PDF, Word and analysis CSV,
                                 made through the real routes, against the Debian
                                 program's: the same text, the same number of
                                 pages, the dashboard figure alike to within
                                 0.5 % of its pixels, the bundled fonts embedded
  windows-check.py package ...   the package unzipped into a folder whose path
                                 has a blank and non-ASCII characters: the smoke
                                 test, the page, an analysis, a PDF that qpdf
                                 checks and a Word file that python-docx opens

Each program runs with a data folder of its own under --work. Progress and
every difference found go to standard error; the exit status is 0 when all
holds.
"""
import argparse
import io
import json
import math
import os
import re
import select
import shutil
import subprocess
import sys
import urllib.request
import zipfile

ASSET_NAME = "Насос-7 · Ω"


def say(text):
    print(f"== windows-check: {text}", file=sys.stderr, flush=True)


class Program:
    """One running server: `command` started with --no-browser on a free port."""

    def __init__(self, command, data_dir, cwd=None):
        os.makedirs(data_dir, exist_ok=True)
        env = dict(os.environ, RVLT_ESP_DATA_DIR=data_dir)
        self.process = subprocess.Popen(command + ["--no-browser", "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, cwd=cwd)
        # wine may take a while to start the first time; a program that never
        # prints its address must not hold up the stage for ever.
        ready, _, _ = select.select([self.process.stdout], [], [], 300)
        line = self.process.stdout.readline().decode("utf-8", "replace").strip() if ready else ""
        match = re.fullmatch(r"(http://127\.0\.0\.1:\d+)/\?session=([A-Za-z0-9_-]{32})", line)
        if not match:
            self.stop()
            raise RuntimeError(f"{command[-1]} printed {line!r} instead of its address")
        self.base, self.token = match.group(1), match.group(2)

    def request(self, path, body=None, token=True, timeout=600):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST")
        if token:
            req.add_header("X-RVLT-Token", self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.read()

    def stop(self):
        self.process.kill()
        self.process.wait()


def history_csv(rows=30000):
    """A long hourly history with gaps (whole days missing, single empty cells)
    and a slow wear drift, the same bytes every time."""
    channels = ["current_leakage_ma", "discharge_pressure_psi", "frequency_hz", "gas_volume_fraction_pct",
                "intake_pressure_psi", "intake_temp_c", "liquid_rate_bpd", "motor_current_a", "motor_temp_c",
                "motor_voltage_v", "sand_ppm", "vibration_g"]
    lines = ["timestamp," + ",".join(channels)]
    start = 1_672_531_200  # 2023-01-01T00:00:00Z
    hour = 0
    written = 0
    while written < rows:
        hour += 1
        if 1000 <= hour % 2000 < 1030:  # a gap of 30 hours every 2000
            continue
        t = hour / max(rows, 1)
        wear = max(0.0, t - 0.6) * 2.5
        daily = math.sin(2 * math.pi * hour / 24)
        values = [
            0.8 + 0.4 * wear + 0.02 * daily,
            2150 - 120 * wear + 8 * daily,
            55 + 0.2 * math.sin(hour / 97),
            8 + 6 * wear + 0.5 * math.sin(hour / 13),
            620 - 90 * wear + 5 * daily,
            85 + 1.5 * daily,
            1800 - 300 * wear + 20 * math.sin(hour / 31),
            62 + 9 * wear + 0.6 * daily,
            118 + 22 * wear + 1.2 * daily,
            2300 + 10 * math.sin(hour / 53),
            12 + 40 * wear + 2 * abs(math.sin(hour / 7)),
            0.35 + 0.9 * wear + 0.03 * daily,
        ]
        cells = [f"{v:.3f}" for v in values]
        if written % 997 == 0:
            cells[written % len(cells)] = ""
        stamp = start + hour * 3600
        lines.append(f"{format_time(stamp)}," + ",".join(cells))
        written += 1
    return "\r\n".join(lines) + "\r\n"


def format_time(epoch):
    import datetime
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def analyse(program, demo, csv_text="", asset_name=None):
    asset = {} if asset_name is None else {"asset_name": asset_name}
    program.request("/api/analyze", {"asset": asset, "thresholds": {}, "demo": demo, "csv": csv_text})
    return {kind: program.request(f"/api/export/{kind}") for kind in ("csv", "pdf", "word")}


def run(command, *arguments):
    return subprocess.run(list(command) + list(arguments), check=True, capture_output=True).stdout


def pdf_text(path):
    return run(["pdftotext", "-enc", "UTF-8", path, "-"]).decode("utf-8")


def pdf_pages(path):
    info = run(["pdfinfo", path]).decode("utf-8", "replace")
    return int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))


def pdf_fonts(path):
    """(name, embedded) of every font of the PDF, from pdffonts."""
    rows = run(["pdffonts", path]).decode("utf-8", "replace").splitlines()[2:]
    fonts = []
    for row in rows:
        parts = row.split()
        # name type [encoding...] emb sub uni object ID: emb is the fourth field from the end.
        fonts.append((parts[0], parts[-5] == "yes"))
    return fonts


def word_text(data):
    with zipfile.ZipFile(io.BytesIO(data)) as docx:
        xml = docx.read("word/document.xml").decode("utf-8")
    paragraphs = re.findall(r"<w:p[ >].*?</w:p>", xml, re.S)
    return "\n".join("".join(re.findall(r"<w:t(?: [^>]*)?>([^<]*)</w:t>", p)) for p in paragraphs)


def word_images(data):
    with zipfile.ZipFile(io.BytesIO(data)) as docx:
        return {name: docx.read(name) for name in sorted(docx.namelist()) if name.endswith(".png")}


# The moment of the export appears in each report; it is the one text allowed
# to differ between two programs run one after the other.
MOMENT = re.compile(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?( ?UTC|Z|[+-]\d{2}:?\d{2})?")


def without_moments(text, moments):
    for moment in moments:
        text = text.replace(moment, "<generated>")
    return text


def generated_moments(csv_bytes):
    """The generated_at values of an analysis CSV (the export's moment, in the
    forms the reports print it)."""
    text = csv_bytes.decode("utf-8")
    found = set()
    for match in re.finditer(r"generated_at[^\r\n]*", text):
        for moment in MOMENT.finditer(match.group(0)):
            found.add(moment.group(0))
    return found


def moment_forms(moments):
    forms = set(moments)
    for moment in moments:
        # Reports print the same instant shortened: to the minute, with a blank.
        m = re.match(r"(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})(:\d{2})?", moment)
        if m:
            forms.update({f"{m.group(1)} {m.group(2)}", f"{m.group(1)}T{m.group(2)}",
                          f"{m.group(1)} {m.group(2)}{m.group(3) or ''}"})
    return sorted(forms, key=len, reverse=True)


def compare_png(debian, windows):
    from PIL import Image, ImageChops
    a = Image.open(io.BytesIO(debian)).convert("RGB")
    b = Image.open(io.BytesIO(windows)).convert("RGB")
    if a.size != b.size:
        return f"sizes differ: {a.size} on Debian, {b.size} on Windows"
    difference = ImageChops.difference(a, b)
    channels = difference.split()
    over = [channel.point(lambda v: 255 if v > 8 else 0) for channel in channels]
    mask = ImageChops.lighter(ImageChops.lighter(over[0], over[1]), over[2])
    changed = mask.histogram()[255]
    share = changed / (a.size[0] * a.size[1])
    say(f"  dashboard figure: {changed} of {a.size[0] * a.size[1]} pixels differ by more than 8 ({share:.4%})")
    return None if share <= 0.005 else f"{share:.3%} of the dashboard's pixels differ by more than 8 levels"


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a.splitlines(), b.splitlines())):
        if x != y:
            return f"line {i + 1}: Debian {x!r}, Windows {y!r}"
    return f"lengths differ: {len(a)} and {len(b)}"


def compare_case(name, debian, windows, work):
    problems = []
    moments = moment_forms(generated_moments(debian["csv"]) | generated_moments(windows["csv"]))
    # The analysis CSV: byte for byte, apart from generated_at.
    d_csv = without_moments(debian["csv"].decode("utf-8"), moments)
    w_csv = without_moments(windows["csv"].decode("utf-8"), moments)
    for side, exports in (("debian", debian), ("windows", windows)):
        with open(os.path.join(work, f"{name}-{side}.csv"), "wb") as f:
            f.write(exports["csv"])
    if d_csv != w_csv:
        problems.append(f"analysis CSV: {first_difference(d_csv, w_csv)}")
    # The PDF: the text pdftotext extracts, the pages, the fonts.
    paths = {}
    for side, exports in (("debian", debian), ("windows", windows)):
        paths[side] = os.path.join(work, f"{name}-{side}.pdf")
        with open(paths[side], "wb") as f:
            f.write(exports["pdf"])
        with open(os.path.join(work, f"{name}-{side}.docx"), "wb") as f:
            f.write(exports["word"])
    d_text = without_moments(pdf_text(paths["debian"]), moments)
    w_text = without_moments(pdf_text(paths["windows"]), moments)
    if d_text != w_text:
        problems.append(f"PDF text: {first_difference(d_text, w_text)}")
    pages = (pdf_pages(paths["debian"]), pdf_pages(paths["windows"]))
    say(f"  PDF pages: {pages[0]} on Debian, {pages[1]} on Windows")
    if pages[0] != pages[1]:
        problems.append(f"PDF pages: {pages[0]} on Debian, {pages[1]} on Windows")
    fonts = pdf_fonts(paths["windows"])
    say(f"  Windows PDF fonts: {', '.join(sorted({f[0] for f in fonts}))}")
    strays = [f for f in fonts if not re.search(r"\+(Inter|DejaVu)", f[0]) or not f[1]]
    if not fonts or strays:
        problems.append(f"PDF fonts not the bundled ones, embedded: {strays or 'none at all'}")
    # The Word report: the text of its document XML, and its dashboard figure.
    d_word = without_moments(word_text(debian["word"]), moments)
    w_word = without_moments(word_text(windows["word"]), moments)
    if d_word != w_word:
        problems.append(f"Word text: {first_difference(d_word, w_word)}")
    d_images, w_images = word_images(debian["word"]), word_images(windows["word"])
    if list(d_images) != list(w_images) or not d_images:
        problems.append(f"Word images: {list(d_images)} on Debian, {list(w_images)} on Windows")
    else:
        for image in d_images:
            problem = compare_png(d_images[image], w_images[image])
            if problem:
                problems.append(f"{image}: {problem}")
    return problems


def check_reports(args):
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    history = history_csv()
    cases = [("demo", dict(demo=True)), ("history", dict(demo=False, csv_text=history, asset_name=ASSET_NAME))]
    results = {}
    for side, command in (("debian", [args.debian]), ("windows", [args.wine, args.windows])):
        say(f"the {side} program")
        program = Program(command, os.path.join(work, f"{side}-data"))
        try:
            results[side] = {name: analyse(program, **case) for name, case in cases}
        finally:
            program.stop()
    problems = []
    for name, _ in cases:
        say(f"comparing the {name} analysis")
        problems += [f"{name}: {p}" for p in compare_case(name, results["debian"][name], results["windows"][name],
                                                         work)]
    for problem in problems:
        print(f"windows-check: {problem}", file=sys.stderr)
    return 1 if problems else 0


def check_package(args):
    shutil.rmtree(args.work, ignore_errors=True)
    folder = os.path.join(args.work, "Ravolith Проверка ß")
    os.makedirs(folder)
    with zipfile.ZipFile(args.package) as package:
        package.extractall(folder)
    exe = os.path.join(folder, "ravolith-welvantis.exe")
    problems = []
    say(f"unzipped into {folder}")
    env = dict(os.environ, RVLT_ESP_DATA_DIR=os.path.join(args.work, "smoke-data"))
    smoke = subprocess.run([args.wine, exe, "--smoke-test"], capture_output=True, env=env, cwd=folder, timeout=600)
    line = smoke.stdout.decode("utf-8", "replace").strip()
    if smoke.returncode != 0 or not line.startswith('{"modes": ') or not line.endswith('"title": "Ravolith Welvantis"}'):
        problems.append(f"smoke test: status {smoke.returncode}, {line[:200]!r}")
    # Started from elsewhere, as a double click on the .exe or a shortcut may.
    program = Program([args.wine, exe], os.path.join(args.work, "data"), cwd=args.work)
    try:
        page = program.request(f"/?session={program.token}", token=False).decode("utf-8", "replace")
        if "<html" not in page.lower():
            problems.append("the page is not HTML")
        exports = analyse(program, demo=True, asset_name=ASSET_NAME)
    finally:
        program.stop()
    pdf = os.path.join(args.work, "report.pdf")
    docx_path = os.path.join(args.work, "report.docx")
    with open(pdf, "wb") as f:
        f.write(exports["pdf"])
    with open(docx_path, "wb") as f:
        f.write(exports["word"])
    qpdf = subprocess.run(["qpdf", "--check", pdf], capture_output=True)
    if qpdf.returncode != 0:
        problems.append(f"qpdf --check: {qpdf.stdout.decode()[-300:]}")
    fonts = pdf_fonts(pdf)
    if not fonts or any(not re.search(r"\+(Inter|DejaVu)", name) or not embedded for name, embedded in fonts):
        problems.append(f"PDF fonts: {fonts}")
    try:
        import docx
        document = docx.Document(docx_path)
        if not any(ASSET_NAME in p.text for p in document.paragraphs) and \
                not any(ASSET_NAME in c.text for t in document.tables for r in t.rows for c in r.cells):
            problems.append("the Word report does not name the asset")
    except Exception as error:  # python-docx raises several kinds for a broken file
        problems.append(f"python-docx: {error}")
    say(f"PDF {len(exports['pdf'])} bytes, Word {len(exports['word'])} bytes")
    for problem in problems:
        print(f"windows-check: package: {problem}", file=sys.stderr)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=["reports", "package"])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--windows", required=True, help="the Windows program built in place")
    parser.add_argument("--debian", required=True, help="the Debian program")
    parser.add_argument("--package", required=True, help="the package zip")
    parser.add_argument("--work", required=True, help="a folder for the check's files (emptied first)")
    args = parser.parse_args()
    if args.check == "reports" and not os.access(args.debian, os.X_OK):
        print(f"windows-check: no Debian program at {args.debian} (set RVLT_DEBIAN_BINARY)", file=sys.stderr)
        return 1
    return check_reports(args) if args.check == "reports" else check_package(args)


if __name__ == "__main__":
    sys.exit(main())
