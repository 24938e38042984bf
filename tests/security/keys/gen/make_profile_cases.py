#!/usr/bin/env python3
"""Certificates for the chain tests of issuer names, key rollover, name
constraints and the certificate profile: tests/security/keys/gen/make_profile_cases.py OUT

Writes PEM certificates and keys (EC P-256) into OUT:
  root.pem          the trust anchor, with a subject key identifier
  inter.pem         a CA under it; good.pem a server certificate under that
  <case>.pem        certificates that break one rule each (see CASES below),
                    with the CA they hang under in <case>.ca (a file name)
  names/*.pem       leaves whose issuer differs from their CA's subject only
                    in letter case, spaces or string type, and one that
                    differs in a letter
  rollover/*.pem    a CA that moved to a new key: its old certificate, the
                    new key signed with the old one (same name), and a
                    server certificate signed with the new key
  nc/*.pem          a CA excluding one host and a wildcard server under it;
                    a CA excluding many hosts and a leaf with many names
  crl_critical_number.pem   a CRL of inter whose CRL number is critical
"""
import datetime
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat._oid import ObjectIdentifier
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

out = sys.argv[1]
for sub in ("names", "rollover", "nc"):
    os.makedirs(f"{out}/{sub}", exist_ok=True)
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=10)


def name(cn, kind=_ASN1Type.UTF8String, org="Ax"):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org, _type=kind),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn, _type=kind)])


def key():
    return ec.generate_private_key(ec.SECP256R1())


def write(file, cert, private=None):
    with open(f"{out}/{file}", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if private:
        with open(f"{out}/{file[:-4]}.key", "wb") as f:
            f.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))


def key_usage(cert_sign, digital_signature=False):
    return x509.KeyUsage(digital_signature=digital_signature, content_commitment=False, key_encipherment=False,
                         data_encipherment=False, key_agreement=False, key_cert_sign=cert_sign,
                         crl_sign=cert_sign, encipher_only=False, decipher_only=False)


def build(subject, issuer, public, issuer_public=None, serial=None, ca=False, bc_critical=True, ski=True,
          ski_critical=False, aki=True, aki_critical=False, san=None, san_critical=False, extra=()):
    """A certificate builder with the extensions a conforming CA writes,
    each of which a case may leave out or mark otherwise."""
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public)
         .serial_number(serial or x509.random_serial_number()).not_valid_before(start).not_valid_after(end))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=bc_critical)
        b = b.add_extension(key_usage(True), critical=True)
    if ski:
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=ski_critical)
    if aki and issuer_public is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_public),
                            critical=aki_critical)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in san]), critical=san_critical)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    return b


root_key = key()
root = build(name("Profile Root"), name("Profile Root"), root_key.public_key(), ca=True).sign(root_key, hashes.SHA256())
write("root.pem", root, root_key)
inter_key = key()
inter = build(name("Profile CA"), root.subject, inter_key.public_key(), root_key.public_key(), ca=True).sign(
    root_key, hashes.SHA256())
write("inter.pem", inter, inter_key)
leaf_key = key()


def leaf(file, subject=None, issuer=inter, signer=inter_key, **options):
    options.setdefault("san", ["www.example.com"])
    c = build(subject if subject is not None else name("Leaf"), issuer.subject, leaf_key.public_key(),
              signer.public_key(), **options).sign(signer, hashes.SHA256())
    write(file, c, leaf_key)
    with open(f"{out}/{file[:-4]}.ca", "w") as f:
        f.write("inter.pem" if issuer is inter else f"{file[:-4]}_ca.pem")
    return c


def ca(file, subject, **options):
    k = key()
    c = build(subject, root.subject, k.public_key(), root_key.public_key(), ca=True, **options).sign(
        root_key, hashes.SHA256())
    write(file, c, k)
    return c, k


leaf("good.pem")
# One broken rule each.
leaf("critical_aki.pem", aki_critical=True)
leaf("critical_ski.pem", ski_critical=True)
leaf("no_aki.pem", aki=False)
c, k = ca("no_aki_ca_ca.pem", name("Profile No AKI CA"), aki=False)
leaf("no_aki_ca.pem", issuer=c, signer=k)
c, k = ca("no_ski_ca.pem", name("Profile No SKI CA"), ski=False)
leaf("no_ski.pem", issuer=c, signer=k, aki=False)
c, k = ca("bc_noncritical_ca.pem", name("Profile Lax CA"), bc_critical=False)
leaf("bc_noncritical.pem", issuer=c, signer=k)
leaf("keycertsign.pem", extra=[(key_usage(True, digital_signature=True), True)])
c, k = ca("empty_ca_subject_ca.pem", x509.Name([]))
leaf("empty_ca_subject.pem", issuer=c, signer=k)
leaf("empty_subject.pem", subject=x509.Name([]))

# The outer signature algorithm made to differ from the one inside:
# ecdsa-with-SHA384 in place of ecdsa-with-SHA256 after the signed part.
der = bytearray(leaf("alg_mismatch.pem").public_bytes(serialization.Encoding.DER))
sha256, sha384 = bytes.fromhex("2a8648ce3d040302"), bytes.fromhex("2a8648ce3d040303")
at = der.rfind(sha256)
der[at:at + len(sha256)] = sha384
with open(f"{out}/alg_mismatch.pem", "wb") as f:
    f.write(x509.load_der_x509_certificate(bytes(der)).public_bytes(serialization.Encoding.PEM))

# A key on explicit curve parameters, which only openssl writes.
subprocess.run(f"cd '{out}' && openssl ecparam -name prime256v1 -param_enc explicit -genkey -noout -out explicit.key"
               " && openssl req -new -key explicit.key -subj '/CN=Explicit' -out explicit.csr"
               " && printf 'subjectAltName=DNS:www.example.com\\nauthorityKeyIdentifier=keyid\\n' > explicit.ext"
               " && openssl x509 -req -in explicit.csr -CA inter.pem -CAkey inter.key -days 5 -extfile explicit.ext"
               " -out explicit_curve.pem && echo inter.pem > explicit_curve.ca",
               shell=True, check=True, capture_output=True)

# Trust anchors whose keys are given with explicit curve parameters, each
# signing a server certificate <root>_leaf.pem (a key on the named P-256):
# exactly P-256 (explicit_p256_root.pem) and sect233k1
# (explicit_b233_root.pem); P-256 with 2G as its base point
# (explicit_2g_root.pem); and the P-256 one with its cofactor made 2 after
# signing (explicit_cofactor_root.pem, its own signature broken).
def explicit_root(stem):
    subprocess.run(f"cd '{out}' && openssl ecparam -inform DER -in {stem}.params -genkey -noout -out {stem}.key"
                   f" && openssl req -x509 -new -key {stem}.key -subj '/CN=Profile {stem}/O=Ax' -days 5"
                   " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
                   f" -out {stem}_root.pem"
                   f" && openssl x509 -req -in anchored.csr -CA {stem}_root.pem -CAkey {stem}.key -days 5"
                   f" -extfile explicit.ext -out {stem}_root_leaf.pem",
                   shell=True, check=True, capture_output=True)


def explicit_params(curve):
    return subprocess.run(["openssl", "ecparam", "-name", curve, "-param_enc", "explicit", "-outform", "DER"],
                          check=True, capture_output=True).stdout


def base_point(k):
    n = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
    return b"\x04" + n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


subprocess.run(f"cd '{out}' && openssl ecparam -name prime256v1 -genkey -noout -out anchored.key"
               " && openssl req -new -key anchored.key -subj '/CN=Anchored' -out anchored.csr",
               shell=True, check=True, capture_output=True)
p256 = explicit_params("prime256v1")
for stem, params in (("explicit_p256", p256), ("explicit_b233", explicit_params("sect233k1")),
                     ("explicit_2g", p256.replace(base_point(1), base_point(2)))):
    with open(f"{out}/{stem}.params", "wb") as f:
        f.write(params)
    explicit_root(stem)
order_and_cofactor = bytes.fromhex("022100ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551020101")
with open(f"{out}/explicit_p256_root.pem", "rb") as f:
    der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
assert der.count(order_and_cofactor) == 1
der = der.replace(order_and_cofactor, order_and_cofactor[:-1] + b"\x02")
with open(f"{out}/explicit_cofactor_root.pem", "w") as f:
    f.write(subprocess.run(["openssl", "x509", "-inform", "DER"], input=der, check=True,
                           capture_output=True).stdout.decode())


# The P-256 root re-signed with its cofactor left out
# (explicit_cofactor_absent_root.pem) or made 0, 2^32 or 2^32 + 1
# (explicit_cofactor_<value>_root.pem): each verifies the same leaf.
def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def element(data, at):
    """(tag, start of content, end) of the DER element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, at + 2, at + 2 + first
    count = first & 0x7F
    return tag, at + 2 + count, at + 2 + count + int.from_bytes(data[at + 2:at + 2 + count], "big")


def replaced(data, old, new):
    """One DER element with the run of bytes old inside it made new, the
    lengths of the elements around it written anew."""
    tag, start, end = element(data, 0)
    if not tag & 0x20 or old not in data:
        return data
    children, at = [], start
    while at < end:
        stop = element(data, at)[2]
        children.append(data[at:stop])
        at = stop
    if any(old in c for c in children):
        return tlv(tag, b"".join(replaced(c, old, new) for c in children))
    return tlv(tag, data[start:end].replace(old, new))


with open(f"{out}/explicit_p256_root.pem", "rb") as f:
    der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
tbs_start = element(der, 0)[1]
tbs_end = element(der, tbs_start)[2]
signature_algorithm = der[tbs_end:element(der, tbs_end)[2]]
for label, cofactor in (("absent", None), ("0", 0), ("2to32", 2**32), ("2to32plus1", 2**32 + 1)):
    given = b"" if cofactor is None else tlv(2, cofactor.to_bytes(cofactor.bit_length() // 8 + 1, "big"))
    tbs = replaced(der[tbs_start:tbs_end], order_and_cofactor, order_and_cofactor[:-3] + given)
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", f"{out}/explicit_p256.key"], input=tbs,
                               check=True, capture_output=True).stdout
    resigned = tlv(0x30, tbs + signature_algorithm + tlv(3, b"\0" + signature))
    with open(f"{out}/explicit_cofactor_{label}_root.pem", "w") as f:
        f.write(subprocess.run(["openssl", "x509", "-inform", "DER"], input=resigned, check=True,
                               capture_output=True).stdout.decode())

# A CA with an unknown extension marked critical as the trust anchor.
odd_key = key()
odd_root = build(name("Profile Odd Root"), name("Profile Odd Root"), odd_key.public_key(), ca=True,
                 extra=[(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.1"), b"\x05\x00"), True)]
                 ).sign(odd_key, hashes.SHA256())
write("odd_root.pem", odd_root, odd_key)
c = build(name("Leaf"), odd_root.subject, leaf_key.public_key(), odd_key.public_key(),
          san=["www.example.com"]).sign(odd_key, hashes.SHA256())
write("odd_anchor_leaf.pem", c, leaf_key)

# A CRL of inter whose CRL number is marked critical.
crl = (x509.CertificateRevocationListBuilder().issuer_name(inter.subject).last_update(start)
       .next_update(end).add_extension(x509.CRLNumber(1), critical=True)
       .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(inter_key.public_key()), critical=False)
       .sign(inter_key, hashes.SHA256()))
with open(f"{out}/crl_critical_number.pem", "wb") as f:
    f.write(crl.public_bytes(serialization.Encoding.PEM))

# Issuer names that differ from the CA's subject only as a comparison
# ignores: letter case, spaces, PrintableString for UTF8String; and one that
# differs in a letter.
P = _ASN1Type.PrintableString
for file, issuer in (("case.pem", name("PROFILE ca", org="aX")),
                     ("spaces.pem", name("  Profile    CA ")),
                     ("printable.pem", name("Profile CA", P, org="Ax")),
                     ("other.pem", name("Profile CB"))):
    c = build(name("Leaf"), issuer, leaf_key.public_key(), inter_key.public_key(),
              san=["www.example.com"]).sign(inter_key, hashes.SHA256())
    write(f"names/{file}", c, leaf_key)

# Key rollover: the CA's old certificate, its new key under the same name
# signed with the old key, and a server certificate signed with the new key.
old_key, new_key = key(), key()
old = build(name("Rollover CA"), root.subject, old_key.public_key(), root_key.public_key(), ca=True).sign(
    root_key, hashes.SHA256())
write("rollover/old.pem", old, old_key)
new = build(name("Rollover CA"), name("Rollover CA"), new_key.public_key(), old_key.public_key(), ca=True).sign(
    old_key, hashes.SHA256())
write("rollover/new_with_old.pem", new, new_key)
server = build(name("localhost"), name("Rollover CA"), leaf_key.public_key(), new_key.public_key(),
               san=["localhost"]).sign(new_key, hashes.SHA256())
write("rollover/server.pem", server, leaf_key)


def constrained_ca(file, excluded):
    k = key()
    c = build(name(file[:-4]), root.subject, k.public_key(), root_key.public_key(), ca=True,
              extra=[(x509.NameConstraints(permitted_subtrees=None,
                                           excluded_subtrees=[x509.DNSName(e) for e in excluded]), True)]
              ).sign(root_key, hashes.SHA256())
    write(f"nc/{file}", c, k)
    return c, k


def constrained_leaf(file, ca_cert, ca_key, names):
    c = build(name("localhost"), ca_cert.subject, leaf_key.public_key(), ca_key.public_key(), san=names).sign(
        ca_key, hashes.SHA256())
    write(f"nc/{file}", c, leaf_key)


# A wildcard that can match an excluded host, and one that cannot.
c, k = constrained_ca("exclude_bar.pem", ["bar.example.com"])
constrained_leaf("wildcard.pem", c, k, ["*.example.com"])
c, k = constrained_ca("exclude_deep.pem", ["a.bar.example.com"])
constrained_leaf("wildcard_clear.pem", c, k, ["*.example.com"])
# 1,100 excluded hosts and 1,000 names: more comparisons than are made.
c, k = constrained_ca("exclude_many.pem", [f"x{i}.example.net" for i in range(1100)])
constrained_leaf("many_names.pem", c, k, [f"n{i}.example.com" for i in range(1000)])
constrained_leaf("few_names.pem", c, k, ["localhost", "n1.example.com"])
