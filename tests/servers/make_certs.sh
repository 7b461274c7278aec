#!/usr/bin/env bash
# Makes the TLS material of the tests in DIR (made at test time, never committed):
#   ca.pem, ca.key          test CA ("Vantrel Test CA")
#   cadir/                  ca.pem under its `openssl rehash` name (for SSL_CERT_DIR / CAPATH)
#   good.pem, good.key      for 127.0.0.1, ::1 and localhost, valid now, signed by the CA
#   expired.pem, .key       same names, valid 2020-01-01 to 2021-01-01 only, signed by the CA
#   wronghost.pem, .key     for example.invalid only, valid now, signed by the CA
#   selfsigned.pem, .key    for 127.0.0.1 and localhost, self-signed (issuer unknown to clients)
# Usage: make_certs.sh DIR
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

newkey ca.key
openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/O=Vantrel Tests/CN=Vantrel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem

# A minimal CA database, so `openssl ca` can set start and end dates in the past.
mkdir -p ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
cat > ca.cnf <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none
[ any_policy ]
commonName = supplied
[ ext_local ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost
[ ext_wronghost ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:example.invalid
EOF

sign() {  # name, CN, extension section, ca date options...
  local name=$1 cn=$2 ext=$3; shift 3
  newkey "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$cn" -out "$name.csr"
  openssl ca -batch -config ca.cnf -notext -extensions "$ext" "$@" -in "$name.csr" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
}

sign good localhost ext_local -days 825
sign expired localhost ext_local -startdate 20200101000000Z -enddate 20210101000000Z
sign wronghost example.invalid ext_wronghost -days 825

newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 825 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" -addext "basicConstraints=critical,CA:FALSE" \
  -out selfsigned.pem

mkdir -p cadir
cp ca.pem cadir/ca.pem
openssl rehash cadir 2>/dev/null || c_rehash cadir >/dev/null
chmod 0644 ./*.pem ./*.key
