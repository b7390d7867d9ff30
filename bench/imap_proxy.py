#!/usr/bin/env python3
"""A TCP proxy that delays every byte by a fixed time in each direction, for the IMAP benchmark.

    imap_proxy.py TARGET_PORT DELAY_MS

Listens on a free port of 127.0.0.1 (printed as the first line of standard output) and forwards
each connection to 127.0.0.1:TARGET_PORT. What arrives from either side is passed on DELAY_MS
milliseconds later, in order, without a bandwidth limit: a round trip through the proxy costs
twice DELAY_MS more than without it.
"""
import asyncio
import sys

target_port = int(sys.argv[1])
delay = float(sys.argv[2]) / 1000.0


async def pipe(reader, writer):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 16)
            await queue.put((loop.time() + delay, data))
            if not data:
                break
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()
        writer.close()


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
