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

// Writes Count such certificates, as PEM blocks one after another, to the
// file Out, from the root certificate RootPem and its private key KeyPem
// (PEM files); relative paths are taken in Folder, which also receives the
// script. True when they were made.
inline bool WriteRootsOfOneKey(const std::string& Folder, const std::string& KeyPem, const std::string& RootPem,
                               int Count, const std::string& Out) {
  std::ofstream(Folder + "/roots_of_one_key.py") <<
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "key_file, root_file, count, out_file = sys.argv[1:5]\n"
      "key = serialization.load_pem_private_key(open(key_file, 'rb').read(), None)\n"
      "root = x509.load_pem_x509_certificate(open(root_file, 'rb').read())\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "with open(out_file, 'wb') as out:\n"
      "  for serial in range(1000, 1000 + int(count)):\n"
      "    c = (x509.CertificateBuilder().subject_name(root.subject)\n"
      "         .issuer_name(root.subject).public_key(key.public_key())\n"
      "         .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))\n"
      "         .not_valid_after(now + datetime.timedelta(days=30))\n"
      "         .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)\n"
      "         .sign(key, hashes.SHA256()))\n"
      "    out.write(c.public_bytes(serialization.Encoding.PEM))\n";
  return RunCommand("cd '" + Folder + "' && python3 roots_of_one_key.py '" + KeyPem + "' '" + RootPem + "' " +
                    std::to_string(Count) + " '" + Out + "'")
      .Ok();
}

// Writes Count self-signed CA certificates of the subject of the root
// certificate RootPem, each with a P-256 key of its own, as PEM blocks one
// after another, to the file Out; relative paths are taken in Folder, which
// also receives the script. True when they were made.
inline bool WriteRootsOfOneSubject(const std::string& Folder, const std::string& RootPem, int Count,
                                   const std::string& Out) {
  std::ofstream(Folder + "/roots_of_one_subject.py") <<
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "root_file, count, out_file = sys.argv[1:4]\n"
      "root = x509.load_pem_x509_certificate(open(root_file, 'rb').read())\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "with open(out_file, 'wb') as out:\n"
      "  for serial in range(2000, 2000 + int(count)):\n"
      "    key = ec.generate_private_key(ec.SECP256R1())\n"
      "    c = (x509.CertificateBuilder().subject_name(root.subject)\n"
      "         .issuer_name(root.subject).public_key(key.public_key())\n"
      "         .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))\n"
      "         .not_valid_after(now + datetime.timedelta(days=30))\n"
      "         .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)\n"
      "         .sign(key, hashes.SHA256()))\n"
      "    out.write(c.public_bytes(serialization.Encoding.PEM))\n";
  return RunCommand("cd '" + Folder + "' && python3 roots_of_one_subject.py '" + RootPem + "' " +
                    std::to_string(Count) + " '" + Out + "'")
      .Ok();
}

// Writes Count self-signed CA certificates of distinct subjects ("CN=Distinct
// Root <n>, O=Ax") and one P-256 key, as PEM blocks one after another, to
// the file Out; a relative path is taken in Folder, which also receives the
// script. True when they were made.
inline bool WriteRootsOfDistinctSubjects(const std::string& Folder, int Count, const std::string& Out) {
  std::ofstream(Folder + "/roots_of_distinct_subjects.py") <<
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "count, out_file = int(sys.argv[1]), sys.argv[2]\n"
      "key = ec.generate_private_key(ec.SECP256R1())\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "with open(out_file, 'wb') as out:\n"
      "  for i in range(count):\n"
      "    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f'Distinct Root {i}'),\n"
      "                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Ax')])\n"
      "    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())\n"
      "         .serial_number(i + 1).not_valid_before(now - datetime.timedelta(days=1))\n"
      "         .not_valid_after(now + datetime.timedelta(days=30))\n"
      "         .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)\n"
      "         .sign(key, hashes.SHA256()))\n"
      "    out.write(c.public_bytes(serialization.Encoding.PEM))\n";
  return RunCommand("cd '" + Folder + "' && python3 roots_of_distinct_subjects.py " + std::to_string(Count) + " '" +
                    Out + "'")
      .Ok();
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
