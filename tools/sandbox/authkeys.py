"""authorized_keys text: find the first key line, fingerprint it.

The plane reads every public key it is given (user CA registrations) with
these rules: lines are cut at their first carriage return and trimmed; empty
lines and "#" comments are skipped; a line holds a key when it is a key type
word, blanks, and a base64 blob whose encoded type equals that word, with an
optional comment after it, optionally preceded by an options field.  Lines
that do not parse are passed over.
"""

import base64
import binascii
import hashlib
import struct

try:  # a stricter blob check when asyncssh is at hand
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import asyncssh as _asyncssh
        from asyncssh.public_key import decode_ssh_public_key as _decode_public_key
except ImportError:  # pragma: no cover - the plane still runs without it
    _asyncssh = None


class KeyLine:
    """One parsed key line: type word, blob, comment (may be empty)."""

    def __init__(self, keytype, blob, comment):
        self.keytype = keytype
        self.blob = blob
        self.comment = comment

    def fingerprint(self):
        return fingerprint(self.blob)

    def line(self):
        """The key as "type base64[ comment]", options dropped."""
        text = self.keytype + " " + base64.b64encode(self.blob).decode("ascii")
        return text + (" " + self.comment if self.comment else "")


def fingerprint(blob):
    """OpenSSH SHA256 fingerprint: unpadded base64 of sha256(blob)."""
    digest = base64.b64encode(hashlib.sha256(blob).digest()).decode("ascii")
    return "SHA256:" + digest.rstrip("=")


def _blob_type(blob):
    if len(blob) < 4:
        return None
    (n,) = struct.unpack(">I", blob[:4])
    if n > len(blob) - 4:
        return None
    try:
        return blob[4 : 4 + n].decode("ascii")
    except UnicodeDecodeError:
        return None


def _blob_is_key(blob):
    if _asyncssh is None:
        return True
    try:
        _decode_public_key(blob)
        return True
    except Exception:  # noqa: BLE001 - any decode failure means "not a key"
        return False


def _parse_key(text):
    """Parse "type blob [comment]"; return a KeyLine or None."""
    parts = text.split(None, 2)
    if len(parts) < 2:
        return None
    keytype, b64 = parts[0], parts[1]
    try:
        blob = base64.b64decode(b64.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None
    if _blob_type(blob) != keytype or not _blob_is_key(blob):
        return None
    comment = parts[2].strip() if len(parts) > 2 else ""
    return KeyLine(keytype, blob, comment)


def _skip_options(text):
    """Return the text after a leading options field (quotes honoured)."""
    quoted = False
    i = 0
    while i < len(text) and (quoted or text[i] not in " \t"):
        if text[i] == "\\" and text[i + 1 : i + 2] == '"':
            i += 1
        elif text[i] == '"':
            quoted = not quoted
        i += 1
    return text[i:].lstrip(" \t")


def parse_line(line):
    """Parse one authorized_keys line (options allowed); KeyLine or None."""
    line = line.split("\r", 1)[0].strip()
    if not line or line.startswith("#"):
        return None
    return _parse_key(line) or _parse_key(_skip_options(line))


def first_key(text):
    """Return the first KeyLine found in authorized_keys text, or None."""
    for line in text.split("\n"):
        key = parse_line(line)
        if key is not None:
            return key
    return None
