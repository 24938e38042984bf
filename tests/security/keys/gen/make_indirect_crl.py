#!/usr/bin/env python3
"""Writes the indirect and delta CRL fixtures of the CRL tests into DIR.

make_indirect_crl.py DIR

"CRL Issuer" signs an indirect CRL whose entries are, in this order:
serial 7 (its own certificate, key compromise), serial 5 under a certificate
issuer extension naming "Other CA" (superseded), serial 6 with only an
invalidity date (so "Other CA" still applies). Certificates leaf<serial><issuer>.pem carry
those serials under either issuer. Delta CRLs: delta.pem (same scope, serial
7 removed from the CRL), delta_other.pem (another issuer), delta_noidp.pem
(no issuing distribution point). broken.pem: a critical CRL number that is
an OCTET STRING, and an entry whose critical reason code is one too.
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(file, obj):
    with open(f"{out}/{file}", "wb") as f:
        f.write(obj.public_bytes(serialization.Encoding.PEM))


def certificate(subject, key, issuer, issuer_key, serial, ca):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(serial)
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=10))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(issuer_key, hashes.SHA256())


ca_key = ec.generate_private_key(ec.SECP256R1())
other_key = ec.generate_private_key(ec.SECP256R1())
leaf_key = ec.generate_private_key(ec.SECP256R1())
write("ca.pem", certificate("CRL Issuer", ca_key, "CRL Issuer", ca_key, 1, True))
write("other.pem", certificate("Other CA", other_key, "Other CA", other_key, 2, True))
for serial, issuer, key in [(5, "Other CA", other_key), (5, "CRL Issuer", ca_key),
                            (6, "Other CA", other_key), (7, "CRL Issuer", ca_key),
                            (7, "Other CA", other_key)]:
    tag = "other" if issuer == "Other CA" else "ca"
    write(f"leaf{serial}{tag}.pem", certificate(f"Leaf {serial}", leaf_key, issuer, key, serial, False))

idp = x509.IssuingDistributionPoint(
    full_name=[x509.UniformResourceIdentifier("http://crl.example.com/indirect.crl")],
    relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=False,
    only_some_reasons=None, indirect_crl=True, only_contains_attribute_certs=False)
aki = x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key())


def entry(serial, reason, issuer=None):
    b = (x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
         .add_extension(x509.CRLReason(reason), critical=False))
    if issuer:
        b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(name(issuer))]),
                            critical=True)
    return b.build()


def crl(issuer, key, entries, extensions):
    b = (x509.CertificateRevocationListBuilder().issuer_name(name(issuer))
         .last_update(now).next_update(now + datetime.timedelta(days=1)))
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    for e in entries:
        b = b.add_revoked_certificate(e)
    return b.sign(key, hashes.SHA256())


write("indirect.pem", crl("CRL Issuer", ca_key,
                          [entry(7, x509.ReasonFlags.key_compromise),
                           entry(5, x509.ReasonFlags.superseded, "Other CA"),
                           x509.RevokedCertificateBuilder().serial_number(6)
                           .revocation_date(now)
                           .add_extension(x509.InvalidityDate(
                               (now - datetime.timedelta(days=3)).replace(tzinfo=None)), critical=False)
                           .build()],
                          [(idp, True), (x509.CRLNumber(3), False), (aki, False)]))
write("delta.pem", crl("CRL Issuer", ca_key, [entry(7, x509.ReasonFlags.remove_from_crl)],
                       [(idp, True), (x509.CRLNumber(4), False), (aki, False),
                        (x509.DeltaCRLIndicator(3), True)]))
write("delta_other.pem", crl("Other CA", other_key, [],
                             [(idp, True), (aki, False), (x509.DeltaCRLIndicator(3), True)]))
write("delta_noidp.pem", crl("CRL Issuer", ca_key, [],
                             [(aki, False), (x509.DeltaCRLIndicator(3), True)]))

bad_value = x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.20"), b"\x04\x01\xff")
bad_reason = x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.21"), b"\x04\x01\xff")
write("broken.pem", crl("CRL Issuer", ca_key,
                        [x509.RevokedCertificateBuilder().serial_number(9).revocation_date(now)
                         .add_extension(bad_reason, critical=True).build()],
                        [(bad_value, True)]))
