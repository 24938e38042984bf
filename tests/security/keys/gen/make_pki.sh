#!/usr/bin/env bash
# Builds a small PKI with `openssl ca` for the CRL and chain tests:
#   make_pki.sh DIR KIND    (KIND: rsa, rsapss, dsa, ec, ed25519)
# DIR/root: a self-signed root; DIR/inter: an intermediate under it; leaves
# under the intermediate (good, revoked, hold, expired, future, clientonly,
# policy), and DIR/nc: a second intermediate with critical name constraints
# and a leaf outside them. Every CA publishes its CRL as DIR/<ca>/crl.pem and
# every certificate names that file as a file: distribution point, which the
# lists of the CAs under the root repeat as their issuing distribution point
# (end entities only). DIR/plain is the exception: its leaves (good,
# revoked) name no distribution point, its lists have no issuing
# distribution point, and crl_expired.pem is a list whose next update has
# passed.
set -euo pipefail
DIR=$1
KIND=$2
mkdir -p "$DIR"
cd "$DIR"

case $KIND in
  rsa) GEN=(-algorithm RSA -pkeyopt rsa_keygen_bits:1024); MD=sha256; SIG=() ;;
  rsapss) GEN=(-algorithm RSA -pkeyopt rsa_keygen_bits:1024); MD=sha256
          SIG=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32) ;;
  dsa) openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param 2>/dev/null
       GEN=(-paramfile dsa.param); MD=sha256; SIG=() ;;
  ec) GEN=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256); MD=sha384; SIG=() ;;
  ed25519) GEN=(-algorithm Ed25519); MD=default; SIG=() ;;
  *) echo "unknown kind $KIND" >&2; exit 2 ;;
esac

REQMD=(-"$MD")
if [ "$MD" = default ]; then REQMD=(); fi

key() { openssl genpkey "${GEN[@]}" -out "$1" 2>/dev/null; }

# The configuration of one CA folder.
config() {
  local ca=$1
  # The CAs under the root publish lists of end entities only.
  local IDP="issuingDistributionPoint = critical,@idp"
  if [ "$ca" = root ] || [ "$ca" = plain ]; then IDP=""; fi
  mkdir -p "$ca/newcerts"
  : > "$ca/index.txt"
  echo 1000 > "$ca/serial"
  echo 01 > "$ca/crlnumber"
  cat > "$ca/ca.cnf" <<CNF
[ca]
default_ca = CA_default
[CA_default]
dir = $DIR/$ca
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
default_md = $MD
policy = policy_any
unique_subject = no
default_days = 30
default_crl_days = 30
crl_extensions = crl_ext
[policy_any]
commonName = supplied
organizationName = optional
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[crl_ext]
authorityKeyIdentifier = keyid
$IDP
[idp]
fullname = URI:file://$DIR/$ca/crl.pem
onlyuser = TRUE
[sub_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
certificatePolicies = 1.2.3.4,1.2.3.6
[nc_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
nameConstraints = critical,permitted;DNS:.example.com
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:www.example.com
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
[clientonly]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:client.example.com
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
[policy]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = DNS:policy.example.com
certificatePolicies = critical,1.2.3.5
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
[nodp]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
subjectAltName = DNS:plain.example.com
[outside]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = DNS:www.other.org
crlDistributionPoints = URI:file://$DIR/$ca/crl.pem
CNF
}

# sign CA NAME SUBJECT SECTION [START END]
sign() {
  local ca=$1 name=$2 subj=$3 ext=$4
  local dates=()
  if [ $# -ge 6 ]; then dates=(-startdate "$5" -enddate "$6"); fi
  key "$ca/$name.key"
  openssl req -new -key "$ca/$name.key" -subj "$subj" -config "$ca/ca.cnf" -out "$ca/$name.csr" 2>/dev/null
  openssl ca -batch -notext -config "$ca/ca.cnf" -in "$ca/$name.csr" -out "$ca/$name.pem" \
    -extensions "$ext" -md "$MD" "${SIG[@]}" "${dates[@]}" 2>/dev/null
}

crl() {
  local ca=$1
  openssl ca -batch -gencrl -config "$ca/ca.cnf" -md "$MD" "${SIG[@]}" -out "$ca/crl.pem" 2>/dev/null
}

# The root signs itself.
config root
key root/ca.key
openssl req -x509 -new -key root/ca.key -subj "/CN=Test Root/O=Access Tests" -config root/ca.cnf \
  -days 60 "${REQMD[@]}" "${SIG[@]}" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "subjectKeyIdentifier=hash" \
  -addext "certificatePolicies=2.5.29.32.0" -set_serial 1 -out root/ca.pem 2>/dev/null

config inter
sign root inter "/CN=Test Intermediate/O=Access Tests" sub_ca
cp root/inter.key inter/ca.key
cp root/inter.pem inter/ca.pem
config nc
sign root nc "/CN=Constrained CA/O=Access Tests" nc_ca
cp root/nc.key nc/ca.key
cp root/nc.pem nc/ca.pem

config plain
sign root plain "/CN=Plain CA/O=Access Tests" sub_ca
cp root/plain.key plain/ca.key
cp root/plain.pem plain/ca.pem

sign inter good "/CN=www.example.com" leaf
sign inter revoked "/CN=revoked.example.com" leaf
sign inter hold "/CN=hold.example.com" leaf
sign inter expired "/CN=expired.example.com" leaf 200101000000Z 210101000000Z
sign inter future "/CN=future.example.com" leaf 20990101000000Z 20990201000000Z
sign inter clientonly "/CN=client.example.com" clientonly
sign inter policy "/CN=policy.example.com" policy
sign nc outside "/CN=www.other.org" outside
sign nc inside "/CN=www.example.com" leaf

openssl ca -batch -config inter/ca.cnf -revoke inter/revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -batch -config inter/ca.cnf -revoke inter/hold.pem -crl_reason certificateHold 2>/dev/null
sign plain good "/CN=plain.example.com" nodp
sign plain revoked "/CN=revoked.plain.example.com" nodp
openssl ca -batch -config plain/ca.cnf -revoke plain/revoked.pem -crl_reason keyCompromise 2>/dev/null

crl root
crl inter
crl nc
crl plain
openssl ca -batch -gencrl -config plain/ca.cnf -md "$MD" "${SIG[@]}" -crl_lastupdate 20200101000000Z \
  -crl_nextupdate 20200201000000Z -out plain/crl_expired.pem 2>/dev/null
