"""Signing in and staying signed in: remembered sessions, signing out, and a
service that is down, slow or answers garbage when the program starts."""
from harness.wait import WAIT, holds, until
from journeys import new_nickname, register, screenshot, sign_in, sign_out
from program import test


@test(passes=("wayland",))
def remember_me_keeps_the_session_across_a_restart_only_when_ticked(program):
    nickname = new_nickname()
    driver = program.start()
    register(driver, nickname)
    sign_out(driver)
    sign_in(driver, nickname, remember=True)
    driver = program.restart(driver, "home")
    sign_out(driver)
    sign_in(driver, nickname, remember=False)
    program.restart(driver, "login").quit()


@test
def sign_out_forgets_the_session(program):
    driver = program.start()
    register(driver, new_nickname())
    sign_out(driver)
    program.restart(driver, "login").quit()


def offline_state(driver):
    return driver.run("const e = document.querySelector('.service-state'); return e ? e.textContent : ''")


@test
def service_down_at_start_keeps_the_session_until_it_answers(program, service):
    """Starting the computer before the network is up must not sign the user out."""
    driver = program.start()
    nickname = new_nickname()
    register(driver, nickname)
    driver.quit()
    service.stop()
    driver = program.start()
    driver.wait_screen("home")
    until(lambda: offline_state(driver).startswith("Serviço indisponível."), "the offline state on the home screen")
    screenshot(driver, "launcher-service-down")
    # The same service comes back, with the same accounts and sessions.
    service.start()
    greeting = "return (document.querySelector('.launcher-greet') || {}).textContent || ''"
    until(lambda: (offline_state(driver), driver.run(greeting)), "the user's home screen once the service answers",
          check=lambda shown: not shown[0] and shown[1].endswith(nickname))
    driver.wait_screen("home")
    screenshot(driver, "launcher-service-back")
    # Signed in for good: a restart goes straight home too.
    program.restart(driver, "home").quit()


def start_on_a_faulty_service(program, service, *fault):
    """A user who registered starts the program again on a service with `fault`."""
    driver = program.start()
    register(driver, new_nickname())
    driver.quit()
    service.restart(*fault)
    return program.start()


@test
def slow_service_still_reaches_home(program, service):
    driver = start_on_a_faulty_service(program, service, "--delay-ms", "3000")
    driver.wait_screen("home", timeout=WAIT * 2)
    driver.quit()


@test
def garbage_answers_leave_a_working_launcher(program, service):
    driver = start_on_a_faulty_service(program, service, "--garbage")
    settled = ("login", "home")
    screen = until(driver.screen, "start-up to finish", check=lambda shown: shown in settled)
    screenshot(driver, "launcher-garbage-answers")
    # Still running and answering a while later.
    holds(driver.screen, f"the launcher left the {screen} screen", 5, check=lambda shown: shown in settled)
    driver.quit()
