"""cancel_latency.py: how soon a Ctrl-C stops a long call of the Python
binding. A 2000 x 2000 noisy picture is fitted (8 iterations) and denoised
(gray and RGB); another thread sends SIGINT to the process after 0.1, 0.4,
0.9 and 1.3 s, and the time from the signal to the KeyboardInterrupt is
printed in milliseconds (None: the call ended before the signal)."""

import os
import signal
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import patchclass  # noqa: E402


def latencies(call, delays=(0.1, 0.4, 0.9, 1.3)):
    out = []
    for delay in delays:
        sent = {}

        def send():
            time.sleep(delay)
            sent["at"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            call()
            out.append(None)
        except KeyboardInterrupt:
            out.append(round((time.perf_counter() - sent["at"]) * 1000.0, 1))
        sender.join()
    return out


def main():
    rng = np.random.default_rng(1)
    gray = np.clip(128 + rng.normal(0, 20, (2000, 2000)), 0, 255).astype(np.uint8)
    rgb = np.stack([gray, gray[::-1], gray[:, ::-1]], axis=-1)
    calls = {"fit": lambda: patchclass.fit(gray, sigma=20, iterations=8),
             "denoise": lambda: patchclass.denoise(gray, sigma=20),
             "denoise RGB": lambda: patchclass.denoise(rgb, sigma=20, channel_axis=-1)}
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for name, call in calls.items():
        print(f"{name}: ms from SIGINT to KeyboardInterrupt: {latencies(call)}")


if __name__ == "__main__":
    main()
