// Many distinct root certificates of one subject and key, for the tests and
// benchmarks of a store that holds a CA's certificate reissued again and
// again: each is the given root's subject and key again, self-signed, a CA,
// valid from yesterday for 30 days, with a serial of its own (1000 on).
// Python's cryptography makes them. And copies of certificates whose trust
// settings refuse server authentication; roots of one subject with a key
// each, and roots of distinct subjects.
#pragma once

#include <fstream>
#include <string>

#include "common/TestTools.h"

namespace testtools {

// One script makes every kind of root the writers below ask for: Count
// self-signed CA certificates, valid from yesterday for 30 days, as PEM blocks
// one after another. "same-key": the subject and key of a given root again,
// serials from 1000; "own-keys": that subject with a P-256 key each, serials
// from 2000; "distinct": subjects "CN=Distinct Root <n>, O=Ax" under one
// P-256 key, serials from 1. The script is written to Folder, where relative
// paths are taken. True when the certificates were made.
inline bool WriteRoots(const std::string& Folder, const std::string& Kind, const std::string& Arguments) {
  std::ofstream(Folder + "/make_roots.py") <<
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "kind, count, out_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "def load_root():\n"
      "  return x509.load_pem_x509_certificate(open(sys.argv[4], 'rb').read())\n"
      "def root(name, public_key, serial, signer):\n"
      "  return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public_key)\n"
      "          .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))\n"
      "          .not_valid_after(now + datetime.timedelta(days=30))\n"
      "          .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)\n"
      "          .sign(signer, hashes.SHA256()))\n"
      "with open(out_file, 'wb') as out:\n"
      "  if kind == 'same-key':\n"
      "    subject = load_root().subject\n"
      "    key = serialization.load_pem_private_key(open(sys.argv[5], 'rb').read(), None)\n"
      "    made = (root(subject, key.public_key(), 1000 + i, key) for i in range(count))\n"
      "  elif kind == 'own-keys':\n"
      "    subject = load_root().subject\n"
      "    keys = (ec.generate_private_key(ec.SECP256R1()) for i in range(count))\n"
      "    made = (root(subject, k.public_key(), 2000 + i, k) for i, k in enumerate(keys))\n"
      "  else:\n"
      "    key = ec.generate_private_key(ec.SECP256R1())\n"
      "    names = (x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f'Distinct Root {i}'),\n"
      "                        x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Ax')]) for i in range(count))\n"
      "    made = (root(n, key.public_key(), i + 1, key) for i, n in enumerate(names))\n"
      "  for c in made:\n"
      "    out.write(c.public_bytes(serialization.Encoding.PEM))\n";
  return RunCommand("cd '" + Folder + "' && python3 make_roots.py " + Kind + " " + Arguments).Ok();
}

// Writes Count such certificates, as PEM blocks one after another, to the
// file Out, from the root certificate RootPem and its private key KeyPem
// (PEM files); relative paths are taken in Folder. True when they were made.
inline bool WriteRootsOfOneKey(const std::string& Folder, const std::string& KeyPem, const std::string& RootPem,
                               int Count, const std::string& Out) {
  return WriteRoots(Folder, "same-key", std::to_string(Count) + " '" + Out + "' '" + RootPem + "' '" + KeyPem + "'");
}

// Writes Count self-signed CA certificates of the subject of the root
// certificate RootPem, each with a P-256 key of its own, to the file Out;
// relative paths are taken in Folder. True when they were made.
inline bool WriteRootsOfOneSubject(const std::string& Folder, const std::string& RootPem, int Count,
                                   const std::string& Out) {
  return WriteRoots(Folder, "own-keys", std::to_string(Count) + " '" + Out + "' '" + RootPem + "'");
}

// Writes Count self-signed CA certificates of distinct subjects ("CN=Distinct
// Root <n>, O=Ax") and one P-256 key to the file Out; a relative path is
// taken in Folder. True when they were made.
inline bool WriteRootsOfDistinctSubjects(const std::string& Folder, int Count, const std::string& Out) {
  return WriteRoots(Folder, "distinct", std::to_string(Count) + " '" + Out + "'");
}

// Writes every certificate of the PEM file In again to Out, as a TRUSTED
// CERTIFICATE block whose trust settings reject server authentication;
// relative paths are taken in Folder, which also receives the script. True
// when they were written.
inline bool WriteServerAuthRefusals(const std::string& Folder, const std::string& In, const std::string& Out) {
  std::ofstream(Folder + "/server_auth_refusals.py") <<
      "import base64, re, sys\n"
      "text = open(sys.argv[1]).read()\n"
      "reject = bytes.fromhex('300ca00a06082b06010505070301')  # rejected uses: [0] { serverAuth }\n"
      "with open(sys.argv[2], 'w') as out:\n"
      "  for body in re.findall('-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----', text, re.S):\n"
      "    der = base64.b64decode(''.join(body.split())) + reject\n"
      "    out.write('-----BEGIN TRUSTED CERTIFICATE-----\\n' + base64.encodebytes(der).decode() +\n"
      "              '-----END TRUSTED CERTIFICATE-----\\n')\n";
  return RunCommand("cd '" + Folder + "' && python3 server_auth_refusals.py '" + In + "' '" + Out + "'").Ok();
}

}  // namespace testtools
