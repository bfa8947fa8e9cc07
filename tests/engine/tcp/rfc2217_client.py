"""pyserial's RFC 2217 client against a Telnet worker, with an application on
the worker's port. Reads "tcp-port application" on standard input, where the
application is the virtual port's link path, or "fd:N" for an inherited
descriptor of the device's other end (a pseudo-terminal's master), and prints
one "name=value" line per check."""

import os
import select
import sys
import termios
import time
import tty

import serial
from serial import rfc2217


def read_exactly(read, count):
    data = b""
    end = time.monotonic() + 60
    while len(data) < count and time.monotonic() < end:
        data += read(count - len(data))
    return data


def main():
    port, end = sys.stdin.read().split()
    if end.startswith("fd:"):
        application = int(end[3:])
    else:
        application = os.open(end, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(application)

    def application_read(count):
        ready, _, _ = select.select([application], [], [], 0.5)
        return os.read(application, count) if ready else b""

    def device():
        return termios.tcgetattr(application)

    def report(name, value):
        print(f"{name}={value}", flush=True)

    # Every byte value, 255 included, in both directions.
    pattern = bytes(range(256)) * 64
    client = rfc2217.Serial(f"rfc2217://127.0.0.1:{port}?timeout=30", timeout=30)
    client.write(pattern)
    report("to_port", read_exactly(application_read, len(pattern)) == pattern)
    os.write(application, pattern)
    report("from_port", read_exactly(client.read, len(pattern)) == pattern)

    client.baudrate = 115200
    report("baud", device()[5] == termios.B115200)
    client.stopbits = serial.STOPBITS_TWO
    report("stop_bits", bool(device()[2] & termios.CSTOPB))
    client.rtscts = True
    report("rtscts", bool(device()[2] & termios.CRTSCTS))
    client.rtscts = False
    report("no_flow", not device()[2] & termios.CRTSCTS)

    # A pseudo-terminal keeps 8 bits without parity whatever it is told: the
    # answer says so, and pyserial takes it as a refusal.
    for name, value, usual in (("parity", serial.PARITY_EVEN, serial.PARITY_NONE),
                               ("bytesize", serial.SEVENBITS, serial.EIGHTBITS)):
        try:
            setattr(client, name, value)
            report(name, "accepted")
        except ValueError as error:
            report(name, error)
        setattr(client, name, usual)

    # Each change waits for the worker's answer.
    client.dtr = False
    client.rts = False
    client.dtr = True
    client.rts = True
    client.break_condition = True
    client.break_condition = False
    report("control", "answered")

    # Data still flows after all that.
    client.write(b"\xff end")
    report("after", read_exactly(application_read, 5) == b"\xff end")
    client.close()
    os.close(application)


if __name__ == "__main__":
    main()
