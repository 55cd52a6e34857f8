"""A broker on a raw socket for what mosquitto will not do.

    fake_broker.py MODE

MODE silent: accepts every connection and grants every subscription, never sends a
message. refuse: answers every CONNECT with return code 5 (not authorised). drop: like
silent, but closes the first connection after its first PUBLISH. Prints "PORT n" once
listening, then "CONNECT n", "SUBSCRIBE topic", "PUBLISH topic", "DISCONNECT", "CLOSED".
"""
import socket
import sys
import threading

MODE = sys.argv[1]
out_lock = threading.Lock()
connections = [0]


def say(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(sock):
    header = read_exact(sock, 1)[0]
    length, shift = 0, 0
    while True:
        b = read_exact(sock, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return header, read_exact(sock, length)


def serve(sock, number):
    try:
        header, _ = read_packet(sock)
        if header >> 4 != 1:
            return
        say("CONNECT %d" % number)
        if MODE == "refuse":
            sock.sendall(bytes([0x20, 2, 0, 5]))
            return
        sock.sendall(bytes([0x20, 2, 0, 0]))
        while True:
            header, body = read_packet(sock)
            kind = header >> 4
            if kind == 8:  # SUBSCRIBE
                mid = body[:2]
                i, granted = 2, []
                while i < len(body):
                    n = (body[i] << 8) | body[i + 1]
                    say("SUBSCRIBE " + body[i + 2:i + 2 + n].decode())
                    i += 2 + n + 1
                    granted.append(0)
                sock.sendall(bytes([0x90, 2 + len(granted)]) + mid + bytes(granted))
            elif kind == 10:  # UNSUBSCRIBE
                sock.sendall(bytes([0xB0, 2]) + body[:2])
            elif kind == 3:  # PUBLISH
                n = (body[0] << 8) | body[1]
                say("PUBLISH " + body[2:2 + n].decode())
                if MODE == "drop" and number == 1:
                    return
            elif kind == 12:  # PINGREQ
                sock.sendall(bytes([0xD0, 0]))
            elif kind == 14:
                say("DISCONNECT")
                return
    except (EOFError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
        say("CLOSED")


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        sock, _ = listener.accept()
        connections[0] += 1
        threading.Thread(target=serve, args=(sock, connections[0]), daemon=True).start()


if __name__ == "__main__":
    main()
