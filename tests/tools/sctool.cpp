// sctool: command-line checks of the security library against test vectors
// and peers.
//
//   sctool wycheproof FILE...   run the Wycheproof files whose schema is supported
//   sctool asn1 FILE            the BER tree of a DER or PEM file
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "security/keys/ScKeysLayer.h"
#include "security/tls/ScTLSLayer.h"
#include "sctool.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "wycheproof") != 0 && std::strcmp(argv[1], "asn1") != 0)) {
    std::fprintf(stderr, "usage: sctool wycheproof FILE...\n       sctool asn1 FILE\n");
    return 2;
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
