"""A stand-in for the daemon's control socket: records every request and
answers from a table, so the client can be tested without the daemon."""

import os
import re
import socket
import threading
import time

CONTROL_DIR = "/var/tmp/vantor.kovrel"
CONTROL_SOCKET = os.path.join(CONTROL_DIR, "control")
REQUEST_END = b"</kovrel>"

# Close the connection at once instead of answering.
CLOSE = object()
# Keep the connection open and never answer.
SILENT = object()


def reply(body):
    """A well-formed reply around one element, as the daemon writes it."""
    return ('<kovrel version="7.0">\n\t%s\n</kovrel>\n' % body).encode()


def command_of(request):
    match = re.search(rb"<kovrel[^>]*>\s*<([A-Za-z_]+)", request)
    return match.group(1).decode() if match else None


class FakeControlServer:
    """Serves the control socket path from a thread.

    `answers` maps a request's command element name to the reply: bytes, a
    list of byte chunks sent as separate writes (CLOSE among them closes the
    connection there), CLOSE, or SILENT. A command missing from the table
    gets `default`.
    """

    def __init__(self, answers=None, default=reply("<success />"), mode=0o660, group=0):
        self.answers = dict(answers or {})
        self.default = default
        self.requests = []
        os.makedirs(CONTROL_DIR, mode=0o755, exist_ok=True)
        os.chmod(CONTROL_DIR, 0o755)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(CONTROL_SOCKET)
        os.chown(CONTROL_SOCKET, 0, group)
        os.chmod(CONTROL_SOCKET, mode)
        self._listener.listen(16)
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                peer, _ = self._listener.accept()
            except OSError:
                return
            if self._stopping:
                peer.close()
                return
            with peer:
                self._answer(peer)

    def _answer(self, peer):
        peer.settimeout(30)
        request = b""
        while REQUEST_END not in request:
            chunk = peer.recv(4096)
            if not chunk:
                break
            request += chunk
        self.requests.append(request)
        if REQUEST_END not in request:
            return
        answer = self.answers.get(command_of(request), self.default)
        if answer is CLOSE:
            return
        chunks = [] if answer is SILENT else answer if isinstance(answer, list) else [answer]
        for index, chunk in enumerate(chunks):
            if chunk is CLOSE:
                return
            if index:
                # Give the client a chance to see each piece on its own.
                time.sleep(0.05)
            try:
                peer.sendall(chunk)
            except OSError:
                return  # the client gave up on the reply
        # Like the daemon, wait for the next request or the client's close.
        try:
            while peer.recv(4096):
                pass
        except OSError:
            pass

    def stop(self):
        self._stopping = True
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as wake:
                wake.connect(CONTROL_SOCKET)
        except OSError:
            pass
        self._thread.join(30)
        self._listener.close()
        if os.path.exists(CONTROL_SOCKET):
            os.unlink(CONTROL_SOCKET)
