/*
 * Builds the certificates by writing a bash script into a fresh directory under /tmp, running it,
 * and turning the fixed file names it produces into paths. The first TestPki::get() does this work
 * and later calls return the same object, so a failure is kept as well: ok stays false and error
 * holds the reason. The directory lives until static objects are destroyed at process exit, so the
 * paths must not be used after that.
 */
#include "tests/support/net/TestPki.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace yqntest {

namespace {

// set -e ends the script at the first failing command, which is what gives make() its non-zero
// status. leaf writes its certificate before its signer's into the chain file. The two openssl ca
// runs both sign the subject localhost, which the database accepts because of unique_subject = no.
// The unknown leaf is signed by a second root that does not go into root.pem.
const char kScript[] = R"SH(
set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
leaf_ext() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
  printf 'subjectAltName=%s\n' "$1"
}
ca() { # name, subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() { # name, subject alternative names, signer, common name
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$4" -out "$1.csr"
  leaf_ext "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -extfile "$1.ext" \
    -out "$1.pem"
  cat "$1.pem" "$3.pem" > "$1.chain.pem"
}

ca root "ZV Test Root"
key inter.key
openssl req -new -key inter.key -subj "/CN=ZV Test Intermediate" -out inter.csr
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 -extfile inter.ext \
  -out inter.pem

leaf good "DNS:localhost,IP:127.0.0.1,IP:::1" inter localhost
leaf wronghost "DNS:other.example" inter other.example

# An expired leaf needs explicit validity dates: the ca command signs it.
mkdir -p db
: > db/index.txt
echo 1000 > db/serial
printf '[ca]\ndefault_ca = test\n[test]\ndatabase = db/index.txt\nnew_certs_dir = db\nserial = db/serial\n' > ca.cnf
printf 'default_md = sha256\npolicy = anything\nunique_subject = no\n[anything]\ncommonName = supplied\n' >> ca.cnf
key expired.key
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr
leaf_ext "DNS:localhost,IP:127.0.0.1,IP:::1" > expired.ext
openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -startdate 20200101000000Z \
  -enddate 20200201000000Z -extfile expired.ext -notext -in expired.csr -out expired.pem
cat expired.pem inter.pem > expired.chain.pem

# Valid only from a date far ahead, signed the same way.
key notyet.key
openssl req -new -key notyet.key -subj "/CN=localhost" -out notyet.csr
openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -startdate 20900101000000Z \
  -enddate 20910101000000Z -extfile expired.ext -notext -in notyet.csr -out notyet.pem
cat notyet.pem inter.pem > notyet.chain.pem

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/CN=localhost" -days 825 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" -out selfsigned.pem
cp selfsigned.pem selfsigned.chain.pem

ca other "ZV Other Root"
leaf unknown "DNS:localhost,IP:127.0.0.1,IP:::1" other localhost
)SH";

TestPki make() {
    TestPki pki;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/zv-pki-XXXXXX";
    if (!mkdtemp(pattern)) {
        pki.error = "mkdtemp failed";
        return pki;
    }
    // Set before the script runs, so that Holder removes the directory after a failed run too.
    pki.dir = pattern;
    const std::string script = pki.dir + "/make.sh";
    // The temporary stream closes at the end of this statement, so the script is written out
    // before bash reads it.
    std::ofstream(script) << kScript;
    const std::string log = pki.dir + "/make.log";
    const std::string command = "bash '" + script + "' '" + pki.dir + "' >'" + log + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        pki.error = "openssl failed: " + text.str();
        return pki;
    }
    const std::string d = pki.dir + "/";
    // Only the root goes here; the intermediate travels in the chain files.
    pki.caFile = d + "root.pem";
    pki.goodChain = d + "good.chain.pem";
    pki.goodKey = d + "good.key";
    pki.expiredChain = d + "expired.chain.pem";
    pki.expiredKey = d + "expired.key";
    pki.notYetValidChain = d + "notyet.chain.pem";
    pki.notYetValidKey = d + "notyet.key";
    pki.wrongHostChain = d + "wronghost.chain.pem";
    pki.wrongHostKey = d + "wronghost.key";
    pki.selfSignedChain = d + "selfsigned.chain.pem";
    pki.selfSignedKey = d + "selfsigned.key";
    pki.unknownIssuerChain = d + "unknown.chain.pem";
    pki.unknownIssuerKey = d + "unknown.key";
    pki.ok = true;
    return pki;
}

struct Holder {
    TestPki pki = make();
    ~Holder() {
        if (!pki.dir.empty()) {
            // The error_code overload reports a failed removal through ec, since an exception
            // leaving a destructor would terminate the process.
            std::error_code ec;
            std::filesystem::remove_all(pki.dir, ec);
        }
    }
};

} // namespace

const TestPki& TestPki::get() {
    static Holder holder;
    return holder.pki;
}

} // namespace yqntest
