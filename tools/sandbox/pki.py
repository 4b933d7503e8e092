"""Key material of the sandbox: a throw-away TLS CA with a loopback server
certificate, and authorized_keys parsing with OpenSSH SHA256 fingerprints."""

import base64
import datetime
import hashlib
import os
import shutil
import struct
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "olvek sandbox"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _write(path, data, mode):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_tls_material(state_dir):
    """Write tls-ca.pem, tls-server.pem, tls-server-key.pem and the hashed
    directory tls-certs/ into state_dir; return a dict of their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(_name("olvek sandbox test CA"))
        .issuer_name(_name("olvek sandbox test CA"))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True,
            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("127.0.0.1"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.SubjectAlternativeName([
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            x509.DNSName("localhost"),
        ]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    paths = {
        "ca": os.path.join(state_dir, "tls-ca.pem"),
        "cert": os.path.join(state_dir, "tls-server.pem"),
        "key": os.path.join(state_dir, "tls-server-key.pem"),
        "dir": os.path.join(state_dir, "tls-certs"),
    }
    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    _write(paths["ca"], ca_pem, 0o644)
    _write(paths["cert"], cert.public_bytes(serialization.Encoding.PEM), 0o644)
    _write(paths["key"], key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()), 0o600)
    paths["dir"] = _hashed_dir(paths["dir"], ca_pem)
    return paths


def _hashed_dir(directory, ca_pem):
    """Put the CA into directory under OpenSSL's <subject-hash>.0 name, as
    `openssl rehash` would. Return "" when the openssl tool is missing."""
    tool = shutil.which("openssl")
    if not tool:
        return ""
    digest = subprocess.run([tool, "x509", "-noout", "-subject_hash"], input=ca_pem,
                            capture_output=True, check=True).stdout.decode().strip()
    os.makedirs(directory, mode=0o755, exist_ok=True)
    _write(os.path.join(directory, digest + ".0"), ca_pem, 0o644)
    return directory


# --- authorized_keys text ---------------------------------------------------

def _ssh_string(blob, offset):
    if offset + 4 > len(blob):
        raise ValueError("truncated key blob")
    (size,) = struct.unpack(">I", blob[offset:offset + 4])
    end = offset + 4 + size
    if end > len(blob):
        raise ValueError("truncated key blob")
    return blob[offset + 4:end], end


def _parse_key_fields(text):
    """Parse "type base64 [comment]"; return (type, blob, comment)."""
    fields = text.split(None, 2)
    if len(fields) < 2:
        raise ValueError("no key")
    key_type, encoded = fields[0], fields[1]
    try:
        blob = base64.b64decode(encoded, validate=True)
    except ValueError as exc:
        raise ValueError("bad base64") from exc
    inner, _ = _ssh_string(blob, 0)
    if inner.decode("latin-1") != key_type:
        raise ValueError("key type mismatch")
    _check_blob(key_type, encoded)
    comment = fields[2].strip() if len(fields) > 2 else ""
    return key_type, blob, comment


def _check_blob(key_type, encoded):
    try:
        import asyncssh  # imported late: the plane alone must not need it
    except ImportError:
        return
    try:
        asyncssh.import_public_key(f"{key_type} {encoded}")
    except (asyncssh.KeyImportError, ValueError) as exc:
        raise ValueError(f"invalid key: {exc}") from exc


def _skip_options(line):
    """Return the rest of line after a leading authorized_keys options field."""
    quoted = False
    i = 0
    while i < len(line):
        c = line[i]
        if c in " \t" and not quoted:
            break
        if c == "\\" and quoted and line[i + 1:i + 2] == '"':
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        i += 1
    if quoted:
        raise ValueError("unterminated quote in options")
    return line[i:].lstrip(" \t")


def parse_authorized_key(text):
    """Return (type, blob, comment) of the first line of text that holds a
    key, with or without leading options. Raise ValueError when none does."""
    for raw in text.split("\n"):
        line = raw.split("\r", 1)[0].strip()
        if not line or line.startswith("#"):
            continue
        try:
            return _parse_key_fields(line)
        except ValueError:
            pass
        try:
            return _parse_key_fields(_skip_options(line))
        except ValueError:
            continue
    raise ValueError("no public key found")


def fingerprint(blob):
    """OpenSSH SHA256 fingerprint of a key blob."""
    digest = base64.b64encode(hashlib.sha256(blob).digest()).decode()
    return "SHA256:" + digest.rstrip("=")
