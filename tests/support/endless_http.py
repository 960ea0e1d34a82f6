"""A web server whose every answer is 200 with a chunked body that never ends.

Usage: endless_http.py MAX_BYTES
Listens on an ephemeral loopback port and prints it. Each request is answered
with 64 KB chunks sent without pause, as fast as the peer takes them, until
the peer hangs up or MAX_BYTES have been sent (a cap that keeps a client that
buffers everything from filling the machine). For each answer it prints one
line: the number of body bytes the socket accepted.
"""
import socket
import sys
import threading

PIECE = b"x" * 65536
CHUNK = b"%x\r\n" % len(PIECE) + PIECE + b"\r\n"


def answer(conn, cap):
    sent = 0
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(4096)
            if not data:
                return
            request += data
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        while sent < cap:
            conn.sendall(CHUNK)
            sent += len(PIECE)
    except OSError:
        pass
    finally:
        print(sent, flush=True)
        conn.close()


def main():
    cap = int(sys.argv[1])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn, cap), daemon=True).start()


if __name__ == "__main__":
    main()
