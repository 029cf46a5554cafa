#!/usr/bin/python3
"""Sends standard input to HOST PORT and prints as many bytes of reply.

The tunnel carries no half-close (a client that ends its sending ends its
connection), so the reply is read by length, not to the end of the stream.
"""
import socket
import sys

data = sys.stdin.buffer.read()
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as sock:
    sock.sendall(data)
    reply = bytearray()
    while len(reply) < len(data):
        chunk = sock.recv(65536)
        if not chunk:
            break
        reply += chunk
sys.stdout.buffer.write(bytes(reply))
