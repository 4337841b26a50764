#!/usr/bin/env python3
# The dashboard of a live `bridgeperf serve` in Debian's headless chromium:
# every log of /api/v1/logs has its row, a report sent over the ingest
# socket shows in its row without a reload, a bridge page shows its chart,
# the browser logs no error, and screenshots at a desktop's and a phone's
# width go to out/ci/ of the repository.
#
# Usage (CTest): test_dashboard.py BRIDGEPERF SOURCE_DIR
import json
import os
import tempfile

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


def run(bridgeperf, source_dir):
    shots = os.path.join(source_dir, "out", "ci")
    os.makedirs(shots, exist_ok=True)
    for name in ("dashboard.png", "dashboard-bridge.png", "dashboard-mobile.png"):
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

            # A bridge page, reached by its link: a chart with lines in it.
            drv.execute_script("document.querySelector(arguments[0]).click();", f"{sel} a")
            ss.wait_for("the bridge page", lambda: drv.current_url.rstrip("/").endswith(
                "/bridge/BRIDGE02"))
            charts = drv.find_elements(By.CSS_SELECTOR, ".chart-full svg")
            assert charts, drv.page_source[:2000]
            size = charts[0].size
            assert size["width"] > 200 and size["height"] > 100, size
            assert charts[0].find_elements(By.CSS_SELECTOR, "path, polyline"), "an empty chart"
            drv.save_screenshot(os.path.join(shots, "dashboard-bridge.png"))

            # The phone's width: every row still there.
            drv.set_window_size(390, 844)
            drv.get(base + "/")
            assert row_ids(drv) == want
            width = drv.execute_script("return document.documentElement.scrollWidth;")
            inner = drv.execute_script("return window.innerWidth;")
            assert width <= inner, f"the page is {width} px wide in a {inner} px window"
            drv.save_screenshot(os.path.join(shots, "dashboard-mobile.png"))
            bad = errors(drv)
            assert not bad, bad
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
