# A TCP device for the shell channel's client mode: prints its port, then for every
# connection after the first prints "connection N", sends the frames given in hex and
# hangs up.
#   device_server.py PORT_FILE HEX
import socket
import sys

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print(srv.getsockname()[1], flush=True)
frames = bytes.fromhex(sys.argv[2])
n = 0
while True:
    conn, _ = srv.accept()
    n += 1
    if n > 1:
        print("connection %d" % n, flush=True)
    conn.sendall(frames)
    conn.close()  # what was sent still arrives before the hang-up
