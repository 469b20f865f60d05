"""Waiting for something to happen, for tools and tests alike."""

import time


def wait_until(predicate, timeout, step=0.02):
    """Calls predicate until it returns something true or `timeout` seconds have passed; returns
    its last result, so a caller can both test it and use it."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)
