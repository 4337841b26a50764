#!/usr/bin/env python3
# The dashboard of a live `bridgeperf serve` in Debian's headless chromium:
# every log of /api/v1/logs has its row, a report sent over the ingest
# socket shows in its row without a reload, every page shows the server's
# health, a bridge page shows the day, week, month and year one under the
# other, with the metric and a range alone chosen by plain links (the same
# pages without a browser), at a phone's width each chart across the page
# with text large enough to read and its newest records with their field
# names, the browser logs no error, after a restart every row's small chart
# is there from the database with its limit and span, and a commit that fails for real (the
# database on a full tmpfs, as root) shows on the open page within one
# refresh.  Screenshots of the dashboard, of a bridge page and of that page
# on a phone go to out/ci/ of the repository.
#
# Usage (CTest): test_dashboard.py BRIDGEPERF SOURCE_DIR
import base64
import calendar
import errno
import html
import json
import re
import os
import subprocess
import tempfile
import time

import serve_support as ss

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    ss.skip("python3-selenium is not installed")


def browser(tmp):
    chromium = ss.tool("chromium", "CHROMIUM")
    driver = ss.tool("chromedriver", "CHROMEDRIVER")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(dir=tmp),
                 "--window-size=1280,900"]:
        opts.add_argument(flag)
    if os.geteuid() == 0:  # chromium's sandbox refuses to run as root
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver named outright: selenium looks for none of its own.
    service = Service(executable_path=driver, log_path=os.path.join(tmp, "chromedriver.log"))
    try:
        return webdriver.Chrome(service=service, options=opts)
    except BaseException:
        service.stop()  # the driver it started, by its pid
        raise


# The page's script replaces the rows when a commit stores something: each
# look at them is one script run, so that no element goes stale under it.
def row_ids(drv):
    return sorted(drv.execute_script(
        "return Array.from(document.querySelectorAll('#logs tr[data-log]'),"
        " r => r.getAttribute('data-log'));"))


def row_records(drv, sel):
    n = drv.execute_script(
        "var r = document.querySelector(arguments[0]);"
        " return r ? r.getAttribute('data-records') : null;", sel)
    return int(n) if n is not None else None


def errors(drv):
    """The browser console's SEVERE entries since the last call (a failed request among
    them: the pages give the browser no icon to fetch)."""
    return [e for e in drv.get_log("browser") if e["level"] == "SEVERE"]


REFRESH = 2.0  # the page's script polls the server this often


def health(drv):
    """(class, text) of the page's health line, in one script run."""
    return tuple(drv.execute_script(
        "var h = document.getElementById('health');"
        " return h ? [h.className, h.textContent] : [null, null];"))


def phone_bridge_page(drv):
    """At a phone's width: one chart of each range across the page with text large enough
    to read, and the newest records as cards that name each field."""
    got = drv.execute_script("""
        var charts = Array.from(document.querySelectorAll('.chart-full'), function (c) {
            var svgs = Array.from(c.querySelectorAll('svg'))
                .filter(function (s) { return s.getBoundingClientRect().width > 0; });
            if (svgs.length !== 1) return {shown: svgs.length};
            return {shown: 1, range: c.getAttribute('data-range'),
                    width: svgs[0].getBoundingClientRect().width,
                    lines: svgs[0].querySelectorAll('path.avg').length,
                    texts: Array.from(svgs[0].querySelectorAll('text'), function (t) {
                        return [t.getBoundingClientRect().height, t.textContent]; }),
                    // Text that runs out of the drawing on either side.
                    out: Array.from(svgs[0].querySelectorAll('text'), function (t) {
                        var r = t.getBoundingClientRect(), b = svgs[0].getBoundingClientRect();
                        return r.left < b.left - 1 || r.right > b.right + 1 ? t.textContent : null;
                    }).filter(function (t) { return t !== null; })}; });
        var card = document.querySelector('#records tr.record');
        var names = card ? Array.from(card.children, function (td) {
            var c = getComputedStyle(td, '::before');
            return c.display === 'none' ? '' : c.content; }) : null;
        return {charts: charts,
                head: getComputedStyle(document.querySelector('#records thead')).display,
                names: names, inner: window.innerWidth,
                scroll: document.documentElement.scrollWidth};""")
    charts = got["charts"]
    assert [c.get("range") for c in charts] == ["day", "week", "month", "year"], charts
    for c in charts:
        assert c["shown"] == 1, f"{c['shown']} charts shown at once"
        assert c["width"] >= 0.9 * got["inner"], f"chart {c['width']} px in {got['inner']} px"
        small = [(round(h, 1), t) for h, t in c["texts"] if h < 11]
        assert c["texts"] and not small, f"{c['range']}: text under 11 px high: {small[:5]}"
        assert not c["out"], f"{c['range']}: text beyond the chart's edges: {c['out'][:5]}"
    assert charts[0]["lines"] > 0, "an empty day chart"
    assert got["scroll"] <= got["inner"], f"the page is {got['scroll']} px wide"
    assert got["head"] == "none", got["head"]  # the cards name their fields instead
    assert got["names"] == ['"Time: "', '"Port: "', '"Seq: "', '"Interval (s): "',
                            '"Forwarded /s: "', '"Discarded /s: "'], got["names"]


def page_links(body, nav_id):
    """{name: href} of the plain links in the page's <nav id=nav_id>."""
    nav = re.search(r'<nav[^>]* id="' + nav_id + r'"[^>]*>(.*?)</nav>', body, re.S)
    assert nav, body[:2000]
    return {name: html.unescape(href) for name, href in
            re.findall(r'<a data-(?:metric|range)="([a-z]+)" href="([^"]+)"', nav.group(1))}


def chart_ranges(body):
    return re.findall(r'<div class="chart-full" data-range="([a-z]+)"', body)


def choices_without_script(addr, bridge):
    """The bridge page's choices as plain links, followed without a browser: each metric
    draws all four ranges in it, each range is shown alone by its link, and a value the
    page does not know is a 400 that names it."""
    status, body = ss.http_get(addr, f"/bridge/{bridge}")
    assert status == 200, body
    assert chart_ranges(body) == ["day", "week", "month", "year"], chart_ranges(body)
    metrics = page_links(body, "metrics")
    assert set(metrics) == {"bits", "utilisation"}, metrics  # frames is the one shown
    for metric, href in metrics.items():
        status, page = ss.http_get(addr, href)
        assert status == 200, (href, page)
        assert chart_ranges(page) == ["day", "week", "month", "year"], href
        assert page.count(f'data-metric="{metric}"') >= 8, href  # both drawings of each range
        # The other choices keep this metric.
        assert all(f"metric={metric}" in h for h in page_links(page, "ranges").values())
    ranges = page_links(body, "ranges")
    assert set(ranges) == {"day", "week", "month", "year"}, ranges
    for name, href in ranges.items():
        status, page = ss.http_get(addr, href)
        assert status == 200, (href, page)
        assert chart_ranges(page) == [name], (href, chart_ranges(page))
        assert "all" in page_links(page, "ranges"), href
    for query, word in [("metric=watts", "watts"), ("range=decade", "decade"),
                        ("colour=red", "colour"), ("range=week&range=day", "range")]:
        status, text = ss.http_get(addr, f"/bridge/{bridge}?{query}")
        assert status == 400 and word in text, (query, status, text)


def covers_as_records(addr, key="twoport/BRIDGE01/", limit=8):
    """The row of a log at its limit (older records overwritten): its limit, and the
    oldest report time it covers equal to that of the oldest record the log holds."""
    status, body = ss.http_get(addr, "/")
    assert status == 200, body
    row = re.search(r'<tr class="log" data-log="' + re.escape(key) + r'"(.*?)</tr>', body, re.S)
    assert row, body[:2000]
    assert f'<td class="num limit">{limit}</td>' in row.group(1), row.group(1)[:600]
    oldest = re.search(r'data-oldest="(\d+)"', row.group(1))
    assert oldest, row.group(1)[:600]
    status, lines = ss.http_get(addr, "/api/v1/records?bridge=" + key.split("/")[1])
    assert status == 200, lines
    first = json.loads(lines.splitlines()[0])["time"]
    want = calendar.timegm(time.strptime(first, "%Y-%m-%d %H:%M:%S"))
    assert int(oldest.group(1)) == want, (oldest.group(1), first)
    return re.search(r'<td class="covers".*?</td>', row.group(1)).group(0)


def rows_after_restart(addr):
    """Every row of / straight after a start on a database that holds records: its
    small chart drawn from the database, its limit and the span its records cover."""
    status, body = ss.http_get(addr, "/")
    assert status == 200, body
    rows = re.findall(r'<tr class="log"(.*?)</tr>', body, re.S)
    assert rows, body[:2000]
    for row in rows:
        points = re.search(r'<svg class="spark"[^>]* data-points="(\d+)"', row)
        assert points and int(points.group(1)) > 1, row[:600]
        assert 'class="fwd"' in row and 'class="disc"' in row, row[:600]
        assert re.search(r'<td class="num limit">\d+</td>', row), row[:600]
        assert re.search(r'<td class="covers" data-oldest="\d+"', row), row[:600]


def full_page_shot(drv, path):
    """The whole page at the viewport's width, not only what fits in its height."""
    width, height = drv.execute_script(
        "return [window.innerWidth, document.documentElement.scrollHeight];")
    shot = drv.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": min(height, 6000), "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def failed_commit(bridgeperf, tmp, directory, lines, drv, shot):
    """The database on a small tmpfs that fills up while the dashboard is open: the commit
    fails for real and the server waits to try it again; the open page shows within one
    refresh why and since when, and shows "ok" again within one refresh once the disk has
    room and the commit goes through (every line answered then)."""
    if os.geteuid() != 0:
        print("SKIPPED part: the failed commit needs root, to mount a tmpfs of its own")
        return
    mnt = os.path.join(tmp, "small")
    os.mkdir(mnt)
    m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", mnt],
                       capture_output=True, text=True, timeout=30)
    if m.returncode != 0:
        print("SKIPPED part: cannot mount a tmpfs for the failed commit: " + m.stderr.strip())
        return
    server = None
    try:
        server = ss.Server(bridgeperf, directory, os.path.join(mnt, "perf.db"), tmp)
        conn = ss.Ingest(server.ingest)
        half = len(lines) // 2
        conn.send(lines[:half])
        assert all("error" not in a for a in conn.answers(half))
        drv.get(f"http://{server.http}/")
        assert health(drv) == ("ok", "ok"), health(drv)
        # The rest of the tmpfs taken, then the other half of the lines: their commit
        # cannot grow the database's files.
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb", buffering=0) as f:  # nothing left to write at its close
            try:
                for _ in range(4096):  # 256 MiB at most: far more than the tmpfs holds
                    f.write(b"\0" * 65536)
                    f.flush()
                raise AssertionError("the tmpfs did not fill up")
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
        conn.send(lines[half:])
        ss.wait_for("the server to wait on the full disk",
                    lambda: "full" in server.stderr(), timeout=30, step=0.1)
        waited = time.monotonic()
        # One refresh, with room for a busy machine.
        got = ss.wait_for("the failure on the open page", lambda: health(drv)[0] == "bad" and
                          health(drv), timeout=REFRESH + 4, step=0.1)
        took = time.monotonic() - waited
        assert "full" in got[1] and "(since 20" in got[1], got
        assert server.proc.poll() is None, "serve ended instead of waiting:\n" + server.stderr()
        print(f"the page showed \"{got[1]}\" {took:.1f} s after the commit failed")
        drv.save_screenshot(shot)
        os.remove(filler)
        answers = conn.answers(len(lines) - half)
        assert all("error" not in a for a in answers), answers[:3]
        ss.wait_for("ok again on the open page", lambda: health(drv) == ("ok", "ok"),
                    timeout=REFRESH + 4, step=0.1)
        conn.close()
    finally:
        if server:
            server.stop()
        subprocess.run(["umount", mnt], timeout=60, check=True)


def run(bridgeperf, source_dir):
    shots = os.path.join(source_dir, "out", "ci")
    os.makedirs(shots, exist_ok=True)
    for name in ("dashboard.png", "dashboard-bridge.png", "dashboard-mobile.png",
                 "dashboard-failed.png"):
        if os.path.exists(os.path.join(shots, name)):  # none from an earlier run stays
            os.remove(os.path.join(shots, name))
    with ss.workdir("bp-dashboard-") as tmp:
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "6",
                                         "--seed", "2")
        lines = ss.capture_lines(capture)
        # BRIDGE02's last report waits, to arrive while the page is open.
        handle = {b["name"]: b["handle"] for b in
                  json.load(open(directory, encoding="utf-8"))["bridges"]}["BRIDGE02"]
        held = max(i for i, (_, t) in enumerate(lines) if json.loads(t).get("bridge") == handle)
        late = lines.pop(held)[1]

        server = drv = None
        failed = True
        try:
            server = ss.Server(bridgeperf, directory, os.path.join(tmp, "perf.db"), tmp)
            conn = ss.Ingest(server.ingest)
            conn.send([t for _, t in lines])
            refused = [a for a in conn.answers(len(lines)) if "error" in a]
            assert not refused, refused
            status, body = ss.http_get(server.http, "/api/v1/logs")
            assert status == 200, body
            logs = json.loads(body)
            want = sorted(f'{l["kind"]}/{l["bridge"]}/{l["port"] or ""}' for l in logs)
            assert len(want) >= 5, want

            drv = browser(tmp)
            base = f"http://{server.http}"
            drv.get(base + "/")
            assert row_ids(drv) == want, (row_ids(drv), want)
            assert health(drv) == ("ok", "ok"), health(drv)
            bad = errors(drv)
            assert not bad, bad

            # The held report, sent while the page is open: its row counts one
            # more record, and the page was not loaded again.
            key = "twoport/BRIDGE02/"
            sel = f'#logs tr[data-log="{key}"]'
            before = row_records(drv, sel)
            assert before is not None, row_ids(drv)
            drv.execute_script("window.bridgeperfTestMark = 1;")
            conn.send([late])
            assert conn.answers(1)[0].get("rc") == 0
            conn.close()
            ss.wait_for("the new record in the open page",
                        lambda: row_records(drv, sel) == before + 1, timeout=30, step=0.25)
            assert drv.execute_script("return window.bridgeperfTestMark;") == 1, "page reloaded"
            assert row_ids(drv) == want
            drv.save_screenshot(os.path.join(shots, "dashboard.png"))

            # A bridge page, reached by its link: the four ranges, the day with lines.
            drv.execute_script("document.querySelector(arguments[0]).click();", f"{sel} a")
            ss.wait_for("the bridge page", lambda: drv.current_url.rstrip("/").endswith(
                "/bridge/BRIDGE02"))
            charts = drv.find_elements(By.CSS_SELECTOR, ".chart-full .chart-desktop svg")
            assert len(charts) == 4, drv.page_source[:2000]
            size = charts[0].size
            assert size["width"] > 200 and size["height"] > 100, size
            assert charts[0].find_elements(By.CSS_SELECTOR, "path.avg"), "an empty chart"
            assert health(drv) == ("ok", "ok"), health(drv)
            full_page_shot(drv, os.path.join(shots, "dashboard-bridge.png"))
            # The metric chosen by its link: the page it leads to draws bits.
            drv.find_element(By.CSS_SELECTOR, '#metrics a[data-metric="bits"]').click()
            ss.wait_for("the bits page", lambda: "metric=bits" in drv.current_url)
            assert drv.find_elements(By.CSS_SELECTOR, 'svg[data-metric="bits"]')
            choices_without_script(server.http, "BRIDGE02")

            # The phone's width: every row still there, and the bridge page readable.
            # A phone's viewport of 390 x 844 CSS pixels, its meta viewport honoured.
            drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
            inner = drv.execute_script("return [window.innerWidth, window.innerHeight];")
            assert inner == [390, 844], f"the window is {inner}, not 390 x 844"
            drv.get(base + "/")
            assert row_ids(drv) == want
            width = drv.execute_script("return document.documentElement.scrollWidth;")
            assert width <= inner[0], f"the page is {width} px wide in a {inner[0]} px window"
            drv.get(base + "/bridge/BRIDGE02")
            phone_bridge_page(drv)
            assert health(drv) == ("ok", "ok"), health(drv)
            full_page_shot(drv, os.path.join(shots, "dashboard-mobile.png"))
            bad = errors(drv)
            assert not bad, bad

            drv.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            # BRIDGE01's log went round while the server ran, and again after a restart,
            # where the rows' small charts come from the database.
            live = covers_as_records(server.http)
            assert server.stop() == 0, server.stderr()
            server = ss.Server(bridgeperf, directory, os.path.join(tmp, "perf.db"), tmp)
            rows_after_restart(server.http)
            assert covers_as_records(server.http) == live
            failed_commit(bridgeperf, tmp, directory, [t for _, t in lines] + [late], drv,
                          os.path.join(shots, "dashboard-failed.png"))
            failed = False
        finally:
            if drv:
                try:
                    drv.quit()
                except WebDriverException:
                    drv.service.stop()
            if server:
                rc = server.stop()
                if failed:
                    print("serve stderr:\n" + server.stderr())
                elif rc != 0:
                    raise AssertionError(f"serve exited {rc} after SIGTERM:\n{server.stderr()}")


if __name__ == "__main__":
    ss.main(run)
