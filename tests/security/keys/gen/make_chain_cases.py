#!/usr/bin/env python3
"""Writes the time- and CRL-sensitive chain fixtures of the chain tests into DIR.

make_chain_cases.py DIR

root.pem: a self-signed EC root. Leaves under it, all valid for one hour
either side of now:
  near.pem     no distribution point (dates only)
  stale.pem    its distribution point file://DIR/stale_crl.pem has a next
               update in the past
  fresh.pem    file://DIR/fresh_crl.pem, current, lists nothing
  delta.pem    file://DIR/base_crl.pem lists it on hold; its freshest-CRL
               point file://DIR/delta_crl.pem removes it from the CRL
  held.pem     the same base CRL lists it on hold; no delta point
  forged.pem   base_crl.pem does not list it; its freshest-CRL point
               file://DIR/forged_delta_crl.pem, a delta under the root's name
               signed by another key, lists it as key compromise
  unheld.pem   base_crl.pem lists it on hold; the same forged delta removes
               it from the CRL
  forgedbase.pem  file://DIR/forged_base_crl.pem, a complete list under the
               root's name signed by another key, lists it as key compromise
  badlist.pem  file://DIR/broken_crl.pem carries a critical CRL number that
               does not decode
  unfitting.pem   base_crl.pem (number 1) lists it on hold; its freshest-CRL
               point file://DIR/unfitting_delta_crl.pem, a delta for base
               number 9, removes it from the CRL
  outdated.pem base_crl.pem lists it on hold; its freshest-CRL point
               file://DIR/outdated_delta_crl.pem, a delta numbered 1 (no
               later than the base) for base number 0, removes it
  twopoints.pem   two distribution points: file://DIR/fresh_crl.pem, then
               file://DIR/forged_base5_crl.pem, a complete list (number 5)
               under the root's name signed by another key, whose own
               freshest-CRL point file://DIR/revoking_delta5_crl.pem is a
               delta for base 5, signed by the root, listing it as key
               compromise
stale_delta_crl.pem: a delta list for base_crl.pem whose next update has
passed, removing delta.pem's hold as delta_crl.pem does.
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
hour = datetime.timedelta(hours=1)
day = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(file, obj):
    with open(f"{out}/{file}", "wb") as f:
        f.write(obj.public_bytes(serialization.Encoding.PEM))


def point(file):
    return x509.DistributionPoint(full_name=[x509.UniformResourceIdentifier(f"file://{out}/{file}")],
                                  relative_name=None, reasons=None, crl_issuer=None)


root_key = ec.generate_private_key(ec.SECP256R1())
leaf_key = ec.generate_private_key(ec.SECP256R1())
other_key = ec.generate_private_key(ec.SECP256R1())
root = (x509.CertificateBuilder().subject_name(name("Chain Root")).issuer_name(name("Chain Root"))
        .public_key(root_key.public_key()).serial_number(1)
        .not_valid_before(now - day).not_valid_after(now + 10 * day)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(root_key.public_key()), critical=False)
        .sign(root_key, hashes.SHA256()))
write("root.pem", root)
root_key_id = x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key())


def leaf(file, serial, crl=None, delta=None, more=()):
    b = (x509.CertificateBuilder().subject_name(name(f"Leaf {serial}")).issuer_name(name("Chain Root"))
         .public_key(leaf_key.public_key()).serial_number(serial)
         .not_valid_before(now - hour).not_valid_after(now + hour)
         .add_extension(root_key_id, critical=False))
    if crl:
        b = b.add_extension(x509.CRLDistributionPoints([point(crl)] + [point(m) for m in more]), critical=False)
    if delta:
        b = b.add_extension(x509.FreshestCRL([point(delta)]), critical=False)
    write(file, b.sign(root_key, hashes.SHA256()))


def crl(file, last, nxt, entries=(), extensions=(), key=root_key):
    b = x509.CertificateRevocationListBuilder().issuer_name(name("Chain Root")).last_update(last).next_update(nxt)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    for serial, reason in entries:
        b = b.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(last)
            .add_extension(x509.CRLReason(reason), critical=False).build())
    write(file, b.sign(key, hashes.SHA256()))


leaf("near.pem", 10)
leaf("stale.pem", 11, crl="stale_crl.pem")
leaf("fresh.pem", 12, crl="fresh_crl.pem")
leaf("delta.pem", 13, crl="base_crl.pem", delta="delta_crl.pem")
leaf("held.pem", 14, crl="base_crl.pem")
leaf("badlist.pem", 16, crl="broken_crl.pem")
leaf("forged.pem", 17, crl="base_crl.pem", delta="forged_delta_crl.pem")
leaf("unheld.pem", 18, crl="base_crl.pem", delta="forged_delta_crl.pem")
leaf("forgedbase.pem", 19, crl="forged_base_crl.pem")
leaf("unfitting.pem", 20, crl="base_crl.pem", delta="unfitting_delta_crl.pem")
leaf("outdated.pem", 21, crl="base_crl.pem", delta="outdated_delta_crl.pem")
leaf("twopoints.pem", 22, crl="fresh_crl.pem", more=["forged_base5_crl.pem"])
crl("stale_crl.pem", now - 2 * day, now - day)
crl("fresh_crl.pem", now - hour, now + day)
hold = x509.ReasonFlags.certificate_hold
crl("base_crl.pem", now - hour, now + day, [(13, hold), (14, hold), (18, hold), (20, hold), (21, hold)],
    [(x509.CRLNumber(1), False)])
crl("unfitting_delta_crl.pem", now - hour, now + day, [(20, x509.ReasonFlags.remove_from_crl)],
    [(x509.CRLNumber(10), False), (x509.DeltaCRLIndicator(9), True)])
crl("outdated_delta_crl.pem", now - hour, now + day, [(21, x509.ReasonFlags.remove_from_crl)],
    [(x509.CRLNumber(1), False), (x509.DeltaCRLIndicator(0), True)])
crl("delta_crl.pem", now - hour, now + day, [(13, x509.ReasonFlags.remove_from_crl)],
    [(x509.CRLNumber(2), False), (x509.DeltaCRLIndicator(1), True)])
crl("stale_delta_crl.pem", now - 3 * day, now - day, [(13, x509.ReasonFlags.remove_from_crl)],
    [(x509.CRLNumber(2), False), (x509.DeltaCRLIndicator(1), True)])
crl("broken_crl.pem", now - hour, now + day, [],
    [(x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.20"), b"\x04\x01\xff"), True)])
crl("forged_delta_crl.pem", now - hour, now + day,
    [(17, x509.ReasonFlags.key_compromise), (18, x509.ReasonFlags.remove_from_crl)],
    [(x509.CRLNumber(2), False), (x509.DeltaCRLIndicator(1), True)], key=other_key)
crl("forged_base_crl.pem", now - hour, now + day, [(19, x509.ReasonFlags.key_compromise)],
    [(x509.CRLNumber(1), False)], key=other_key)
crl("forged_base5_crl.pem", now - hour, now + day, [],
    [(x509.CRLNumber(5), False), (x509.FreshestCRL([point("revoking_delta5_crl.pem")]), False)], key=other_key)
crl("revoking_delta5_crl.pem", now - hour, now + day, [(22, x509.ReasonFlags.key_compromise)],
    [(x509.CRLNumber(6), False), (x509.DeltaCRLIndicator(5), True)])
