#!/bin/sh
# Makes the certificates of the chain tests in directory $1 with the openssl command, from the
# fixed test keys in chain_keys/ beside this script (making keys would take most of the time):
#   ca.pem                   a root certificate authority ("Velmora Test Root")
#   intermediate.pem         an intermediate authority signed by the root
#   server.pem               sip.example.test, *.pbx.example.test and 127.0.0.1, signed by the
#                            intermediate; server_chain.pem is server.pem then intermediate.pem
#   direct.pem               direct.example.test signed by the root itself with SHA-1
#   other_ca.pem, other.pem  a second root of the same name and a server certificate it signed
#   not_ca.pem               an intermediate without the CA flag, not_ca_server.pem below it
#   big.pem                  big.example.test with a 4096-bit key, signed by the root
#   huge.pem                 huge.example.test and 900 more names, about 25 KB: its Certificate
#                            message needs more than one record
# Every server certificate uses leaf.key except big.pem (big.key).
set -e
keys=$(cd "$(dirname "$0")/chain_keys" && pwd)
cd "$1"
cp "$keys"/*.key .
days=3650

root() {  # root NAME
  openssl req -x509 -new -key $1.key -out $1.pem -days $days -sha256 \
    -subj "/C=DE/O=Velmora Test/CN=Velmora Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

sign() {  # sign NAME KEY SUBJECT ISSUER DIGEST [extension lines...]
  name=$1 key=$2 subject=$3 issuer=$4 digest=$5
  shift 5
  printf '%s\n' "$@" > $name.cnf
  openssl req -new -key $key.key -out $name.csr -subj "$subject"
  openssl x509 -req -in $name.csr -CA $issuer.pem -CAkey $issuer.key -set_serial 0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n') \
    -out $name.pem -days $days -$digest -extfile $name.cnf 2>/dev/null
  rm -f $name.cnf $name.csr
}

root ca
root other_ca
sign intermediate intermediate "/C=DE/O=Velmora Test/CN=Velmora Test Intermediate" ca sha256 \
  "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign"
sign server leaf "/C=DE/O=Velmora Test/CN=sip.example.test" intermediate sha256 \
  "subjectAltName=DNS:sip.example.test,DNS:*.pbx.example.test,IP:127.0.0.1"
cat server.pem intermediate.pem > server_chain.pem
sign direct leaf "/CN=direct.example.test" ca sha1 "subjectAltName=DNS:direct.example.test"
sign other leaf "/CN=sip.example.test" other_ca sha256 "subjectAltName=DNS:sip.example.test"
sign not_ca not_ca "/C=DE/O=Velmora Test/CN=Not An Authority" ca sha256 "basicConstraints=CA:FALSE"
sign not_ca_server leaf "/CN=sip.example.test" not_ca sha256 "subjectAltName=DNS:sip.example.test"
sign big big "/CN=big.example.test" ca sha256 "subjectAltName=DNS:big.example.test"
names=DNS:huge.example.test
i=0
while [ $i -lt 900 ]; do names="$names,DNS:name$i.huge.example.test"; i=$((i + 1)); done
sign huge leaf "/CN=huge.example.test" ca sha256 "subjectAltName=$names"
