"""One streamed Rufus answer of 1 MB in small chunks from a loopback server:
the native ``_post_rufus`` against the same request made with httpx in a
plain Python loop (the dependency floor); and the header mapping of a
captured request: the native ``_build_headers`` against the same steps in
plain Python."""
from __future__ import annotations

import json
import pathlib
import sys
import time

import httpx

import merxly.amazon_rufus.services.answer_fetch as af

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for tests.support
from tests.support.httpserver import HTTPServer, Response  # noqa: E402
from tests.support.twins import _build_headers  # noqa: E402

BODY_SIZE = 1 << 20
CHUNK_SIZE = 1024
ROUNDS = 15
HEADERS = {"accept": "*/*", "Cookie": "session-id=1", "content-type": "application/json"}
PAYLOAD = {"question": "这个产品适合户外使用吗？", "asin": "B0BENCH001", "threadId": None}


def event_stream() -> list:
    line = 'data: {"text": "户外防水，适合露营。"}\n\n'.encode()
    body = line * (BODY_SIZE // len(line))  # whole events; chunks still split characters
    return [body[i:i + CHUNK_SIZE] for i in range(0, len(body), CHUNK_SIZE)]


def direct_httpx(url: str, headers: dict, payload: dict, timeout_seconds: int) -> str:
    body = json.dumps(payload, ensure_ascii=False)
    with httpx.Client(timeout=httpx.Timeout(timeout_seconds)) as client:
        with client.stream("POST", url, headers=headers, content=body.encode("utf-8")) as response:
            if response.status_code < 200 or response.status_code >= 300:
                raise RuntimeError(response.status_code)
            raw_parts = []
            for chunk in response.iter_text():
                if chunk:
                    raw_parts.append(chunk)
            return "".join(raw_parts)


SEED_HEADERS = {"accept": "text/event-stream", "accept-language": "zh-CN,zh;q=0.9", "cookie": "stale=1",
                "content-type": "application/json", "content-length": "512", "origin": "https://www.amazon.com",
                "referer": "https://www.amazon.com/dp/B0BENCH001", "user-agent": "Mozilla/5.0", "x-amz-rufus": "1",
                "anti-csrftoken-a2z": "tok", "sec-fetch-mode": "cors", "device-memory": 8}


def per_call(fn, n=20_000) -> float:
    started = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - started) / n


def best(fn, rounds=ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return min(times)


def main() -> None:
    chunks = event_stream()
    with HTTPServer() as srv:
        url = srv.route("POST", "/rufus/cl/streaming",
                        Response(200, [("Content-Type", "text/event-stream; charset=utf-8")], chunks=chunks))
        client = af.HeadlessRufusClient()
        native = lambda: client._post_rufus(url=url, headers=HEADERS, payload=PAYLOAD, timeout_seconds=30)  # noqa: E731
        floor = lambda: direct_httpx(url, HEADERS, PAYLOAD, 30)  # noqa: E731
        assert native() == floor() and len(native().encode()) == sum(map(len, chunks))
        n_times, p_times = [], []
        for _ in range(3):  # interleaved, so drift hits both sides alike
            n_times.append(best(native, ROUNDS // 3))
            p_times.append(best(floor, ROUNDS // 3))
        n, p = min(n_times), min(p_times)
    print(f"{'_post_rufus 1 MB in 1 KB chunks':40} native {n * 1e3:7.2f} ms  httpx loop {p * 1e3:7.2f} ms  "
          f"ratio native/httpx {n / p:.3f}")

    native = lambda: client._build_headers(SEED_HEADERS, "session-id=1")  # noqa: E731
    plain = lambda: _build_headers(client, SEED_HEADERS, "session-id=1")  # noqa: E731
    assert list(native().items()) == list(plain().items())
    n = min(per_call(native) for _ in range(3))
    p = min(per_call(plain) for _ in range(3))
    print(f"{'_build_headers, 12 captured headers':40} native {n * 1e6:7.2f} us  python     {p * 1e6:7.2f} us  "
          f"python/native {p / n:.2f}x (target >= 3x)")


if __name__ == "__main__":
    main()
