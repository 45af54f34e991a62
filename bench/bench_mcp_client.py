"""Reading a tools/call answer streamed as one long event-stream data line, as
the MCP client reads it (64 KiB chunks): the cost per ×10 of the answer's size."""
from __future__ import annotations

import time

from merxly.mcp_client.remote import _EventStream

CHUNK = 64 * 1024


def read_stream(body: bytes) -> float:
    """Seconds to read ``body`` chunk by chunk, the best of three."""
    best = float("inf")
    for _ in range(3):
        stream = _EventStream()
        started = time.perf_counter()
        events = [e for i in range(0, len(body), CHUNK) for e in stream.feed(body[i:i + CHUNK])]
        events += stream.feed(b"", final=True)
        best = min(best, time.perf_counter() - started)
        assert len(events) == 1
    return best


def one_line_answer(size: int) -> bytes:
    return b"data: " + b'{"jsonrpc": "2.0", "id": 2, "result": "' + b"x" * size + b'"}\r\n\r\n'


def main() -> None:
    small, large = 3 << 20, 30 << 20
    t_small, t_large = read_stream(one_line_answer(small)), read_stream(one_line_answer(large))
    print(f"event-stream answer on one data line, {small >> 20} MB {t_small * 1e3:8.1f} ms  "
          f"{large >> 20} MB {t_large * 1e3:8.1f} ms  growth x{t_large / t_small:.1f} per x10 (target about x10)")


if __name__ == "__main__":
    main()
