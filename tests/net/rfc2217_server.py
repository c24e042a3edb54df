"""pyserial's RFC 2217 server side (serial.rfc2217.PortManager) serving a
pty for the network tests: rfc2217_server.py DEVICE PORT

It listens on 127.0.0.1:PORT and serves one client at a time, the device's
settings put back after each.  Unlike pyserial's example server, a client
that connects and closes at once does not end the accept loop.
"""
import socket
import sys
import threading

import serial
import serial.rfc2217

POLL_SECONDS = 0.1


class PtyPort(serial.Serial):
    """A pty has no modem lines: DTR and RTS go nowhere, the inputs read as up."""

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    @property
    def cts(self):
        return True

    @property
    def dsr(self):
        return True

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return True


class Connection:
    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.client.sendall(data)


def serve(device, client):
    connection = Connection(client)
    manager = serial.rfc2217.PortManager(device, connection)
    alive = [True]

    def device_to_network():
        try:
            while alive[0]:
                data = device.read(device.in_waiting or 1)
                if data:
                    connection.write(b"".join(manager.escape(data)))
        except OSError:
            pass  # the client is gone

    reader = threading.Thread(target=device_to_network, daemon=True)
    reader.start()
    try:
        while True:
            data = client.recv(4096)
            if not data:
                break
            device.write(b"".join(manager.filter(data)))
    finally:
        alive[0] = False
        reader.join()


def main():
    device = PtyPort(sys.argv[1], timeout=POLL_SECONDS)
    settings = device.get_settings()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[2])))
    listener.listen(1)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(device, client)
        except (OSError, serial.SerialException) as error:
            print("client ended:", error, file=sys.stderr)
        finally:
            client.close()
            device.apply_settings(settings)


main()
