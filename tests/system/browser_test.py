#!/usr/bin/env python3
"""A real browser loads the demo site from quillo: the stylesheets apply, the module script
runs, the SVGs decode and data.json arrives, also the stylesheet whose first bytes are "<!--"
and the SVG that opens with a comment (content that alone looks like HTML); access.log holds
one record per fetched resource, each with the browser's User-Agent; the badge's text, as
Chromium lays it out, fits inside the badge. Also leaves a screenshot of the page in OUT_DIR.

usage: browser_test.py QUILLO_BINARY SOURCE_DIR OUT_DIR"""

import html
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import urllib.request
import zlib

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, fail, read_records, run  # noqa: E402

BROWSER_TIMEOUT = 90
VIRTUAL_TIME_BUDGET_MS = 5000
WINDOW = (1100, 1200)
PAPER = (244, 241, 234)  # body background in style.css
ACCENT = (31, 78, 95)  # masthead background in style.css
# Every resource the page pulls in, by request path, with the file that answers it.
RESOURCES = {
    "/": "index.html",
    "/style.css": "style.css",
    "/app.mjs": "app.mjs",
    "/logo.svg": "logo.svg",
    "/data.json": "data.json",
    "/comment.css": "comment.css",
    "/badge.svg": "badge.svg",
}
# The assets whose content alone looks like HTML, with the page's check for each.
COMMENT_ASSETS = {"/comment.css": "commentCssApplied", "/badge.svg": "commentSvgLoaded"}
FAVICON = "/favicon.ico"
# Measures the badge's text as Chromium lays it out with this machine's fonts: the SVG inlined
# in a page of its own (an <img> hides its inside), the text's box against the badge's.
BADGE = "badge.svg"
BADGE_PROBE = "badge-probe.html"
BADGE_PROBE_PAGE = """<!DOCTYPE html>
<meta charset="utf-8">
<div id="holder"></div>
<pre id="probe"></pre>
<script type="module">
const source = await (await fetch("%s")).text();
const svg = new DOMParser().parseFromString(source, "image/svg+xml").documentElement;
document.getElementById("holder").append(svg);
const text = svg.querySelector("text").getBBox();
const icon = svg.querySelectorAll("rect")[1].getBBox();
const box = svg.viewBox.baseVal;
const out = document.getElementById("probe");
out.textContent = JSON.stringify({
  text: svg.querySelector("text").textContent,
  font: getComputedStyle(svg.querySelector("text")).fontFamily,
  boxWidth: box.width, svgWidth: svg.width.baseVal.value,
  textLeft: text.x, textRight: text.x + text.width, iconRight: icon.x + icon.width,
});
out.dataset.done = "true";
</script>
""" % BADGE
BADGE_PADDING = 4  # px between the text and the badge's edge, as between the icon and its edge


def chromium_command(chromium, profile, extra):
    cmd = [
        chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-extensions", "--no-default-browser-check", f"--user-data-dir={profile}",
        f"--virtual-time-budget={VIRTUAL_TIME_BUDGET_MS}",
    ]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to start its sandbox as root
    return cmd + extra


def rendered_results(dom):
    match = re.search(r'<pre id="results"[^>]*\bdata-done="true"[^>]*>(.*?)</pre>', dom, re.S)
    if match is None:
        snippet = re.search(r'<pre id="results".*?</pre>', dom, re.S)
        fail("app.mjs did not finish: no <pre id=\"results\" data-done=\"true\"> in the DOM; got "
             f"{snippet.group(0) if snippet else dom[:400]!r}")
    try:
        return json.loads(html.unescape(match.group(1)))
    except json.JSONDecodeError as err:
        fail(f"the results block is not JSON ({err}): {match.group(1)!r}")


def check_page(results, site):
    with open(os.path.join(site, "data.json"), encoding="utf-8") as f:
        data = json.load(f)
    check(results.get("moduleRan") is True, f"the module script did not run: {results}")
    check(results.get("bodyBackground") == "rgb(%d, %d, %d)" % PAPER,
          f"style.css was not applied: body background is {results.get('bodyBackground')!r}")
    check(results.get("cssApplied") is True, f"the page reports the stylesheet missing: {results}")
    check(isinstance(results.get("svgWidth"), int) and results["svgWidth"] > 0,
          f"logo.svg did not load: naturalWidth {results.get('svgWidth')!r}")
    check(results.get("json") == data,
          f"data.json did not arrive intact: {results.get('json')!r} "
          f"({results.get('jsonError', 'no error')})")
    check(str(results.get("jsonContentType")).startswith("application/json"),
          f"data.json came as {results.get('jsonContentType')!r}")


def comment_asset_failures(results, server):
    """What the page reports missing among COMMENT_ASSETS, with the Content-Type each came as.
    Asked last, so every other check has had its say first."""
    failures = []
    for path, key in COMMENT_ASSETS.items():
        if results.get(key) is True:
            continue
        request = urllib.request.Request(server.url(path), method="HEAD")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as response:
            served = response.headers.get("Content-Type")
        failures.append(f"{path}: the page reports {key}={results.get(key)!r}; "
                        f"served as {served!r}")
    return failures


def check_access_log(records, site, page_url):
    paths = [r["request"].split(" ")[1] for r in records if r["request"].count(" ") == 2]
    check(len(paths) == len(records), f"a request field is not 'METHOD PATH VERSION': {records}")
    for path in RESOURCES:
        check(paths.count(path) == 1,
              f"{path} should be logged once, found {paths.count(path)} times in {paths}")
    extra = [p for p in paths if p not in RESOURCES and p != FAVICON]
    check(not extra, f"unexpected requests logged: {extra}")
    check(paths.count(FAVICON) <= 1, f"favicon.ico logged more than once: {paths}")

    agents = {r["agent"] for r in records}
    check(len(agents) == 1, f"the records carry different User-Agents: {agents}")
    agent = agents.pop()
    check("Chrome" in agent, f"the User-Agent is not Chromium's: {agent!r}")

    for record in records:
        method, path, version = record["request"].split(" ")
        check(method == "GET" and version == "HTTP/1.1", f"unexpected request line: {record}")
        if path == FAVICON:
            check(record["status"] == "404" and record["bytes"] == "0",
                  f"favicon.ico should be 404 with 0 bytes: {record}")
            continue
        size = os.path.getsize(os.path.join(site, RESOURCES[path]))
        check(record["status"] == "200" and record["bytes"] == str(size),
              f"{path} should be logged 200 with {size} bytes: {record}")
        if path != "/":
            check(record["referer"] == page_url,
                  f"{path} should name the page {page_url} as its Referer: {record}")
    return agent, len(records)


def check_badge(chromium, tmp, site, server):
    """The badge's text fits inside its box, right of the icon, with BADGE_PADDING to spare."""
    with open(os.path.join(site, BADGE_PROBE), "w", encoding="utf-8") as f:
        f.write(BADGE_PROBE_PAGE)
    done = run(chromium_command(chromium, os.path.join(tmp, "profile-badge"),
                                ["--dump-dom", server.url("/" + BADGE_PROBE)]), BROWSER_TIMEOUT)
    check(done.returncode == 0, f"chromium --dump-dom {BADGE_PROBE} exited {done.returncode}")
    dom = done.stdout.decode("utf-8", errors="replace")
    match = re.search(r'<pre id="probe"[^>]*\bdata-done="true"[^>]*>(.*?)</pre>', dom, re.S)
    check(match is not None, f"the badge probe did not finish: {dom[-400:]!r}")
    badge = json.loads(html.unescape(match.group(1)))
    check(badge["boxWidth"] == badge["svgWidth"],
          f"{BADGE}: width {badge['svgWidth']} and viewBox width {badge['boxWidth']} differ")
    check(badge["textLeft"] >= badge["iconRight"] and
          badge["textRight"] <= badge["boxWidth"] - BADGE_PADDING,
          f"{BADGE}: the text {badge['text']!r} in {badge['font']} spans "
          f"{badge['textLeft']:.1f}-{badge['textRight']:.1f} px, past the icon's "
          f"{badge['iconRight']:.1f} px or the {badge['boxWidth']:.0f} px box less "
          f"{BADGE_PADDING} px")
    with open(os.path.join(site, "index.html"), encoding="utf-8") as f:
        img = re.search(r'<img id="badge"[^>]*>', f.read())
    check(img is not None and f'width="{badge["svgWidth"]:.0f}"' in img.group(0),
          f"index.html shows the badge at another width than its {badge['svgWidth']:.0f} px: "
          f"{img.group(0) if img else None}")
    return badge


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0,
          f"unexpected PNG layout (depth {depth}, colour type {colour}, interlace {interlace})")
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, [[tuple(r[x * channels:x * channels + 3]) for x in range(width)]
                           for r in rows]


def check_screenshot(path):
    check(os.path.exists(path) and os.path.getsize(path) > 0, f"no screenshot at {path}")
    width, height, rows = png_pixels(path)
    check((width, height) == WINDOW, f"screenshot is {width}x{height}, expected {WINDOW}")

    def near(pixel, colour):
        return all(abs(p - c) <= 3 for p, c in zip(pixel, colour))

    top, bottom = rows[5][5], rows[height - 5][5]
    check(near(top, ACCENT), f"screenshot: the masthead is {top}, expected {ACCENT}")
    check(near(bottom, PAPER), f"screenshot: the page background is {bottom}, expected {PAPER}")


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir, out_dir = sys.argv[1:]
    chromium = shutil.which("chromium")
    if chromium is None:
        fail("chromium is not on PATH: install Debian's chromium package (scripts/install-deps)")
    os.makedirs(out_dir, exist_ok=True)
    screenshot = os.path.join(out_dir, "browser_test.png")
    if os.path.exists(screenshot):
        os.remove(screenshot)

    with tempfile.TemporaryDirectory(prefix="quillo-browser-") as tmp:
        site = os.path.join(tmp, "site")
        shutil.copytree(os.path.join(source_dir, "examples", "site"), site)
        log_dir = os.path.join(tmp, "logs")
        with Server(binary, site, log_dir, tmp) as server:
            page = server.url("/")
            done = run(chromium_command(chromium, os.path.join(tmp, "profile-dom"),
                                        ["--dump-dom", page]), BROWSER_TIMEOUT)
            check(done.returncode == 0, f"chromium --dump-dom exited {done.returncode}: "
                  f"{done.stderr.decode(errors='replace')[-2000:]}")
            results = rendered_results(done.stdout.decode("utf-8", errors="replace"))
            check_page(results, site)
            records = read_records(os.path.join(log_dir, "access.log"))
            agent, count = check_access_log(records, site, page)

            shot = run(chromium_command(chromium, os.path.join(tmp, "profile-shot"), [
                f"--window-size={WINDOW[0]},{WINDOW[1]}", "--hide-scrollbars",
                f"--screenshot={screenshot}", page]), BROWSER_TIMEOUT)
            check(shot.returncode == 0, f"chromium --screenshot exited {shot.returncode}: "
                  f"{shot.stderr.decode(errors='replace')[-2000:]}")
            check_screenshot(screenshot)
            failures = comment_asset_failures(results, server)
            check(not failures, "assets opening with a comment: " + "; ".join(failures))
            # Last, since it adds requests to the log checked above.
            badge = check_badge(chromium, tmp, site, server)

    print(f"ok: page rendered, {count} access records with User-Agent {agent!r}; the badge's "
          f"text ends at {badge['textRight']:.1f} of {badge['boxWidth']:.0f} px "
          f"({badge['font']})")
    print(f"screenshot: {screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
