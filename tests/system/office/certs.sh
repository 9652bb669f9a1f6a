#!/bin/sh
# The certificates of the office's test, made with the openssl lines of docs/office.md: the
# office's CA, the office's certificate, one for each board named, and the intruders' (a CA of
# their own, and its certificate under board1's name). Run in the folder they go to.
#
#   certs.sh BOARD...
set -eu

# The office's CA. Python 3.13's TLS, among others, refuses a CA without keyUsage.
ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# A certificate named $2, for a server (the office) or a client (a board), signed by CA $3.
certificate() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
        -keyout "$1.key" -out "$1.csr"
    printf 'subjectAltName=DNS:%s\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' \
        "$2" "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -days 825 -extfile "$1.ext" \
        -out "$1.pem"
    rm "$1.csr" "$1.ext"
}

umask 077
ca ca "Timing office CA"
certificate office office ca serverAuth
for board; do
    certificate "$board" "$board" ca clientAuth
done
# A board's certificate from before it was replaced: same name, same CA.
certificate "old-$1" "$1" ca clientAuth
# Another CA, with its own certificate for the first board's name.
ca other-ca "Timing office CA"
certificate "other-$1" "$1" other-ca clientAuth
