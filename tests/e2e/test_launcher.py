"""The launcher window: its size on each display, its first screens, what it
keeps across a restart, what its page may reach and where its links go."""
import os
import time

from harness.display import SCREEN
from harness.wait import Failure, until
from journeys import new_nickname, register, screenshot
from program import SERVICE_ORIGIN, PORT, read, test, write_script


def launcher_size(display_width, display_height):
    """The launcher's logical size on a display of this logical size, rounded
    to whole pixels as the window system does."""
    width = min(max(display_width * 0.92, 640), 1100)
    height = min(max(display_height * 0.88, 520), 720)
    return round(width), round(height)


@test(passes=("x11@2", "wayland", "wayland@2"))
def launcher_size_and_pixel_ratio_follow_the_display(program, desktop):
    driver = program.start()
    driver.wait_screen("login")
    scale = desktop.scale
    seen = driver.run("return [innerWidth, innerHeight, screen.width, screen.height, devicePixelRatio]")
    display = (SCREEN[0] // scale, SCREEN[1] // scale)
    if seen[2:] != [display[0], display[1], scale]:
        raise Failure(f"the page sees a {seen[2]} x {seen[3]} display at ratio {seen[4]}, "
                      f"expected {display[0]} x {display[1]} at {scale}")
    if seen[:2] != list(launcher_size(*display)):
        raise Failure(f"the launcher shows its page at {seen[0]} x {seen[1]}, "
                      f"expected {launcher_size(*display)} on a {display[0]} x {display[1]} display")
    # The artwork is drawn for the screen's pixels: every picture shown has at
    # least as many pixels as it covers, so nothing is blown up. A picture
    # chosen from a srcset reports its width divided by its density, so the
    # file the engine chose is measured on its own.
    blurred = driver.run_async("""
        const done = arguments[arguments.length - 1];
        const shown = Array.from(document.images).filter((i) => i.complete && i.getBoundingClientRect().width > 0);
        Promise.all(shown.map(async (i) => {
          const file = new Image();
          file.src = i.currentSrc;
          await file.decode().catch(() => {});
          const covered = Math.round(i.getBoundingClientRect().width * devicePixelRatio);
          return file.naturalWidth < covered
            ? `${i.currentSrc.split('/').pop()} ${file.naturalWidth}px for ${covered} device px` : '';
        })).then((found) => done(found.filter(Boolean)), (e) => done([String(e)]));""")
    if blurred:
        raise Failure(f"pictures drawn below the screen's resolution: {blurred}")
    driver.quit()


@test
def first_start_shows_sign_in_and_registration_lands_on_home(program):
    driver = program.start()
    driver.wait_screen("login")
    screenshot(driver, "launcher-sign-in")
    nickname = new_nickname()
    register(driver, nickname)
    until(lambda: nickname in driver.run("return document.querySelector('.launcher-greet').textContent"),
          "the greeting")
    screenshot(driver, "launcher-home-new-user")
    driver.quit()


@test
def language_and_full_screen_choices_survive_a_restart(program):
    """The page's web storage lives in the program's data folder."""
    driver = program.start()
    register(driver, new_nickname())
    driver.click('[data-go="settings"]')
    driver.click('[data-lang="en"]')
    until(lambda: driver.run("return document.querySelector('.lang-btn.active').textContent") == "en",
          "English chosen")
    if driver.run("return document.getElementById('perf-toggle').checked"):
        driver.click("#perf-toggle")
    driver.click('[data-go="home"]')
    driver = program.restart(driver, "home")
    logout = driver.run("return document.getElementById('logout-btn').textContent")
    if logout != "Log out":
        raise Failure(f"the language was not kept: the home screen shows {logout!r}")
    driver.click('[data-go="settings"]')
    if driver.run("return document.getElementById('perf-toggle').checked"):
        raise Failure("the full-screen choice was not kept")
    driver.quit()


# What the launcher page may try against its content policy: each probe ends
# with "blocked by <directive>" (the engine's policy-violation event), "loaded",
# "failed" or "allowed <status>".
PAGE_PROBES = """
    const [kind, url] = [arguments[0], arguments[1]];
    const done = arguments[arguments.length - 1];
    let finished = false;
    const finish = (what) => { if (!finished) { finished = true; done(what); } };
    document.addEventListener('securitypolicyviolation', (e) => {
      if (kind === 'inline script' || e.blockedURI === url || e.blockedURI.startsWith(url)) finish('blocked by ' + e.effectiveDirective);
    });
    if (kind === 'script') {
      const script = document.createElement('script');
      script.src = url;
      script.onload = () => setTimeout(() => finish('loaded'), 200);
      script.onerror = () => setTimeout(() => finish('failed'), 200);
      document.head.appendChild(script);
    } else if (kind === 'inline script') {
      const script = document.createElement('script');
      script.textContent = 'window.ovInlineRan = true;';
      document.head.appendChild(script);
      setTimeout(() => finish(window.ovInlineRan ? 'loaded' : 'failed'), 500);
    } else {
      fetch(url).then((r) => finish('allowed ' + r.status), () => setTimeout(() => finish('failed'), 200));
    }
    setTimeout(() => finish('no answer'), 20000);"""


@test
def launcher_page_reaches_only_its_files_and_the_service(program):
    """The launcher's content policy keeps it to its own files and the service,
    and its two faces come from its own files."""
    driver = program.start()
    driver.wait_screen("login")
    service = SERVICE_ORIGIN
    probes = [
        ("script", f"{service}/assets/launcher-extra.js", "blocked by script-src"),
        ("inline script", "inline", "blocked by script-src"),
        # The same service under another name is another origin.
        ("fetch", f"https://127.0.0.1:{PORT}/api/auth/me", "blocked by connect-src"),
        ("fetch", "https://ostrevin.invalid/collect", "blocked by connect-src"),
        ("fetch", f"{service}/api/auth/me", "allowed 401"),
    ]
    for kind, url, expected in probes:
        outcome = driver.run_async(PAGE_PROBES, kind, url)
        # WebKit names the element form of the directive when it has one.
        if outcome.replace("script-src-elem", "script-src") != expected:
            raise Failure(f"the launcher page's {kind} of {url}: {outcome}, expected {expected}")
    fonts = driver.run_async("""
        const done = arguments[arguments.length - 1];
        document.fonts.ready.then(() => done({
          faces: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`),
          // Every address the document and its style sheets name.
          urls: [...document.querySelectorAll('[src], link[href]')].map((e) => e.src || e.href)
            .concat([...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].flatMap((rule) =>
              [...rule.cssText.matchAll(/url\\("?([^")]+)/g)].map((m) => new URL(m[1], sheet.href || location.href).href)))),
          loaded: performance.getEntriesByType('resource').map((e) => e.name),
        }));""")
    for face in ("Sora 400", "Orbitron 800"):
        if face not in fonts["faces"]:
            raise Failure(f"the launcher did not load {face}; loaded faces: {fonts['faces']}")
    elsewhere = [u for u in fonts["urls"] + fonts["loaded"]
                 if not (u.startswith("ostrevin://localhost/") or u.startswith(service + "/"))]
    if elsewhere:
        raise Failure(f"the launcher page names or loaded addresses of other hosts: {elsewhere}")
    if not any(u.endswith(".woff2") for u in fonts["urls"]):
        raise Failure(f"no font file among the page's addresses: {fonts['urls']}")
    screenshot(driver, "launcher-sign-in-fonts")
    driver.quit()


# The desktop's default browser, as GIO finds it for the user (XDG MIME
# settings): a stand-in that writes down each address it is given.
BROWSER = """#!/bin/sh
printf '%s\\n' "$1" >> "$(dirname "$0")/browser-log"
"""


def install_browser(program):
    recorder = write_script(program.path("browser"), BROWSER)
    applications = os.path.join(program.env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "ov-e2e-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Browser\nExec={recorder} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(program.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=ov-e2e-browser.desktop\n"
                "x-scheme-handler/http=ov-e2e-browser.desktop\n")
    return program.path("browser-log")


LINK_SCRIPT = """
    const link = document.createElement('a');
    link.id = 'ov-e2e-link';
    link.href = arguments[0];
    link.textContent = 'Open the help pages';
    link.style.cssText = 'position:fixed;left:20px;top:20px;z-index:2147483647;font-size:32px;' +
                         'background:#fff;color:#000;padding:10px';
    document.body.appendChild(link);"""


@test
def the_launcher_hands_an_address_to_the_browser_only_for_a_link_the_user_follows(program):
    log = install_browser(program)
    driver = program.start()
    driver.wait_screen("login")
    base = "https://help.ostrevin.example/"
    # Refused: a scripted change of address, a meta refresh, a link a script
    # follows; each done by the page on its own, later (the engine counts a
    # timer set within a second of a click as part of it).
    later = "const u = arguments[0]; setTimeout(() => { %s }, 1500);"
    driver.run(later % "location.href = u;", base + "scripted")
    driver.run(later % ("const meta = document.createElement('meta'); meta.httpEquiv = 'refresh';"
                        "meta.content = '0;url=' + u; document.head.appendChild(meta);"), base + "refresh")
    driver.run(LINK_SCRIPT, base + "script-clicked")
    driver.run(later % "document.getElementById('ov-e2e-link').click();", "")
    # What is refused leaves no trace to wait for: give the three timers
    # (1.5 s) and the browser's start time to act before looking.
    time.sleep(4)
    driver.run("document.getElementById('ov-e2e-link').remove()")
    # Handed over: the user's own click on a link.
    driver.run(LINK_SCRIPT, base + "clicked")
    driver.click("#ov-e2e-link")
    until(lambda: os.path.exists(log) and base + "clicked" in read(log), "the clicked link in the browser")
    # Anything handed over besides would be written by now.
    time.sleep(1)
    opened = read(log).split()
    if opened != [base + "clicked"]:
        raise Failure(f"the browser was given {opened}, expected only the clicked link")
    shown = driver.run("return location.href")
    if not shown.startswith("ostrevin://localhost/"):
        raise Failure(f"the launcher window left its page for {shown}")
    driver.wait_screen("login")
    driver.quit()
