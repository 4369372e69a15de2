"""Four Python threads share one session: the runtime works without the
interpreter's lock, so their inferences overlap, and each gets its own
results."""

import threading

import numpy as np

import korvanrt
from conftest import loopback_expected, package_dir

THREADS, CALLS = 4, 100


def test_threads_share_a_session_with_distinct_inputs():
    session = korvanrt.Session(package_dir("loopback_bf16_hcwnc8"),
                               options={"num_of_trelmrt_threads": 2})
    failures = []

    def caller(t):
        rng = np.random.default_rng(t)
        for i in range(CALLS):
            x = rng.standard_normal((1, 16, 4, 4), dtype=np.float32) + (t * CALLS + i)
            y = session.run({"ifm_ddr_0": x})["ofm_ddr_0"]
            if not np.array_equal(y, loopback_expected(x)):
                failures.append((t, i))

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
