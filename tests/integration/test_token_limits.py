"""An access token too long for the library's 4,096-byte request head cannot
be sent: the run ends and provisioning starts afresh, instead of retrying the
same head without end. The token's text never reaches the log."""

import time

from cloud_peer import make_token


def test_token_too_long_for_the_request_head_ends_the_run(peer, harness):
    token = make_token(extra={"padding": "x" * 5800})
    assert 7000 < len(token) < 8192
    peer.serve_provisioning(token)
    h = harness("--port", peer.port, "--token", token, env={"SPDLOG_LEVEL": "debug"})
    h.wait_line(r"error  _proxy_api_callback: access token too long for the request head: "
                r"<\d+ characters hidden>$")
    h.wait_line(r"^HARNESS force_exit restart=1")
    time.sleep(1.5)   # past the first retry delay: nothing further is tried
    assert [r for r in peer.requests if r.path.startswith("/api/ws-endpoint")] == []
    assert not any(token[:40] in line.text for line in h.lines)
