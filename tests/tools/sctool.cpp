// sctool: command-line checks of the security library against test vectors
// and peers.
//
//   sctool wycheproof FILE...   run the Wycheproof files whose schema is supported
//   sctool asn1 FILE            the BER tree of a DER or PEM file
//   sctool tls-connect HOST PORT [options]      our TLS client against any server
//   sctool tls-serve PORT CERT KEY [options]    our TLS server (an echo server)
//
// TLS options (both commands unless noted):
//   --protocols LIST   ssl3,tls1,tls1.1,tls1.2,tls1.3 (default tls1.2,tls1.3)
//   --suites LIST      suite names, ours or IANA's (ECDHE_RSA_AES_128_GCM_SHA256)
//   --groups LIST      x25519,secp256r1,secp384r1,secp521r1,ffdhe2048... (the
//                      client offers a key share for the first one only)
//   --cafile FILE      client: the CA the server's chain must lead to;
//                      server: ask for a client certificate issued under it
//   --cert FILE --key FILE     client: the certificate to present when asked
//   --servername NAME  client: server name sent and checked in the certificate
//   --insecure         client: accept any server certificate
//   --send TEXT, --stdin       client: what to send after the handshake
//   --read N           client: stop after N bytes came back (default: until closed)
//   --sess-in FILE, --sess-out FILE   client: resume from / keep the session
//                      (and its ticket)
//   --key-update, --renegotiate       a key update (TLS 1.3) or a new handshake
//                      after the first one (server: after the first data)
//   --tickets N        server: session tickets sent after a handshake
//   --count N          server: connections to serve (0: without end; default 1)
//   --sync             client: read on the calling thread only
//   --timeout SEC      every read's limit, the handshake's too (a fraction is
//                      rounded up to whole seconds; 0: none; default 30)
//   --quiet
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "security/keys/ScKeysLayer.h"
#include "security/tls/ScTLSLayer.h"
#include "sctool.h"

int main(int argc, char** argv) {
  const bool Tls = argc >= 2 && (std::strcmp(argv[1], "tls-connect") == 0 ||
                                std::strcmp(argv[1], "tls-serve") == 0);
  if (!Tls && (argc < 3 || (std::strcmp(argv[1], "wycheproof") != 0 &&
                            std::strcmp(argv[1], "asn1") != 0))) {
    std::fprintf(stderr,
                 "usage: sctool wycheproof FILE...\n       sctool asn1 FILE\n"
                 "       sctool tls-connect HOST PORT [options]\n"
                 "       sctool tls-serve PORT CERT KEY [options]\n");
    return 2;
  }
  if (Tls) {
    ax::StartScTLS();
    const int Status = sctool::RunTls(argv[1], argc - 2, argv + 2);
    ax::StopScTLS();
    return Status;
  }
  ax::StartScKeys();
  ax::StartScTLS();
  int Status = 2;
  try {
    if (std::strcmp(argv[1], "wycheproof") == 0)
      Status = sctool::RunWycheproof(std::vector<std::string>(argv + 2, argv + argc));
    else
      Status = sctool::RunAsn1(argv[2]);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "sctool: %s\n", E.what());
  }
  ax::StopScTLS();
  ax::StopScKeys();
  return Status;
}
