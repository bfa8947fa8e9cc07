"""The other end of a peer handshake, written from the wire format alone.

Reads its settings as JSON on standard input, connects to 127.0.0.1:port,
runs the handshake (with the faults it is told to make) and, when both ends
succeed, exchanges a block of data each way. Prints what it saw as key=value
lines on standard output.
"""

import hashlib
import json
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric import padding, rsa

PUBLIC_KEY_HEADER = bytes.fromhex("0602000000a40000") + b"RSA1"
RC4_KEY_HEADER = bytes.fromhex("010200000168000000a40000")
INT32_MAX = 2**31 - 1


class Closed(Exception):
    pass


def rc4(key):
    """A generator of the RC4 key stream of key."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    while True:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        yield s[(s[i] + s[j]) % 256]


def crypt(stream, data):
    return bytes(b ^ next(stream) for b in data)


def pattern(seed, length):
    return bytes((i * 31 + seed) & 0xFF for i in range(length))


class Peer:
    def __init__(self, settings, sock=None):
        """Connects to settings["port"], or takes over sock, a connection the caller accepted."""
        self.s = settings
        self.report = {}
        self.sock = sock or socket.create_connection(("127.0.0.1", settings["port"]), timeout=60)
        self.send_key = None
        self.recv_key = None
        self.phase = 0

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def send(self, data):
        self.sock.sendall(data)

    def fault(self, name):
        return self.s.get("fault") == name and self.s.get("fault_phase", 1) == self.phase

    def toss(self):
        """True when this end takes the first role (key holder, verifier)."""
        plan = list(self.s.get("tosses", {}).get(str(self.phase), []))
        while True:
            (theirs,) = struct.unpack("<i", self.read(4))
            if not 0 <= theirs <= INT32_MAX:
                self.report["toss_out_of_range"] = theirs
            step = plan.pop(0) if plan else "random"
            if step == "tie":
                mine = theirs
                # Each answer comes late but in time for one message's limit.
                time.sleep(self.s.get("tie_delay", 0))
            elif step == "we_win":  # "we" is the end under test
                mine = theirs - 1
            elif step == "we_lose":
                mine = theirs + 1 if theirs < INT32_MAX else theirs
            else:
                mine = struct.unpack("<i", os.urandom(4))[0] & INT32_MAX
            self.send(struct.pack("<i", mine))
            if self.fault("close_after_toss"):
                self.send(b"\x06\x02" + bytes(48))
                raise Closed()
            if mine != theirs:
                self.report[f"ties{self.phase}"] = self.report.get(f"ties{self.phase}", 0)
                return mine > theirs
            self.report[f"ties{self.phase}"] = self.report.get(f"ties{self.phase}", 0) + 1

    def public_key_blob(self, key):
        numbers = key.public_key().public_numbers()
        exponent = numbers.e
        modulus = numbers.n.to_bytes(128, "little")
        header = bytearray(PUBLIC_KEY_HEADER)
        if self.fault("pubkey_header"):
            header[self.s.get("fault_byte", 0)] ^= 0x01
        if self.fault("pubkey_even_exponent"):
            exponent = 65536
        if self.fault("pubkey_exponent_one"):
            exponent = 1
        if self.fault("pubkey_top_bit"):
            modulus = modulus[:127] + bytes([modulus[127] & 0x7F])
        return bytes(header) + struct.pack("<II", 1024, exponent) + modulus

    def read_public_key(self):
        blob = self.read(148)
        if blob[:12] != PUBLIC_KEY_HEADER:
            self.report["bad_public_key_blob"] = 1
            raise Closed()
        bits, exponent = struct.unpack("<II", blob[12:20])
        self.report["bits_field"] = bits
        modulus = int.from_bytes(blob[20:148], "little")
        return rsa.RSAPublicNumbers(exponent, modulus).public_key()

    def exchange_keys(self):
        self.phase = 1
        if self.toss():
            self.report["phase1_role"] = "holder"
            key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
            self.send(self.public_key_blob(key))
            message = self.read(280)
            keys = []
            for blob in (message[:140], message[140:]):
                if blob[:12] != RC4_KEY_HEADER:
                    self.report["bad_rc4_key_blob"] = 1
                    raise Closed()
                keys.append(key.decrypt(blob[12:][::-1], padding.PKCS1v15()))
            self.report["key_lengths"] = ",".join(str(len(k)) for k in keys)
            self.send_key, self.recv_key = keys
        else:
            self.report["phase1_role"] = "maker"
            public = self.read_public_key()
            lengths = {"rc4_key_15": 15, "rc4_key_17": 17}
            length = next((n for f, n in lengths.items() if self.fault(f)), 16)
            keys = [os.urandom(length), os.urandom(16)]
            if self.fault("rc4_key2_short"):
                keys[1] = os.urandom(8)
            message = b""
            for index, key in enumerate(keys):
                header = bytearray(RC4_KEY_HEADER)
                if self.fault(f"blob{index + 1}_header"):
                    header[self.s.get("fault_byte", 0)] ^= 0x80
                encrypted = public.encrypt(key, padding.PKCS1v15())
                if self.fault("rc4_key_garbage"):
                    encrypted = b"\xff" * 128
                message += bytes(header) + encrypted[::-1]
            self.send(message)
            self.recv_key, self.send_key = keys

    def check_password(self):
        self.phase = 2
        digest = hashlib.md5(self.s["password"].encode("utf-16-le")).digest()
        if self.toss():
            self.report["phase2_role"] = "verifier"
            key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
            self.send(self.public_key_blob(key))
            proof = self.read(128)[::-1]
            try:
                plain = key.decrypt(proof, padding.PKCS1v15())
            except ValueError:
                plain = b""
            verdict = 1 if plain[:16] == digest else 0
            self.report["verdict_sent"] = verdict
            self.send(struct.pack("<i", verdict))
            return verdict == 1
        self.report["phase2_role"] = "prover"
        public = self.read_public_key()
        proof = public.encrypt(digest, padding.PKCS1v15())[::-1]
        if self.fault("proof_garbage"):
            proof = b"\xff" * 128
        self.send(proof)
        (verdict,) = struct.unpack("<i", self.read(4))
        self.report["verdict_received"] = verdict
        return verdict != 0

    def exchange_data(self):
        out = pattern(7, 3000)
        back = pattern(11, 2500)
        encrypted = self.s["encrypt"]
        sent = crypt(rc4(self.send_key), out) if encrypted else out
        self.send(sent)
        received = self.read(len(back))
        plain = crypt(rc4(self.recv_key), received) if encrypted else received
        self.report["data"] = "ok" if plain == back else "wrong"
        self.report["wire_plain"] = int(received == back or sent == out)

    def run(self):
        if self.s.get("fault") == "silent":
            while self.sock.recv(4096):
                pass
            self.report["result"] = "closed"
            return
        try:
            if self.s["encrypt"]:
                self.exchange_keys()
            ok = True
            if self.s["password"]:
                ok = self.check_password()
            self.report["result"] = "ok" if ok else "refused"
            if ok:
                self.exchange_data()
            # Waits for the other end to finish.
            self.report["trailing"] = len(self.sock.recv(4096))
        except Closed:
            self.report["result"] = self.report.get("result", "closed")
        except (ConnectionResetError, BrokenPipeError):
            self.report["result"] = self.report.get("result", "reset")


def main():
    peer = Peer(json.load(sys.stdin))
    peer.run()
    for key, value in sorted(peer.report.items()):
        print(f"{key}={value}")


if __name__ == "__main__":
    main()
