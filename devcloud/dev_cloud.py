#!/usr/bin/python3
"""A development cloud on loopback: token service, proxy API and tunnel relay.

It issues access tokens, answers the endpoint request, accepts agents on the
"ra-proxy" WebSocket and, for every forward an agent announces, listens on a
local TCP port: each connection to that port becomes one client of the tunnel
(open, data both ways, close). Ports stay with their agent and forward across
reconnections. Tokens are never printed.

    dev_cloud.py --cert server.pem --key server.key [--port 443] [--host-name localhost]
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "peer"))

from cloud_peer import (CloudPeer, Response, close_msg, data_msg,  # noqa: E402
                        make_token, open_msg, parse_msg)

# A data message carries at most this much of a client's stream.
CHUNK = 4000
# Bytes allowed to wait towards a local TCP client before the agent's
# WebSocket stops being read, and towards the agent before a TCP client stops
# being read: memory stays bounded whatever the speeds.
HIGH_WATER = 1 << 20


def log(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


class Agent:
    """One device known to the cloud, by serial; outlives its WebSockets."""

    def __init__(self, cloud, serial):
        self.cloud = cloud
        self.serial = serial
        self.session = None
        self.forwards = []          # (name, protocol, host, port) by index
        self.listeners = {}         # forward name -> asyncio server
        self.ports = {}             # forward name -> local port
        self.clients = {}           # client id -> Client
        self.next_id = 1
        self.paused_by = set()      # clients whose writers are backed up

    def new_client_id(self):
        for _ in range(65536):
            cid = self.next_id
            self.next_id = (self.next_id + 1) & 0xFFFF or 1
            if cid not in self.clients:
                return cid
        raise RuntimeError("no free client id")

    def send(self, message):
        """Writes one tunnel message; False when the WebSocket is gone."""
        session = self.session
        if session is None or session.closed.is_set():
            return False
        session._ws.send_binary(message)
        session._conn.flush_ws()
        return True

    async def drain(self):
        session = self.session
        if session is not None:
            await session._conn.drain()

    def pause_agent(self, client):
        if not self.paused_by:
            self.session._conn.transport.pause_reading()
        self.paused_by.add(client)

    def resume_agent(self, client):
        self.paused_by.discard(client)
        if not self.paused_by and self.session and not self.session.closed.is_set():
            self.session._conn.transport.resume_reading()


class Client:
    """One TCP connection to a forward port, carried as one tunnel client."""

    def __init__(self, agent, cid, forward, reader, writer):
        self.agent, self.cid, self.forward = agent, cid, forward
        self.reader, self.writer = reader, writer
        self.to_agent = 0
        self.from_agent = 0
        self.closed_by_agent = False

    async def pump(self):
        agent = self.agent
        peer = self.writer.get_extra_info("peername")
        log(f"[{agent.serial}] client {self.cid} opened from {peer[0]}:{peer[1]} "
            f"to {self.forward}")
        try:
            while True:
                data = await self.reader.read(CHUNK)
                if not data:
                    break
                if not agent.send(data_msg(self.cid, data)):
                    break
                self.to_agent += len(data)
                await agent.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if not self.closed_by_agent:
                agent.send(close_msg(self.cid))
            self.finish("closed by the user" if not self.closed_by_agent else "closed by the device")

    def deliver(self, payload):
        if self.writer.is_closing():
            return
        self.writer.write(payload)
        self.from_agent += len(payload)
        if self.writer.transport.get_write_buffer_size() > HIGH_WATER:
            self.agent.pause_agent(self)
            asyncio.get_running_loop().create_task(self._drained())

    async def _drained(self):
        try:
            await self.writer.drain()
        except ConnectionError:
            pass
        self.agent.resume_agent(self)

    def closed_by_device(self):
        self.closed_by_agent = True
        self.writer.close()

    def finish(self, how):
        agent = self.agent
        if agent.clients.get(self.cid) is self:
            del agent.clients[self.cid]
            agent.resume_agent(self)
            if not self.writer.is_closing():
                self.writer.close()
            log(f"[{agent.serial}] client {self.cid} {how}: {self.to_agent} bytes to the device, "
                f"{self.from_agent} bytes from it")


class DevCloud:
    def __init__(self, cert, key, port, host_name, bind="127.0.0.1", forward_bind="127.0.0.1",
                 sock=None):
        """sock: a bound socket to serve on instead of bind:port (tests hand
        one over from another network namespace)."""
        self.host_name = host_name
        self.forward_bind = forward_bind
        if sock is not None:
            self.peer = CloudPeer(cert, key, sock=sock)
        else:
            self.peer = CloudPeer(cert, key, host=bind, port=port)
        self.peer.ws_path = "/device-ws"
        self.agents = {}            # serial -> Agent
        self.tokens = {}            # token -> serial
        self.lock = threading.Lock()
        self.peer.set_http_handler("/v1/token", self.issue_token)
        self.peer.set_http_handler("/api/ws-endpoint", self.endpoint)
        self.peer.upgrade_policy = self.check_upgrade
        self.peer._add_session = self._wrap_add_session(self.peer._add_session)

    # provisioning

    def issue_token(self, request):
        serial = request.query.get("serial_id", "")
        mac = request.get("Authorization") or ""
        if not serial or not mac:
            log("token request without serial or credential: 401")
            return Response(401, "unknown device\n")
        with self.lock:
            camid = len(self.tokens) + 1
            token = make_token(pontra=self.host_name, camid=camid, cmngrid=1,
                               extra={"nonce": os.urandom(8).hex()})
            self.tokens[token] = serial
        log(f"[{serial}] token issued")
        return Response.json({"access_token": token})

    def endpoint(self, request):
        serial = self.tokens.get(request.get("Authorization") or "")
        if serial is None:
            log("endpoint request with an unknown token: 403")
            return Response(403, "invalid token\n")
        log(f"[{serial}] endpoint requested")
        return Response.json({"domain": self.host_name, "path": "/device-ws"})

    def check_upgrade(self, request):
        if (request.get("Authorization") or "") not in self.tokens:
            log("WebSocket upgrade with an unknown token: 403")
            return 403
        return None

    # agents

    def _wrap_add_session(self, add_session):
        def wrapped(session):
            add_session(session)
            self.attach(session)
        return wrapped

    def attach(self, session):
        serial = self.tokens[session.request.get("Authorization")]
        agent = self.agents.get(serial)
        if agent is None:
            agent = self.agents[serial] = Agent(self, serial)
        if agent.session is not None and not agent.session.closed.is_set():
            agent.session.drop()
        agent.session = session
        agent.paused_by.clear()
        session.keep_messages = False
        log(f"[{serial}] connected")
        original = session._message

        def on_message(msg, session=session):
            if agent.session is not session:
                return
            if msg.kind == "text":
                self.hello(agent, msg)
                return
            t = parse_msg(msg.data)
            if t is None:
                return
            client = agent.clients.get(t.client_id)
            if client is None:
                return
            if t.cmd == "D":
                client.deliver(t.payload)
            elif t.cmd == "C":
                client.closed_by_device()

        session._message = on_message
        original_lost = session._lost

        def on_lost(session=session):
            original_lost()
            if agent.session is session:
                log(f"[{serial}] disconnected")
                for client in list(agent.clients.values()):
                    client.closed_by_agent = True
                    client.writer.close()
                agent.session = None
        session._lost = on_lost

    def hello(self, agent, msg):
        try:
            hello = json.loads(msg.data)
            forwards = [(f["name"], f["protocol"], f["host"], int(f["port"]))
                        for f in hello.get("forwards", [])]
        except (ValueError, KeyError, TypeError):
            log(f"[{agent.serial}] unreadable hello")
            return
        log(f"[{agent.serial}] hello: agent version {hello.get('agent_version')}, "
            f"{len(forwards)} forward(s)")
        agent.forwards = forwards
        for index, (name, proto, host, port) in enumerate(forwards):
            if name not in agent.listeners:
                asyncio.get_running_loop().create_task(self.listen(agent, name))
            else:
                self.announce(agent, name)

    async def listen(self, agent, name):
        async def on_connect(reader, writer, agent=agent, name=name):
            index = next((i for i, f in enumerate(agent.forwards) if f[0] == name), None)
            if index is None or agent.session is None:
                writer.close()
                return
            cid = agent.new_client_id()
            client = Client(agent, cid, name, reader, writer)
            agent.clients[cid] = client
            agent.send(open_msg(cid, index))
            await client.pump()

        server = await asyncio.start_server(on_connect, self.forward_bind, 0)
        agent.listeners[name] = server
        agent.ports[name] = server.sockets[0].getsockname()[1]
        self.announce(agent, name)

    def announce(self, agent, name):
        forward = next(f for f in agent.forwards if f[0] == name)
        log(f"[{agent.serial}] forward {name} ({forward[1]} {forward[2]}:{forward[3]} "
            f"on the device) -> {self.forward_bind}:{agent.ports[name]}")
        print(f"FORWARD {agent.serial} {name} {self.forward_bind}:{agent.ports[name]}", flush=True)

    def start(self):
        self.peer.start()
        log(f"development cloud on {self.peer.host}:{self.peer.port} as {self.host_name}")
        return self

    def stop(self):
        self.peer.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--host-name", default="localhost",
                        help="name the agents use for the token service, the proxy API and the relay")
    args = parser.parse_args()
    cloud = DevCloud(args.cert, args.key, args.port, args.host_name, bind=args.bind).start()
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    print("READY", flush=True)
    done.wait()
    cloud.stop()
    log("development cloud stopped")


if __name__ == "__main__":
    main()
