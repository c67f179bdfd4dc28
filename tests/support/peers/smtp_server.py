"""SMTP server for tests that accepts and drops every message: python3 smtp_server.py HOST PORT

The host name is given, so the server looks up nothing about this machine.
"""
import asyncio
import sys

from aiosmtpd.handlers import Sink
from aiosmtpd.smtp import SMTP


async def serve(host, port):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Sink(), hostname="peer.test", ident="OvryCore test SMTP"), host, port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(serve(sys.argv[1], int(sys.argv[2])))
