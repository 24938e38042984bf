#!/usr/bin/env python3
"""Writes the distribution point fixtures of the chain tests into DIR.

make_crl_point_cases.py DIR

Every certificate and list is valid for a day either side of now; every
name is one or two CN RDNs. root.pem ("Point Root") is the trust anchor;
root_crl.pem, its list, revokes nothing. Under it:

  ca.pem          "Point CA": signs certificates, not lists; no point.
  signer.pem      "Root Signer", issued by the root, may sign lists.
  self_signer.pem "Self Signer", issued by Point CA, may sign lists; its
                  point names itself, "Self Signer", as its CRL issuer.
  reasons_ca.pem  "Reasons CA", may sign certificates and lists.
  two_keys_ca.pem "Two Keys CA", may sign certificates and lists; it also
                  signs lists with a second key that has no certificate.

Leaves of Point CA (serial: what its distribution point holds):
  issuer_only.pem    21: only a CRL issuer, "Root Signer"
  issuer_only_r.pem  22: the same; listed in signer_crl.pem
  relative.pem       23: the name CN=Part 1 relative to its CRL issuer
                     "Root Signer"
  self.pem           24: DirName "Self Signer", CRL issuer "Self Signer"
Leaves of Reasons CA, point DirName "Reasons CA":
  reasons.pem        25: in neither reasons list
  reasons_r.pem      26: listed, superseded, in reasons_other.pem
Leaves of Two Keys CA, point DirName "Two Keys CA":
  two_keys.pem       27: in no list
  two_keys_r.pem     28: listed in two_keys_old.pem
Leaves of Two Keys CA with two points: first an LDAP address (none that
is fetched), then "http://two-keys.test/old.crl":
  two_points.pem     29: in no list
  two_points_r.pem   30: listed in two_keys_new.pem only

Lists:
  signer_crl.pem      Root Signer, indirect, no point name; 22 under Point CA
  part1_crl.pem       Root Signer, indirect, point "Root Signer/Part 1"
  part2_crl.pem       Root Signer, indirect, point "Root Signer/Part 2";
                      lists 23 under Point CA
  part1_rel_crl.pem   as part1_crl.pem, its point given relative: CN=Part 1
  self_crl.pem        Self Signer, indirect, point DirName "Self Signer"
  self_revoked_crl.pem  the same, listing Self Signer's own certificate
  reasons_key.pem     Reasons CA, keyCompromise and cACompromise only,
                      issued after reasons_other.pem
  reasons_other.pem   Reasons CA, the other reasons; lists 26
  reasons_other_stale.pem  the same, its next update passed
  two_keys_new.pem    Two Keys CA, signed with its second key, the latest;
                      lists 30
  two_keys_old.pem    Two Keys CA, signed with the key of its certificate;
                      lists 28
  (neither names the key that signed it)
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
R = x509.ReasonFlags


def rdn(cn):
    return x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def name(*cns):
    return x509.Name([rdn(cn) for cn in cns])


def write(file, obj):
    with open(f"{out}/{file}", "wb") as f:
        f.write(obj.public_bytes(serialization.Encoding.PEM))


def usage(cert_sign, crl_sign):
    return x509.KeyUsage(digital_signature=not (cert_sign or crl_sign), content_commitment=False,
                         key_encipherment=False, data_encipherment=False, key_agreement=False,
                         key_cert_sign=cert_sign, crl_sign=crl_sign, encipher_only=False, decipher_only=False)


keys = {}


def key(cn):
    return keys.setdefault(cn, ec.generate_private_key(ec.SECP256R1()))


def certificate(file, subject, issuer, serial, ca, cert_sign=False, crl_sign=False, point=None):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key(subject).public_key()).serial_number(serial)
         .not_valid_before(now - day).not_valid_after(now + day)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(usage(cert_sign, crl_sign), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key(subject).public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key(issuer).public_key()),
                        critical=False))
    if point:
        points = point if isinstance(point, list) else [point]
        b = b.add_extension(x509.CRLDistributionPoints(points), critical=False)
    write(file, b.sign(key(issuer), hashes.SHA256()))


def point(full=None, relative=None, crl_issuer=None, uri=None):
    return x509.DistributionPoint(
        full_name=[x509.UniformResourceIdentifier(uri)] if uri else
        [x509.DirectoryName(name(*full))] if full else None,
        relative_name=rdn(relative) if relative else None, reasons=None,
        crl_issuer=[x509.DirectoryName(name(crl_issuer))] if crl_issuer else None)


def crl(file, issuer, entries=(), full=None, relative=None, indirect=False, reasons=None,
        last=now - hour, nxt=now + day, signer=None, aki=True):
    """A list of issuer, signed with the key of signer (default: issuer's),
    naming that key when aki is true."""
    signer = signer or issuer
    b = (x509.CertificateRevocationListBuilder().issuer_name(name(issuer)).last_update(last).next_update(nxt)
         .add_extension(x509.CRLNumber(1), critical=False))
    if aki:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key(signer).public_key()),
                            critical=False)
    if full or relative or indirect or reasons:
        b = b.add_extension(x509.IssuingDistributionPoint(
            full_name=[x509.DirectoryName(name(*full))] if full else None,
            relative_name=rdn(relative) if relative else None, only_contains_user_certs=False,
            only_contains_ca_certs=False, only_some_reasons=reasons, indirect_crl=indirect,
            only_contains_attribute_certs=False), critical=True)
    for serial, reason, cert_issuer in entries:
        e = (x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(last)
             .add_extension(x509.CRLReason(reason), critical=False))
        if cert_issuer:
            e = e.add_extension(x509.CertificateIssuer([x509.DirectoryName(name(cert_issuer))]), critical=True)
        b = b.add_revoked_certificate(e.build())
    write(file, b.sign(key(signer), hashes.SHA256()))


certificate("root.pem", "Point Root", "Point Root", 1, True, cert_sign=True, crl_sign=True)
certificate("ca.pem", "Point CA", "Point Root", 2, True, cert_sign=True)
certificate("signer.pem", "Root Signer", "Point Root", 3, False, crl_sign=True)
certificate("self_signer.pem", "Self Signer", "Point CA", 4, False, crl_sign=True,
            point=point(full=["Self Signer"], crl_issuer="Self Signer"))
certificate("reasons_ca.pem", "Reasons CA", "Point Root", 5, True, cert_sign=True, crl_sign=True)
certificate("two_keys_ca.pem", "Two Keys CA", "Point Root", 6, True, cert_sign=True, crl_sign=True)

certificate("issuer_only.pem", "Leaf 21", "Point CA", 21, False, point=point(crl_issuer="Root Signer"))
certificate("issuer_only_r.pem", "Leaf 22", "Point CA", 22, False, point=point(crl_issuer="Root Signer"))
certificate("relative.pem", "Leaf 23", "Point CA", 23, False, point=point(relative="Part 1", crl_issuer="Root Signer"))
certificate("self.pem", "Leaf 24", "Point CA", 24, False, point=point(full=["Self Signer"], crl_issuer="Self Signer"))
certificate("reasons.pem", "Leaf 25", "Reasons CA", 25, False, point=point(full=["Reasons CA"]))
certificate("reasons_r.pem", "Leaf 26", "Reasons CA", 26, False, point=point(full=["Reasons CA"]))
certificate("two_keys.pem", "Leaf 27", "Two Keys CA", 27, False, point=point(full=["Two Keys CA"]))
certificate("two_keys_r.pem", "Leaf 28", "Two Keys CA", 28, False, point=point(full=["Two Keys CA"]))
two_points = [point(uri="ldap://two-keys.test/cn=Two%20Keys%20CA"), point(uri="http://two-keys.test/old.crl")]
certificate("two_points.pem", "Leaf 29", "Two Keys CA", 29, False, point=two_points)
certificate("two_points_r.pem", "Leaf 30", "Two Keys CA", 30, False, point=two_points)

crl("root_crl.pem", "Point Root")
crl("signer_crl.pem", "Root Signer", [(22, R.key_compromise, "Point CA")], indirect=True)
crl("part1_crl.pem", "Root Signer", full=["Root Signer", "Part 1"], indirect=True)
crl("part2_crl.pem", "Root Signer", [(23, R.key_compromise, "Point CA")], full=["Root Signer", "Part 2"],
    indirect=True)
crl("part1_rel_crl.pem", "Root Signer", relative="Part 1", indirect=True)
crl("self_crl.pem", "Self Signer", full=["Self Signer"], indirect=True)
crl("self_revoked_crl.pem", "Self Signer", [(4, R.key_compromise, "Point CA")], full=["Self Signer"],
    indirect=True)
compromise = frozenset([R.key_compromise, R.ca_compromise])
others = frozenset([R.affiliation_changed, R.superseded, R.cessation_of_operation, R.certificate_hold,
                    R.privilege_withdrawn, R.aa_compromise])
crl("reasons_key.pem", "Reasons CA", full=["Reasons CA"], reasons=compromise)
crl("reasons_other.pem", "Reasons CA", [(26, R.superseded, None)], full=["Reasons CA"], reasons=others,
    last=now - 2 * hour)
crl("reasons_other_stale.pem", "Reasons CA", full=["Reasons CA"], reasons=others, last=now - 2 * day,
    nxt=now - day)
# The second key: a name of its own in the key table, no certificate.
key("Two Keys CA second key")
crl("two_keys_new.pem", "Two Keys CA", [(30, R.key_compromise, None)], signer="Two Keys CA second key",
    aki=False)
crl("two_keys_old.pem", "Two Keys CA", [(28, R.key_compromise, None)], last=now - 2 * hour, aki=False)
