#!/usr/bin/env bash
# Makes signed installers for tests: certificate authorities, signing certificates issued by them,
# and programs with a signature appended in the layout the agent checks before it starts an
# installer (see src/platform/code_signature.hpp). Needs only bash and the openssl command.
#
#   sign_installer.sh quick <program> <output> <dir>
#       Everything at once: the CA "ca" and the code-signing certificate "signer" in <dir> (made
#       when missing), then <program> signed into <output>. Trust it with SSL_CERT_FILE=<dir>/ca.pem.
#   sign_installer.sh ca <dir> <name>
#       A self-signed CA for code signing: <dir>/<name>.pem and <dir>/<name>.key.
#   sign_installer.sh cert <dir> <name> <ca-name> [codesign|serverauth|none]
#       A certificate <dir>/<name>.pem (+ .key) issued by <dir>/<ca-name>.pem, with the extended key
#       usage code signing (the default), TLS server, or no extended key usage at all.
#   sign_installer.sh intermediate <dir> <name> <ca-name> [codesign|serverauth]
#       An intermediate CA <dir>/<name>.pem (+ .key) issued by <dir>/<ca-name>.pem, limited to the
#       given extended key usage (code signing by default).
#   sign_installer.sh sign <program> <output> <cert.pem> <key.pem> [<chain.pem>]
#       <output> = the bytes of <program>, a detached CMS signature over them in DER (carrying the
#       signer's certificate and those of <chain.pem>), the 12-byte signature record (PKCS#7 id
#       type, big-endian signature length), "~Module signature appended~\n".
set -euo pipefail

die() { echo "sign_installer.sh: $*" >&2; exit 2; }

make_ca() {
  local dir=$1 name=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3 \
    -subj "/CN=Corvel test CA $name" -keyout "$dir/$name.key" -out "$dir/$name.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
}

make_cert() {
  local dir=$1 name=$2 ca=$3 usage=${4:-codesign} kind=${5:-leaf}
  local ext="$dir/$name.ext"
  {
    if [ "$kind" = ca ]; then
      echo "basicConstraints=critical,CA:TRUE"
      echo "keyUsage=critical,keyCertSign,cRLSign"
    else
      echo "basicConstraints=critical,CA:FALSE"
      echo "keyUsage=critical,digitalSignature"
    fi
    case $usage in
      codesign) echo "extendedKeyUsage=codeSigning" ;;
      serverauth) echo "extendedKeyUsage=serverAuth" ;;
      none) ;;
      *) die "unknown usage $usage" ;;
    esac
  } >"$ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Corvel test signer $name" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
  openssl x509 -req -sha256 -days 2 -in "$dir/$name.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$ext" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$dir/$name.csr" "$ext"
}

sign() {
  local program=$1 output=$2 cert=$3 key=$4 chain=${5:-}
  local signature
  signature=$(mktemp)
  local extra=()
  if [ -n "$chain" ]; then extra=(-certfile "$chain"); fi
  # Detached (no -nodetach), binary (no line-end changes), DER.
  openssl cms -sign -binary -md sha256 -in "$program" -signer "$cert" -inkey "$key" "${extra[@]}" \
    -outform DER -out "$signature"
  local length
  length=$(stat -c %s "$signature")
  cat "$program" "$signature" >"$output"
  rm -f "$signature"
  # algo, hash, id_type = 2 (PKCS#7), signer_len, key_id_len, 3 bytes padding, then be32 length.
  printf '\000\000\002\000\000\000\000\000' >>"$output"
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((length >> 24 & 255)) $((length >> 16 & 255)) \
    $((length >> 8 & 255)) $((length & 255)))" >>"$output"
  printf '~Module signature appended~\n' >>"$output"
}

[ $# -ge 1 ] || die "usage: see the comment at the top of this script"
command=$1
shift
case $command in
  quick)
    [ $# -eq 3 ] || die "quick <program> <output> <dir>"
    mkdir -p "$3"
    [ -f "$3/ca.pem" ] || make_ca "$3" ca
    [ -f "$3/signer.pem" ] || make_cert "$3" signer ca codesign
    sign "$1" "$2" "$3/signer.pem" "$3/signer.key"
    ;;
  ca)
    [ $# -eq 2 ] || die "ca <dir> <name>"
    make_ca "$1" "$2"
    ;;
  cert)
    [ $# -ge 3 ] && [ $# -le 4 ] || die "cert <dir> <name> <ca-name> [codesign|serverauth|none]"
    make_cert "$@"
    ;;
  intermediate)
    [ $# -ge 3 ] && [ $# -le 4 ] || die "intermediate <dir> <name> <ca-name> [codesign|serverauth]"
    make_cert "$1" "$2" "$3" "${4:-codesign}" ca
    ;;
  sign)
    [ $# -ge 4 ] && [ $# -le 5 ] || die "sign <program> <output> <cert.pem> <key.pem> [<chain.pem>]"
    sign "$@"
    ;;
  *) die "unknown command $command" ;;
esac
