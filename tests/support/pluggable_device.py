"""A serial device that can be unplugged and plugged in again, played by a
pseudo-terminal pair behind a stable link, as /dev/serial/by-id/... names a
USB adapter. Unplugging closes the pair's master, which hangs up the slave as
a real unplug hangs up its tty, and removes the link; plugging in makes a new
pair behind the same link. The test speaks for the device through the master."""

import os
import pty
import stat
import termios
import tty

from pty_helpers import read_exactly, write_all


class PluggableDevice:
    def __init__(self, link, plugged=True):
        self.link = str(link)
        self.master = None
        self.node = None  # the slave's device number while plugged
        if plugged:
            self.plug()

    def plug(self):
        assert self.master is None, "plugged in already"
        master, slave = pty.openpty()
        tty.setraw(master)
        path = os.ttyname(slave)
        self.node = os.stat(path).st_rdev
        # Only the daemon keeps the slave open: an unplug must leave nothing of it here.
        os.close(slave)
        temporary = self.link + ".new"
        os.symlink(path, temporary)
        os.rename(temporary, self.link)
        self.master = master

    def unplug(self):
        os.unlink(self.link)
        os.close(self.master)
        self.master = None

    def write(self, data):
        write_all(self.master, data)

    def read(self, count):
        return read_exactly(self.master, count)

    def speed(self):
        """The device's output speed constant: a master reads its slave's settings."""
        return termios.tcgetattr(self.master)[5]


def holds_node(pid, node):
    """Whether the process has a descriptor open on the character device `node`.
    The path of an unplugged node tells nothing: its number does."""
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            status = os.stat(os.path.join(folder, fd))
        except FileNotFoundError:
            continue
        if stat.S_ISCHR(status.st_mode) and status.st_rdev == node:
            return True
    return False
