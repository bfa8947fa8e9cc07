"""The daemon's session file as tests write and read it."""

import os
import xml.etree.ElementTree as ElementTree

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"


def save_session(*elements):
    """Writes a session file that holds the `connection` elements given."""
    os.makedirs(os.path.dirname(SESSION), exist_ok=True)
    with open(SESSION, "w") as session:
        session.write('<kovrel version="7.0"><list>' + "".join(elements) + "</list></kovrel>")


def saved_started():
    """The `started` attribute of the session file's first connection."""
    with open(SESSION) as session:
        text = session.read()
    return ElementTree.fromstring(text).find("list/connection").get("started")
