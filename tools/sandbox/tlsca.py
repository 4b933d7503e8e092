"""A throw-away TLS CA and a loopback server certificate signed by it."""

import datetime
import os
import shutil
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress


def _name(common_name):
    return x509.Name(
        [
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "olvek sandbox"),
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
        ]
    )


def _pem_key(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _write(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_tls(state_dir):
    """Write tls-ca.pem, tls-server.pem, tls-server.key (and tls-certs/).

    Returns a dict with the paths: ca_file, cert_file, key_file, and
    ca_dir (None when the hashed directory could not be made).
    """
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = now + datetime.timedelta(days=30)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("olvek sandbox test CA")
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=False, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(ca_ski, critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    srv_key = ec.generate_private_key(ec.SECP256R1())
    srv_cert = (
        x509.CertificateBuilder()
        .subject_name(_name("127.0.0.1"))
        .issuer_name(ca_name)
        .public_key(srv_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.SubjectAlternativeName(
                [
                    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                    x509.DNSName("localhost"),
                ]
            ),
            critical=False,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
            critical=False,
        )
        .sign(ca_key, hashes.SHA256())
    )

    paths = {
        "ca_file": os.path.join(state_dir, "tls-ca.pem"),
        "cert_file": os.path.join(state_dir, "tls-server.pem"),
        "key_file": os.path.join(state_dir, "tls-server.key"),
    }
    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    _write(paths["ca_file"], ca_pem)
    _write(paths["cert_file"], srv_cert.public_bytes(serialization.Encoding.PEM))
    _write(paths["key_file"], _pem_key(srv_key), 0o600)
    paths["ca_dir"] = _hashed_dir(state_dir, ca_pem)
    return paths


def _hashed_dir(state_dir, ca_pem):
    """Make tls-certs/<subject hash>.0 for SSL_CERT_DIR; None on failure."""
    ca_dir = os.path.join(state_dir, "tls-certs")
    os.makedirs(ca_dir, exist_ok=True)
    _write(os.path.join(ca_dir, "sandbox-ca.pem"), ca_pem)
    openssl = shutil.which("openssl")
    if openssl is None:
        return None
    try:
        res = subprocess.run(
            [openssl, "rehash", ca_dir], capture_output=True, timeout=10, check=False
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    if res.returncode != 0 or not any(n.endswith(".0") for n in os.listdir(ca_dir)):
        return None
    return ca_dir
